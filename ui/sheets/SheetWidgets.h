#pragma once
// Pieces the sheets share. Alerts are window-modal message boxes that never block the caller.
//
//   presentAlert(this, QStringLiteral("limitAlert"), title, message,
//                {{QStringLiteral("OK"), QMessageBox::RejectRole, {}}}, [this] { m_isShowingLimitAlert = false; });
//
// The call returns at once; the box stays open over the sheet until one of its buttons is pressed
// (Escape presses the cancel-role button; with more than one button, Return does too, so that a
// confirmation defaults to its safe choice). Then the button's action runs, then `closed`, and the box
// deletes itself. Each alert carries an object name so tests can find and answer it. GUI thread only.

#include <QDialog>
#include <QSize>
#include <QVBoxLayout>
#include <QMessageBox>
#include <QString>

#include <functional>
#include <vector>

namespace uvo::ui {

struct AlertButton {
    QString text;
    QMessageBox::ButtonRole role;
    std::function<void()> action;  // may be empty: the button only closes the alert
};

QMessageBox* presentAlert(QWidget* owner, const QString& objectName, const QString& title, const QString& message,
                          std::vector<AlertButton> buttons, std::function<void()> closed = {});

// Sets a message box's text and informative text, both shown as plain text (never as markup).
void showAsPlainText(QMessageBox* box, const QString& text, const QString& informativeText = {});

// Makes `sheet` a modal sheet named `name` with `title` in its title bar and at the top of its
// content; returns its main layout, which already holds the title.
QVBoxLayout* setUpSheet(QDialog* sheet, const char* name, const QString& title, QSize minimumSize = {});

// The separator line between a sheet's content and its buttons.
QWidget* makeDivider(QWidget* parent);

// Gives a push button the red text of a destructive action while it is enabled.
void markDestructive(QAbstractButton* button);

// A bold, larger font for headings (the sheet titles, the empty-registry title).
void useHeadingFont(QWidget* widget, double factor);

}  // namespace uvo::ui

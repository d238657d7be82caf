#pragma once
// Pieces the sheets share. Alerts are window-modal message boxes that never block the caller.
//
//   presentAlert(this, QStringLiteral("limitAlert"), title, message,
//                {{QStringLiteral("OK"), QMessageBox::RejectRole, {}}}, [this] { m_isShowingLimitAlert = false; });
//
// The call returns at once; the box stays open over the sheet until one of its buttons is pressed
// (Escape presses the cancel-role button). Then the button's action runs, then `closed`, and the box
// deletes itself. Each alert carries an object name so tests can find and answer it. GUI thread only.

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

// The separator line between a sheet's content and its buttons.
QWidget* makeDivider(QWidget* parent);

// A sheet's title as shown at the top of its content.
QWidget* makeSheetTitle(const QString& title, QWidget* parent);

// Gives a push button the red text of a destructive action.
void markDestructive(QAbstractButton* button);

}  // namespace uvo::ui

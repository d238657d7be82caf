/*
 * Lets a test work a dialog in steps from its own body: click, settle() to drain the event queue,
 * look the alert up by object name, then answer it by the text on its button. Widgets are found
 * through the owner's child tree, so an alert must be a descendant of the sheet it is asked for.
 */
#include "tests/support/ViewModels.h"
#include "tests/ui/sheets/SheetTestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace uvo::test {

std::unique_ptr<TranscriptionViewModel> makeSheetViewModel(std::shared_ptr<FakeEngineFactory> engines)
{
    createModelPlaceholders();
    if (!engines) engines = std::make_shared<FakeEngineFactory>();
    return test::makeViewModel(engines);
}

void settle()
{
    // Handling one event can post others, so three passes let follow-ups run as well. Deferred
    // deletions are sent explicitly because processEvents() alone does not carry them out.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

QMessageBox* visibleAlert(QWidget* owner, const QString& objectName)
{
    // A closed box can remain a child until it is deleted, hence the visibility check.
    for (QMessageBox* box : owner->findChildren<QMessageBox*>(objectName))
        if (box->isVisible()) return box;
    return nullptr;
}

void pressAlertButton(QMessageBox* alert, const QString& text)
{
    ASSERT_NE(alert, nullptr);
    for (QAbstractButton* b : alert->buttons()) {
        if (b->text() != text) continue;
        b->click();
        settle();
        return;
    }
    ADD_FAILURE() << "no button " << text.toStdString() << " in alert " << alert->objectName().toStdString();
}

QAbstractButton* button(QWidget* owner, const QString& objectName)
{
    auto* b = owner->findChild<QAbstractButton*>(objectName);
    EXPECT_NE(b, nullptr) << objectName.toStdString();
    return b;
}

void renderToPng(QWidget* widget, const QString& name)
{
    widget->show();
    settle();
    const QString dir = QStringLiteral(UVO_SHEET_RENDER_DIR);
    QDir().mkpath(dir);
    const QPixmap image = widget->grab();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QDir(dir).filePath(name + QStringLiteral(".png"))));
}

}  // namespace uvo::test

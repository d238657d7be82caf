// The application shell: one instance, the menus (Quit included), the About box and the help item.
#include "tests/ui/mainwindow/MainWindowTestSupport.h"
#include "ui/app/AppDelegate.h"
#include "ui/help/HelpWindowController.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

using namespace uvo;
using namespace uvo::test;

namespace {

// A new UUID in each call gives every delegate group its own name, so guards of other tests or of
// a parallel run cannot meet under it.
QString uniqueKey() { return QStringLiteral("uvo-test-") + QUuid::createUuid().toString(QUuid::Id128); }

// Several delegates with one key inside a single process play the part of several starts. The
// first gets true from the guard and goes on; the later ones get false, which is the sign to end.
TEST(AppShellTest, a_second_start_brings_the_first_forward_and_ends)
{
    const QString key = uniqueKey();
    AppDelegate first(key);
    ASSERT_TRUE(first.applicationWillFinishLaunching()) << "this process alone never counts as another instance";
    QWidget window;
    // The delegate has to be given the window before the second start, as this is the window it
    // restores from its minimized state when asked to come forward.
    first.applicationDidFinishLaunching({&window});
    window.showMinimized();
    QSignalSpy activated(&first, &AppDelegate::activationRequested);

    AppDelegate second(key);
    EXPECT_FALSE(second.applicationWillFinishLaunching());
    ASSERT_TRUE(activated.wait(5000));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);

    // The spy already holds the signal of the second start, but wait only returns true for a new
    // one, so a guard that answers a single time fails here.
    AppDelegate third(key);
    EXPECT_FALSE(third.applicationWillFinishLaunching());
    EXPECT_TRUE(activated.wait(5000));
}

// The inner scope destroys the first delegate before the second one takes the same key. With both
// alive the second start would get false, as in the test above.
TEST(AppShellTest, a_name_left_behind_by_an_ended_instance_does_not_block_the_start)
{
    const QString key = uniqueKey();
    {
        AppDelegate ended(key);
        ASSERT_TRUE(ended.applicationWillFinishLaunching());
    }
    AppDelegate next(key);
    EXPECT_TRUE(next.applicationWillFinishLaunching());
}

// All three windows are shown beforehand, so the two hidden ones at the end are the work of the
// launch call.
TEST(AppShellTest, launch_leaves_the_first_window_only)
{
    AppDelegate delegate(uniqueKey());
    QWidget a, b, c;
    for (QWidget* w : {&a, &b, &c}) w->show();
    delegate.applicationDidFinishLaunching({&a, &b, &c});
    EXPECT_TRUE(a.isVisible());
    EXPECT_FALSE(b.isVisible());
    EXPECT_FALSE(c.isVisible());
    delegate.applicationDidFinishLaunching({});  // nothing to do, nothing breaks
}

TEST(AppShellTest, menus_offer_about_and_help_but_no_new_window)
{
    WindowFixture f;
    AppDelegate delegate(uniqueKey());
    delegate.installMenus(f.window.get());
    EXPECT_EQ(f.window->windowTitle(), "Qovanta Uvo");
    // Texts are collected in menu order, and the comparison below is exact: an added, missing or
    // moved item fails it.
    QStringList items;
    QAction* help = nullptr;
    QAction* about = nullptr;
    for (QAction* menu : f.window->menuBar()->actions())
        for (QAction* item : menu->menu()->actions()) {
            items << item->text();
            EXPECT_NE(item->shortcut(), QKeySequence(QKeySequence::New));
            if (item->text() == QString::fromUtf8("Qovanta Uvo ヘルプ")) help = item;
            if (item->text() == "About Qovanta Uvo") about = item;
        }
    EXPECT_EQ(items, (QStringList{"About Qovanta Uvo", "Quit Qovanta Uvo", "Qovanta Uvo ヘルプ"}));
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Question));

    // The help item opens the one help window; again brings that same window forward.
    help->trigger();
    QMainWindow* helpWindow = HelpWindowController::shared().window();
    ASSERT_NE(helpWindow, nullptr);
    EXPECT_TRUE(helpWindow->isVisible());
    help->trigger();
    EXPECT_EQ(HelpWindowController::shared().window(), helpWindow);
    EXPECT_TRUE(helpWindow->isVisible());
    helpWindow->close();

    ASSERT_NE(about, nullptr);
    // The trigger has to return with the box still open. A box run in its own blocking loop would
    // hold the test here, and the search below would never be reached.
    about->trigger();
    auto* box = f.window->findChild<QMessageBox*>("aboutPanel");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Qovanta Uvo");
    EXPECT_TRUE(box->informativeText().contains("1.0 (1.0.0)"));
    EXPECT_TRUE(box->informativeText().contains(AppDelegate::copyrightLine()));
    box->close();
}

}  // namespace

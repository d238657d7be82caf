/*
 * Checks the help window: which page it opens, how its toolbar moves through the history, what it
 * may load and what it remembers. A controller gets a root folder, on disk or in the resources,
 * and a function that returns the preferred languages; from these it picks <language>/index.html
 * and loads it into the browser. Most tests give it a small folder of generated pages, so they
 * don't depend on the installed text. The window frame passes from one controller to the next
 * through QSettings, while the shared controller keeps its page and history in memory.
 */
#include "ui/help/HelpWindowController.h"

#include "tests/support/TestEnvironment.h"
#include "tests/ui/sheets/SheetTestSupport.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace uvo;

namespace {

class HelpWindowControllerTest : public ::testing::Test {
protected:
    void SetUp() override { test::resetUserFolders(); }

    // A help folder with the given languages, each page linking to a second page.
    QString makeHelpFolder(const QStringList& languages)
    {
        for (const QString& lang : languages) {
            QDir(folder.path()).mkpath(lang);
            // Neither file is closed by hand: the QFile destructors flush and close both at the
            // end of each turn, before the folder is handed to a controller.
            QFile index(folder.filePath(lang + "/index.html"));
            // EXPECT and not ASSERT, because ASSERT returns without a value and this function
            // returns a QString.
            EXPECT_TRUE(index.open(QIODevice::WriteOnly));
            // The page text names its language, so a test can tell from the browser which page was
            // loaded.
            index.write(QStringLiteral("<p>%1 start</p><a href=\"second.html\">next</a>").arg(lang).toUtf8());
            QFile second(folder.filePath(lang + "/second.html"));
            EXPECT_TRUE(second.open(QIODevice::WriteOnly));
            second.write("<p>second</p>");
        }
        // Calls add to the same folder: after {"en"} and then {"ja"} it holds both languages.
        return folder.path();
    }

    static std::function<QStringList()> languages(QStringList list)
    {
        // The list is captured by value, so the function stays usable after this call has
        // returned.
        return [list] { return list; };
    }

    // Deleted with the fixture, which is after the controllers local to a test are gone.
    QTemporaryDir folder;
};

}  // namespace

TEST_F(HelpWindowControllerTest, the_language_is_the_first_preferred_japanese_or_english)
{
    struct Case {
        QStringList preferred;
        QString chosen;
    };
    // The order of preference decides: French is skipped, and Japanese wins because it stands
    // before English. With neither in the list, or with an empty list, the choice is English. The
    // region is optional, and both ja-JP and ja_JP are understood.
    for (const Case& c : {Case{{"fr-FR", "ja-JP", "en-US"}, "ja"}, Case{{"en-GB", "ja-JP"}, "en"},
                          Case{{"zh-Hans-CN"}, "en"}, Case{{}, "en"}, Case{{"ja"}, "ja"}, Case{{"xx-YY", "ja_JP"}, "ja"}}) {
        EXPECT_EQ(HelpWindowController::helpLanguage(c.preferred), c.chosen) << c.preferred.join(',').toStdString();
    }
}

TEST_F(HelpWindowControllerTest, both_help_pages_are_installed_as_resources)
{
    for (const char* page : {":/Help/ja/index.html", ":/Help/en/index.html"}) {
        QFile f(QString::fromLatin1(page));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << page;
        const QString html = QString::fromUtf8(f.readAll());
        // The loop covers both pages, so the English one must contain these Japanese names too.
        EXPECT_TRUE(html.contains("カスタム辞書") && html.contains("話者名を編集・保存")) << page;
    }
    HelpWindowController japanese(QStringLiteral(":/Help"), languages({"ja-JP"}));
    // The root is given as the file path ":/Help", but the browser's source is the matching qrc:
    // URL.
    EXPECT_EQ(japanese.browser()->source(), QUrl("qrc:/Help/ja/index.html"));
    EXPECT_TRUE(japanese.browser()->toPlainText().contains("Qovanta Uvo ヘルプ"));
    test::renderToPng(japanese.window(), "help-window-ja");
}

TEST_F(HelpWindowControllerTest, a_missing_page_of_the_language_falls_back_to_english)
{
    // Japanese is preferred but its folder does not exist yet, so the English page is loaded.
    const QString help = makeHelpFolder({"en"});
    HelpWindowController controller(help, languages({"ja-JP"}));
    EXPECT_EQ(controller.browser()->source(), QUrl::fromLocalFile(QDir(help).filePath("en/index.html")));
    EXPECT_TRUE(controller.browser()->toPlainText().contains("en start"));

    // Adds Japanese next to English in the same folder. The preference is unchanged, and a new
    // controller now finds the page it wants.
    const QString both = makeHelpFolder({"ja"});
    HelpWindowController japanese(both, languages({"ja-JP"}));
    EXPECT_TRUE(japanese.browser()->toPlainText().contains("ja start"));
}

TEST_F(HelpWindowControllerTest, back_and_forward_follow_the_history_and_home_is_always_enabled)
{
    HelpWindowController controller(makeHelpFolder({"en"}), languages({"en-US"}));
    controller.showWindow();
    EXPECT_FALSE(controller.backButton()->isEnabled());
    EXPECT_FALSE(controller.forwardButton()->isEnabled());
    EXPECT_TRUE(controller.homeButton()->isEnabled());

    // Resolved against en/index.html, the relative link becomes en/second.html.
    controller.browser()->setSource(controller.browser()->source().resolved(QUrl("second.html")));  // a followed link
    EXPECT_TRUE(controller.backButton()->isEnabled());
    EXPECT_FALSE(controller.forwardButton()->isEnabled());

    // Going back leads to the first page of the history, so back goes off and forward comes on.
    controller.backButton()->trigger();
    EXPECT_FALSE(controller.backButton()->isEnabled());
    EXPECT_TRUE(controller.forwardButton()->isEnabled());
    EXPECT_TRUE(controller.browser()->toPlainText().contains("en start"));

    controller.forwardButton()->trigger();
    EXPECT_TRUE(controller.browser()->toPlainText().contains("second"));
    controller.homeButton()->trigger();
    EXPECT_TRUE(controller.browser()->toPlainText().contains("en start"));
    EXPECT_TRUE(controller.backButton()->isEnabled());  // home is a new load, not a reset of the history
}

TEST_F(HelpWindowControllerTest, the_window_has_its_title_sizes_and_icon_toolbar)
{
    HelpWindowController controller(makeHelpFolder({"en"}), languages({"en-US"}));
    QMainWindow* window = controller.window();
    EXPECT_EQ(window->windowTitle(), "Qovanta Uvo Help");
    EXPECT_EQ(window->size(), QSize(860, 640));
    EXPECT_EQ(window->minimumSize(), QSize(480, 400));

    auto* toolbar = window->findChild<QToolBar*>("HelpToolbar");
    ASSERT_NE(toolbar, nullptr);
    EXPECT_EQ(toolbar->toolButtonStyle(), Qt::ToolButtonIconOnly);
    const auto items = toolbar->actions();
    // Must hold before the items are used by index.
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0], controller.backButton());
    EXPECT_EQ(items[1], controller.forwardButton());
    // The third item is a widget and not a button; it sits between the two history buttons and
    // home.
    EXPECT_EQ(toolbar->widgetForAction(items[2])->objectName(), "flexibleSpace");
    EXPECT_EQ(items[3], controller.homeButton());
    struct Item {
        QAction* action;
        const char *id, *label, *tip;
    };
    // The labels are Japanese although the controller was made for en-US: the language choice
    // applies to the page, not to these texts. With an icon-only toolbar the user sees the icon
    // and the tool tip, so both are checked.
    for (const Item& i : {Item{controller.backButton(), "helpBack", "戻る", "戻る"},
                          Item{controller.forwardButton(), "helpForward", "進む", "進む"},
                          Item{controller.homeButton(), "helpHome", "ホーム", "ヘルプトップへ"}}) {
        EXPECT_EQ(i.action->objectName(), i.id);
        EXPECT_EQ(i.action->text(), QString::fromUtf8(i.label));
        EXPECT_EQ(i.action->toolTip(), QString::fromUtf8(i.tip));
        EXPECT_FALSE(i.action->icon().isNull());
    }
}

TEST_F(HelpWindowControllerTest, the_frame_chosen_by_the_user_comes_back_in_the_next_window)
{
    const QString help = makeHelpFolder({"en"});
    {
        HelpWindowController first(help, languages({"en-US"}));
        first.showWindow();
        first.window()->resize(700, 500);
        test::settle();
        first.window()->resize(100, 100);  // held at the minimum size
        test::settle();
        EXPECT_EQ(first.window()->size(), QSize(480, 400));
        // The last size differs from the default 860x640 and from the minimum 480x400, so the
        // second window can get it only from the stored frame.
        first.window()->resize(700, 500);
        test::settle();
    }
    EXPECT_TRUE(QSettings().contains("HelpWindow"));
    HelpWindowController second(help, languages({"en-US"}));
    // The second window has not been shown yet, so the frame must be restored while the controller
    // is built.
    EXPECT_EQ(second.window()->size(), QSize(700, 500));
}

TEST_F(HelpWindowControllerTest, the_browser_reads_nothing_outside_the_help_folder)
{
    const QString help = makeHelpFolder({"en"});
    QFile outside(folder.filePath("secret.html"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("<p>secret</p>");
    outside.close();
    HelpWindowController controller(help, languages({"en-US"}));
    QTextBrowser* browser = controller.browser();
    // A page inside the folder loads, which shows that the invalid results below are refusals and
    // not a loader that fails on everything.
    EXPECT_TRUE(browser->loadResource(QTextDocument::HtmlResource, QUrl::fromLocalFile(QDir(help).filePath("en/second.html"))).isValid());
    EXPECT_FALSE(browser->loadResource(QTextDocument::HtmlResource, QUrl::fromLocalFile("/etc/passwd")).isValid());
    // The path begins with the help folder but leaves it: en/.. is the folder itself and the next
    // .. its parent.
    EXPECT_FALSE(browser->loadResource(QTextDocument::HtmlResource, QUrl::fromLocalFile(QDir(help).filePath("en/../../x"))).isValid());
    EXPECT_FALSE(browser->loadResource(QTextDocument::HtmlResource, QUrl("https://example.org/")).isValid());
}

TEST_F(HelpWindowControllerTest, the_shared_window_keeps_its_page_when_closed_and_shown_again)
{
    HelpWindowController& help = HelpWindowController::shared();
    EXPECT_EQ(&help, &HelpWindowController::shared());
    help.showWindow();
    const QUrl start = help.browser()->source();
    EXPECT_EQ(start.scheme(), "qrc");
    // Only the prefix is compared, so the test passes with the page of either language.
    EXPECT_TRUE(start.path().startsWith("/Help/")) << start.toString().toStdString();
    EXPECT_FALSE(help.browser()->toPlainText().isEmpty());

    // Stays on the same page, but the added fragment makes a new history entry. That gives the
    // test a position to find again and turns the back button on.
    help.browser()->setSource(start.resolved(QUrl("#dictionary")));
    const QUrl followed = help.browser()->source();
    help.window()->close();
    test::settle();
    // Showing the window again must not load the start page, or the position and the history would
    // be lost.
    HelpWindowController::shared().showWindow();
    EXPECT_TRUE(help.window()->isVisible());
    EXPECT_EQ(help.browser()->source(), followed);
    EXPECT_TRUE(help.backButton()->isEnabled());

    help.homeButton()->trigger();
    test::renderToPng(help.window(), "help-window");
    // The shared controller outlives this test, so its window has to be closed here.
    help.window()->close();
}

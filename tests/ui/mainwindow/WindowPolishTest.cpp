// The main window as a user meets it beyond its rules: texts that take the room they have, drops
// that never move the user's file, the keyboard way through the window and out of the program,
// long file names, Qt's own texts in Japanese and where the file dialogs open. Writes
// mainwindow-long-texts.png and mainwindow-download-card.png next to the test executable.
#include "core/TranscriptionViewModel.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/mainwindow/MainWindowTestSupport.h"
#include "ui/app/AppDelegate.h"
#include "ui/app/ElidedLabel.h"
#include "ui/app/QtTranslations.h"
#include "ui/mainwindow/FileDialogs.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTranslator>
#include <QUuid>

#include <gtest/gtest.h>

using namespace uvo;
using namespace uvo::test;

namespace {

class WindowPolishTest : public ::testing::Test {
protected:
    WindowFixture f;
    ContentView& w = *f.window;
    TranscriptionViewModel& vm = *w.vm();

    void showAt(QSize size)
    {
        w.resize(size);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        settle();
    }
    static void settle()
    {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    void save(const char* name)
    {
        ASSERT_TRUE(w.grab().save(QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(name))));
    }
    static int lines(const QLabel* label) { return label->height() / label->fontMetrics().lineSpacing(); }
};

// Short progress texts stay on one line over the row's width, so the table below does not move;
// a text longer than the row wraps inside it without widening the window.
TEST_F(WindowPolishTest, progress_text_takes_the_row_width_and_wraps_only_when_longer)
{
    showAt({960, 600});
    auto* label = f.find<QLabel>("progressLabel");
    QWidget* table = f.find<QWidget>("segmentTable");
    const int minimumWidth = w.minimumSizeHint().width();
    int tableTop = -1;
    for (const char* text : {"音声分割中... (チャンク 1/3)", "保存しました: meeting.srt",
                             "文字起こし中... (チャンク 2/3) 話者を照合しています"}) {
        SCOPED_TRACE(text);
        vm.setProgressText(QString::fromUtf8(text));
        settle();
        EXPECT_EQ(lines(label), 1);
        EXPECT_GT(label->width(), 800);
        if (tableTop < 0) tableTop = table->y();
        EXPECT_EQ(table->y(), tableTop);
    }
    const QString error = QStringLiteral("保存エラー: ") +
                          QStringLiteral("ファイル“/home/user/書類/議事録/meeting.srt”を書き込めませんでした。").repeated(4);
    vm.setProgressText(error);
    settle();
    EXPECT_GE(lines(label), 2);
    EXPECT_LE(lines(label), 3);  // wrapped at the row's width, not in a narrow column
    EXPECT_EQ(w.minimumSizeHint().width(), minimumWidth);
    // The long name shortened in the middle beside it.
    vm.setSelectedURL(QUrl::fromLocalFile(QStringLiteral("/data/") +
                                          QStringLiteral("2024年度第3四半期_全社定例会議_録音データ_").repeated(4) +
                                          QStringLiteral("最終版.mp4")));
    settle();
    save("mainwindow-long-texts.png");
}

// The card's text is as wide as its longest line (as far as the window allows).
TEST_F(WindowPolishTest, download_card_text_wraps_only_when_the_window_is_too_narrow)
{
    showAt({960, 600});
    vm.setShowModelDownloading(true);
    auto* message = f.find<QLabel>("modelDownloadMessage");
    QWidget* card = f.find<QWidget>("modelDownloadCard");
    for (const char* text : {"ダウンロード中 (1/2)…", "話者分離モデルをダウンロード中 (2/2)… 45%"}) {
        SCOPED_TRACE(text);
        vm.setModelDownloadingMessage(QString::fromUtf8(text));
        settle();
        EXPECT_EQ(lines(message), 1);
        EXPECT_GE(message->width(), message->fontMetrics().horizontalAdvance(QString::fromUtf8(text)));
    }
    save("mainwindow-download-card.png");
    const QString longText = QStringLiteral("モデルの削除に失敗しました: ") +
                             QStringLiteral("/home/user/.local/share/Qovanta/Qovanta Uvo/Models/speech ").repeated(4);
    vm.setModelDownloadingMessage(longText);
    settle();
    EXPECT_GE(lines(message), 2);
    EXPECT_LE(card->width(), w.centralWidget()->width());
}

// A drag that proposes a move gets a copy; one that offers no copy is refused; the file stays.
TEST_F(WindowPolishTest, drops_are_taken_as_copies_only)
{
    showAt({900, 600});
    const QUrl file = QUrl::fromLocalFile(writeWav(QDir(root()).filePath("kept.wav"), 0.3));
    QMimeData data;
    data.setUrls({file});
    QWidget* area = f.find<QWidget>("fileArea");
    QWidget* overlay = f.find<QWidget>("modelDownloadOverlay");
    for (bool underOverlay : {false, true}) {
        SCOPED_TRACE(underOverlay ? "under the download overlay" : "on the file area");
        vm.setSelectedURL(std::nullopt);
        vm.setShowModelDownloading(underOverlay);
        QWidget* receiver = underOverlay ? overlay : area;
        const QPoint at = receiver->mapFromGlobal(area->mapToGlobal(area->rect().center()));

        QDragEnterEvent moveOnly(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(receiver, &moveOnly);
        EXPECT_FALSE(moveOnly.isAccepted() && moveOnly.dropAction() == Qt::MoveAction);
        QDropEvent moveDrop(QPointF(at), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(receiver, &moveDrop);
        EXPECT_FALSE(moveDrop.isAccepted());

        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::ShiftModifier);
        enter.setDropAction(Qt::MoveAction);
        QApplication::sendEvent(receiver, &enter);
        EXPECT_TRUE(enter.isAccepted());
        EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
        QSignalSpy examined(&w, &ContentView::dropExamined);
        QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::ShiftModifier);
        drop.setDropAction(Qt::MoveAction);
        QApplication::sendEvent(receiver, &drop);
        EXPECT_TRUE(drop.isAccepted());
        EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
        ASSERT_TRUE(!examined.isEmpty() || examined.wait(5000));
        EXPECT_EQ(vm.selectedURL(), file);
        EXPECT_TRUE(QFileInfo::exists(file.toLocalFile()));
    }
}

// Tab walks the window from the toolbar down to the table and out of it again.
TEST_F(WindowPolishTest, tab_follows_the_window_from_top_to_bottom_and_leaves_the_table)
{
    vm.setSelectedURL(QUrl::fromLocalFile(writeWav(QDir(root()).filePath("a.wav"), 0.2)));
    vm.setSegments({row("Person 1", 0, 1, "こんにちは"), row("Person 2", 1, 2, "はい")});
    showAt({900, 600});
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    auto* exportButton = f.find<QWidget>("exportMenuButton");
    exportButton->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), exportButton);
    QStringList visited;
    for (int i = 0; i < 7; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        visited << (now ? now->objectName() : QStringLiteral("(none)"));
    }
    EXPECT_EQ(visited, (QStringList{"settingsButton", "chooseFileButton", "startButton", "dictionaryButton",
                                    "speakerButton", "segmentTable", "exportMenuButton"}));
    // Backwards the same way.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "segmentTable");
}

// Ctrl+Q closes the window as its close button does (its clean-up runs) and so ends the program.
TEST_F(WindowPolishTest, ctrl_q_quits_through_the_windows_close)
{
    AppDelegate delegate(QStringLiteral("uvo-test-") + QUuid::createUuid().toString(QUuid::Id128));
    delegate.installMenus(&w);
    showAt({800, 500});
    auto* quit = w.findChild<QAction*>("quitAction");
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_EQ(quit->shortcutContext(), Qt::ApplicationShortcut);
    const QString leftover = QDir(tempAudioFolder()).filePath("leftover.m4a");
    QDir().mkpath(tempAudioFolder());
    writeFile(leftover, "x");
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    quit->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 2000));
    EXPECT_FALSE(QFileInfo::exists(leftover));
}

// A long name is shortened in the middle, is whole in the tooltip and does not widen the window.
TEST_F(WindowPolishTest, a_long_file_name_is_elided_in_the_middle_without_widening_the_window)
{
    vm.setSelectedURL(QUrl::fromLocalFile("/data/会議.mp4"));
    showAt({700, 500});
    const int minimumWidth = w.minimumSizeHint().width();
    const QString longName = QStringLiteral("2024年度第3四半期_全社定例会議_録音データ_").repeated(5) + QStringLiteral("最終版.mp4");
    vm.setSelectedURL(QUrl::fromLocalFile(QStringLiteral("/data/") + longName));
    settle();
    auto* label = w.findChild<ElidedLabel*>("fileNameLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(w.minimumSizeHint().width(), minimumWidth);
    EXPECT_LE(w.minimumSizeHint().width(), 600);
    EXPECT_EQ(label->fullText(), longName);
    EXPECT_EQ(label->toolTip(), longName);
    EXPECT_TRUE(label->text().contains(QChar(0x2026)));
    EXPECT_TRUE(label->text().startsWith(QStringLiteral("2024年度")));
    EXPECT_TRUE(label->text().endsWith(QStringLiteral("最終版.mp4")));
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
    EXPECT_LT(label->geometry().right(), f.find<QWidget>("chooseFileButton")->geometry().left());
    // Room again: the whole name is back.
    vm.setSelectedURL(QUrl::fromLocalFile("/data/会議.mp4"));
    settle();
    EXPECT_EQ(label->text(), QStringLiteral("会議.mp4"));
}

// Qt's own texts come in Japanese once its catalogue is installed.
TEST(QtTranslationsTest, qt_texts_are_japanese)
{
    QTranslator* translator = installQtTranslations(*QCoreApplication::instance());
    ASSERT_NE(translator, nullptr) << "Qt's Japanese catalogue (qt6-translations-l10n) is missing";
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString::fromUtf8("キャンセル"));
    EXPECT_NE(QCoreApplication::translate("QFileDialog", "Look in:"), "Look in:");
    QCoreApplication::removeTranslator(translator);
    delete translator;
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
}

// The dialogs open in the home folder, then in the folder last used while it exists.
TEST(FileDialogFolderTest, dialogs_start_at_home_then_in_the_last_folder_used)
{
    QtFileDialogs dialogs;
    EXPECT_EQ(dialogs.startFolder(), QDir::homePath());
    EXPECT_NE(dialogs.startFolder(), QDir::currentPath() == QDir::homePath() ? QString() : QDir::currentPath());
    const QString folder = freshFolder("録音");
    dialogs.remember(QUrl::fromLocalFile(QDir(folder).filePath("meeting.wav")));
    EXPECT_EQ(dialogs.startFolder(), folder);
    dialogs.remember(QUrl(QStringLiteral("https://example.com/x.wav")));  // not a folder of ours
    EXPECT_EQ(dialogs.startFolder(), folder);
    QDir(folder).removeRecursively();
    EXPECT_EQ(dialogs.startFolder(), QDir::homePath());
}

}  // namespace

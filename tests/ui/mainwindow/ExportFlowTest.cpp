// Saving the transcript: the proposed name, the dialog's filters, the atomic UTF-8 write and the
// three texts the save leaves in the progress row.
#include "core/TranscriptionViewModel.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/mainwindow/MainWindowTestSupport.h"
#include "ui/mainwindow/TranscriptExport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace uvo;
using namespace uvo::test;

namespace {

TEST(ExportNameTest, proposed_names_lose_only_the_last_extension)
{
    struct Case {
        const char* source;
        ExportType type;
        const char* name;
    };
    // The edge cases are interview.final.mp4, which keeps its first dot and loses only ".mp4";
    // recording, which has nothing to lose; and .hidden, whose leading dot starts the name and not
    // an extension, so it becomes .hidden.txt.
    for (const Case& c : {Case{"/m/meeting.m4a", ExportType::srt, "meeting.srt"},
                          Case{"/m/meeting.m4a", ExportType::txt, "meeting.txt"},
                          Case{"/m/meeting.m4a", ExportType::csv, "meeting.csv"},
                          Case{"/m/interview.final.mp4", ExportType::srt, "interview.final.srt"},
                          Case{"/m/recording", ExportType::csv, "recording.csv"},
                          Case{"/m/会議 第1回.mov", ExportType::txt, "会議 第1回.txt"},
                          Case{"/m/.hidden", ExportType::txt, ".hidden.txt"}})
        EXPECT_EQ(proposedExportName(QUrl::fromLocalFile(QString::fromUtf8(c.source)), c.type), QString::fromUtf8(c.name))
            << c.source;
}

TEST(ExportNameTest, each_kind_offers_its_types_in_order)
{
    EXPECT_EQ(exportKind(ExportType::srt).extension, "srt");
    // Braces do not shield a comma from the preprocessor, so a list of two types needs the outer
    // parentheses to reach the macro as one argument.
    EXPECT_EQ(exportKind(ExportType::srt).mimeTypes, (QStringList{"application/x-subrip", "text/plain"}));
    EXPECT_EQ(exportKind(ExportType::txt).mimeTypes, QStringList{"text/plain"});
    EXPECT_EQ(exportKind(ExportType::csv).mimeTypes, (QStringList{"text/csv", "text/plain"}));
}

class ExportFlowTest : public ::testing::Test {
protected:
    // Only names the recording and creates no file for it; proposed names such as meeting.srt
    // derive from that name. The row texts hold double quotes and characters of several UTF-8
    // bytes, so quoting and encoding both matter in the byte comparisons.
    void SetUp() override
    {
        vm.setSelectedURL(QUrl::fromLocalFile(root() + "/media/meeting.m4a"));
        vm.setSegments({row("Person 1", 0, 1.5, "こんにちは、\"皆さん\"。"), row("Person 2", 1.5, 3, "よろしく")});
        folder = freshFolder("exports");
    }

    // Turns the asynchronous export into a blocking call: the event loop runs until the task's
    // callback sets the flag, for at most ten seconds. The return type must stay void, because a
    // failing ASSERT returns without a value.
    void save(ExportType type)
    {
        bool done = false;
        QCoro::connect(w.saveExport(type), &w, [&] { done = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    }

    // A file that cannot be opened reads as empty, so a missing export shows up as a mismatch with
    // the expected text.
    QByteArray read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The fixture has to be declared before the two references, since members are initialised in
    // this order and both reach into its window.
    WindowFixture f;
    ContentView& w = *f.window;
    TranscriptionViewModel& vm = *w.vm();
    QString folder;
};

TEST_F(ExportFlowTest, the_menu_offers_the_three_kinds_in_order)
{
    auto* button = w.findChild<QToolButton*>("exportMenuButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QString::fromUtf8("エクスポート"));
    QStringList titles;
    for (QAction* a : button->menu()->actions()) titles << a->text();
    EXPECT_EQ(titles, (QStringList{"SRT を保存", "テキスト を保存", "CSV を保存"}));
    // The answer must be in place before the action is triggered, because the scripted dialog
    // returns whatever is set at the moment it is asked.
    f.dialogs->saveAnswer = QUrl::fromLocalFile(folder + "/menu.csv");
    button->menu()->actions().at(2)->trigger();
    // Triggering the action gives the test no task to wait on, so the progress text serves as the
    // sign that the file is complete.
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm.progressText().startsWith("保存しました"); }, 10000));
    EXPECT_EQ(read(folder + "/menu.csv"), vm.makeCSV().toUtf8());
}

TEST_F(ExportFlowTest, a_confirmed_save_writes_utf8_and_reports_the_file_name)
{
    struct Case {
        ExportType type;
        const char* file;
        QString expected;
    };
    for (const Case& c : {Case{ExportType::srt, "out.srt", vm.makeSRT()}, Case{ExportType::txt, "out.txt", vm.makePlainText()},
                          Case{ExportType::csv, "new-folder/out.csv", vm.makeCSV()}}) {
        SCOPED_TRACE(c.file);
        const QString path = folder + "/" + c.file;
        // The export does not create missing folders, so new-folder has to exist before the save.
        QDir().mkpath(QFileInfo(path).absolutePath());
        f.dialogs->saveAnswer = QUrl::fromLocalFile(path);
        save(c.type);
        const QByteArray bytes = read(path);
        EXPECT_EQ(bytes, c.expected.toUtf8());
        // Comparing with the view model's text would still pass if that text itself began with a
        // byte order mark; this check rules the mark out.
        EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
        EXPECT_EQ(vm.progressText(), QString::fromUtf8("保存しました: ") + QFileInfo(path).fileName());
    }
    // The requests of all three saves accumulate in one list. Its size is asserted because the
    // indexes below would otherwise run past the end.
    ASSERT_EQ(f.dialogs->saveRequests.size(), 3u);
    EXPECT_EQ(f.dialogs->saveRequests[0].proposedName, "meeting.srt");
    EXPECT_EQ(f.dialogs->saveRequests[0].suffix, "srt");
    EXPECT_EQ(f.dialogs->saveRequests[2].proposedName, "meeting.csv");
    EXPECT_EQ(f.dialogs->saveRequests[2].mimeTypes, exportKind(ExportType::csv).mimeTypes);
    // Nothing but the written files: no temporary file is left next to them.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList{"out.srt", "out.txt"}));
}

TEST_F(ExportFlowTest, an_existing_file_is_replaced_as_a_whole)
{
    // The old content is far longer than the export of two rows, so overwriting it in place
    // without truncation would leave a tail of x behind.
    const QString path = writeFile(folder + "/old.txt", QByteArray(10000, 'x'));
    f.dialogs->saveAnswer = QUrl::fromLocalFile(path);
    save(ExportType::txt);
    EXPECT_EQ(read(path), vm.makePlainText().toUtf8());
}

TEST_F(ExportFlowTest, cancelling_writes_nothing_and_says_so)
{
    // An empty optional is how the dialog reports that the user cancelled.
    f.dialogs->saveAnswer = std::nullopt;
    save(ExportType::srt);
    EXPECT_EQ(vm.progressText(), QString::fromUtf8("保存がキャンセルされました。"));
    EXPECT_TRUE(QDir(folder).isEmpty());
}

TEST_F(ExportFlowTest, a_failed_write_reports_the_error_and_leaves_the_destination_alone)
{
    // A folder where the file should go cannot be replaced by a file.
    const QString occupied = folder + "/occupied.srt";
    // The inner folder keeps occupied.srt from being empty and shows afterwards whether the failed
    // save touched it.
    QDir().mkpath(occupied + "/inside");
    for (const QString& path : {folder + "/missing-folder/out.srt", occupied}) {
        SCOPED_TRACE(path.toStdString());
        f.dialogs->saveAnswer = QUrl::fromLocalFile(path);
        save(ExportType::srt);
        EXPECT_TRUE(vm.progressText().startsWith(QString::fromUtf8("保存エラー: "))) << vm.progressText().toStdString();
        // The text must be longer than its prefix, so that a reason follows it.
        EXPECT_GT(vm.progressText().size(), QString::fromUtf8("保存エラー: ").size());
    }
    EXPECT_TRUE(QFileInfo(occupied + "/inside").isDir());
    EXPECT_FALSE(QFileInfo::exists(folder + "/missing-folder"));
}

TEST_F(ExportFlowTest, a_full_disk_reports_the_error_and_keeps_the_old_export)
{
    // Rows enough for an export above the 16 KB a buffered file would hold back until the end.
    std::vector<SpeakerSegment> rows;
    // Each text has ten characters of three bytes plus the digits of its number: 30000 + 2890 =
    // 32890 bytes, above the largest limit used below.
    for (int i = 0; i < 1000; ++i) rows.push_back(row("Person 1", i, i + 1, QStringLiteral("会議の議事録、第%1行。").arg(i)));
    struct Case {
        const char* what;
        bool large;
        rlim_t room;
    };
    // The limits stop the write at different points: at the first byte, after a few bytes, below
    // the buffer size, and above it, where part of the export may already have been written.
    for (const Case& c : {Case{"small export, no room", false, 0}, Case{"small export, 16 bytes", false, 16},
                          Case{"large export, 4 KB", true, 4096}, Case{"large export, 20 KB", true, 20000}}) {
        SCOPED_TRACE(c.what);
        // The large transcript stays in the view model for the following rounds, so the small
        // cases have to come first.
        if (c.large) vm.setSegments(rows);
        // One line takes 22 bytes, seven characters of three bytes and the line break, so the old
        // export has 2200 bytes.
        const QByteArray old = QByteArray("前回の書き出し\n").repeated(100);
        const QString path = writeFile(folder + "/full.txt", old);
        f.dialogs->saveAnswer = QUrl::fromLocalFile(path);
        {
            // The limit is meant for the save alone: the next round writes its 2200-byte old file
            // again, which would not fit into 0 or 16 bytes.
            FileSizeLimit limit(c.room);
            ASSERT_TRUE(limit.active());
            save(ExportType::txt);
        }
        // Makes sure that the export really exceeds the room; otherwise the save could succeed and
        // the case would prove nothing.
        ASSERT_GT(vm.makePlainText().toUtf8().size(), static_cast<qsizetype>(c.room));
        EXPECT_TRUE(vm.progressText().startsWith(QString::fromUtf8("保存エラー: "))) << vm.progressText().toStdString();
        EXPECT_GT(vm.progressText().size(), QString::fromUtf8("保存エラー: ").size());
        EXPECT_EQ(read(path), old);
        EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"full.txt"});
    }
}

TEST_F(ExportFlowTest, without_a_chosen_file_nothing_happens)
{
    vm.setSelectedURL(std::nullopt);
    // A known text makes it visible that the save leaves the progress row untouched, not even
    // reporting a cancellation.
    vm.setProgressText(QStringLiteral("前の表示"));
    save(ExportType::csv);
    EXPECT_TRUE(f.dialogs->saveRequests.empty());
    EXPECT_EQ(vm.progressText(), QString::fromUtf8("前の表示"));
}

TEST_F(ExportFlowTest, the_name_comes_from_the_file_chosen_now)
{
    vm.setSelectedURL(QUrl::fromLocalFile(root() + "/media/dropped.later.wav"));
    // Cancelling is enough here, because the scripted dialog records the proposed name before it
    // answers.
    f.dialogs->saveAnswer = std::nullopt;
    save(ExportType::txt);
    EXPECT_EQ(f.dialogs->saveRequests.back().proposedName, "dropped.later.txt");
}

}  // namespace

// One pass through the window as a person uses it: choose a recording, run it, edit a row, play
// it and export, with scripted engines behind the real run.
#include "core/TranscriptionViewModel.h"
#include "tests/support/FakeEngineFactory.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/mainwindow/MainWindowTestSupport.h"
#include "ui/mainwindow/SegmentTableView.h"
#include "ui/mainwindow/TempAudioStore.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QMenu>

#include <gtest/gtest.h>

using namespace uvo;
using namespace uvo::test;

namespace {

// Says the same line for every window it is given.
class ScriptedSpeech final : public TranscriptionService {
public:
    // The line runs from 0.1 to 1.2 s after the start of the window, counted in the time of the
    // whole recording: a window starting at 30 s would give 30.1 to 31.2. A language is reported
    // only when detection is asked for.
    QCoro::Task<Result<TranscriptionOutput>> transcribe(QUrl, MediaTimeRange range, bool detect, QString) override
    {
        TranscriptionOutput out;
        const double start = range.start.seconds();
        out.lines.push_back({QStringLiteral("本日はよろしくお願いします"), start + 0.1, start + 1.2});
        if (detect) out.language = QStringLiteral("ja");
        co_return out;
    }
};

// The test keeps its own shared pointers to the engines, dialogs and player, so it can still set
// answers and read requests once the window has them. Each step builds on the one before: playing
// needs the rows of the run, and the export must contain the edit.
TEST(WholeFlowTest, choose_run_edit_play_and_export)
{
    resetUserFolders();
    createModelPlaceholders();
    auto engines = std::make_shared<FakeEngineFactory>();
    engines->diarizer = std::make_shared<StubDiarizationService>();
    engines->transcriber = std::make_shared<ScriptedSpeech>();
    auto dialogs = std::make_shared<ScriptedFileDialogs>();
    auto player = std::make_shared<RecordingPlayer>();
    ContentView w(ContentView::Options{engines, dialogs, player});
    TranscriptionViewModel& vm = *w.vm();
    w.show();

    const QString recording = writeWav(QDir(root()).filePath("interview.wav"), 2.0);
    // The answer has to be in place before the click, because the click itself asks the dialog and
    // the selection is checked right after it.
    dialogs->openAnswer = QList<QUrl>{QUrl::fromLocalFile(recording)};
    QTest::mouseClick(w.findChild<QPushButton*>("chooseFileButton"), Qt::LeftButton);
    ASSERT_EQ(vm.selectedURL(), QUrl::fromLocalFile(recording));

    QTest::mouseClick(w.findChild<QPushButton*>("startButton"), Qt::LeftButton);
    // "Not running" alone would also hold before a run, and rows alone might show up while it is
    // still going; the two together mean a finished run with a result.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm.isRunning() && !vm.segments().empty(); }, 60000))
        << vm.progressText().toStdString();
    EXPECT_TRUE(vm.segments().front().text.contains(QString::fromUtf8("よろしくお願いします")));
    EXPECT_TRUE(w.findChild<QPushButton*>("speakerButton")->isEnabled());
    EXPECT_TRUE(w.findChild<QToolButton*>("exportMenuButton")->isEnabled());

    // The playback copy is waited for separately, since the end of the run does not promise that
    // it is ready. The player must be given the copy, not the recording.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.tempAudioStore()->url().has_value(); }, 30000));
    w.table()->playSelectedSegment(0);
    ASSERT_EQ(player->requests.size(), 1u);
    EXPECT_EQ(player->requests[0].url, *w.tempAudioStore()->url());

    // Writes through the model without opening an editor. The new sentence differs from the
    // scripted one, so finding it in the exported file proves that the edit was exported.
    w.table()->segmentModel()->commitEdit(0, SegmentTableModel::body, QStringLiteral("本日はよろしくお願いいたします。"));
    const QString destination = QDir(root()).filePath("interview.txt");
    dialogs->saveAnswer = QUrl::fromLocalFile(destination);
    // The second menu entry is the plain text export, as the proposed name ending in .txt
    // confirms.
    w.findChild<QToolButton*>("exportMenuButton")->menu()->actions().at(1)->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm.progressText().startsWith(QString::fromUtf8("保存しました")); }, 10000));
    EXPECT_EQ(dialogs->saveRequests.back().proposedName, "interview.txt");
    QFile saved(destination);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(saved.readAll()).contains(QString::fromUtf8("本日はよろしくお願いいたします。")));

    // A second run on the same file empties the rows (the copy goes) and makes a new copy.
    const QString firstCopy = w.tempAudioStore()->url()->toLocalFile();
    QTest::mouseClick(w.findChild<QPushButton*>("startButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm.isRunning() && w.tempAudioStore()->url().has_value(); }, 60000));
    EXPECT_FALSE(QFile::exists(firstCopy));
    EXPECT_NE(w.tempAudioStore()->url()->toLocalFile(), firstCopy);
    EXPECT_TRUE(QFile::exists(w.tempAudioStore()->url()->toLocalFile()));

    w.close();
    // Passes if the store has no URL left or if the file it names is gone. The URL is tested
    // first, so an empty one is not dereferenced.
    EXPECT_FALSE(w.tempAudioStore()->url() && QFile::exists(w.tempAudioStore()->url()->toLocalFile()));
}

}  // namespace

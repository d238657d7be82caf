// Which playback copy the window keeps: only one made from the file chosen now, and none once the
// window has closed (the application may stay up meanwhile, for instance with the help window open).
#include "core/Folders.h"
#include "core/TranscriptionViewModel.h"
#include "platform/media/Media.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/mainwindow/MainWindowTestSupport.h"
#include "ui/mainwindow/SegmentTableView.h"
#include "ui/mainwindow/TempAudioStore.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

using namespace uvo;
using namespace uvo::test;

namespace {

class PlaybackCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir(tempAudioFolder()).removeRecursively();
        for (const QString& name : leftovers()) QFile::remove(QDir(temporaryFolder()).filePath(name));
    }

    // Recordings of different lengths, so that a copy tells which one it came from.
    QUrl recording(const QString& name, double seconds)
    {
        return QUrl::fromLocalFile(writeWav(QDir(root()).filePath("media/" + name), seconds));
    }

    // The window's answer to a newly chosen file: the same three steps as the file chooser.
    void choose(const QUrl& file)
    {
        vm.setSelectedURL(file);
        vm.setSegments({});
        vm.setProgressText(QString());
    }

    bool waitForCopy()
    {
        return QTest::qWaitFor([&] { return !w.isExportingAudio() && w.tempAudioStore()->url(); }, 30000);
    }
    bool waitUntilNotExporting()
    {
        return QTest::qWaitFor([&] { return !w.isExportingAudio(); }, 30000);
    }

    static QStringList copiesInFolder() { return QDir(tempAudioFolder()).entryList(QDir::Files); }
    static QStringList leftovers()
    {
        return QDir(temporaryFolder()).entryList({QStringLiteral("qovanta_playback_*")}, QDir::Files);
    }

    WindowFixture f;
    ContentView& w = *f.window;
    TranscriptionViewModel& vm = *w.vm();
};

TEST_F(PlaybackCopyTest, rows_of_a_file_chosen_while_the_copy_is_made_get_their_own_copy)
{
    const QUrl a = recording("a.wav", 1.0), b = recording("b.wav", 3.0);
    choose(a);
    vm.setSegments({row("Person 1", 0, 0.5, "Aの行")});
    ASSERT_TRUE(w.isExportingAudio()) << "A's copy is being made";
    // B is chosen and its rows arrive before A's copy is done (nothing here returns to the event
    // loop, which is where the finished copy would be handed over).
    choose(b);
    vm.setSegments({row("Person 1", 0, 2.5, "Bの行")});

    ASSERT_TRUE(waitForCopy());
    const QString copy = w.tempAudioStore()->url()->toLocalFile();
    EXPECT_NEAR(media::audioDurationSeconds(copy), 3.0, 0.1) << "the copy is B's audio";
    EXPECT_EQ(w.table()->audioURL(), w.tempAudioStore()->url());
    // A's copy went: nothing but B's copy is left.
    EXPECT_EQ(copiesInFolder(), QStringList{QFileInfo(copy).fileName()});
    EXPECT_TRUE(leftovers().isEmpty()) << qPrintable(leftovers().join(','));
}

TEST_F(PlaybackCopyTest, a_copy_for_a_file_no_longer_chosen_is_deleted_and_nothing_is_played)
{
    const QUrl a = recording("a.wav", 1.0), b = recording("b.wav", 3.0);
    choose(a);
    vm.setSegments({row("Person 1", 0, 0.5, "Aの行")});
    ASSERT_TRUE(w.isExportingAudio());
    choose(b);  // no rows for B yet: no copy is wanted
    ASSERT_TRUE(waitUntilNotExporting());
    EXPECT_FALSE(w.tempAudioStore()->url());
    EXPECT_TRUE(copiesInFolder().isEmpty());
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(PlaybackCopyTest, a_copy_that_finishes_after_the_window_closed_is_deleted)
{
    w.show();
    choose(recording("a.wav", 1.0));
    vm.setSegments({row("Person 1", 0, 0.5, "こんにちは")});
    ASSERT_TRUE(w.isExportingAudio());
    w.close();  // the application stays up: this process goes on, as with the help window open
    ASSERT_TRUE(waitUntilNotExporting());
    EXPECT_FALSE(w.tempAudioStore()->url());
    EXPECT_FALSE(w.table()->audioURL());
    EXPECT_TRUE(copiesInFolder().isEmpty());
    EXPECT_TRUE(leftovers().isEmpty());

    // Shown again, the window makes copies as before.
    w.show();
    vm.setSegments({});
    vm.setSegments({row("Person 1", 0, 0.5, "こんにちは")});
    ASSERT_TRUE(waitForCopy());
    EXPECT_TRUE(QFileInfo::exists(w.tempAudioStore()->url()->toLocalFile()));
}

}  // namespace

// The playback copy: its extraction, the temporary store that holds it, and the window close.
#include "tests/support/TestEnvironment.h"
#include "tests/ui/mainwindow/MainWindowTestSupport.h"
#include "ui/mainwindow/AudioExporter.h"
#include "ui/mainwindow/SegmentPlayer.h"
#include "ui/mainwindow/TempAudioStore.h"
#include "ui/mainwindow/WindowCloseHandler.h"
#include "core/Folders.h"

#include <QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace uvo;
using namespace uvo::test;

namespace {

// The permission bits of `path` itself (a link is not followed).
mode_t modeOf(const QString& path)
{
    struct stat st {};
    // A path that cannot be examined yields 0, which matches none of the modes expected below, so
    // a missing file fails the check.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    // The mask drops the file type and keeps the permission bits: 0100600 for a regular file
    // becomes 0600.
    return st.st_mode & 07777;
}

class TempAudioStoreTest : public ::testing::Test {
protected:
    // Each test starts without the folder, so a folder found later was made by the store or by the
    // test itself.
    void SetUp() override { QDir(tempAudioFolder()).removeRecursively(); }
    // The file lies in another folder than the store's, so adopting it requires a move.
    QString outside(const QString& name) { return writeFile(QDir(root()).filePath("made/" + name), "audio"); }
};

TEST_F(TempAudioStoreTest, creation_makes_the_folder)
{
    TempAudioStore store;
    EXPECT_EQ(store.tempDirectory(), tempAudioFolder());
    EXPECT_TRUE(QFileInfo(tempAudioFolder()).isDir());
    EXPECT_FALSE(store.url());
}

// Adopts three files in a row with one store. The address follows the latest file, while the
// earlier copies stay tracked for a later cleanup. A name without an extension gets m4a.
TEST_F(TempAudioStoreTest, adopted_files_move_into_the_folder_with_their_extension)
{
    struct Case {
        const char* name;
        const char* extension;
    };
    TempAudioStore store;
    // The spy is attached before the first adoption, so the count of three below means one signal
    // for each file.
    QSignalSpy changed(&store, &TempAudioStore::urlChanged);
    for (const Case& c : {Case{"copy.m4a", "m4a"}, Case{"copy.wav", "wav"}, Case{"noextension", "m4a"}}) {
        SCOPED_TRACE(c.name);
        const QString source = outside(c.name);
        store.adopt(QUrl::fromLocalFile(source));
        ASSERT_TRUE(store.url());
        const QFileInfo adopted(store.url()->toLocalFile());
        EXPECT_EQ(adopted.absolutePath(), tempAudioFolder());
        EXPECT_TRUE(adopted.fileName().startsWith("qovanta-"));
        // The 36 characters are those of a UUID in upper case without braces: 32 hexadecimal
        // digits and 4 hyphens.
        EXPECT_TRUE(QRegularExpression("^qovanta-[0-9A-F-]{36}\\.").match(adopted.fileName()).hasMatch());
        EXPECT_EQ(adopted.suffix(), c.extension);
        EXPECT_TRUE(adopted.exists());
        // The source must be gone, which tells a move from a copy that leaves a second recording
        // behind.
        EXPECT_FALSE(QFileInfo::exists(source));
        EXPECT_TRUE(store.trackedFiles().contains(adopted.filePath()));
    }
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(store.trackedFiles().size(), 3);
}

// Nobody but the user can list or read the recordings: the folders are 0700, every copy is 0600.
TEST_F(TempAudioStoreTest, the_folder_and_the_adopted_copies_are_private_to_the_user)
{
    {
        TempAudioStore store;
        EXPECT_EQ(modeOf(uvo::temporaryFolder()), 0700u);
        EXPECT_EQ(modeOf(tempAudioFolder()), 0700u);
        // The source is made readable for everyone first, so the 0600 found later must come from
        // the adoption and not from the way the file was created.
        const QString source = outside("open.m4a");
        ::chmod(QFile::encodeName(source).constData(), 0644);
        store.adopt(QUrl::fromLocalFile(source));
        ASSERT_TRUE(store.url());
        // Shows that the file was moved; the mode below is then that of the copy in the private
        // folder.
        EXPECT_NE(store.url()->toLocalFile(), source);
        EXPECT_EQ(modeOf(store.url()->toLocalFile()), 0600u);
    }
    // A folder left open by an earlier version is narrowed before it is used.
    ASSERT_EQ(::chmod(QFile::encodeName(tempAudioFolder()).constData(), 0755), 0);
    // The folder outlives the first store, so this one meets an existing folder with mode 0755 and
    // has to narrow it instead of creating it.
    TempAudioStore again;
    again.adopt(QUrl::fromLocalFile(outside("later.m4a")));
    EXPECT_EQ(modeOf(tempAudioFolder()), 0700u);
}

// Whatever else lies at the folder's name is neither filled nor emptied.
TEST_F(TempAudioStoreTest, a_link_at_the_folder_name_never_receives_or_loses_files)
{
    const QString elsewhere = freshFolder("elsewhere");
    const QString kept = writeFile(elsewhere + "/keep.m4a", "not ours");
    // The link can only be made while its name is free, which SetUp ensures by removing the
    // folder.
    ASSERT_TRUE(QFile::link(elsewhere, tempAudioFolder()));
    TempAudioStore store;
    const QString source = outside("copy.m4a");
    store.adopt(QUrl::fromLocalFile(source));
    // Adoption still succeeds, but the file is not moved through the link: the store keeps the
    // source path as its address.
    ASSERT_TRUE(store.url());
    EXPECT_EQ(store.url()->toLocalFile(), source) << "used where it lies";
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files), QStringList{"keep.m4a"});
    // With a link in place, cleanup removes the tracked file but does not empty the folder the
    // link leads to, so keep.m4a survives.
    store.cleanup();
    EXPECT_TRUE(QFileInfo::exists(kept));
    EXPECT_FALSE(QFileInfo::exists(source)) << "the tracked copy itself goes";
    // Deletes the link and not its target, so that the next test can have a real folder at this
    // name.
    QFile::remove(tempAudioFolder());
}

TEST_F(TempAudioStoreTest, files_at_or_below_the_folder_path_text_stay_where_they_are)
{
    TempAudioStore store;
    // The second path lies in another folder whose name merely begins with the same text, as
    // QovantaTempSibling does with QovantaTemp. Both files stay in place and are tracked all the
    // same.
    for (const QString& path : {tempAudioFolder() + "/already.m4a", tempAudioFolder() + "Sibling/other.m4a"}) {
        SCOPED_TRACE(path.toStdString());
        writeFile(path, "audio");
        store.adopt(QUrl::fromLocalFile(path));
        EXPECT_EQ(store.url()->toLocalFile(), path);
        EXPECT_TRUE(QFileInfo::exists(path));
        EXPECT_TRUE(store.trackedFiles().contains(path));
    }
}

TEST_F(TempAudioStoreTest, a_file_that_cannot_be_moved_is_used_where_it_lies)
{
    TempAudioStore store;
    // The file does not exist, so the move fails. The store still takes the path as its address
    // and tracks it.
    const QString missing = QDir(root()).filePath("gone.m4a");
    store.adopt(QUrl::fromLocalFile(missing));
    EXPECT_EQ(store.url()->toLocalFile(), missing);
    EXPECT_TRUE(store.trackedFiles().contains(missing));
}

TEST_F(TempAudioStoreTest, cleanup_empties_the_whole_folder_and_removes_tracked_files)
{
    // Both stores share one folder, so a cleanup by one also deletes the copy adopted by the
    // other.
    TempAudioStore mine, other;
    other.adopt(QUrl::fromLocalFile(outside("theirs.m4a")));
    // This file lies outside the folder and can only disappear because it is tracked. The three
    // written below are the reverse: untracked, and removed because they lie inside.
    const QString sibling = writeFile(tempAudioFolder() + "Sibling/tracked.m4a", "a");
    mine.adopt(QUrl::fromLocalFile(sibling));
    const QString earlier = writeFile(tempAudioFolder() + "/left-by-earlier-process.m4a", "b");
    const QString nested = writeFile(tempAudioFolder() + "/folder/inner.m4a", "c");
    const QString hidden = writeFile(tempAudioFolder() + "/.hidden", "d");
    // Attached after the adoption, so the only signal counted is the one from the cleanup.
    QSignalSpy changed(&mine, &TempAudioStore::urlChanged);
    mine.cleanup();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(mine.url());
    EXPECT_TRUE(mine.trackedFiles().isEmpty());
    for (const QString& gone : {sibling, earlier, nested, hidden, other.url()->toLocalFile()})
        EXPECT_FALSE(QFileInfo::exists(gone)) << gone.toStdString();
    EXPECT_TRUE(QFileInfo(tempAudioFolder()).isDir()) << "the folder itself stays";
    // Hidden entries must be asked for by name, or a surviving .hidden would go unnoticed; the dot
    // entries are excluded because they exist in every folder.
    EXPECT_TRUE(QDir(tempAudioFolder()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    // The other store still points at its removed copy.
    EXPECT_TRUE(other.url());
}

TEST_F(TempAudioStoreTest, shared_store_is_one_instance)
{
    EXPECT_EQ(&TempAudioStore::shared(), &TempAudioStore::shared());
    EXPECT_EQ(TempAudioStore::shared().tempDirectory(), tempAudioFolder());
}

TEST(WindowCloseHandlerTest, runs_its_action_when_the_watched_window_closes_and_follows_reparenting)
{
    QWidget first, second;
    auto* host = new QWidget(&first);
    int closes = 0;
    // The handler is created while its host still belongs to the first window, so it has to notice
    // the later move by itself.
    new WindowCloseHandler(host, [&] { ++closes; });
    first.show();
    second.show();
    // From here on the second window owns the host, and closing the first one must no longer run
    // the action.
    host->setParent(&second);
    first.close();
    EXPECT_EQ(closes, 0) << "the host left that window";
    second.close();
    EXPECT_EQ(closes, 1);
}

TEST(AudioExporterTest, temporary_names_and_error_texts)
{
    const QUrl a = AudioExporter::makeTemporaryURL(), b = AudioExporter::makeTemporaryURL();
    EXPECT_NE(a, b);
    const QFileInfo info(a.toLocalFile());
    EXPECT_EQ(info.absolutePath(), QFileInfo(uvo::temporaryFolder()).absoluteFilePath());
    // The groups of 8, 4, 4, 4 and 12 upper-case hexadecimal digits are a UUID, which keeps two
    // exports from sharing a file.
    EXPECT_TRUE(QRegularExpression("^qovanta_playback_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.m4a$")
                    .match(info.fileName())
                    .hasMatch())
        << info.fileName().toStdString();
    using AudioExporter::ExportError;
    // Only this text includes the status number; the other two errors are made without one.
    EXPECT_EQ(AudioExporter::makeError(ExportError::exportFailed, 4).description, "エクスポート失敗 (status: 4)");
    EXPECT_EQ(AudioExporter::makeError(ExportError::noAudioTrack).description, "音声トラックが見つかりません");
    EXPECT_EQ(AudioExporter::makeError(ExportError::sessionUnavailable).description,
              "エクスポートセッションの初期化に失敗しました");
}

// Runs the asynchronous extraction to its end and returns the result. The check is an EXPECT
// because an ASSERT cannot be used in a function that returns a value; after a timeout the caller
// gets the default-constructed result.
Result<QUrl> extract(const QString& path)
{
    Result<QUrl> out;
    bool done = false;
    QCoro::connect(AudioExporter::extractPlaybackAudio(QUrl::fromLocalFile(path)), qApp, [&](Result<QUrl> r) {
        out = std::move(r);
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
    return out;
}

// Lists the exporter's temporary files by their name prefix, so that a test can compare the folder
// before and after an extraction.
QStringList playbackLeftovers()
{
    return QDir(uvo::temporaryFolder()).entryList({QStringLiteral("qovanta_playback_*")}, QDir::Files);
}

TEST(AudioExporterTest, audio_of_a_wav_becomes_an_m4a_copy)
{
    const QString source = writeWav(QDir(root()).filePath("tone.wav"), 1.0);
    const auto made = extract(source);
    ASSERT_TRUE(made) << made.error().description.toStdString();
    EXPECT_TRUE(made->toLocalFile().endsWith(".m4a"));
    EXPECT_GT(QFileInfo(made->toLocalFile()).size(), 0);
    EXPECT_EQ(modeOf(made->toLocalFile()), 0600u) << "nobody else can read the recording";
    // The extraction leaves the copy to its caller. No store adopts it here, so the test deletes
    // it.
    QFile::remove(made->toLocalFile());
}

TEST(AudioExporterTest, a_video_without_sound_has_no_audio_track_and_writes_nothing)
{
    const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
    if (ffmpeg.isEmpty()) GTEST_SKIP() << "ffmpeg is needed to make the silent video";
    const QString video = QDir(root()).filePath("silent.mp4");
    // Generates one second of black picture, 32 by 32 pixels, with no sound input, so the file is
    // a valid video without an audio track.
    QProcess::execute(ffmpeg, {"-v", "quiet", "-y", "-f", "lavfi", "-i", "color=c=black:s=32x32:d=1", "-c:v",
                               "mpeg4", video});
    // The exit code of ffmpeg is not looked at, so the existence of the file shows whether the
    // video was made.
    ASSERT_TRUE(QFileInfo::exists(video));
    // The folder may already hold copies from elsewhere, so the test compares two listings instead
    // of expecting an empty one.
    const QStringList before = playbackLeftovers();
    const auto made = extract(video);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().description, "音声トラックが見つかりません");
    EXPECT_EQ(playbackLeftovers(), before);
}

TEST(AudioExporterTest, an_unreadable_source_gives_an_error_not_a_copy)
{
    // The file exists and can be opened, but its 64 identical bytes form no media container, so
    // the extraction must fail on the content.
    const QString junk = writeFile(QDir(root()).filePath("junk.mp4"), QByteArray(64, '\x7f'));
    const auto made = extract(junk);
    EXPECT_FALSE(made);
}

}  // namespace

namespace {

TEST(MediaSegmentPlayerTest, plays_from_the_start_and_pauses_at_the_end_of_the_range)
{
    const QString wav = writeWav(QDir(root()).filePath("range.wav"), 2.0, 44100);
    MediaSegmentPlayer player;
    QSignalSpy reached(&player, &MediaSegmentPlayer::reachedEnd);
    // Asks for 0.4 seconds in the middle of a two-second file, so neither the start nor the end of
    // the file can be mistaken for the range.
    player.playSegment(0.5, 0.9, QUrl::fromLocalFile(wav));
    QMediaPlayer* first = player.player();
    ASSERT_NE(first, nullptr);
    // A machine without audio output reports an error or never starts playing; the test is then
    // skipped, since the rest depends on a running playback.
    if (!QTest::qWaitFor([&] { return first->playbackState() == QMediaPlayer::PlayingState || first->error(); }, 5000) ||
        first->error())
        GTEST_SKIP() << "no audio output here: " << first->errorString().toStdString();
    ASSERT_TRUE(reached.wait(5000));
    EXPECT_EQ(player.player()->playbackState(), QMediaPlayer::PausedState);
    // Positions are in milliseconds: 0.9 s is 900, and the bound of 1500 allows for a late pause
    // while still ruling out playback to the end of the file at 2000.
    EXPECT_GE(player.player()->position(), 900);
    EXPECT_LT(player.player()->position(), 1500);

    // A new request stops the one before at once.
    player.playSegment(0.0, 1.5, QUrl::fromLocalFile(wav));
    // The second request runs on a different player object.
    EXPECT_NE(player.player(), first);
    EXPECT_NE(first ? first->playbackState() : QMediaPlayer::StoppedState, QMediaPlayer::PlayingState);
}

}  // namespace

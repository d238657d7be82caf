// The main window: which controls the situation allows, the file choice by dialog and by drop, the
// run button, the sheets, the download overlay and when the playback copy is made and removed.
#include "core/TranscriptionViewModel.h"
#include "tests/ui/mainwindow/MainWindowTestSupport.h"
#include "tests/support/FakeEngineFactory.h"
#include "tests/support/TestEnvironment.h"
#include "ui/mainwindow/SegmentTableView.h"
#include "ui/mainwindow/TempAudioStore.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>

using namespace uvo;
using namespace uvo::test;

namespace {

// Gives each test its own window and reaches the view model through it. Tests change the view
// model directly and read the widgets, or act on the widgets and read the view model.
class ContentViewTest : public ::testing::Test {
protected:
    // Must stay the first member: the two references below are initialised from it in declaration
    // order and are valid only as long as it lives.
    WindowFixture f;
    ContentView& w = *f.window;
    TranscriptionViewModel& vm = *w.vm();

    // The file is written below the test root under the given name, so two calls with the same
    // name lead to the same path. Tests that need to tell two files apart pass two names.
    QUrl mediaFile(const QString& name = QStringLiteral("meeting.wav"))
    {
        return QUrl::fromLocalFile(writeWav(QDir(root()).filePath(name), 0.5));
    }

    // Sends the enter event and then the drop straight to the file area, the order in which Qt
    // delivers a real drag. The mime data lives on this stack and is gone when the function
    // returns, while the check of the file may still be running.
    void drop(const QList<QUrl>& urls)
    {
        QMimeData data;
        data.setUrls(urls);
        QWidget* area = f.find<QWidget>("fileArea");
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(area, &enter);
        QDropEvent event(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(area, &event);
    }

    // Drops and waits until the first URL has been examined.
    bool dropAndWait(const QList<QUrl>& urls)
    {
        // The spy has to exist before the drop, since a signal sent during the drop would
        // otherwise be missed and the wait below would run into its timeout.
        QSignalSpy examined(&w, &ContentView::dropExamined);
        drop(urls);
        // The check may finish before the drop returns.
        EXPECT_TRUE(!examined.isEmpty() || examined.wait(5000));
        // The signal's first argument tells whether the file was accepted. Without any signal the
        // result is false, and the empty spy is not read.
        return !examined.isEmpty() && examined.first().first().toBool();
    }
};

// What one situation should look like, filled by position in the table below. For example {true,
// false, "SRT作成開始", true, false, false, true, false} means: choosing a file, the dictionary and
// the settings are enabled, start, speakers and export are not, and nothing lies over the start
// button.
struct Controls {
    bool choose, start;
    const char* startTitle;
    bool dictionary, speakers, exportMenu, settings, covered;
};

// Each situation is entered through the view model's setters alone, and the widgets are read right
// afterwards without running the event loop, so the window has to follow every change before the
// setter returns.
TEST_F(ContentViewTest, controls_follow_the_table_of_situations)
{
    struct Situation {
        const char* name;
        std::function<void(TranscriptionViewModel&)> enter;
        Controls expected;
    };
    const QUrl file = mediaFile();
    const std::vector<Situation> situations{
        {"no file chosen", [](auto&) {}, {true, false, "SRT作成開始", true, false, false, true, false}},
        {"file chosen, no rows", [&](auto& m) { m.setSelectedURL(file); },
         {true, true, "SRT作成開始", true, false, false, true, false}},
        {"run in progress",
         [&](auto& m) {
             // Both flags are set by hand, no transcription runs. The start button stays enabled
             // in this state because it is now the cancel button, while all other controls in the
             // table are disabled.
             m.setSelectedURL(file);
             m.setIsRunning(true);
             m.setIsProcessing(true);
         },
         {false, true, "中止", false, false, false, false, false}},
        {"rows shown",
         [&](auto& m) {
             m.setSelectedURL(file);
             m.setSegments({row("Person 1", 0, 1, "こんにちは")});
         },
         {true, true, "SRT作成開始", true, true, true, true, false}},
        {"model download with rows",
         [&](auto& m) {
             // The overlay does not disable the start button. With a file chosen it is still
             // enabled, and only the layer on top keeps clicks away, which is why the table has a
             // separate value for being covered.
             m.setSelectedURL(file);
             m.setSegments({row("Person 1", 0, 1, "こんにちは")});
             m.setShowModelDownloading(true);
         },
         {true, true, "SRT作成開始", true, true, true, false, true}},
        {"model download without a file", [](auto& m) { m.setShowModelDownloading(true); },
         {true, false, "SRT作成開始", true, false, false, false, true}},
    };
    // The window needs a size and has to be shown: children of a hidden window report that they
    // are not visible, and the hit test further down depends on laid out, visible widgets.
    w.resize(900, 600);
    w.show();
    for (const Situation& s : situations) {
        SCOPED_TRACE(s.name);
        // Back to the idle state before each situation. Otherwise the last one, a download without
        // a file, would inherit the file and rows of the one before it and find the start button
        // enabled.
        vm.setSelectedURL(std::nullopt);
        vm.setSegments({});
        vm.setIsRunning(false);
        vm.setIsProcessing(false);
        vm.setShowModelDownloading(false);
        s.enter(vm);
        auto* start = f.find<QPushButton>("startButton");
        EXPECT_EQ(f.find<QPushButton>("chooseFileButton")->isEnabled(), s.expected.choose);
        EXPECT_EQ(start->isEnabled(), s.expected.start);
        EXPECT_EQ(start->text(), QString::fromUtf8(s.expected.startTitle));
        EXPECT_EQ(f.find<QPushButton>("dictionaryButton")->isEnabled(), s.expected.dictionary);
        EXPECT_EQ(f.find<QPushButton>("speakerButton")->isEnabled(), s.expected.speakers);
        EXPECT_EQ(f.find<QToolButton>("exportMenuButton")->isEnabled(), s.expected.exportMenu);
        EXPECT_EQ(f.find<QToolButton>("settingsButton")->isEnabled(), s.expected.settings);
        EXPECT_EQ(f.find<QWidget>("progressIndicator")->isVisible(), vm.isProcessing());
        // Covered: what lies under the start button's centre is the dimming layer, not the button.
        QWidget* column = f.find<QWidget>("mainColumn");
        // The centre is converted to the column's coordinates because childAt expects a position
        // in the widget it is called on. It returns null where no visible child lies.
        const QPoint centre = start->mapTo(column, start->rect().center());
        QWidget* hit = column->childAt(centre);
        // The hit may be the overlay itself or something inside it. Both are tested, since
        // isAncestorOf does not count a widget as its own ancestor.
        const bool covered = hit && (hit->objectName() == "modelDownloadOverlay" ||
                                     f.find<QWidget>("modelDownloadOverlay")->isAncestorOf(hit));
        EXPECT_EQ(covered, s.expected.covered);
    }
}

namespace {
// A diarization build whose download reports a quarter of its size, then fails.
class QuarterDownloadFactory final : public FakeEngineFactory {
public:
    // Progress is reported once, 1 of 4, before the task ends with an error, so the quarter is the
    // last figure the window hears of. No network is involved.
    QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeDiarizer(DownloadProgress progress) override
    {
        progress(1, 4);
        co_return Error::make(QStringLiteral("test"), 1, QStringLiteral("no network"));
    }
};
}  // namespace

// Stands outside the fixture because the window needs a factory of its own. The user folders are
// reset and the model placeholders created here, before the window is built.
TEST(ModelDownloadProgressTest, the_card_shows_how_far_the_download_has_come)
{
    resetUserFolders();
    createModelPlaceholders();
    ContentView w(ContentView::Options{std::make_shared<QuarterDownloadFactory>(),
                                       std::make_shared<ScriptedFileDialogs>(), std::make_shared<RecordingPlayer>()});
    w.show();
    w.vm()->setShowModelDownloading(true);
    auto* bar = w.findChild<QProgressBar*>("modelDownloadProgress");
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(bar->isVisible());  // nothing known about the size yet
    // The build is a coroutine, and waitFor runs an event loop until it has ended. Its result is
    // dropped because this factory always fails; what counts is the progress reported on the way.
    auto building = w.vm()->ensureDiarizer();
    (void)QCoro::waitFor(building);
    EXPECT_TRUE(bar->isVisible());
    // Compared with the bar's own range, so the test does not depend on its scale: with a maximum
    // of 100 the value would have to be 25. The failed build must not have reset it.
    EXPECT_EQ(bar->value(), bar->maximum() / 4);
}

// The default text is read before any message is set. The message then replaces it while the
// overlay is already open, and clearing the flag hides the overlay again.
TEST_F(ContentViewTest, download_card_shows_the_message_or_the_default_text)
{
    w.show();
    vm.setShowModelDownloading(true);
    auto* message = f.find<QLabel>("modelDownloadMessage");
    EXPECT_EQ(message->text(), QString::fromUtf8("モデルダウンロード中…"));
    vm.setModelDownloadingMessage(QStringLiteral("削除に失敗しました: 権限がありません"));
    EXPECT_EQ(message->text(), QString::fromUtf8("削除に失敗しました: 権限がありません"));
    vm.setShowModelDownloading(false);
    EXPECT_FALSE(f.find<QWidget>("modelDownloadOverlay")->isVisible());
}

// Only the last part of the path may appear: "/data/収録/会議 2024.mp4" becomes "会議 2024.mp4". The
// test creates no such file, so the label has to manage with the URL alone.
TEST_F(ContentViewTest, file_area_shows_the_chosen_name_and_progress_text_as_plain_text)
{
    w.show();
    auto* name = f.find<QLabel>("fileNameLabel");
    EXPECT_FALSE(name->isVisible());
    vm.setSelectedURL(QUrl::fromLocalFile("/data/収録/会議 2024.mp4"));
    EXPECT_TRUE(name->isVisible());
    EXPECT_EQ(name->text(), QString::fromUtf8("会議 2024.mp4"));
    // Error texts can contain characters that look like markup. A QLabel left on its automatic
    // format would take this string for rich text and swallow the tags, hence the check on the
    // format as well as on the text.
    vm.setProgressText(QStringLiteral("<b>エラー: x</b>"));
    auto* progress = f.find<QLabel>("progressLabel");
    EXPECT_EQ(progress->textFormat(), Qt::PlainText);
    EXPECT_EQ(progress->text(), QStringLiteral("<b>エラー: x</b>"));
}

// A dialog closed without a choice and an empty list are different answers. The first leaves file,
// rows and progress as they were; the second counts as a choice of nothing and clears all three.
TEST_F(ContentViewTest, imported_files_choose_the_first_and_clear_rows_and_progress)
{
    const QUrl first = mediaFile("a.wav"), second = mediaFile("b.wav");
    struct Case {
        const char* name;
        std::optional<QList<QUrl>> answer;
        bool changes;
        std::optional<QUrl> selected;
    };
    for (const Case& c : {Case{"two files", QList<QUrl>{first, second}, true, first},
                          Case{"closed without a choice", std::nullopt, false, second},
                          Case{"empty list", QList<QUrl>{}, true, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        // Every case starts with the second file chosen and old results on show, so taking the
        // first file is a visible change and the closed dialog has something to preserve.
        vm.setSelectedURL(second);
        vm.setSegments({row("Person 1", 0, 1, "前の結果")});
        vm.setProgressText(QStringLiteral("完了"));
        f.dialogs->openAnswer = c.answer;
        QTest::mouseClick(f.find<QPushButton>("chooseFileButton"), Qt::LeftButton);
        // The scripted answer is dealt with inside the click, so the flag has already fallen and
        // the results can be read without waiting.
        EXPECT_FALSE(w.isFileImporterPresented());
        EXPECT_EQ(vm.selectedURL(), c.selected);
        EXPECT_EQ(vm.segments().empty(), c.changes);
        EXPECT_EQ(vm.progressText().isEmpty(), c.changes);
    }
    EXPECT_EQ(f.dialogs->openCount, 3);
}

// Both files would be accepted on their own, so the result shows that position decides. Old rows
// and progress go with the change of file, and the highlight set by the enter event has to end
// with the drop.
TEST_F(ContentViewTest, drop_takes_the_first_accepted_media_file_only)
{
    const QUrl first = mediaFile("first.wav"), second = mediaFile("second.wav");
    vm.setSegments({row("Person 1", 0, 1, "前の結果")});
    vm.setProgressText(QStringLiteral("完了"));
    EXPECT_TRUE(dropAndWait({first, second}));
    EXPECT_EQ(vm.selectedURL(), first);
    EXPECT_TRUE(vm.segments().empty());
    EXPECT_TRUE(vm.progressText().isEmpty());
    EXPECT_FALSE(w.isDroppingFile());
}

// Covers a text file, a folder, a file that does not exist and a web address. Two answers must be
// kept apart: the return value only says that a URL was there to examine, while dropExamined later
// says whether it was accepted.
TEST_F(ContentViewTest, drops_that_are_not_accepted_media_change_nothing)
{
    const QString folder = freshFolder("dropped-folder");
    const QUrl text = QUrl::fromLocalFile(writeFile(QDir(root()).filePath("notes.txt"), "メモ"));
    const QUrl media = mediaFile("media.wav");
    for (const QUrl& url : {text, QUrl::fromLocalFile(folder), QUrl::fromLocalFile(root() + "/missing.wav"),
                            QUrl(QStringLiteral("https://example.com/a.wav"))}) {
        SCOPED_TRACE(url.toString().toStdString());
        vm.setSelectedURL(media);
        vm.setProgressText(QStringLiteral("完了"));
        // A new spy for each URL, so that its first entry belongs to this drop and not to an
        // earlier one.
        QSignalSpy examined(&w, &ContentView::dropExamined);
        EXPECT_TRUE(w.handleDroppedFile({url})) << "a drop with a URL is always taken";
        ASSERT_TRUE(!examined.isEmpty() || examined.wait(5000));
        EXPECT_FALSE(examined.first().first().toBool());
        EXPECT_EQ(vm.selectedURL(), media);
        EXPECT_EQ(vm.progressText(), QStringLiteral("完了"));
    }
    EXPECT_FALSE(w.handleDroppedFile({})) << "no provider: refused";
}

// The headers contain zero bytes, so each QByteArray is given its length; without it the array
// would end at the first zero. The literals are split after some hex escapes because a following
// letter such as f would be read as another hex digit.
TEST_F(ContentViewTest, drop_accepts_every_media_kind_and_their_subtypes)
{
    // Name and content decide the kind; the content here is only a stand-in header.
    const std::vector<std::pair<QString, QByteArray>> files{
        {"movie.mp4", QByteArray("\0\0\0\x18" "ftypisom", 12)}, {"clip.m4v", QByteArray("\0\0\0\x18" "ftypM4V ", 12)},
        {"audio.m4a", QByteArray("\0\0\0\x18" "ftypM4A ", 12)}, {"phone.3gp", QByteArray("\0\0\0\x18" "ftyp3gp4", 12)},
        {"movie.mov", QByteArray("\0\0\0\x14" "ftypqt  ", 12)},   {"old.mpg", QByteArray("\0\0\x01\xba", 4)},
        {"song.mp3", QByteArray("ID3\x03\0\0\0\0\0\0", 10)},      {"voice.aiff", QByteArray("FORM\0\0\0\0AIFF", 12)},
        {"voice.flac", QByteArray("fLaC\0\0\0\x22", 8)},
    };
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name.toStdString());
        // With the selection cleared first, finding the URL chosen at the end can only come from
        // this drop and not from the previous file.
        vm.setSelectedURL(std::nullopt);
        const QUrl url = QUrl::fromLocalFile(writeFile(QDir(root()).filePath(name), content));
        EXPECT_TRUE(dropAndWait({url}));
        EXPECT_EQ(vm.selectedURL(), url);
    }
}

// Entering with a URL accepts the drag and raises the flag, leaving lowers it. A drag that carries
// only text must do neither.
TEST_F(ContentViewTest, dragging_a_file_over_the_area_lights_it_up_until_it_leaves)
{
    QMimeData data;
    data.setUrls({mediaFile()});
    QWidget* area = f.find<QWidget>("fileArea");
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(w.isDroppingFile());
    QDragLeaveEvent leave;
    QApplication::sendEvent(area, &leave);
    EXPECT_FALSE(w.isDroppingFile());

    QMimeData textOnly;
    textOnly.setText(QStringLiteral("text"));
    QDragEnterEvent textEnter(QPoint(5, 5), Qt::CopyAction, &textOnly, Qt::LeftButton, Qt::NoModifier);
    // Starts the event off as refused, so it can only be accepted afterwards if a handler said so.
    textEnter.ignore();
    QApplication::sendEvent(area, &textEnter);
    EXPECT_FALSE(textEnter.isAccepted());
    EXPECT_FALSE(w.isDroppingFile());
}

// The new file is taken although a run is marked as in progress, and the run flag is left alone.
// The playback folder loses its contents but must itself remain.
TEST_F(ContentViewTest, drop_during_a_run_replaces_the_file_and_empties_the_playback_folder)
{
    const QUrl started = mediaFile("started.wav"), dropped = mediaFile("dropped.wav");
    vm.setSelectedURL(started);
    vm.setIsRunning(true);
    vm.setIsProcessing(true);
    const QString leftover = writeFile(tempAudioFolder() + "/qovanta-OLD.m4a", "old");
    EXPECT_TRUE(dropAndWait({dropped}));
    EXPECT_EQ(vm.selectedURL(), dropped);
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_TRUE(QFileInfo(tempAudioFolder()).isDir());
    EXPECT_TRUE(vm.isRunning());
}

// The second press must not turn the request back or start anything: as long as the run flag is
// set, the button keeps both its cancel role and its title.
TEST_F(ContentViewTest, cancel_button_asks_the_run_to_stop_and_keeps_its_title)
{
    vm.setSelectedURL(mediaFile());
    vm.setIsRunning(true);
    auto* start = f.find<QPushButton>("startButton");
    for (int press = 0; press < 2; ++press) {
        QTest::mouseClick(start, Qt::LeftButton);
        EXPECT_TRUE(vm.isRequestCancel());
        EXPECT_EQ(start->text(), QString::fromUtf8("中止"));
    }
}

TEST_F(ContentViewTest, start_button_runs_the_transcription)
{
    vm.setSelectedURL(mediaFile());
    QSignalSpy progress(&vm, &TranscriptionViewModel::progressTextChanged);
    QTest::mouseClick(f.find<QPushButton>("startButton"), Qt::LeftButton);
    // Both conditions are needed. Before the run begins the running flag is false too, so waiting
    // for that alone could end at once; a changed progress text shows that something has happened.
    // The outcome of the run is not judged here.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !progress.isEmpty() && !vm.isRunning(); }, 20000));
}

// Every sheet is opened twice, because a flag that stayed up or a sheet that was not cleaned up
// would show at the second opening. The file and the row are needed for the speaker button to be
// enabled.
TEST_F(ContentViewTest, each_sheet_opens_afresh_and_its_flag_falls_when_it_closes)
{
    vm.setSelectedURL(mediaFile());
    vm.setSegments({row("Person 1", 0, 1, "こんにちは")});
    w.show();
    struct Sheet {
        const char* button;
        std::function<bool()> flag;
    };
    const std::vector<Sheet> sheets{
        {"dictionaryButton", [&] { return w.showCustomDictionary(); }},
        {"speakerButton", [&] { return w.showSpeakerEdit(); }},
        {"settingsButton", [&] { return w.isShowingSettings(); }},
    };
    for (const Sheet& s : sheets) {
        SCOPED_TRACE(s.button);
        for (int opening = 0; opening < 2; ++opening) {
            // The click returns while the sheet is open, so opening it must not block; otherwise
            // neither the flag nor the dialog could be examined here.
            QTest::mouseClick(w.findChild<QAbstractButton*>(QString::fromLatin1(s.button)), Qt::LeftButton);
            EXPECT_TRUE(s.flag());
            QDialog* sheet = nullptr;
            // Sheets are found by visibility, as a dialog that is closed but not yet deleted could
            // still be among the window's children.
            for (QDialog* d : w.findChildren<QDialog*>())
                if (d->isVisible()) sheet = d;
            ASSERT_NE(sheet, nullptr);
            sheet->reject();
            EXPECT_FALSE(s.flag());
            // Lets pending events run and then carries out deferred deletions, so that a closed
            // sheet waiting for its deletion is gone before the next opening.
            QTest::qWait(0);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}

// The change signal has to come exactly twice, once at the start and once at the end, and the
// badge must already agree with the flag each time. The window is never shown here, so the badge
// is asked with isVisibleTo; isVisible would be false throughout.
TEST_F(ContentViewTest, rows_appearing_prepare_one_playback_copy_from_the_chosen_file)
{
    const QUrl file = mediaFile();
    vm.setSelectedURL(file);
    std::vector<std::pair<bool, bool>> seen;  // the flag and the badge at each change
    auto* badge = w.findChild<QWidget*>("audioPreparingBadge");
    QObject::connect(&w, &ContentView::isExportingAudioChanged, &w,
            [&] { seen.emplace_back(w.isExportingAudio(), badge->isVisibleTo(&w)); });
    vm.setSegments({row("Person 1", 0, 0.4, "こんにちは")});
    // The flag has to be up when setSegments returns. If the export began later, this wait would
    // end at once and the comparison of the recorded changes would fail.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.isExportingAudio(); }, 20000));
    EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));
    ASSERT_TRUE(w.tempAudioStore()->url());
    EXPECT_TRUE(w.tempAudioStore()->url()->toLocalFile().startsWith(tempAudioFolder()));
    EXPECT_EQ(w.table()->audioURL(), w.tempAudioStore()->url());
    // Changes of the row texts, speakers or times do not touch the copy.
    vm.setSegments({row("Person 2", 0, 0.3, "別の本文")});
    // The rows went from filled to filled, not from empty to filled, so no new export may start
    // and the list of changes stays at two entries.
    EXPECT_FALSE(w.isExportingAudio());
    EXPECT_EQ(seen.size(), 2u);
}

// Each of the three ways must remove the copy in all places: the file on disk, the store's URL and
// the URL the table plays from.
TEST_F(ContentViewTest, emptying_rows_or_changing_the_file_removes_the_playback_copy)
{
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const QUrl file = mediaFile("one.wav"), other = mediaFile("two.wav");
    const std::vector<Case> cases{
        {"rows emptied", [&] { vm.setSegments({}); }},
        {"file changed", [&] { vm.setSelectedURL(other); }},
        {"file cleared", [&] { vm.setSelectedURL(std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vm.setSelectedURL(file);
        vm.setSegments({row("Person 1", 0, 1, "こんにちは")});
        // The export started by the rows must be over before another file is handed to the store,
        // or its late result could take that file's place.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.isExportingAudio(); }, 20000));
        // A file made by hand gives the test a known copy to lose. Its path is read back from the
        // store after adopting, because it need not be the path it was written to.
        const QString copy = writeFile(QDir::tempPath() + "/made-for-playback.m4a", "m4a");
        w.tempAudioStore()->adopt(QUrl::fromLocalFile(copy));
        const QString adopted = w.tempAudioStore()->url()->toLocalFile();
        ASSERT_TRUE(QFileInfo::exists(adopted));
        c.act();
        // Checked straight after the action with no event loop in between, so the removal has to
        // happen within the setter call.
        EXPECT_FALSE(QFileInfo::exists(adopted));
        EXPECT_FALSE(w.tempAudioStore()->url());
        EXPECT_FALSE(w.table()->audioURL());
    }
}

// Setting empty rows over empty rows and finishing with a progress text must not start an export:
// it is rows appearing that calls for a copy, not the end of a run.
TEST_F(ContentViewTest, a_run_without_rows_makes_no_copy)
{
    vm.setSelectedURL(mediaFile());
    QSignalSpy exporting(&w, &ContentView::isExportingAudioChanged);
    vm.setSegments({});
    vm.setProgressText(QStringLiteral("完了"));
    EXPECT_EQ(exporting.count(), 0);
    EXPECT_FALSE(w.findChild<QPushButton*>("speakerButton")->isEnabled());
}

// One file lies directly in the folder and one in a subfolder, so the clean-up has to go down the
// tree while the folder itself stays.
TEST_F(ContentViewTest, closing_the_window_empties_the_playback_folder_but_keeps_it)
{
    w.show();
    const QString leftover = writeFile(tempAudioFolder() + "/qovanta-X.m4a", "x");
    const QString nested = writeFile(tempAudioFolder() + "/sub/inner.m4a", "y");
    w.close();
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_FALSE(QFileInfo::exists(nested));
    EXPECT_TRUE(QFileInfo(tempAudioFolder()).isDir());
}

}  // namespace

namespace {

// While the download overlay is up it lies over the file area and receives the drag events in its
// place, so it has to treat them as the area would.
TEST_F(ContentViewTest, the_file_area_takes_drops_also_under_the_download_overlay)
{
    w.resize(900, 600);
    w.show();
    vm.setShowModelDownloading(true);
    QWidget* overlay = f.find<QWidget>("modelDownloadOverlay");
    QWidget* area = f.find<QWidget>("fileArea");
    // Goes through global coordinates, which works whatever the parent relation between the two
    // widgets is.
    const QPoint overArea = overlay->mapFromGlobal(area->mapToGlobal(area->rect().center()));
    // sendEvent delivers to any widget without a hit test. This check makes sure that a real drag
    // at that point would reach the overlay itself and not the area or a widget on top.
    ASSERT_EQ(w.findChild<QWidget*>("mainColumn")->childAt(overlay->mapToParent(overArea)), overlay);

    const QUrl file = mediaFile("under-overlay.wav");
    QMimeData data;
    data.setUrls({file});
    QDragEnterEvent enter(overArea, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(overlay, &enter);
    EXPECT_TRUE(w.isDroppingFile());
    QSignalSpy examined(&w, &ContentView::dropExamined);
    QDropEvent dropEvent(QPointF(overArea), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(overlay, &dropEvent);
    EXPECT_TRUE(dropEvent.isAccepted());
    ASSERT_TRUE(!examined.isEmpty() || examined.wait(5000));
    EXPECT_EQ(vm.selectedURL(), file);
    EXPECT_FALSE(w.isDroppingFile());
}

}  // namespace

/*
 * Tests the view model's settings, change signals, start-up loading and handling of the engines.
 * Construction itself reads the stored settings and the speaker registry and checks that the
 * models are present, so each test prepares folders, settings and files before it creates the view
 * model. Engines come from a fake factory shared by test and view model: the test chooses what it
 * returns or whether it fails, and afterwards reads which builds were requested. Coroutines are
 * run to their end with a blocking wait, except at start-up, where the event loop is pumped
 * instead.
 */
#include "tests/support/ViewModels.h"
#include "core/Folders.h"
#include "core/TranscriptionViewModel.h"
#include "core/pipeline/ModelLocations.h"
#include "core/services/ProfileFile.h"
#include "tests/support/FakeEngineFactory.h"
#include "tests/support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace uvo;

namespace {

class ViewModelTest : public ::testing::Test {
protected:
    void SetUp() override { test::resetUserFolders(); }

    std::unique_ptr<TranscriptionViewModel> makeViewModel()
    {
        return test::makeViewModel(factory);
    }

    // Held by the fixture as well as handed to the view model, so changes made after construction
    // still affect later builds, and the recorded calls stay readable.
    std::shared_ptr<test::FakeEngineFactory> factory = std::make_shared<test::FakeEngineFactory>();
};

// The path where the view model looks for its registry, so a file placed here before construction
// is what it loads.
QString personJson() { return QDir(applicationSupportFolder()).filePath("person.json"); }

}  // namespace

TEST_F(ViewModelTest, defaults_without_stored_settings_write_nothing)
{
    test::createModelPlaceholders();
    auto vm = makeViewModel();
    EXPECT_EQ(vm->chunkDurationMinutes(), 20);
    EXPECT_TRUE(vm->devideTranscription());
    EXPECT_TRUE(vm->singleLanguageTranscription());
    EXPECT_FALSE(vm->aiPunctuationCompletion());
    // Falling back to defaults must not store them; otherwise a default could not be told from a
    // choice made by the user.
    EXPECT_TRUE(QSettings().allKeys().isEmpty());
    EXPECT_FALSE(vm->selectedURL().has_value());
    EXPECT_TRUE(vm->segments().empty());
    EXPECT_TRUE(vm->progressText().isEmpty());
    EXPECT_TRUE(factory->calls.isEmpty());
}

TEST_F(ViewModelTest, stored_settings_are_read_and_only_chunk_lengths_below_one_are_raised)
{
    test::createModelPlaceholders();
    // A length below one is replaced by 3 and not by the nearest valid value, so 0 becomes 3 while
    // 1 and 2 stay as they are.
    struct Case { QVariant stored; int expected; };
    // Above 20 and between 1 and 3 the stored length is the user's and is used unchanged.
    for (const Case& c : {Case{7, 7}, Case{0, 3}, Case{-4, 3}, Case{99, 99}, Case{21, 21}, Case{1, 1}, Case{2, 2},
                          Case{3, 3}, Case{20, 20}}) {
        // Stored before the view model is created, because the settings are read during
        // construction.
        QSettings().setValue(settings::kChunkDurationMinutes, c.stored);
        QSettings().setValue(settings::kDevideTranscription, false);
        auto vm = makeViewModel();
        EXPECT_EQ(vm->chunkDurationMinutes(), c.expected) << c.stored.toInt();
        EXPECT_FALSE(vm->devideTranscription());
        EXPECT_TRUE(vm->singleLanguageTranscription());
        EXPECT_FALSE(vm->aiPunctuationCompletion());
        EXPECT_EQ(QSettings().value(settings::kChunkDurationMinutes), c.stored);  // no write-back
    }
}

TEST_F(ViewModelTest, an_assigned_chunk_length_is_kept_unless_below_one)
{
    test::createModelPlaceholders();
    auto vm = makeViewModel();
    struct Case { int assigned, kept; };
    for (const Case& c : {Case{25, 25}, Case{21, 21}, Case{2, 2}, Case{0, 3}, Case{-1, 3}, Case{20, 20}}) {
        vm->setChunkDurationMinutes(c.assigned);
        EXPECT_EQ(vm->chunkDurationMinutes(), c.kept) << c.assigned;
        // The corrected value is what gets stored: assigning 0 saves 3.
        EXPECT_EQ(QSettings().value(settings::kChunkDurationMinutes).toInt(), c.kept) << c.assigned;
    }
}

TEST_F(ViewModelTest, every_setting_assignment_notifies_and_writes)
{
    test::createModelPlaceholders();
    auto vm = makeViewModel();
    QSignalSpy willChange(vm.get(), &TranscriptionViewModel::objectWillChange);
    vm->setChunkDurationMinutes(5);
    EXPECT_EQ(QSettings().value(settings::kChunkDurationMinutes).toInt(), 5);
    // Removing the key makes the second write visible. If the setter skipped an equal value, the
    // key would stay missing and read back as 0.
    QSettings().remove(settings::kChunkDurationMinutes);
    vm->setChunkDurationMinutes(5);  // same value: notified and written again
    EXPECT_EQ(QSettings().value(settings::kChunkDurationMinutes).toInt(), 5);
    EXPECT_EQ(willChange.count(), 2);

    vm->setDevideTranscription(false);
    vm->setSingleLanguageTranscription(false);
    vm->setAiPunctuationCompletion(true);
    EXPECT_EQ(QSettings().value(settings::kDevideTranscription).toBool(), false);
    EXPECT_EQ(QSettings().value(settings::kSingleLanguageTranscription).toBool(), false);
    EXPECT_EQ(QSettings().value(settings::kAiPunctuationCompletion).toBool(), true);
    EXPECT_EQ(willChange.count(), 5);
}

TEST_F(ViewModelTest, observable_fields_notify_before_each_assignment_even_when_equal)
{
    test::createModelPlaceholders();
    auto vm = makeViewModel();
    QSignalSpy willChange(vm.get(), &TranscriptionViewModel::objectWillChange);
    QSignalSpy progress(vm.get(), &TranscriptionViewModel::progressTextChanged);
    bool sawOldValueFirst = false;
    // The slot reads the text while the signal is being sent. It can find it empty only if the
    // signal goes out before the first assignment; sent afterwards, it would see the new text each
    // time.
    QObject::connect(vm.get(), &TranscriptionViewModel::objectWillChange, [&] {
        sawOldValueFirst = sawOldValueFirst || vm->progressText().isEmpty();
    });
    vm->setProgressText("完了");
    vm->setProgressText("完了");
    vm->setIsRunning(false);
    EXPECT_TRUE(sawOldValueFirst);
    EXPECT_EQ(willChange.count(), 3);
    EXPECT_EQ(progress.count(), 2);
}

TEST_F(ViewModelTest, registry_is_loaded_and_bad_files_are_left_unchanged)
{
    test::createModelPlaceholders();
    {
        auto vm = makeViewModel();  // missing file: empty, not created
        EXPECT_TRUE(vm->knownProfiles().empty());
        EXPECT_FALSE(QFileInfo::exists(personJson()));
    }
    {
        QFile f(personJson());
        f.open(QIODevice::WriteOnly);
        f.write("{broken");
    }
    {
        auto vm = makeViewModel();
        EXPECT_TRUE(vm->knownProfiles().empty());
        QFile f(personJson());
        f.open(QIODevice::ReadOnly);
        // Loading only reads. Even a damaged registry stays at its name with the same bytes until
        // something is written.
        EXPECT_EQ(f.readAll(), "{broken");
    }
    // This replaces the damaged file, so the view model created next finds a readable registry.
    ASSERT_TRUE(ProfileFile::write(personJson(), {{"P1", "田中", {1.0f, 0.0f}}}).ok());
    auto vm = makeViewModel();
    ASSERT_EQ(vm->knownProfiles().size(), 1u);
    EXPECT_EQ(vm->knownProfiles()[0].displayName, "田中");
}

namespace {
// Serves as an engine whose type differs from StubDiarizationService, so that a
// dynamic_pointer_cast can tell whether it was kept or replaced. It reports no turns.
class RecordingDiarizer : public DiarizationService {
public:
    QCoro::Task<Result<std::vector<SpeakerTurn>>> diarize(QUrl) override { co_return std::vector<SpeakerTurn>{}; }
};
}  // namespace

TEST_F(ViewModelTest, model_presence_decides_the_start_up_redownload)
{
    test::createModelPlaceholders();
    // Construction alone is the test: with all placeholders present, no build may be requested.
    makeViewModel();
    EXPECT_TRUE(factory->calls.isEmpty());

    factory->diarizer = std::make_shared<StubDiarizationService>();  // any service object will do
    factory->transcriber = std::make_shared<StubTranscriptionService>();
    // One missing model is enough to have both engines built again, the diarizer first.
    QDir(models::embeddingModelPath()).removeRecursively();
    auto vm = makeViewModel();
    // The start-up download may be running or already finished when the constructor returns, so
    // either state is accepted here. Processing events then lets it complete before the final
    // checks.
    EXPECT_TRUE(vm->showModelDownloading() || vm->showModelRedownloadComplete());
    QCoreApplication::processEvents();
    EXPECT_EQ(factory->calls, QStringList({"diarizer", "transcriber:large-v3-v20240930_626MB"}));
    EXPECT_EQ(factory->freshBuilds, 2);
    EXPECT_TRUE(vm->showModelRedownloadComplete());
    EXPECT_FALSE(vm->showModelRedownloadFailed());
}

TEST_F(ViewModelTest, redownload_keeps_the_installed_models_and_reports_a_failed_build_as_a_failure)
{
    // The fake factory fetches nothing: whatever is on disk afterwards is what the re-download left.
    struct Case { const char* name; bool diarizerFails, transcriberFails; QString failure; };
    // An empty failure text marks the case that must succeed. Each engine that fails contributes
    // its own line, so two failures are joined by a newline.
    const Case cases[] = {
        {"both built", false, false, {}},
        {"no network for the speech model", false, true, "音声認識モデルを読み込めません"},
        {"no network for the diarization models", true, false, "話者分離モデルを読み込めません"},
        {"no network at all", true, true, "話者分離モデルを読み込めません\n音声認識モデルを読み込めません"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::resetUserFolders();
        test::createModelPlaceholders();
        // A new factory for each case starts its call list and build counter from nothing. It has
        // to be in place before the view model is made, since that is when it is handed over.
        factory = std::make_shared<test::FakeEngineFactory>();
        auto vm = makeViewModel();
        factory->diarizer = std::make_shared<StubDiarizationService>();
        factory->transcriber = std::make_shared<StubTranscriptionService>();
        // Set after construction, which builds nothing while the placeholders are present, so the
        // failures hit only the explicit re-download below.
        factory->failDiarizer = c.diarizerFails;
        factory->failTranscriber = c.transcriberFails;
        QStringList messages;
        QObject::connect(vm.get(), &TranscriptionViewModel::modelDownloadingMessageChanged,
                         [&] { messages << vm->modelDownloadingMessage(); });
        QSignalSpy completed(vm.get(), &TranscriptionViewModel::showModelRedownloadCompleteChanged);

        QCoro::waitFor(vm->redownloadModels());

        EXPECT_TRUE(QFileInfo::exists(models::segmentationModelPath()));
        EXPECT_TRUE(QFileInfo::exists(models::embeddingModelPath()));
        EXPECT_TRUE(QFileInfo::exists(models::speechModelFolder())) << "the working speech model stays";
        // The same calls are expected in all four cases: a failed diarizer build does not stop the
        // transcriber from being attempted. The progress messages below follow the same rule and
        // end with an empty text.
        EXPECT_EQ(factory->calls, QStringList({"diarizer", "transcriber:large-v3-v20240930_626MB"}));
        EXPECT_EQ(factory->freshBuilds, 2);
        EXPECT_EQ(messages, QStringList({"モデルを削除中…", "ダウンロード中(1/2)…", "ダウンロード中(2/2)…", ""}));
        EXPECT_FALSE(vm->showModelDownloading());
        EXPECT_TRUE(std::dynamic_pointer_cast<StubDiarizationService>(vm->diarizer()));
        EXPECT_TRUE(std::dynamic_pointer_cast<StubTranscriptionService>(vm->transcriber()));
        const bool ok = c.failure.isEmpty();
        EXPECT_EQ(vm->showModelRedownloadComplete(), ok);
        EXPECT_EQ(completed.count(), ok ? 1 : 0) << "never raised after a failure, not even for a moment";
        EXPECT_EQ(vm->showModelRedownloadFailed(), !ok);
        EXPECT_EQ(vm->modelRedownloadFailure(), c.failure);
    }
}

TEST_F(ViewModelTest, redownload_builds_from_fresh_models_even_over_an_engine_left_by_a_failed_run)
{
    test::createModelPlaceholders();
    auto vm = makeViewModel();
    factory->diarizer = std::make_shared<StubDiarizationService>();
    factory->transcriber = std::make_shared<StubTranscriptionService>();
    // ensureDiarizer leaves any engine that is not a stub alone, so a re-download relying on that
    // check would keep this one. The recorded diarizer call and the type check show that it is
    // built anew.
    vm->setDiarizer(std::make_shared<RecordingDiarizer>());  // left in place by a failed run
    QCoro::waitFor(vm->redownloadModels());
    EXPECT_EQ(factory->calls, QStringList({"diarizer", "transcriber:large-v3-v20240930_626MB"}));
    EXPECT_TRUE(std::dynamic_pointer_cast<StubDiarizationService>(vm->diarizer()));
    EXPECT_TRUE(vm->showModelRedownloadComplete());
}

TEST_F(ViewModelTest, ensure_builds_only_over_a_stub_and_a_failed_build_keeps_the_stub)
{
    test::createModelPlaceholders();
    auto vm = makeViewModel();
    factory->failDiarizer = true;
    // The error is returned to the caller and the stub stays in place, so the view model still has
    // a diarizer and a later attempt can build again.
    EXPECT_FALSE(QCoro::waitFor(vm->ensureDiarizer()).ok());
    EXPECT_TRUE(std::dynamic_pointer_cast<StubDiarizationService>(vm->diarizer()));

    auto real = std::make_shared<RecordingDiarizer>();
    vm->setDiarizer(real);
    // Failed builds are recorded too, so the list is cleared to show that the next call requests
    // none.
    factory->calls.clear();
    EXPECT_TRUE(QCoro::waitFor(vm->ensureDiarizer()).ok());
    // Compares pointers: the very same engine must remain, not merely one of the same type.
    EXPECT_EQ(vm->diarizer(), real);
    EXPECT_TRUE(factory->calls.isEmpty());
    // Going back to the stub is what makes a later ensureDiarizer build again, since it leaves
    // other engines untouched.
    vm->putBackDiarizationStub();
    EXPECT_TRUE(std::dynamic_pointer_cast<StubDiarizationService>(vm->diarizer()));
}

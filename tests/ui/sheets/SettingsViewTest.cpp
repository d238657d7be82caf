/*
 * Checks the settings sheet against the view model behind it, in both directions: buttons pressed
 * on the sheet must reach the view model and QSettings at once, and changes made in the view model
 * must show on the sheet. A re-download runs from the confirmation through the overlay to one
 * alert, either completion or failure. No real model is loaded; the fake engine factory, shared by
 * test and view model, decides which build succeeds and records the calls. Alerts hang on flags in
 * the view model, which outlive a sheet, so pressing OK has to take the flag down.
 */
#include "ui/sheets/SettingsView.h"

#include "core/dictionary/CustomDictionaryStore.h"
#include "core/pipeline/ModelLocations.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/sheets/SheetTestSupport.h"
#include "ui/sheets/CustomDictionaryEditorView.h"
#include "ui/sheets/SpeakerManagementView.h"

#include <QCheckBox>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace uvo;

namespace {

class SettingsViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::resetUserFolders();
        // Made after the reset, so that the view model starts from the fresh user folders.
        vm = test::makeSheetViewModel(engines);
    }

    // These helpers find labels and overlay by objectName and read them anew on each call, so they
    // show the state of that moment.
    static QString chunkText(SettingsView& sheet) { return sheet.findChild<QLabel*>("chunkValue")->text(); }
    static QWidget* overlay(SettingsView& sheet) { return sheet.findChild<QWidget*>("modelDownloadOverlay"); }
    static QString overlayText(SettingsView& sheet) { return sheet.findChild<QLabel*>("modelDownloadMessage")->text(); }

    // Initialised before SetUp runs, which passes it to the view model. The test keeps its own
    // pointer to choose the outcome of later builds.
    std::shared_ptr<test::FakeEngineFactory> engines = std::make_shared<test::FakeEngineFactory>();
    // Sheets hold a plain pointer to it. As a fixture member it outlives the sheets local to a
    // test.
    std::unique_ptr<TranscriptionViewModel> vm;
};

}  // namespace

TEST_F(SettingsViewTest, the_stepper_stays_within_three_to_twenty_and_writes_at_once)
{
    struct Case {
        int start;
        const char* button;
        int expected;
    };
    // At the limits a press changes nothing: 20 stays 20 and 3 stays 3. One step inside, 19 still
    // reaches 20, so the limit itself is allowed.
    for (const Case& c : {Case{20, "chunkIncrement", 20}, Case{3, "chunkDecrement", 3},
                          Case{19, "chunkIncrement", 20}, Case{10, "chunkDecrement", 9}}) {
        SCOPED_TRACE(c.start);
        vm->setChunkDurationMinutes(c.start);
        // Built after the value is set, so the sheet has to pick up the starting value by itself.
        SettingsView sheet(vm.get());
        test::button(&sheet, c.button)->click();
        EXPECT_EQ(vm->chunkDurationMinutes(), c.expected);
        EXPECT_EQ(chunkText(sheet), QStringLiteral("%1 分").arg(c.expected));
        // Read through a separate QSettings object while the sheet still exists: the value must be
        // stored by the press, not on closing.
        EXPECT_EQ(QSettings().value(settings::kChunkDurationMinutes).toInt(), c.expected);
    }
}

TEST_F(SettingsViewTest, toggles_follow_and_write_the_settings_and_done_only_closes)
{
    SettingsView sheet(vm.get());
    sheet.show();
    auto* single = sheet.findChild<QCheckBox*>("singleLanguageToggle");
    auto* devide = sheet.findChild<QCheckBox*>("devideToggle");
    auto* ai = sheet.findChild<QCheckBox*>("aiPunctuationToggle");
    EXPECT_EQ(single->text(), "単一言語で文字起こし");
    EXPECT_EQ(devide->text(), "読点で文を簡易分割");
    EXPECT_EQ(ai->text(), "AI句読点補完");
    // These three are the defaults after a reset; the clicks below turn each touched toggle the
    // other way.
    EXPECT_TRUE(single->isChecked());
    EXPECT_TRUE(devide->isChecked());
    EXPECT_FALSE(ai->isChecked());
    test::renderToPng(&sheet, "settings-sheet");

    devide->click();
    ai->click();
    EXPECT_FALSE(vm->devideTranscription());
    EXPECT_TRUE(vm->aiPunctuationCompletion());
    EXPECT_FALSE(QSettings().value(settings::kDevideTranscription).toBool());
    EXPECT_TRUE(QSettings().value(settings::kAiPunctuationCompletion).toBool());

    vm->setSingleLanguageTranscription(false);  // a change from elsewhere shows at once
    EXPECT_FALSE(single->isChecked());

    test::button(&sheet, "doneButton")->click();
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_FALSE(vm->devideTranscription());
}

TEST_F(SettingsViewTest, no_to_the_redownload_changes_nothing_and_can_be_asked_again)
{
    SettingsView sheet(vm.get());
    sheet.show();
    // The second round proves that "いいえ" took the flag down, as the question could not be asked
    // anew if it were still up.
    for (int round = 0; round < 2; ++round) {
        test::button(&sheet, "redownloadButton")->click();
        test::settle();
        QMessageBox* confirm = test::visibleAlert(&sheet, "redownloadConfirm");
        ASSERT_NE(confirm, nullptr);
        EXPECT_EQ(confirm->text(), "モデルを削除して再ダウンロードします。\nよろしいですか？");
        EXPECT_TRUE(confirm->informativeText().isEmpty());
        if (round == 0) test::renderToPng(confirm, "settings-redownload-confirm");
        test::pressAlertButton(confirm, "いいえ");
        EXPECT_FALSE(vm->showModelRedownloadConfirm());
    }
    // No engine was requested, so neither round started a download.
    EXPECT_TRUE(engines->calls.isEmpty());
    EXPECT_FALSE(vm->showModelDownloading());
}

TEST_F(SettingsViewTest, yes_shows_the_redownload_in_the_overlay_then_the_completion_alert)
{
    engines->diarizer = std::make_shared<StubDiarizationService>();  // both builds succeed
    engines->transcriber = std::make_shared<StubTranscriptionService>();
    SettingsView sheet(vm.get());
    sheet.show();
    QStringList shown;
    // Qt runs slots in the order of their connection. Connected after the sheet was built, this
    // one runs after any slot the sheet connected in its constructor, so the label already shows
    // the new message.
    QObject::connect(vm.get(), &TranscriptionViewModel::modelDownloadingMessageChanged, &sheet, [&] {
        // Messages that arrive while the overlay is hidden are left out, so the list holds what a
        // user could have read.
        if (overlay(sheet)->isVisible()) shown << overlayText(sheet);
    });

    test::button(&sheet, "redownloadButton")->click();
    test::settle();
    test::pressAlertButton(test::visibleAlert(&sheet, "redownloadConfirm"), "はい");

    // Deleting comes first, then one message per build. The count 1/2 and 2/2 matches the two
    // engine calls below, diarizer before transcriber.
    EXPECT_EQ(shown, QStringList({"モデルを削除中…", "ダウンロード中(1/2)…", "ダウンロード中(2/2)…"}));
    EXPECT_FALSE(overlay(sheet)->isVisible());
    EXPECT_EQ(engines->calls, QStringList({"diarizer", QStringLiteral("transcriber:") + models::kSpeechVariant}));
    QMessageBox* done = test::visibleAlert(&sheet, "redownloadComplete");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->text(), "ダウンロード完了");
    EXPECT_EQ(done->informativeText(), "モデルのダウンロードが完了しました。");
    test::pressAlertButton(done, "OK");
    EXPECT_FALSE(vm->showModelRedownloadComplete());
}

TEST_F(SettingsViewTest, a_failed_build_shows_its_failure_instead_of_the_completion_alert)
{
    struct Case { const char* name; bool diarizerFails, transcriberFails; QString message; };
    // In the last case both messages appear, so a failed diarizer does not keep the transcriber
    // from being tried. They are joined by a line break in build order.
    const Case cases[] = {
        {"speech model", false, true, "音声認識モデルを読み込めません"},
        {"diarization models", true, false, "話者分離モデルを読み込めません"},
        {"both", true, true, "話者分離モデルを読み込めません\n音声認識モデルを読み込めません"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // View model and factory are shared by the cases, so the engines and both fail flags are
        // set anew for each one.
        engines->diarizer = std::make_shared<StubDiarizationService>();
        engines->transcriber = std::make_shared<StubTranscriptionService>();
        engines->failDiarizer = c.diarizerFails;
        engines->failTranscriber = c.transcriberFails;
        SettingsView sheet(vm.get());
        sheet.show();
        test::button(&sheet, "redownloadButton")->click();
        test::settle();
        test::pressAlertButton(test::visibleAlert(&sheet, "redownloadConfirm"), "はい");
        test::settle();

        EXPECT_FALSE(overlay(sheet)->isVisible());
        // In the first two cases one model did load, but a partial success must not be announced
        // as complete.
        EXPECT_EQ(test::visibleAlert(&sheet, "redownloadComplete"), nullptr);
        EXPECT_FALSE(vm->showModelRedownloadComplete());
        QMessageBox* failed = test::visibleAlert(&sheet, "redownloadFailed");
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->text(), "モデルのダウンロードに失敗しました");
        EXPECT_EQ(failed->informativeText(), c.message);
        test::pressAlertButton(failed, "OK");
        // The next case opens a new sheet on the same view model, so the flag must be down by
        // then.
        EXPECT_FALSE(vm->showModelRedownloadFailed());
        test::settle();
        EXPECT_EQ(test::visibleAlert(&sheet, "redownloadFailed"), nullptr);
    }
}

TEST_F(SettingsViewTest, overlay_shows_the_message_or_the_default_text)
{
    SettingsView sheet(vm.get());
    sheet.show();
    EXPECT_FALSE(overlay(sheet)->isVisible());
    vm->setShowModelDownloading(true);
    // The flag alone makes the overlay visible; the message may be empty, and then the default
    // text stands in for it.
    for (const QString& message : {QString(), QStringLiteral("ダウンロード中(1/2)…")}) {
        vm->setModelDownloadingMessage(message);
        EXPECT_TRUE(overlay(sheet)->isVisible());
        EXPECT_EQ(overlayText(sheet), message.isEmpty() ? QStringLiteral("ダウンロード中…") : message);
    }
    // Geometry is relative to the parent, so equality with the form's rect means the overlay
    // starts at its corner and covers all of it.
    EXPECT_EQ(overlay(sheet)->geometry(), sheet.findChild<QWidget*>("settingsForm")->rect());
    // Done stays usable under the overlay, so the user can close the sheet during a download.
    EXPECT_TRUE(test::button(&sheet, "doneButton")->isEnabled());
    test::renderToPng(&sheet, "settings-download-overlay");
    vm->setShowModelDownloading(false);
    EXPECT_FALSE(overlay(sheet)->isVisible());
}

TEST_F(SettingsViewTest, a_completion_while_closed_is_announced_once_at_the_next_opening)
{
    // Set before any sheet exists, as when a download ends while the settings are closed.
    vm->setShowModelRedownloadComplete(true);
    {
        // The scope destroys the first sheet, so the second one can know of the announcement only
        // through the view model.
        SettingsView sheet(vm.get());
        sheet.show();
        test::settle();
        test::pressAlertButton(test::visibleAlert(&sheet, "redownloadComplete"), "OK");
        sheet.accept();
    }
    SettingsView again(vm.get());
    again.show();
    test::settle();
    EXPECT_EQ(test::visibleAlert(&again, "redownloadComplete"), nullptr);
}

TEST_F(SettingsViewTest, closing_the_dictionary_editor_reapplies_the_dictionary_and_the_manager_does_not)
{
    SettingsView sheet(vm.get());
    sheet.show();
    // Created after the sheet, so signals sent while it was built are not counted.
    QSignalSpy reloads(&CustomDictionaryStore::shared(), &CustomDictionaryStore::entriesChanged);

    test::button(&sheet, "speakerManagementButton")->click();
    test::settle();
    auto* manager = sheet.findChild<SpeakerManagementView*>();
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(sheet.showSpeakerManagement());
    EXPECT_FALSE(manager->selectedID().has_value());
    test::button(manager, "doneButton")->click();
    test::settle();
    EXPECT_FALSE(sheet.showSpeakerManagement());
    // Closing the speaker manager must leave the dictionary alone; this zero also makes the count
    // of 1 below belong to the dictionary editor.
    EXPECT_EQ(reloads.count(), 0);

    test::button(&sheet, "customDictionaryButton")->click();
    test::settle();
    auto* editor = sheet.findChild<CustomDictionaryEditorView*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(sheet.showCustomDictionary());
    EXPECT_FALSE(editor->selectedID().has_value());
    test::button(editor, "closeButton")->click();  // nothing changed, re-applied all the same
    test::settle();
    EXPECT_FALSE(sheet.showCustomDictionary());
    EXPECT_EQ(reloads.count(), 1);
    // Closing a child window must not close the settings sheet under it.
    EXPECT_TRUE(sheet.isVisible());
}

/*
 * Checks that the speaker manager's list, the view model's profiles and person.json stay in step.
 * Most tests write the file first, open a manager on it, select a row and rename or delete, then
 * compare what the list widget shows with what the file holds. Selection is followed by profile id
 * rather than by row, which matters when names change or two entries share an id. Some tests go
 * through the buttons and their alerts, others call the manager's methods directly to reach the
 * result without the dialogs.
 */
#include "ui/sheets/SpeakerManagementView.h"

#include "core/Folders.h"
#include "core/services/ProfileFile.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/sheets/SheetTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

#include <gtest/gtest.h>

using namespace uvo;

namespace {

class SpeakerManagementViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::resetUserFolders();
        vm = test::makeSheetViewModel();
    }

    static QString personJson() { return QDir(applicationSupportFolder()).filePath("person.json"); }

    // A missing file and an empty one both give an empty array, so a test that must tell them
    // apart also asks whether the file exists.
    static QByteArray fileBytes()
    {
        QFile f(personJson());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static void writeFile(const QByteArray& bytes)
    {
        QDir().mkpath(applicationSupportFolder());
        // WriteOnly truncates whatever was there, and the bytes are flushed when `f` closes at the
        // end of the function, so a reader called afterwards sees the whole content.
        QFile f(personJson());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    static void writeProfiles(const std::vector<SpeakerProfile>& profiles)
    {
        ASSERT_TRUE(ProfileFile::write(personJson(), profiles));
    }

    static QStringList fileNames()
    {
        QStringList names;
        for (const auto& p : ProfileFile::read(personJson()).profiles) names << p.displayName;
        return names;
    }

    // Reads the widget itself, so a change that reached the file but never refreshed the list is
    // noticed when compared with fileNames().
    static QStringList listNames(SpeakerManagementView& manager)
    {
        auto* list = manager.findChild<QListWidget*>("profileList");
        QStringList names;
        for (int i = 0; i < list->count(); ++i) names << list->item(i)->text();
        return names;
    }

    static void selectRow(SpeakerManagementView& manager, int row)
    {
        manager.findChild<QListWidget*>("profileList")->setCurrentRow(row);
    }

    static bool showsEmptyState(SpeakerManagementView& manager)
    {
        return manager.findChild<QWidget*>("emptyState")->isVisible();
    }

    static QInputDialog* renameAlert(SpeakerManagementView& manager)
    {
        // The alert opens without blocking the test, so pending events are run before looking for
        // it. A dialog from an earlier round may still be a child, which is why only a visible one
        // counts.
        test::settle();
        for (auto* d : manager.findChildren<QInputDialog*>("renameAlert"))
            if (d->isVisible()) return d;
        return nullptr;
    }

    const std::vector<SpeakerProfile> abc{{"ID-A", "A", {1, 0}}, {"ID-B", "B", {0, 1}}, {"ID-C", "C", {1, 1}}};
    std::unique_ptr<TranscriptionViewModel> vm;
};

}  // namespace

TEST_F(SpeakerManagementViewTest, missing_or_undecodable_file_shows_the_empty_state_and_stays_as_it_was)
{
    // Three ways to have nothing to list: no file at all (the empty content is never written),
    // text that is not JSON, and valid JSON whose entry has a number as id and no name.
    for (const QByteArray& content : {QByteArray(), QByteArray("{not json"), QByteArray("[{\"id\":1}]")}) {
        SCOPED_TRACE(content.toStdString());
        test::resetUserFolders();
        if (!content.isEmpty()) writeFile(content);
        vm->setKnownProfiles(abc);  // whatever memory held is replaced by what the file holds

        SpeakerManagementView manager(vm.get());
        manager.show();
        test::settle();
        EXPECT_TRUE(vm->knownProfiles().empty());
        EXPECT_TRUE(showsEmptyState(manager));
        EXPECT_EQ(manager.findChild<QLabel*>("emptyTitle")->text(), "登録された話者はいません");
        EXPECT_FALSE(manager.findChild<QLabel*>("personSlashSymbol")->pixmap().isNull());
        EXPECT_FALSE(test::button(&manager, "renameButton")->isEnabled());
        EXPECT_FALSE(test::button(&manager, "deleteButton")->isEnabled());
        // Opening the manager must not create a file where there was none, nor tidy up one it
        // could not decode; the next check compares it byte for byte.
        EXPECT_EQ(QFileInfo::exists(personJson()), !content.isEmpty());
        EXPECT_EQ(fileBytes(), content);
        if (content.isEmpty()) test::renderToPng(&manager, "speaker-manager-empty");
    }
}

TEST_F(SpeakerManagementViewTest, lists_the_file_in_order_and_renames_the_selected_profile)
{
    writeProfiles(abc);
    SpeakerManagementView manager(vm.get());
    manager.show();
    test::settle();
    EXPECT_EQ(manager.windowTitle(), "登録話者管理");
    EXPECT_EQ(listNames(manager), QStringList({"A", "B", "C"}));
    EXPECT_FALSE(manager.selectedID().has_value());

    selectRow(manager, 1);
    EXPECT_EQ(manager.selectedID(), std::optional<QString>("ID-B"));
    EXPECT_TRUE(test::button(&manager, "renameButton")->isEnabled());
    test::renderToPng(&manager, "speaker-manager-list");

    test::button(&manager, "renameButton")->click();
    QInputDialog* alert = renameAlert(manager);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), "名前変更");
    EXPECT_EQ(alert->labelText(), "新しい名前を入力してください。");
    // The prompt starts from the current name, so accepting it untouched would keep B.
    EXPECT_EQ(alert->textValue(), "B");
    EXPECT_EQ(alert->findChild<QLineEdit*>()->placeholderText(), "話者名");
    test::renderToPng(alert, "speaker-manager-rename-alert");
    alert->setTextValue(" Bob ");
    alert->accept();
    test::settle();

    EXPECT_EQ(listNames(manager), QStringList({"A", " Bob ", "C"}));  // exactly as typed
    EXPECT_EQ(fileNames(), QStringList({"A", " Bob ", "C"}));
    // The rename changes the name and not the id, so the selection still points at the same
    // profile after the list is refreshed.
    EXPECT_EQ(manager.selectedID(), std::optional<QString>("ID-B"));
    EXPECT_TRUE(manager.findChild<QListWidget*>("profileList")->item(1)->isSelected());
}

TEST_F(SpeakerManagementViewTest, an_empty_name_or_cancel_changes_and_writes_nothing)
{
    writeProfiles(abc);
    const QByteArray before = fileBytes();
    SpeakerManagementView manager(vm.get());
    manager.show();
    selectRow(manager, 0);
    // The first round accepts an empty text and the second rejects a usable one, so each reason
    // for doing nothing is tried on its own.
    for (bool cancel : {false, true}) {
        test::button(&manager, "renameButton")->click();
        QInputDialog* alert = renameAlert(manager);
        ASSERT_NE(alert, nullptr);
        alert->setTextValue(cancel ? QStringLiteral("Zed") : QString());
        cancel ? alert->reject() : alert->accept();
        test::settle();
        // The flag has to drop after either answer, since the second round opens the alert again
        // from the same button.
        EXPECT_FALSE(manager.showRenameAlert());
    }
    EXPECT_EQ(listNames(manager), QStringList({"A", "B", "C"}));
    EXPECT_EQ(fileBytes(), before);
}

TEST_F(SpeakerManagementViewTest, delete_asks_naming_the_profile_and_removes_it_from_list_and_file)
{
    writeProfiles(abc);
    SpeakerManagementView manager(vm.get());
    manager.show();
    selectRow(manager, 0);

    test::button(&manager, "deleteButton")->click();
    test::settle();
    QMessageBox* confirm = test::visibleAlert(&manager, "deleteConfirm");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), "削除の確認");
    EXPECT_EQ(confirm->informativeText(), "「A」を削除してよろしいですか？");
    test::renderToPng(confirm, "speaker-manager-delete-confirm");
    // Declining keeps the selection as well as the data, which is why the button can be clicked
    // again below without selecting A anew.
    test::pressAlertButton(confirm, "いいえ");
    EXPECT_EQ(fileNames(), QStringList({"A", "B", "C"}));
    EXPECT_EQ(manager.selectedID(), std::optional<QString>("ID-A"));

    test::button(&manager, "deleteButton")->click();
    test::settle();
    test::pressAlertButton(test::visibleAlert(&manager, "deleteConfirm"), "はい");
    EXPECT_EQ(listNames(manager), QStringList({"B", "C"}));
    EXPECT_EQ(fileNames(), QStringList({"B", "C"}));
    // B moves up into row 0, but the selection is cleared instead of passing to it, so a further
    // click on delete cannot hit a neighbour.
    EXPECT_FALSE(manager.selectedID().has_value());
    EXPECT_TRUE(manager.findChild<QListWidget*>("profileList")->selectedItems().isEmpty());
    EXPECT_FALSE(test::button(&manager, "deleteButton")->isEnabled());
}

TEST_F(SpeakerManagementViewTest, deleting_the_last_profile_leaves_an_empty_array)
{
    writeProfiles({abc[0]});
    SpeakerManagementView manager(vm.get());
    manager.show();
    selectRow(manager, 0);
    // Called directly, so no confirmation is involved here.
    manager.deleteSelectedProfile();
    test::settle();
    EXPECT_TRUE(showsEmptyState(manager));
    // The file is kept and holds an empty array; it is not removed along with its last entry.
    EXPECT_EQ(fileBytes(), "[]");
}

// Two entries carry ID-T. Renaming changes the first match only, so T1, U, T2 becomes Tee, U, T2,
// even though the row selected was the last one. Deleting removes each entry with that id, leaving
// U alone.
TEST_F(SpeakerManagementViewTest, a_shared_id_is_deleted_twice_over_but_renamed_once)
{
    const std::vector<SpeakerProfile> twins{{"ID-T", "T1", {1}}, {"ID-U", "U", {1}}, {"ID-T", "T2", {2}}};
    writeProfiles(twins);
    SpeakerManagementView manager(vm.get());
    manager.show();
    selectRow(manager, 2);
    EXPECT_EQ(manager.selectedProfile()->displayName, "T1");  // the first entry with the id
    manager.commitRename("Tee");
    EXPECT_EQ(fileNames(), QStringList({"Tee", "U", "T2"}));
    manager.deleteSelectedProfile();
    EXPECT_EQ(fileNames(), QStringList({"U"}));
    EXPECT_EQ(listNames(manager), QStringList({"U"}));
}

TEST_F(SpeakerManagementViewTest, a_new_manager_starts_unselected_with_the_file_as_it_is)
{
    writeProfiles(abc);
    {
        // The first manager is closed and destroyed with row 2 selected, so a selection seen in
        // the second could only have come from state kept outside it.
        SpeakerManagementView first(vm.get());
        first.show();
        selectRow(first, 2);
        first.accept();
    }
    // A change that never reached the file is undone by the next opening.
    vm->setKnownProfiles({abc[1]});
    SpeakerManagementView second(vm.get());
    second.show();
    test::settle();
    EXPECT_FALSE(second.selectedID().has_value());
    EXPECT_EQ(listNames(second), QStringList({"A", "B", "C"}));
}

// The manager has A, B and C in memory from its opening when the file is replaced by cut-off JSON.
// Deleting A must then write B and C from memory, since the damaged text yields no profiles, and
// keep that text in a separate file beside it.
TEST_F(SpeakerManagementViewTest, a_file_that_became_unreadable_is_set_aside_before_a_deletion_rewrites_it)
{
    writeProfiles(abc);
    SpeakerManagementView manager(vm.get());
    manager.show();
    selectRow(manager, 0);
    const QByteArray damaged("[{\"id\":\"ID-A\",\"displayName\":");
    writeFile(damaged);  // changed behind the program's back

    manager.deleteSelectedProfile();
    EXPECT_EQ(fileNames(), QStringList({"B", "C"}));
    const QStringList aside =
        QDir(applicationSupportFolder()).entryList({"person.unreadable-*.json"}, QDir::Files);
    // Exactly one copy is expected for one rewrite, and its bytes must equal the damaged content,
    // so nothing is lost by the deletion.
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QDir(applicationSupportFolder()).filePath(aside[0]));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);
}

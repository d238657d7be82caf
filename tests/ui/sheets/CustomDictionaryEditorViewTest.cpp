/*
 * Drives the dictionary sheet through its buttons, keys and methods and compares what the list
 * shows with the store and with the dictionary file. Tests usually fill the store first, build the
 * sheet on the view model and then act on it. Adding and editing go through an entry editor, and
 * the delete button through a confirmation; both appear only once events have been processed,
 * hence the settle calls before they are looked up. The selection is held as an entry's ID rather
 * than a row, so it can outlast the entry it names.
 */
#include "ui/sheets/CustomDictionaryEditorView.h"

#include "core/dictionary/CustomDictionaryStore.h"
#include "core/dictionary/DictionaryFile.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/sheets/SheetTestSupport.h"
#include "ui/sheets/DictionaryEntryEditorView.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

using namespace uvo;

namespace {

// The helpers find widgets by object name and use them without a null check, so renaming a widget
// in the sheet breaks these tests.
class CustomDictionaryEditorViewTest : public test::DictionarySheetTest {
protected:
    // The ID is new on every call, so a test that needs it reads it back from the store. The
    // reading comes first here, while the list shows the word first.
    static DictionaryEntry entry(const QString& reading, const QString& replacement)
    {
        return DictionaryEntry{QUuid::createUuid(), reading, replacement};
    }

    // numbered(3) gives ヨミ0/語0 to ヨミ2/語2, so no two entries share a reading or a word.
    static std::vector<DictionaryEntry> numbered(int count)
    {
        std::vector<DictionaryEntry> entries;
        for (int i = 0; i < count; ++i) entries.push_back(entry(QStringLiteral("ヨミ%1").arg(i), QStringLiteral("語%1").arg(i)));
        return entries;
    }

    // Reads the file anew at each call, so a comparison with the store shows whether a change has
    // really reached the disk.
    static std::vector<DictionaryEntry> fileEntries()
    {
        return DictionaryFile::read(CustomDictionaryStore::filePath()).entries;
    }

    static QString countText(CustomDictionaryEditorView& sheet) { return sheet.findChild<QLabel*>("entryCount")->text(); }
    static QTreeWidget* list(CustomDictionaryEditorView& sheet) { return sheet.findChild<QTreeWidget*>("entryList"); }

    // Fills the open entry editor and presses "保存".
    static void saveInEditor(CustomDictionaryEditorView& sheet, const QString& word, const QString& reading)
    {
        // The editor opens after the click has returned, so events have to run before it can be
        // fetched.
        test::settle();
        DictionaryEntryEditorView* editor = sheet.entryEditor();
        ASSERT_NE(editor, nullptr);
        auto* readingField = editor->findChild<QLineEdit*>("readingField");
        editor->findChild<QLineEdit*>("wordField")->setText(word);
        // The reading goes in after the word, so it stands whatever the editor may do with it when
        // the word changes.
        readingField->setText(reading);
        test::button(editor, "saveButton")->click();
        test::settle();
    }

};

}  // namespace

TEST_F(CustomDictionaryEditorViewTest, an_empty_dictionary_counts_zero_and_offers_only_add)
{
    CustomDictionaryEditorView sheet(vm.get());
    EXPECT_EQ(sheet.windowTitle(), "カスタム辞書");
    EXPECT_GE(sheet.minimumWidth(), 520);
    EXPECT_GE(sheet.minimumHeight(), 420);
    EXPECT_EQ(list(sheet)->topLevelItemCount(), 0);
    // The label shows the count against the limit of 1000. Edit and delete are off because nothing
    // is selected.
    EXPECT_EQ(countText(sheet), "0 / 1000");
    EXPECT_TRUE(test::button(&sheet, "addButton")->isEnabled());
    EXPECT_FALSE(test::button(&sheet, "editButton")->isEnabled());
    EXPECT_FALSE(test::button(&sheet, "deleteButton")->isEnabled());
}

TEST_F(CustomDictionaryEditorViewTest, shows_each_entry_with_its_reading_in_store_order)
{
    store().setEntries({entry("トウキョウ", "東京"), entry("オオサカ", "大阪"), entry("qovanta", "Qovanta")});
    CustomDictionaryEditorView sheet(vm.get());
    ASSERT_EQ(list(sheet)->topLevelItemCount(), 3);
    EXPECT_EQ(list(sheet)->topLevelItem(1)->text(0), "大阪");
    EXPECT_EQ(list(sheet)->topLevelItem(1)->text(1), "オオサカ");
    EXPECT_EQ(countText(sheet), "3 / 1000");
    // Row 0 is what proves the store order: sorted by character code, オオサカ would still be in row
    // 1, but qovanta would come before トウキョウ. Making the row current is enough to set the selected
    // ID and switch the edit button on.
    list(sheet)->setCurrentItem(list(sheet)->topLevelItem(0));
    EXPECT_EQ(sheet.selectedID(), store().entries()[0].id);
    EXPECT_TRUE(test::button(&sheet, "editButton")->isEnabled());
    test::renderToPng(&sheet, "custom-dictionary-list");
}

TEST_F(CustomDictionaryEditorViewTest, the_thousandth_entry_is_added_and_then_add_is_refused)
{
    // One below the limit, so the first add must still go through and the next one must not.
    store().setEntries(numbered(999));
    CustomDictionaryEditorView sheet(vm.get());
    sheet.show();
    test::button(&sheet, "addButton")->click();
    saveInEditor(sheet, "最後の語", "サイゴノゴ");
    EXPECT_EQ(store().entries().size(), 1000u);
    EXPECT_EQ(store().entries().back().replacement, "最後の語");
    EXPECT_EQ(fileEntries().size(), 1000u);
    EXPECT_EQ(countText(sheet), "1000 / 1000");
    EXPECT_FALSE(test::button(&sheet, "addButton")->isEnabled());

    // Should the action run all the same, the limit alert comes instead of the editor.
    sheet.addEntry();
    test::settle();
    EXPECT_FALSE(sheet.isPresentingEntryEditor());
    QMessageBox* alert = test::visibleAlert(&sheet, "limitAlert");
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(sheet.isShowingLimitAlert());
    EXPECT_EQ(alert->text(), "登録上限に達しています");
    EXPECT_EQ(alert->informativeText(), "カスタム辞書は最大1000件まで登録できます。");
    test::pressAlertButton(alert, "OK");
    EXPECT_FALSE(sheet.isShowingLimitAlert());
}

TEST_F(CustomDictionaryEditorViewTest, add_clears_the_selection_and_opens_an_empty_editor)
{
    store().setEntries({entry("トウキョウ", "東京")});
    CustomDictionaryEditorView sheet(vm.get());
    sheet.show();
    // Starts with a selection so that the test can see it go: the editor must open empty, not with
    // 東京 in it.
    sheet.setSelectedID(store().entries()[0].id);
    test::button(&sheet, "addButton")->click();
    test::settle();
    EXPECT_FALSE(sheet.selectedID().has_value());
    ASSERT_TRUE(sheet.isPresentingEntryEditor());
    EXPECT_EQ(sheet.entryEditor()->windowTitle(), "項目を追加");
    EXPECT_TRUE(sheet.entryEditor()->word().isEmpty());
}

TEST_F(CustomDictionaryEditorViewTest, editing_replaces_the_entry_under_its_id)
{
    store().setEntries({entry("トウキョウ", "東京"), entry("オオサカ", "大阪")});
    // The ID is noted before the edit, because the replaced entry must carry the same one. It also
    // has to keep its place in row 1 and stay selected.
    const QUuid id = store().entries()[1].id;
    CustomDictionaryEditorView sheet(vm.get());
    sheet.show();
    sheet.setSelectedID(id);
    test::button(&sheet, "editButton")->click();
    test::settle();
    ASSERT_NE(sheet.entryEditor(), nullptr);
    EXPECT_EQ(sheet.entryEditor()->windowTitle(), "項目を編集");
    EXPECT_EQ(sheet.entryEditor()->word(), "大阪");
    saveInEditor(sheet, "大阪府", "オオサカフ");
    ASSERT_EQ(store().entries().size(), 2u);
    EXPECT_EQ(store().entries()[1], (DictionaryEntry{id, "オオサカフ", "大阪府"}));
    EXPECT_EQ(list(sheet)->topLevelItem(1)->text(0), "大阪府");
    EXPECT_EQ(fileEntries(), store().entries());
    EXPECT_EQ(sheet.selectedID(), id);
}

TEST_F(CustomDictionaryEditorViewTest, delete_asks_with_the_word_and_removes_it_from_list_and_file)
{
    store().upsert(entry("トウキョウ", "東京"));
    store().upsert(entry("オオサカ", "大阪"));
    CustomDictionaryEditorView sheet(vm.get());
    sheet.show();
    sheet.setSelectedID(store().entries()[0].id);

    test::button(&sheet, "deleteButton")->click();
    test::settle();
    QMessageBox* confirm = test::visibleAlert(&sheet, "deleteConfirmation");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), "「東京」を削除しますか？");
    test::renderToPng(confirm, "custom-dictionary-delete-confirm");
    // Cancelling must leave both the entries and the selection alone; the second round can then
    // start from the same selection and confirm.
    test::pressAlertButton(confirm, "キャンセル");
    EXPECT_EQ(store().entries().size(), 2u);
    EXPECT_TRUE(sheet.selectedID().has_value());

    test::button(&sheet, "deleteButton")->click();
    test::settle();
    test::pressAlertButton(test::visibleAlert(&sheet, "deleteConfirmation"), "削除");
    ASSERT_EQ(store().entries().size(), 1u);
    EXPECT_EQ(store().entries()[0].replacement, "大阪");
    EXPECT_EQ(fileEntries(), store().entries());
    // After a confirmed deletion the selection is cleared, unlike after deleteEntries, which
    // leaves it as it was.
    EXPECT_FALSE(sheet.selectedID().has_value());
    EXPECT_EQ(countText(sheet), "1 / 1000");
}

TEST_F(CustomDictionaryEditorViewTest, the_list_delete_action_removes_rows_in_one_change_and_keeps_the_selection)
{
    store().setEntries({entry("イチイチ", "一"), entry("ニイニイ", "二"), entry("サンサン", "三")});
    CustomDictionaryEditorView sheet(vm.get());
    sheet.show();
    const QUuid firstID = store().entries()[0].id;
    sheet.setSelectedID(firstID);
    QSignalSpy changes(&store(), &CustomDictionaryStore::entriesChanged);
    // The indexes refer to the list before the deletion. Removed one after the other from the
    // front, row 2 would no longer exist once row 0 was gone, and there would be two signals
    // instead of one.
    sheet.deleteEntries({0, 2});
    EXPECT_EQ(changes.count(), 1);
    ASSERT_EQ(store().entries().size(), 1u);
    EXPECT_EQ(store().entries()[0].replacement, "二");
    EXPECT_EQ(fileEntries(), store().entries());

    // The selection outlives its entry: edit opens empty, the title is generic, delete removes nothing.
    EXPECT_EQ(sheet.selectedID(), firstID);
    EXPECT_EQ(sheet.deleteConfirmationTitle(), "削除しますか？");
    // The selected ID matches no entry any more, so this must neither remove 二 in its place nor
    // clear the selection.
    sheet.deleteSelectedEntry();
    EXPECT_EQ(store().entries().size(), 1u);
    EXPECT_EQ(sheet.selectedID(), firstID);
    sheet.editSelectedEntry();
    test::settle();
    ASSERT_NE(sheet.entryEditor(), nullptr);
    EXPECT_EQ(sheet.entryEditor()->windowTitle(), "項目を追加");
}

TEST_F(CustomDictionaryEditorViewTest, the_delete_key_on_the_list_removes_the_selected_row)
{
    store().setEntries({entry("イチイチ", "一"), entry("ニイニイ", "二")});
    CustomDictionaryEditorView sheet(vm.get());
    sheet.show();
    list(sheet)->setCurrentItem(list(sheet)->topLevelItem(1));
    // The key deletes at once: the store is checked right after it, with no confirmation answered
    // in between. The second row is made current, so that 一 remaining shows that the right one
    // went.
    QTest::keyClick(list(sheet), Qt::Key_Delete);
    ASSERT_EQ(store().entries().size(), 1u);
    EXPECT_EQ(store().entries()[0].replacement, "一");
}

TEST_F(CustomDictionaryEditorViewTest, closing_in_any_way_reapplies_the_dictionary)
{
    // Each way of closing gets a sheet of its own. The spy is created after the sheet is shown, so
    // the single signal comes from the closing, and a count of 1 also rules out a second reload on
    // either path.
    for (bool viaButton : {true, false}) {
        SCOPED_TRACE(viaButton);
        CustomDictionaryEditorView sheet(vm.get());
        sheet.show();
        QSignalSpy reloads(&store(), &CustomDictionaryStore::entriesChanged);  // the reload of a missing file
        if (viaButton)
            test::button(&sheet, "closeButton")->click();
        else
            QTest::keyClick(&sheet, Qt::Key_Escape);
        test::settle();
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_EQ(reloads.count(), 1);
    }
}

TEST_F(CustomDictionaryEditorViewTest, a_file_that_became_unreadable_is_set_aside_before_a_deletion_rewrites_it)
{
    // These fill the store, which keeps both entries in memory while the file is overwritten
    // behind its back.
    store().upsert(entry("イチイチ", "一"));
    store().upsert(entry("ニイニイ", "二"));
    {
        // Opening for writing empties the file, and what goes in is JSON that breaks off. The
        // inner block closes the file, so the bytes are on disk before the sheet deletes anything.
        QFile damaged(CustomDictionaryStore::filePath());
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
        damaged.write("[{\"id\":");
    }
    CustomDictionaryEditorView sheet(vm.get());
    // The store holds 一 and 二, so removing row 0 leaves 二, and the file must be readable again
    // with just that entry. The damaged content is kept under another name, in exactly one file.
    sheet.deleteEntries({0});
    EXPECT_EQ(fileEntries(), store().entries());
    const QStringList aside = QFileInfo(CustomDictionaryStore::filePath())
                                  .dir()
                                  .entryList({"custom_dictionary.unreadable-*.json"}, QDir::Files);
    EXPECT_EQ(aside.size(), 1);
}

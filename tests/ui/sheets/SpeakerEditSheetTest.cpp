/*
 * Operates the speaker name sheet over a three-row transcript and checks what each way of leaving
 * it changes. A test puts rows into the view model, builds the sheet on it, and reaches fields and
 * ticks by index, where tick_0 and name_0 belong to the first name listed. The outcome is then
 * read from two places: the rows still held by the view model, and the profiles in person.json.
 * Saving is expected to touch both, while finishing without saving changes the rows only.
 */
#include "ui/sheets/SpeakerEditSheet.h"

#include "core/Folders.h"
#include "core/services/ProfileFile.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/sheets/SheetTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

using namespace uvo;

namespace {

class SpeakerEditSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::resetUserFolders();
        vm = test::makeSheetViewModel();
    }

    // Rows of A, B, A with distinct voices.
    void setRows()
    {
        // Rows one and three share a name and a voice, so the sheet has two speakers to offer: A
        // at index 0 and B at index 1. Renaming A must therefore change two rows at once.
        vm->setSegments({SpeakerSegment::make("Person 1", "A", 0, 1, "一", "一", {1, 0, 0, 0}),
                         SpeakerSegment::make("Person 2", "B", 1, 2, "二", "二", {0, 0, 1, 0}),
                         SpeakerSegment::make("Person 1", "A", 2, 3, "三", "三", {1, 0, 0, 0})});
    }

    QStringList rowNames() const
    {
        QStringList names;
        for (const auto& row : vm->segments()) names << row.speakerDisplayName;
        return names;
    }

    static std::vector<SpeakerProfile> registered(int count)
    {
        std::vector<SpeakerProfile> profiles;
        // This voice has a dot product of 0 with both voices in setRows(), so the filler profiles
        // resemble neither A nor B.
        for (int i = 0; i < count; ++i)
            profiles.push_back({QStringLiteral("ID-%1").arg(i), QStringLiteral("登録%1").arg(i), {0, 1, 0, 0}});
        return profiles;
    }

    static void retype(QLineEdit* field, const QString& text)
    {
        // Clearing goes through the keyboard too, so the field sees an edit by the user rather
        // than a setText(). With an empty `text` the loop sends nothing and the field stays
        // cleared.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        // Typed key by key, as text events (QTest's key table knows only ASCII).
        for (QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(field, &press);
        }
    }

    static QString personJson() { return QDir(applicationSupportFolder()).filePath("person.json"); }

    std::unique_ptr<TranscriptionViewModel> vm;
};

}  // namespace

TEST_F(SpeakerEditSheetTest, lists_each_name_once_in_order_of_first_occurrence)
{
    setRows();
    SpeakerEditSheet sheet(vm.get());
    EXPECT_EQ(sheet.speakers(), QStringList({"A", "B"}));
    EXPECT_EQ(sheet.findChild<QLineEdit*>("name_0")->text(), "A");
    EXPECT_EQ(sheet.findChild<QLineEdit*>("name_1")->text(), "B");
    EXPECT_EQ(sheet.findChild<QLineEdit*>("name_0")->placeholderText(), "話者名");
    // Three rows but no third field: the second A was folded into the first.
    EXPECT_EQ(sheet.findChild<QLineEdit*>("name_2"), nullptr);
    EXPECT_EQ(sheet.windowTitle(), "話者名の編集");
    EXPECT_GE(sheet.minimumWidth(), 320);
    EXPECT_GE(sheet.minimumHeight(), 200);

    sheet.findChild<QCheckBox*>("tick_0")->setChecked(true);
    retype(sheet.findChild<QLineEdit*>("name_0"), "田中");
    test::renderToPng(&sheet, "speaker-edit-sheet");
}

TEST_F(SpeakerEditSheetTest, save_is_enabled_only_while_a_name_is_ticked)
{
    setRows();
    SpeakerEditSheet sheet(vm.get());
    QAbstractButton* save = test::button(&sheet, "saveButton");
    auto* tickA = sheet.findChild<QCheckBox*>("tick_0");
    auto* tickB = sheet.findChild<QCheckBox*>("tick_1");
    EXPECT_FALSE(save->isEnabled());
    // The ticks go A, A and B, B alone, none. The third state matters: unticking A must not
    // disable the button while B is still ticked.
    tickA->click();
    EXPECT_TRUE(save->isEnabled());
    tickB->click();
    tickA->click();
    EXPECT_TRUE(save->isEnabled());
    tickB->click();
    EXPECT_FALSE(save->isEnabled());
    EXPECT_TRUE(sheet.checkedNames().isEmpty());
}

// Runs the same save from three starting counts: 0 and 99 profiles leave room for one more, giving
// 1 and 100, while 100 is already full and must be refused.
TEST_F(SpeakerEditSheetTest, save_registers_below_the_limit_and_alerts_at_it)
{
    struct Case {
        int registeredBefore;
        bool registers;
    };
    for (const Case& c : {Case{0, true}, Case{99, true}, Case{100, false}}) {
        SCOPED_TRACE(c.registeredBefore);
        // The previous case renamed the rows and wrote profiles, so folders and rows are both put
        // back before the next one.
        test::resetUserFolders();
        setRows();
        QDir().mkpath(applicationSupportFolder());
        // File and memory get the same profiles, so the count is the same whichever of them the
        // limit is checked against.
        ASSERT_TRUE(ProfileFile::write(personJson(), registered(c.registeredBefore)));
        vm->setKnownProfiles(registered(c.registeredBefore));

        SpeakerEditSheet sheet(vm.get());
        sheet.show();
        sheet.findChild<QCheckBox*>("tick_0")->click();
        retype(sheet.findChild<QLineEdit*>("name_0"), "Alice");
        test::button(&sheet, "saveButton")->click();
        test::settle();

        const auto file = ProfileFile::read(personJson()).profiles;
        if (c.registers) {
            EXPECT_FALSE(sheet.isVisible());
            ASSERT_EQ(static_cast<int>(file.size()), c.registeredBefore + 1);
            EXPECT_EQ(file.back().displayName, "Alice");
            // The stored voice is the one from A's rows, which shows that the profile was built
            // from the ticked speaker and not from B.
            EXPECT_EQ(file.back().embedding, (std::vector<float>{1, 0, 0, 0}));
            EXPECT_EQ(rowNames(), QStringList({"Alice", "B", "Alice"}));
            EXPECT_EQ(test::visibleAlert(&sheet, "limitAlert"), nullptr);
        } else {
            QMessageBox* alert = test::visibleAlert(&sheet, "limitAlert");
            ASSERT_NE(alert, nullptr);
            EXPECT_TRUE(sheet.isShowingLimitAlert());
            EXPECT_EQ(alert->text(), "登録上限に達しています");
            EXPECT_EQ(alert->informativeText(), "話者は最大100名まで登録できます。");
            // A refused save is all or nothing: no profile is added and the typed name does not
            // reach the rows either.
            EXPECT_EQ(static_cast<int>(file.size()), 100);
            EXPECT_EQ(rowNames(), QStringList({"A", "B", "A"}));
            test::renderToPng(alert, "speaker-edit-limit-alert");
            test::pressAlertButton(alert, "OK");
            EXPECT_FALSE(sheet.isShowingLimitAlert());
            EXPECT_TRUE(sheet.isVisible());
            // Still open with its state: "完了" renames without registering.
            test::button(&sheet, "doneButton")->click();
            EXPECT_EQ(rowNames(), QStringList({"Alice", "B", "Alice"}));
            EXPECT_EQ(ProfileFile::read(personJson()).profiles.size(), 100u);
        }
    }
}

// Both speakers are ticked on purpose, to show that ticks have no effect unless the sheet is
// saved.
TEST_F(SpeakerEditSheetTest, done_renames_the_rows_and_registers_nothing)
{
    setRows();
    SpeakerEditSheet sheet(vm.get());
    sheet.show();
    sheet.findChild<QCheckBox*>("tick_0")->click();
    sheet.findChild<QCheckBox*>("tick_1")->click();
    retype(sheet.findChild<QLineEdit*>("name_0"), "Alice");
    retype(sheet.findChild<QLineEdit*>("name_1"), "");  // a cleared field keeps that speaker's name
    QTest::keyClick(&sheet, Qt::Key_Escape);  // the key of "完了"
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(rowNames(), QStringList({"Alice", "B", "Alice"}));
    // The folders start out fresh, so the file would exist only if closing the sheet had written
    // it.
    EXPECT_FALSE(QFileInfo::exists(personJson()));
}

// Ticking and typing are independent: B is ticked but its field is left alone, so there is no edit
// to apply, yet saving still needs a name and takes the one the row already has.
TEST_F(SpeakerEditSheetTest, untouched_field_adds_no_edit_and_registers_under_the_current_name)
{
    setRows();
    SpeakerEditSheet sheet(vm.get());
    sheet.show();
    sheet.findChild<QCheckBox*>("tick_1")->click();
    EXPECT_TRUE(sheet.nameEdits().isEmpty());
    test::button(&sheet, "saveButton")->click();
    const auto file = ProfileFile::read(personJson()).profiles;
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0].displayName, "B");
    // Memory and file must agree after a save, in content and not just in count.
    EXPECT_EQ(vm->knownProfiles(), file);
    EXPECT_EQ(rowNames(), QStringList({"A", "B", "A"}));
}

TEST_F(SpeakerEditSheetTest, a_new_sheet_shows_no_ticks_and_the_current_names)
{
    setRows();
    {
        // The first sheet is destroyed before the second is built. Its rename survives because it
        // went into the view model's rows, while its tick belonged to the sheet and is gone.
        SpeakerEditSheet first(vm.get());
        first.show();
        first.findChild<QCheckBox*>("tick_0")->click();
        retype(first.findChild<QLineEdit*>("name_1"), "Bob");
        test::button(&first, "doneButton")->click();
    }
    SpeakerEditSheet second(vm.get());
    EXPECT_EQ(second.speakers(), QStringList({"A", "Bob"}));
    EXPECT_FALSE(second.findChild<QCheckBox*>("tick_0")->isChecked());
    EXPECT_EQ(second.findChild<QLineEdit*>("name_1")->text(), "Bob");
    EXPECT_TRUE(second.nameEdits().isEmpty());
    EXPECT_FALSE(test::button(&second, "saveButton")->isEnabled());
}

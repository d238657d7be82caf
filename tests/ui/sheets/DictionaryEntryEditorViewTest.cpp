/*
 * Drives the form for one dictionary entry through its real widgets and checks what it keeps,
 * refuses and hands over. A test opens an editor with makeEditor(), fills the word and reading
 * fields, saves or cancels, then looks at the entries the editor's callback put in saved and at
 * the alert on screen. The list of existing entries lives in the shared CustomDictionaryStore,
 * which is emptied before and after each test because the duplicate check reads it. Fill the word
 * before the reading: a word change can fill an empty reading, and the later setText then replaces
 * that text.
 */
#include "ui/sheets/DictionaryEntryEditorView.h"

#include "core/dictionary/CustomDictionaryStore.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/sheets/SheetTestSupport.h"

#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

using namespace uvo;

namespace {

class DictionaryEntryEditorViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::resetUserFolders();
        // The store is shared by the whole process, so a reading left in it by another test could
        // make a save here fail as a duplicate.
        CustomDictionaryStore::shared().setEntries({});
    }
    void TearDown() override { CustomDictionaryStore::shared().setEntries({}); }

    // Without an entry the form adds a new one, with an entry it edits that one. The callback
    // captures the fixture, so the editor must be gone before the fixture is; the local unique_ptr
    // in each test sees to that.
    std::unique_ptr<DictionaryEntryEditorView> makeEditor(std::optional<DictionaryEntry> entry = std::nullopt)
    {
        auto editor = std::make_unique<DictionaryEntryEditorView>(
            std::move(entry), [this](const DictionaryEntry& e) { saved.push_back(e); });
        editor->show();
        return editor;
    }

    // Both lookups go by objectName, so renaming a field in the view needs the same change here.
    static QLineEdit* wordField(DictionaryEntryEditorView& e) { return e.findChild<QLineEdit*>("wordField"); }
    static QLineEdit* readingField(DictionaryEntryEditorView& e) { return e.findChild<QLineEdit*>("readingField"); }

    // Takes a string and not a QChar because one visible character may need several UTF-16 units:
    // the thumb with a skin tone takes four.
    static QString repeated(const QString& s, int n)
    {
        QString out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    }

    // Entries in the order they were saved. GoogleTest makes a new fixture for each test, but
    // tests that loop over cases must clear it themselves.
    std::vector<DictionaryEntry> saved;
};

}  // namespace

TEST_F(DictionaryEntryEditorViewTest, new_and_edited_entries_open_with_their_title_and_texts)
{
    auto add = makeEditor();
    EXPECT_EQ(add->windowTitle(), "項目を追加");
    EXPECT_TRUE(add->word().isEmpty());
    EXPECT_TRUE(add->reading().isEmpty());
    EXPECT_FALSE(test::button(add.get(), "saveButton")->isEnabled());
    EXPECT_GE(add->minimumWidth(), 450);
    EXPECT_GE(add->minimumHeight(), 260);

    // The members are id, reading, word, in that order. A half-width reading is shown as stored,
    // not widened.
    auto edit = makeEditor(DictionaryEntry{QUuid::createUuid(), "ｷｮｳﾄ", "京都府"});
    EXPECT_EQ(edit->windowTitle(), "項目を編集");
    EXPECT_EQ(edit->word(), "京都府");
    EXPECT_EQ(edit->reading(), "ｷｮｳﾄ");
    test::renderToPng(edit.get(), "dictionary-entry-editor");
}

TEST_F(DictionaryEntryEditorViewTest, the_reading_follows_the_word_only_while_it_is_empty)
{
    auto editor = makeEditor();
    wordField(*editor)->insert("とうきょう");  // as an input method commits a word
    EXPECT_EQ(editor->reading(), "トウキョウ");
    wordField(*editor)->insert("と");
    EXPECT_EQ(editor->reading(), "トウキョウ");
    readingField(*editor)->clear();
    // keyClicks changes the word once per key. The "a" makes it とうきょうとa while the reading is
    // empty, so the reading becomes トウキョウトa; "b" and "c" then find it filled and leave it.
    QTest::keyClicks(wordField(*editor), "abc");
    EXPECT_EQ(editor->reading(), "トウキョウトa");  // filled by the first change only
}

TEST_F(DictionaryEntryEditorViewTest, auto_reading_reads_non_ascii_words_and_keeps_ascii_ones)
{
    struct Case {
        QString word, reading;
    };
    // Words of plain ASCII come back as they are, spaces included. One non-ASCII character is
    // enough for a conversion, and kanji are read too: 東京タワー gives トウキョウタワー.
    for (const Case& c : {Case{"", ""}, Case{"abc", "abc"}, Case{"GPU 3", "GPU 3"}, Case{"とうきょう", "トウキョウ"}, Case{"東京タワー", "トウキョウタワー"},
                          Case{"カタカナ", "カタカナ"}}) {
        EXPECT_EQ(DictionaryEntryEditorView::autoReading(c.word), c.reading) << c.word.toStdString();
    }
    // é is U+00E9, just past the ASCII range, while ~ (0x7E) is the last printable character
    // inside it.
    EXPECT_TRUE(DictionaryEntryEditorView::containsNonASCII("abcé"));
    EXPECT_FALSE(DictionaryEntryEditorView::containsNonASCII("abc ~"));
}

TEST_F(DictionaryEntryEditorViewTest, the_reading_keeps_only_katakana_half_width_and_printable_ascii)
{
    struct Case {
        QString typed, kept;
    };
    // Characters that don't fit are dropped, not converted: hiragana does not turn into katakana,
    // nor full-width ＡＢＣ into ABC. The long mark ー and the dot ・ count as katakana. From
    // "タブ\tと改行\n" the tab, the hiragana, the kanji and the line break go, which leaves タブ.
    for (const Case& c : {Case{"ひらがなカタカナ", "カタカナ"}, Case{"漢字ｶﾀｶﾅ", "ｶﾀｶﾅ"}, Case{"ＡＢＣabc 123", "abc 123"},
                          Case{"ラーメン・ヤ", "ラーメン・ヤ"}, Case{"タブ\tと改行\n", "タブ"}, Case{"😀ア", "ア"}}) {
        SCOPED_TRACE(c.typed.toStdString());
        auto editor = makeEditor();
        readingField(*editor)->insert(c.typed);
        EXPECT_EQ(editor->reading(), c.kept);
    }
}

TEST_F(DictionaryEntryEditorViewTest, word_and_reading_are_cut_to_fifty_characters)
{
    struct Case {
        QLineEdit* (*field)(DictionaryEntryEditorView&);
        QString unit;  // one character
    };
    // The limit counts characters as the user sees them. Fifty thumbs are 200 UTF-16 units, and a
    // limit of 50 units would stop in the middle of the thirteenth. ｶﾞ is two units, a letter and
    // its voicing mark, but counts once.
    for (const Case& c : {Case{&wordField, "語"}, Case{&wordField, "👍🏽"}, Case{&readingField, "ア"},
                          Case{&readingField, "ｶﾞ"}}) {
        SCOPED_TRACE(c.unit.toStdString());
        auto editor = makeEditor();
        c.field(*editor)->setText(repeated(c.unit, 60));
        EXPECT_EQ(c.field(*editor)->text(), repeated(c.unit, 50));
    }
}

TEST_F(DictionaryEntryEditorViewTest, save_is_disabled_while_a_field_holds_only_blanks)
{
    struct Case {
        QString word, reading;
        bool enabled;
    };
    // The ideographic space U+3000 and the tab are blanks just like the plain space.
    for (const Case& c : {Case{"東京都", "トウキョウト", true}, Case{"\u3000\t ", "トウキョウト", false},
                          Case{"東京都", "   ", false}, Case{"東京都", "", false}}) {
        SCOPED_TRACE(c.word.toStdString() + "|" + c.reading.toStdString());
        auto editor = makeEditor();
        wordField(*editor)->setText(c.word);
        // Setting the word may already have filled the reading, so this has to come second.
        // Setting it to "" leaves it empty, as the automatic reading reacts to the word and not to
        // this field.
        readingField(*editor)->setText(c.reading);
        EXPECT_EQ(test::button(editor.get(), "saveButton")->isEnabled(), c.enabled);
    }
}

TEST_F(DictionaryEntryEditorViewTest, save_checks_the_trimmed_lengths_and_names_the_rule_that_failed)
{
    struct Case {
        QString word, reading, message;
    };
    const QString wordRule = "単語は3文字以上で入力してください。";
    const QString readingRule = "読みは4文字以上で入力してください。";
    for (const Case& c : {Case{"ab", "アイウ", wordRule}, Case{"abc", "アイウ", readingRule},
                          Case{"\u3000ab ", "アイウエ", wordRule}, Case{"abc", " アイウ ", readingRule},
                          Case{"が\u3099a", "アイウエ", wordRule}, Case{"東京都", "トウキョウト", ""}}) {
        SCOPED_TRACE(c.word.toStdString() + "|" + c.reading.toStdString());
        saved.clear();
        auto editor = makeEditor();
        wordField(*editor)->setText(c.word);
        readingField(*editor)->setText(c.reading);
        test::button(editor.get(), "saveButton")->click();
        test::settle();
        if (c.message.isEmpty()) {
            EXPECT_EQ(saved.size(), 1u);
            EXPECT_FALSE(editor->isVisible());
            continue;
        }
        EXPECT_TRUE(saved.empty());
        EXPECT_TRUE(editor->isVisible());
        EXPECT_EQ(editor->alertMessage(), c.message);
        QMessageBox* alert = test::visibleAlert(editor.get(), "inputError");
        // Stops the test on a missing alert, since the lines below use the pointer.
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->text(), "入力エラー");
        EXPECT_EQ(alert->informativeText(), c.message);
        if (c.message == wordRule) test::renderToPng(alert, "dictionary-entry-input-error");
        test::pressAlertButton(alert, "OK");
        EXPECT_FALSE(editor->showAlert());
        EXPECT_EQ(editor->word(), c.word);  // the form keeps the user's input
    }
}

TEST_F(DictionaryEntryEditorViewTest, saved_entries_are_trimmed_and_keep_the_edited_id)
{
    auto add = makeEditor();
    wordField(*add)->setText(" 東京都 \n");
    readingField(*add)->setText("  トウキョウト ");
    test::button(add.get(), "saveButton")->click();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].replacement, "東京都");
    EXPECT_EQ(saved[0].readingKatakana, "トウキョウト");
    EXPECT_FALSE(saved[0].id.isNull());

    const DictionaryEntry existing{QUuid::createUuid(), "オオサカ", "大阪"};
    auto edit = makeEditor(existing);
    // The reading is already filled, so the new word leaves オオサカ alone.
    wordField(*edit)->setText("大阪市");
    test::button(edit.get(), "saveButton")->click();
    ASSERT_EQ(saved.size(), 2u);
    // Compares the whole entry: the id must be the old one, so that the save counts as a change to
    // that entry and not as a new one.
    EXPECT_EQ(saved[1], (DictionaryEntry{existing.id, "オオサカ", "大阪市"}));
}

TEST_F(DictionaryEntryEditorViewTest, a_reading_held_by_another_entry_is_refused)
{
    const DictionaryEntry tokyo{QUuid::createUuid(), "トウキョウ", "東京"};
    CustomDictionaryStore::shared().setEntries({tokyo});
    struct Case {
        std::optional<DictionaryEntry> editing;
        QString reading;
        bool accepted;
    };
    // An entry does not clash with itself, so tokyo may keep its own reading. Readings are
    // compared as typed: half-width ﾄｳｷｮｳ differs from トウキョウ and is accepted.
    for (const Case& c : {Case{std::nullopt, "トウキョウ", false}, Case{tokyo, "トウキョウ", true},
                          Case{std::nullopt, "ﾄｳｷｮｳ", true}}) {
        SCOPED_TRACE(c.reading.toStdString());
        saved.clear();
        auto editor = makeEditor(c.editing);
        // Four characters, enough for the length rule; the stored word 東京 has two and would be
        // refused before the reading mattered.
        wordField(*editor)->setText("東京都庁");
        readingField(*editor)->setText(c.reading);
        editor->save();
        test::settle();
        EXPECT_EQ(saved.size(), c.accepted ? 1u : 0u);
        if (!c.accepted) {
            EXPECT_EQ(editor->alertMessage(), "同じ読みの単語がすでに存在します。");
        }
    }
}

TEST_F(DictionaryEntryEditorViewTest, cancel_closes_without_saving)
{
    auto editor = makeEditor();
    wordField(*editor)->setText("東京都");
    test::button(editor.get(), "cancelButton")->click();
    EXPECT_FALSE(editor->isVisible());
    EXPECT_TRUE(saved.empty());
}

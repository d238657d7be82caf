/*
 * Edits one dictionary entry, or makes a new one, and hands the result to a callback without
 * touching the store itself. Each change of a field runs through its handler, which cuts or
 * filters the text and updates the save button; a change of the word can also fill the reading,
 * which then passes through its own handler. Saving trims both texts, checks their lengths and
 * looks for another entry with the same reading. A failed check shows a message and leaves the
 * dialog open.
 */
#include "ui/sheets/DictionaryEntryEditorView.h"

#include "core/dictionary/CustomDictionaryStore.h"
#include "platform/japanese/Japanese.h"
#include "platform/japanese/Unicode.h"
#include "ui/sheets/SheetWidgets.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <vector>

namespace uvo {

namespace {

// The boundaries are UTF-16 positions, one more than there are characters, so the cut never splits
// a character. With boundaries 0, 2, 3 and n = 1 the result is the first two units, which are one
// character.
QString firstCharacters(const QString& text, int n)
{
    const std::vector<qsizetype> boundaries = unicode::characterBoundaries(text);
    if (static_cast<int>(boundaries.size()) - 1 <= n) return text;
    return text.left(boundaries[n]);
}

}  // namespace

DictionaryEntryEditorView::DictionaryEntryEditorView(std::optional<DictionaryEntry> entry,
                                                     std::function<void(const DictionaryEntry&)> onSave,
                                                     QWidget* parent)
    : QDialog(parent), m_entry(std::move(entry)), m_onSave(std::move(onSave))
{
    QVBoxLayout* layout = ui::setUpSheet(this, "DictionaryEntryEditorView",
                                         m_entry ? tr("項目を編集") : tr("項目を追加"), QSize(450, 260));

    auto addSection = [&](const QString& header, const QString& label, const char* name) {
        auto* section = new QGroupBox(header, this);
        auto* form = new QFormLayout(section);
        auto* field = new QLineEdit(section);
        field->setObjectName(QString::fromLatin1(name));
        form->addRow(label, field);
        layout->addWidget(section);
        return field;
    };
    m_wordField = addSection(tr("単語"), tr("単語 (全角/半角可)"), "wordField");
    m_readingField = addSection(tr("読み (カタカナ/半角のみ)"), tr("読み"), "readingField");
    layout->addStretch(1);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* cancel = buttons->addButton(tr("キャンセル"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    m_saveButton = buttons->addButton(tr("保存"), QDialogButtonBox::AcceptRole);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_saveButton->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_saveButton, &QPushButton::clicked, this, &DictionaryEntryEditorView::save);
    layout->addWidget(buttons);

    connect(m_wordField, &QLineEdit::textChanged, this, &DictionaryEntryEditorView::wordChanged);
    connect(m_readingField, &QLineEdit::textChanged, this, &DictionaryEntryEditorView::readingChanged);

    // The entry's own texts go through the same rules as typed ones.
    if (m_entry) {
        // The handlers are already connected. With the reading still empty, setting the word fills
        // in an automatic reading, which the entry's own reading then replaces.
        m_wordField->setText(m_entry->replacement);
        m_readingField->setText(m_entry->readingKatakana);
    }
    // A new entry has caused no text change so far, so the button's first state has to be set
    // here.
    updateSaveButton();
    resize(480, 280);
}

QString DictionaryEntryEditorView::word() const { return m_wordField->text(); }

QString DictionaryEntryEditorView::reading() const { return m_readingField->text(); }

bool DictionaryEntryEditorView::showAlert() const { return m_alert && m_alert->isVisible(); }

void DictionaryEntryEditorView::wordChanged(const QString& text)
{
    const QString cut = firstCharacters(text, kMaxLength);
    if (cut != text) {
        // Keeps setText from calling this handler again for the shortened text.
        const QSignalBlocker quiet(m_wordField);
        // Read before setText, which moves the cursor to the end.
        const int cursor = std::min<int>(m_wordField->cursorPosition(), cut.size());
        m_wordField->setText(cut);
        m_wordField->setCursorPosition(cursor);
    }
    // The reading follows the word only while it is empty.
    if (m_readingField->text().isEmpty()) m_readingField->setText(autoReading(cut));
    updateSaveButton();
}

// Filters first and cuts second, so characters that are not allowed do not use up the length
// limit.
void DictionaryEntryEditorView::readingChanged(const QString& text)
{
    const QString kept = firstCharacters(filterReading(text), kMaxLength);
    if (kept != text) {
        // Keep the cursor after the characters before it that survived.
        const int cursor = m_readingField->cursorPosition();
        // Filtering the part before the cursor tells how many units of it remain. If "あ" is put
        // between the two characters of "アイ", the cursor is at 2; "アあ" filters to "ア", so it goes
        // back to 1.
        const int keptBefore = static_cast<int>(filterReading(text.left(cursor)).size());
        const QSignalBlocker quiet(m_readingField);
        m_readingField->setText(kept);
        m_readingField->setCursorPosition(std::min<int>(keptBefore, kept.size()));
    }
    updateSaveButton();
}

// Asks only that neither field is blank. The minimum lengths are left to save(), which can explain
// them in a message.
void DictionaryEntryEditorView::updateSaveButton()
{
    m_saveButton->setEnabled(!unicode::trimBlanksAndLineBreaks(word()).isEmpty() &&
                             !unicode::trimBlanksAndLineBreaks(reading()).isEmpty());
}

// Returns nothing, so save() can report and stop in one statement, before the callback and
// accept().
void DictionaryEntryEditorView::fail(const QString& message)
{
    m_alertMessage = message;
    m_alert = ui::presentAlert(this, QStringLiteral("inputError"), tr("入力エラー"), message,
                               {{tr("OK"), QMessageBox::RejectRole, {}}});
}

// The checks run in a fixed order and the first failure ends the method, so the user sees one
// message at a time. Lengths are counted in characters after trimming, so blanks at the ends do
// not help to reach the minimum.
void DictionaryEntryEditorView::save()
{
    const QString w = unicode::trimBlanksAndLineBreaks(word());
    QString r = unicode::trimBlanksAndLineBreaks(reading());
    if (r.isEmpty()) r = autoReading(w);

    if (unicode::characterCount(w) < kMinWordLength) return fail(tr("単語は3文字以上で入力してください。"));
    if (unicode::characterCount(r) < kMinReadingLength) return fail(tr("読みは4文字以上で入力してください。"));

    // Canonically equivalent readings are the same reading; half- and full-width forms are not.
    for (const auto& e : CustomDictionaryStore::shared().entries()) {
        // An entry being edited would otherwise clash with itself whenever its reading is
        // unchanged.
        if (m_entry && e.id == m_entry->id) continue;
        if (unicode::canonicallyEqual(e.readingKatakana, r)) return fail(tr("同じ読みの単語がすでに存在します。"));
    }

    // An edited entry keeps its id, so the receiver can tell a change from an addition. The
    // reading comes before the word here; both are strings, so the compiler would not notice a
    // swap.
    const DictionaryEntry result{m_entry ? m_entry->id : QUuid::createUuid(), r, w};
    if (m_onSave) m_onSave(result);
    accept();
}

QString DictionaryEntryEditorView::autoReading(const QString& word)
{
    // The same MeCab word layer as the dictionary replacement; without its dictionary the word itself.
    if (word.isEmpty()) return QString();
    return japanese::katakanaReading(word);
}

// False for an empty text; U+007F still counts as ASCII.
bool DictionaryEntryEditorView::containsNonASCII(const QString& text)
{
    for (char32_t u : text.toUcs4())
        if (u > 0x7F) return true;
    return false;
}

// Keeps the full-width katakana block (with the long vowel mark), half-width katakana and
// printable ASCII including the space. Other characters, such as hiragana, kanji and full-width
// Latin letters, are dropped, not converted: "カな1" becomes "カ1".
QString DictionaryEntryEditorView::filterReading(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (char32_t u : text.toUcs4()) {
        const bool allowed = (u >= 0x30A0 && u <= 0x30FF) || (u >= 0xFF65 && u <= 0xFF9F) || (u >= 0x20 && u <= 0x7E);
        if (allowed) out += QString::fromUcs4(&u, 1);
    }
    return out;
}

}  // namespace uvo

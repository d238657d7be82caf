/*
 * Runs a modal form that adds or edits one dictionary entry, a word and its reading. A change in
 * either field goes through that field's handler, which cuts or filters the text in place and then
 * refreshes the save button. Saving trims both texts, checks their minimum lengths and looks for
 * the same reading in the shared store, then passes the result to the callback and closes. Limits
 * are counted in grapheme clusters, while offsets and cursor positions are UTF-16 units, so the
 * two must not be mixed.
 */
#include "ui/DictionaryEntryEditorView.h"

#include "core/dictionary/CustomDictionaryStore.h"
#include "ui/SheetWidgets.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <vector>

namespace uvo {

namespace {

// --- characters (extended grapheme clusters) ----------------------------------------------------

int characterCount(const QString& text)
{
    // The finder starts at 0 and returns -1 once past the end, so empty text counts 0. か followed
    // by the combining mark U+3099 counts 1, although it is two UTF-16 units.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

QString firstCharacters(const QString& text, int n)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < n; ++i) {
        const qsizetype next = finder.toNextBoundary();
        // With fewer than n clusters the text comes back unchanged, so callers can compare result
        // and input to learn whether anything was cut.
        if (next < 0) return text;
        end = next;
    }
    return text.left(end);
}

bool isBlankOrLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    // These are control characters, which the separator categories below do not include. The
    // full-width space U+3000 is caught by category instead.
    if (u == u'\t' || (u >= 0x0A && u <= 0x0D) || u == 0x85) return true;
    const auto category = c.category();
    return category == QChar::Separator_Space || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph;
}

QString trimBlanksAndLineBreaks(const QString& text)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && isBlankOrLineBreak(text[begin])) ++begin;
    while (end > begin && isBlankOrLineBreak(text[end - 1])) --end;
    // For text made only of blanks, begin has reached end and the result is empty.
    return text.mid(begin, end - begin);
}

bool isBoundary(const QString& text, qsizetype pos)
{
    // Both ends count as boundaries, which also covers empty text and keeps setPosition() within
    // the string.
    if (pos <= 0 || pos >= text.size()) return true;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(pos);
    return finder.isAtBoundary();
}

// --- the Japanese word layer ----------------------------------------------------------------------

struct WordToken {
    qsizetype start = 0;   // UTF-16 offset in the word
    qsizetype length = 0;  // UTF-16 units
    std::optional<QString> katakana;  // the token's reading turned into katakana, when there is one
};

// The one call into the Japanese word layer. Until the MeCab tokenizer is wired in, the whole word
// is one token whose hiragana are read as katakana; kanji then have no reading and are dropped by the
// reading filter, which leaves the user to type it.
std::vector<WordToken> wordTokens(const QString& word)
{
    QString katakana;
    katakana.reserve(word.size());
    for (QChar c : word) {
        const char16_t u = c.unicode();
        // あ (U+3042) plus 0x60 gives ア (U+30A2). Everything else is copied unit by unit,
        // surrogates included, so the reading keeps the word's UTF-16 length.
        katakana += (u >= 0x3041 && u <= 0x3096) ? QChar(static_cast<char16_t>(u + 0x60)) : c;
    }
    return {WordToken{0, word.size(), katakana}};
}

}  // namespace

DictionaryEntryEditorView::DictionaryEntryEditorView(std::optional<DictionaryEntry> entry,
                                                     std::function<void(const DictionaryEntry&)> onSave,
                                                     QWidget* parent)
    : QDialog(parent), m_entry(std::move(entry)), m_onSave(std::move(onSave))
{
    setObjectName(QStringLiteral("DictionaryEntryEditorView"));
    const QString title = m_entry ? tr("項目を編集") : tr("項目を追加");
    setWindowTitle(title);
    setMinimumSize(450, 260);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(ui::makeSheetTitle(title, this));

    auto* wordSection = new QGroupBox(tr("単語"), this);
    auto* wordForm = new QFormLayout(wordSection);
    m_wordField = new QLineEdit(wordSection);
    m_wordField->setObjectName(QStringLiteral("wordField"));
    wordForm->addRow(tr("単語 (全角/半角可)"), m_wordField);
    layout->addWidget(wordSection);

    auto* readingSection = new QGroupBox(tr("読み (カタカナ/半角のみ)"), this);
    auto* readingForm = new QFormLayout(readingSection);
    m_readingField = new QLineEdit(readingSection);
    m_readingField->setObjectName(QStringLiteral("readingField"));
    readingForm->addRow(tr("読み"), m_readingField);
    layout->addWidget(readingSection);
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

    // Connected before the fields are filled below, because the handlers are what apply the length
    // and character rules to a stored entry.
    connect(m_wordField, &QLineEdit::textChanged, this, &DictionaryEntryEditorView::wordChanged);
    connect(m_readingField, &QLineEdit::textChanged, this, &DictionaryEntryEditorView::readingChanged);

    // The entry's own texts go through the same rules as typed ones.
    if (m_entry) {
        // Setting the word fills the still empty reading automatically, and the next line replaces
        // that with the stored one. In the reverse order an entry with an empty stored reading
        // would be given a generated one.
        m_wordField->setText(m_entry->replacement);
        m_readingField->setText(m_entry->readingKatakana);
    }
    // Without an entry no textChanged has fired yet, so this call sets the button's initial state.
    updateSaveButton();
    resize(480, 280);
}

QString DictionaryEntryEditorView::word() const { return m_wordField->text(); }

QString DictionaryEntryEditorView::reading() const { return m_readingField->text(); }

bool DictionaryEntryEditorView::showAlert() const { return m_alert && m_alert->isVisible(); }

// Filling the empty reading fires readingChanged(), which filters what autoReading() produced.
// Pasting 東京タワー therefore gives the reading タワー, while 東京 leaves it empty and the next change of
// the word tries again.
void DictionaryEntryEditorView::wordChanged(const QString& text)
{
    const QString cut = firstCharacters(text, kMaxLength);
    if (cut != text) {
        const QSignalBlocker quiet(m_wordField);
        // Read before setText(), which moves the cursor to the end, and clamped because the cut
        // text may be shorter than the old position.
        const int cursor = std::min<int>(m_wordField->cursorPosition(), cut.size());
        m_wordField->setText(cut);
        m_wordField->setCursorPosition(cursor);
    }
    // The reading follows the word only while it is empty.
    if (m_readingField->text().isEmpty()) m_readingField->setText(autoReading(cut));
    updateSaveButton();
}

void DictionaryEntryEditorView::readingChanged(const QString& text)
{
    // Filtering comes before cutting, so characters that are dropped anyway do not use up the
    // length limit.
    const QString kept = firstCharacters(filterReading(text), kMaxLength);
    if (kept != text) {
        // Keep the cursor after the characters before it that survived.
        const int cursor = m_readingField->cursorPosition();
        // With あ typed between ア and イ the cursor is at 2; アあ filters to ア, so it goes back to 1.
        const int keptBefore = static_cast<int>(filterReading(text.left(cursor)).size());
        const QSignalBlocker quiet(m_readingField);
        m_readingField->setText(kept);
        m_readingField->setCursorPosition(std::min<int>(keptBefore, kept.size()));
    }
    updateSaveButton();
}

void DictionaryEntryEditorView::updateSaveButton()
{
    // Only blank fields disable the button. Minimum lengths and duplicates are left to save(),
    // which explains them in an alert.
    m_saveButton->setEnabled(!trimBlanksAndLineBreaks(word()).isEmpty() &&
                             !trimBlanksAndLineBreaks(reading()).isEmpty());
}

void DictionaryEntryEditorView::fail(const QString& message)
{
    m_alertMessage = message;
    // The alert does not block: save() returns while the box is still showing, and the form stays
    // open with its texts for correction.
    m_alert = ui::presentAlert(this, QStringLiteral("inputError"), tr("入力エラー"), message,
                               {{tr("OK"), QMessageBox::RejectRole, {}}});
}

void DictionaryEntryEditorView::save()
{
    const QString w = trimBlanksAndLineBreaks(word());
    QString r = trimBlanksAndLineBreaks(reading());
    if (r.isEmpty()) r = autoReading(w);

    // Counted after trimming, so "AB " has two characters. The messages spell out the limits 3 and
    // 4, so a changed constant needs its message changed too.
    if (characterCount(w) < kMinWordLength) return fail(tr("単語は3文字以上で入力してください。"));
    if (characterCount(r) < kMinReadingLength) return fail(tr("読みは4文字以上で入力してください。"));

    // Canonically equivalent readings are the same reading; half- and full-width forms are not.
    const QString rForm = r.normalized(QString::NormalizationForm_C);
    for (const auto& e : CustomDictionaryStore::shared().entries()) {
        // The entry being edited is still in the store; without this skip, saving it with its
        // reading unchanged would be refused as a duplicate.
        if (m_entry && e.id == m_entry->id) continue;
        if (e.readingKatakana.normalized(QString::NormalizationForm_C) == rForm)
            return fail(tr("同じ読みの単語がすでに存在します。"));
    }

    // The reading goes before the word. Both are strings, so swapping them would compile
    // unnoticed.
    const DictionaryEntry result{m_entry ? m_entry->id : QUuid::createUuid(), r, w};
    // Runs while the dialog is still open; an empty callback is skipped and the dialog is accepted
    // all the same.
    if (m_onSave) m_onSave(result);
    accept();
}

QString DictionaryEntryEditorView::autoReading(const QString& word)
{
    if (word.isEmpty()) return QString();
    QString out;
    qsizetype previousEnd = 0;
    for (const WordToken& token : wordTokens(word)) {
        const qsizetype end = token.start + token.length;
        // A token counts only if it does not overlap the previous one, ends inside the word and
        // splits no grapheme cluster. Skipping leaves previousEnd as it is, so the token's text is
        // copied unchanged with the next gap or the tail.
        if (token.start < previousEnd || end > word.size() || !isBoundary(word, token.start) || !isBoundary(word, end))
            continue;
        out += word.mid(previousEnd, token.start - previousEnd);
        const QString surface = word.mid(token.start, token.length);
        // Pure ASCII tokens keep their spelling, as do tokens without a reading. The single token
        // Qtの becomes Qtノ.
        out += containsNonASCII(surface) && token.katakana ? *token.katakana : surface;
        previousEnd = end;
    }
    out += word.mid(previousEnd);
    return out;
}

bool DictionaryEntryEditorView::containsNonASCII(const QString& text)
{
    for (char32_t u : text.toUcs4())
        if (u > 0x7F) return true;
    return false;
}

QString DictionaryEntryEditorView::filterReading(const QString& text)
{
    QString out;
    out.reserve(text.size());
    // Walks whole code points, so a character outside the BMP is dropped as one and never leaves
    // half a surrogate pair.
    for (char32_t u : text.toUcs4()) {
        // Full-width katakana including ー and ・, half-width katakana with its marks, and printable
        // ASCII: Aあア becomes Aア.
        const bool allowed = (u >= 0x30A0 && u <= 0x30FF) || (u >= 0xFF65 && u <= 0xFF9F) || (u >= 0x20 && u <= 0x7E);
        if (allowed) out += QString::fromUcs4(&u, 1);
    }
    return out;
}

}  // namespace uvo

#pragma once
// The small form that adds one custom-dictionary entry or changes one.
//
//   auto* editor = new DictionaryEntryEditorView(std::nullopt,            // or the entry to change
//                                                [](const DictionaryEntry& e) { store.upsert(e); }, parent);
//   editor->setAttribute(Qt::WA_DeleteOnClose);
//   editor->open();
//
// The word is cut to 50 characters; the reading keeps only the characters the dictionary replacement
// can match (katakana, half-width katakana, printable ASCII), is cut to 50 characters, and is filled
// from the word's reading while it is empty. "保存" checks the lengths and duplicate readings, shows
// "入力エラー" with the rule that failed, or hands the entry to `onSave` once and closes. The form
// reads the shared dictionary store and writes nothing itself. GUI thread only.

#include "core/dictionary/DictionaryEntry.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLineEdit;
class QMessageBox;
class QPushButton;

namespace uvo {

class DictionaryEntryEditorView : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxLength = 50;
    static constexpr int kMinWordLength = 3;
    static constexpr int kMinReadingLength = 4;

    DictionaryEntryEditorView(std::optional<DictionaryEntry> entry, std::function<void(const DictionaryEntry&)> onSave,
                              QWidget* parent = nullptr);

    QString word() const;
    QString reading() const;
    bool showAlert() const;
    QString alertMessage() const { return m_alertMessage; }

    // The "保存" action.
    void save();

    // The reading of a word as the dictionary replacement hears it: each word token that holds a
    // non-ASCII scalar is replaced by its katakana reading, everything else is kept as written.
    static QString autoReading(const QString& word);
    static bool containsNonASCII(const QString& text);
    // Keeps U+30A0–U+30FF, U+FF65–U+FF9F and U+0020–U+007E, in order.
    static QString filterReading(const QString& text);

private:
    void wordChanged(const QString& text);
    void readingChanged(const QString& text);
    void updateSaveButton();
    void fail(const QString& message);

    std::optional<DictionaryEntry> m_entry;
    std::function<void(const DictionaryEntry&)> m_onSave;
    QString m_alertMessage;
    QPointer<QMessageBox> m_alert;

    QLineEdit* m_wordField = nullptr;
    QLineEdit* m_readingField = nullptr;
    QPushButton* m_saveButton = nullptr;
};

}  // namespace uvo

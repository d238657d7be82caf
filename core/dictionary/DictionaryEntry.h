#pragma once
// One custom-dictionary entry: words heard with `readingKatakana` are written as `replacement`.
// Compared by all three fields, identified by `id`. The store never checks the texts.

#include <QString>
#include <QUuid>

namespace uvo {

struct DictionaryEntry {
    QUuid id;
    QString readingKatakana;  // katakana, half-width katakana or printable ASCII
    QString replacement;

    friend bool operator==(const DictionaryEntry&, const DictionaryEntry&) = default;
};

}  // namespace uvo

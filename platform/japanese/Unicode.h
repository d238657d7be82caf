#pragma once
// ICU helpers for the text layer: user-perceived characters (extended grapheme clusters),
// canonical equivalence (NFC), the program's two trimming rules and ICU regular expressions that are
// compiled once.
//
//   unicode::CharacterKeys keys;                       // one per computation
//   std::u32string a = keys.of(u"がっこう"), b = keys.of(u"か\u3099っこう");
//   a == b;                                            // true: canonically equivalent characters
//   static const unicode::Pattern tokens(u"<\\|[^|]+\\|>");   // compiled once, used from any thread
//   QString t = unicode::trimBlanks(tokens.replaceAll(text, {}));
//
// Everything here is pure and may be called from any thread; a `CharacterKeys` object belongs to
// one thread at a time.

#include <QHash>
#include <QString>
#include <QStringView>

#include <memory>
#include <string>
#include <unicode/uversion.h>
#include <vector>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace uvo::unicode {

// Character boundaries as UTF-16 offsets: 0, the end of each character, the last being text.size().
// The empty text gives {0}.
std::vector<qsizetype> characterBoundaries(QStringView text);
qsizetype characterCount(QStringView text);

// The canonical composition of the text.
QString nfc(QStringView text);
bool canonicallyEqual(QStringView a, QStringView b);

// Numbers for characters: two characters get the same number exactly when they are canonically
// equivalent. Numbers of characters made of one code point are the NFC code point itself, so they
// are comparable across objects; others are only comparable within one object.
class CharacterKeys {
public:
    std::u32string of(QStringView text);
    // Also gives the boundaries of the characters (as `characterBoundaries`).
    std::u32string of(QStringView text, std::vector<qsizetype>& boundaries);
    char32_t ofCharacter(QStringView character);
    // How many characters of several code points have been numbered so far.
    qsizetype compositeCount() const { return m_composite.size(); }

private:
    QHash<QString, char32_t> m_composite;
};

// The tab and every character of category Zs (U+3000 included).
bool isBlank(char32_t c);
// Zl, Zp, U+000A–U+000D and U+0085.
bool isLineBreak(char32_t c);
// Removes blanks at both ends; line breaks stay.
QString trimBlanks(QStringView text);
// Removes blanks and line breaks at both ends.
QString trimBlanksAndLineBreaks(QStringView text);

// One ICU regular expression, compiled at construction; matching never fails. A pattern that does
// not compile is reported by `isValid()` and then matches nothing.
class Pattern {
public:
    explicit Pattern(QStringView pattern);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    bool isValid() const { return m_pattern != nullptr; }
    // Every match replaced by `replacement` taken literally.
    QString replaceAll(const QString& text, const QString& replacement) const;
    // True when the whole text matches.
    bool matchesWhole(const QString& text) const;
    // True when the pattern matches anywhere.
    bool matchesAnywhere(const QString& text) const;
    // Start offsets (UTF-16) of the successive matches, zero-length matches included.
    std::vector<qsizetype> matchStarts(const QString& text) const;

private:
    std::unique_ptr<icu::RegexPattern> m_pattern;
};

}  // namespace uvo::unicode

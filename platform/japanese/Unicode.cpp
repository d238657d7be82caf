/*
 * Bridges Qt strings to ICU, handing over UTF-16 buffers without copying where it can. Text is
 * first split into boundaries, and CharacterKeys turns each slice between two boundaries into one
 * number, normalising where composition could change it. Text made of simple units skips the
 * iterator. The normaliser is shared by the process, the break iterator by the calls of one
 * thread, and the numbers of composites live in the CharacterKeys object. When ICU reports an
 * error, the functions fall back to a plain result, such as the unchanged text or no match,
 * instead of throwing.
 */
#include "platform/japanese/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace uvo::unicode {

namespace {

const UChar* uchars(QStringView text) { return reinterpret_cast<const UChar*>(text.utf16()); }

// The result points into the caller's buffer and must not outlive it. The false argument tells ICU
// that the buffer need not end in a zero, as a view may stop mid-string.
icu::UnicodeString alias(QStringView text)
{
    // Read-only alias: no copy of the caller's text.
    return icu::UnicodeString(false, uchars(text), static_cast<int32_t>(text.size()));
}

QString toQString(const icu::UnicodeString& s)
{
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

const icu::Normalizer2* nfcInstance()
{
    // ICU owns the instance, so it is never deleted here. A failed load is remembered as null and
    // not tried again.
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
        return U_SUCCESS(status) ? n : nullptr;
    }();
    return instance;
}

// Creating a break iterator loads rule data; keep one per thread.
icu::BreakIterator* characterIterator()
{
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The root locale keeps boundaries independent of the user's language settings.
        std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) b.reset();
        return b;
    }();
    return it.get();
}

// Units that are a character on their own whatever surrounds them and that canonical composition
// leaves alone: Latin below the combining marks, CJK symbols (without the tone marks U+302A–U+302F),
// kana without the combining sound marks, unified ideographs and full-width forms. A text of such
// units needs no break iterator and no normalisation (only CR LF is one character of two units).
bool isSimpleUnit(char16_t c)
{
    return c < 0x0300 || (c >= 0x3000 && c <= 0x3029) || (c >= 0x3030 && c <= 0x303F) ||
           (c >= 0x3041 && c <= 0x3096) || (c >= 0x309B && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xFF01 && c <= 0xFF5E);
}

bool isSimple(QStringView text)
{
    for (QChar c : text)
        if (!isSimpleUnit(c.unicode())) return false;
    return true;
}

}  // namespace

std::vector<qsizetype> characterBoundaries(QStringView text)
{
    std::vector<qsizetype> out;
    out.reserve(static_cast<size_t>(text.size()) + 1);
    out.push_back(0);
    if (text.isEmpty()) return out;
    icu::BreakIterator* it = isSimple(text) ? nullptr : characterIterator();
    // Reached for simple text and also when the thread has no iterator; each unit then counts as a
    // character, except that CR LF stays together. For "a\r\nb" the offset 2 is skipped, giving
    // {0, 1, 3, 4}.
    if (!it) {
        for (qsizetype i = 1; i <= text.size(); ++i) {
            if (i < text.size() && text[i - 1] == u'\r' && text[i] == u'\n') continue;
            out.push_back(i);
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUChars(nullptr, uchars(text), text.size(), &status);
    if (U_FAILURE(status)) {
        for (qsizetype i = 1; i <= text.size(); ++i) out.push_back(i);
        return out;
    }
    it->setText(ut, status);
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) out.push_back(b);
    // The iterator keeps a shallow clone of the UText; point it away from the caller's buffer again.
    static const icu::UnicodeString kNoText;
    // The string is static because the iterator goes on referring to it after this call returns.
    it->setText(kNoText);
    utext_close(ut);
    // If the iterator stopped early, the rest becomes one last character, so the final offset is
    // the text's length in any case.
    if (out.back() != text.size()) out.push_back(text.size());
    return out;
}

qsizetype characterCount(QStringView text) { return static_cast<qsizetype>(characterBoundaries(text).size()) - 1; }

QString nfc(QStringView text)
{
    const icu::Normalizer2* n = nfcInstance();
    if (!n || text.isEmpty()) return text.toString();
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString src = alias(text);
    if (n->isNormalized(src, status) && U_SUCCESS(status)) return text.toString();
    // ICU calls do nothing when handed a failed status, so an error from the check above must be
    // cleared before normalising.
    status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(src, status);
    return U_SUCCESS(status) ? toQString(out) : text.toString();
}

bool canonicallyEqual(QStringView a, QStringView b) { return a == b || nfc(a) == nfc(b); }

namespace {

// The code point of a text made of exactly one (a lone surrogate counts as one), or -1.
int singleCodePoint(QStringView text)
{
    if (text.size() == 1) return text[0].unicode();
    if (text.size() == 2 && text[0].isHighSurrogate() && text[1].isLowSurrogate())
        return static_cast<int>(QChar::surrogateToUcs4(text[0], text[1]));
    return -1;
}

}  // namespace

// Cheap cases come first: a low code point or an inert one is its own key. Otherwise the NFC form
// decides, so U+304B U+3099 composes to U+304C and gets the same key as the precomposed character.
// Only what still has several code points after composition goes into the table.
char32_t CharacterKeys::ofCharacter(QStringView character)
{
    const int single = singleCodePoint(character);
    if (single >= 0 && single < 0x0300) return static_cast<char32_t>(single);
    const icu::Normalizer2* n = nfcInstance();
    if (single >= 0 && (!n || n->isInert(single))) return static_cast<char32_t>(single);
    const QString composed = nfc(character);
    if (const int c = singleCodePoint(composed); c >= 0) return static_cast<char32_t>(c);
    auto it = m_composite.constFind(composed);
    if (it != m_composite.constEnd()) return *it;
    // Code points end at U+10FFFF, so table keys start just above and cannot collide with them:
    // the first is 0x110000, the second 0x110001. The table size serves as the next free number,
    // which holds only while entries are never removed.
    const char32_t key = 0x110000 + static_cast<char32_t>(m_composite.size());
    m_composite.insert(composed, key);
    return key;
}

std::u32string CharacterKeys::of(QStringView text)
{
    // Simple units are unchanged by composition, so the unit itself equals what ofCharacter would
    // return. CR LF still goes through ofCharacter to get the same table key as in the general
    // path.
    if (isSimple(text)) {
        std::u32string keys;
        keys.reserve(static_cast<size_t>(text.size()));
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (i + 1 < text.size() && text[i] == u'\r' && text[i + 1] == u'\n') {
                keys.push_back(ofCharacter(text.sliced(i, 2)));
                ++i;
            } else {
                keys.push_back(text[i].unicode());
            }
        }
        return keys;
    }
    std::vector<qsizetype> boundaries;
    return of(text, boundaries);
}

std::u32string CharacterKeys::of(QStringView text, std::vector<qsizetype>& boundaries)
{
    boundaries = characterBoundaries(text);
    std::u32string keys;
    // There is at least the boundary 0, so the subtraction cannot wrap, even for empty text.
    keys.reserve(boundaries.size() - 1);
    for (size_t i = 1; i < boundaries.size(); ++i)
        keys.push_back(ofCharacter(text.sliced(boundaries[i - 1], boundaries[i] - boundaries[i - 1])));
    return keys;
}

// The tab is a control character by category, so it needs its own test.
bool isBlank(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool isLineBreak(char32_t c)
{
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

namespace {

template <class Pred>
QString trimWhere(QStringView text, Pred strip)
{
    // None of the stripped characters lies outside the BMP, so stepping by units is enough.
    qsizetype begin = 0, end = text.size();
    while (begin < end && strip(text[begin].unicode())) ++begin;
    while (end > begin && strip(text[end - 1].unicode())) --end;
    // Text that is stripped entirely leaves begin equal to end and gives an empty string.
    return text.sliced(begin, end - begin).toString();
}

}  // namespace

QString trimBlanks(QStringView text) { return trimWhere(text, [](char16_t c) { return isBlank(c); }); }

QString trimBlanksAndLineBreaks(QStringView text)
{
    // One combined test removes mixed runs such as "\n \t\n" whatever their order; trimming blanks
    // and breaks in separate passes could leave some behind.
    return trimWhere(text, [](char16_t c) { return isBlank(c) || isLineBreak(c); });
}

Pattern::Pattern(QStringView pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    // This constructor copies the characters, unlike alias, so the compiled pattern does not
    // depend on the caller's view.
    m_pattern.reset(icu::RegexPattern::compile(icu::UnicodeString(uchars(pattern), static_cast<int32_t>(pattern.size())), 0,
                                               parseError, status));
    if (U_FAILURE(status)) m_pattern.reset();
}

// Defined here because deleting the RegexPattern needs its full type, which the header only
// forward-declares.
Pattern::~Pattern() = default;

namespace {

// The matcher refers to the input without copying it, so callers keep the input alive for as long
// as the matcher. Each call makes its own matcher, which leaves the shared pattern unchanged.
std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern* pattern, const icu::UnicodeString& input)
{
    if (!pattern) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(input, status));
    if (U_FAILURE(status)) m.reset();
    return m;
}

}  // namespace

// Joins the pieces by hand, so "$1" in the replacement has no special meaning. With digits
// replaced by "-", "a1b22" adds "a" and "-" (last = 2), then "b" and "-" (last = 5), giving
// "a-b-".
QString Pattern::replaceAll(const QString& text, const QString& replacement) const
{
    const icu::UnicodeString input = alias(text);
    auto m = matcherFor(m_pattern.get(), input);
    if (!m) return text;
    QString out;
    qsizetype last = 0;
    UErrorCode status = U_ZERO_ERROR;
    while (m->find(status) && U_SUCCESS(status)) {
        const qsizetype start = m->start(status), end = m->end(status);
        if (U_FAILURE(status)) break;
        out += QStringView(text).sliced(last, start - last);
        out += replacement;
        last = end;
    }
    // An error during matching discards the partly built result and returns the original text.
    if (U_FAILURE(status)) return text;
    out += QStringView(text).sliced(last);
    return out;
}

bool Pattern::matchesWhole(const QString& text) const
{
    const icu::UnicodeString input = alias(text);
    auto m = matcherFor(m_pattern.get(), input);
    if (!m) return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool matched = m->matches(status);
    return U_SUCCESS(status) && matched;
}

bool Pattern::matchesAnywhere(const QString& text) const
{
    const icu::UnicodeString input = alias(text);
    auto m = matcherFor(m_pattern.get(), input);
    if (!m) return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = m->find(status);
    return U_SUCCESS(status) && found;
}

std::vector<qsizetype> Pattern::matchStarts(const QString& text) const
{
    std::vector<qsizetype> out;
    const icu::UnicodeString input = alias(text);
    auto m = matcherFor(m_pattern.get(), input);
    if (!m) return out;
    UErrorCode status = U_ZERO_ERROR;
    // A zero-length match does not stall the loop, as find moves on by itself. On an error the
    // starts collected so far are returned.
    while (m->find(status) && U_SUCCESS(status)) {
        const int32_t start = m->start(status);
        if (U_FAILURE(status)) break;
        out.push_back(start);
    }
    return out;
}

}  // namespace uvo::unicode

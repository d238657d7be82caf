// The custom-dictionary replacement: runs of up to five word tokens whose written form or reading
// equals a dictionary reading, or whose reading is close to a long one, take the entry's
// replacement.
#include "core/text/TextProcessing.h"

#include "core/dictionary/CustomDictionaryStore.h"
#include "platform/japanese/Japanese.h"
#include "platform/japanese/Unicode.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>

namespace uvo::text {

namespace {

constexpr int kLongestWindow = 5;
// Short readings match only exactly: one edit would turn them into too many other words.
constexpr size_t kMinFuzzyReading = 6;
constexpr size_t kWideToleranceReading = 8;

constexpr size_t kMaxTolerance = 2;

int toleranceFor(size_t readingLength) { return readingLength >= kWideToleranceReading ? static_cast<int>(kMaxTolerance) : 1; }

constexpr std::u32string_view kParticleCharacters = U"、。「」『』・，．！？…―";

using Chars = std::u32string;
using CharsView = std::u32string_view;

// Edit distance, or cutoff + 1 as soon as it is certain to exceed the cutoff. Only the cells within
// `cutoff` of the diagonal can stay within it, so the work is (2 × cutoff + 1) per character.
// `rows` is scratch space reused between calls.
int editDistance(CharsView a, CharsView b, int cutoff, std::vector<int>& rows)
{
    const size_t m = a.size(), n = b.size();
    if ((m > n ? m - n : n - m) > static_cast<size_t>(cutoff)) return cutoff + 1;
    if (m == 0) return static_cast<int>(n);
    if (n == 0) return static_cast<int>(m);
    const int beyond = cutoff + 1;
    const size_t band = static_cast<size_t>(cutoff);
    rows.assign(2 * (n + 1), beyond);
    int* prev = rows.data();
    int* row = prev + n + 1;
    for (size_t j = 0; j <= std::min(n, band); ++j) prev[j] = static_cast<int>(j);
    for (size_t i = 1; i <= m; ++i) {
        const size_t from = i > band ? i - band : 1, to = std::min(n, i + band);
        row[from - 1] = from == 1 && i <= band ? static_cast<int>(i) : beyond;
        int best = row[from - 1];
        for (size_t j = from; j <= to; ++j) {
            const int cell = a[i - 1] == b[j - 1] ? prev[j - 1] : 1 + std::min({prev[j - 1], row[j - 1], prev[j]});
            row[j] = std::min(cell, beyond);
            best = std::min(best, row[j]);
        }
        if (to < n) row[to + 1] = beyond;
        if (best > cutoff) return beyond;
        std::swap(prev, row);
    }
    return prev[n];
}

// A lossy set of characters in 128 bits: a character outside it is certainly not in the text it
// was made from.
struct CharacterFilter {
    uint64_t bits[2] = {0, 0};

    explicit CharacterFilter(CharsView text)
    {
        for (char32_t c : text) {
            const unsigned s = slot(c);
            bits[s >> 6] |= 1ull << (s & 63);
        }
    }
    bool mayContain(char32_t c) const
    {
        const unsigned s = slot(c);
        return bits[s >> 6] & (1ull << (s & 63));
    }

    // Every character of a reading that is not in the window costs an insertion or a substitution,
    // so their number bounds the edit distance from below. The bits alone give a weaker bound in
    // constant time; counting the characters a sharper one.
    bool mayBeWithin(const CharacterFilter& reading, int distance) const
    {
        return bitCount(reading.bits[0] & ~bits[0]) + bitCount(reading.bits[1] & ~bits[1]) <= distance;
    }
    bool mayBeWithin(CharsView reading, int distance) const
    {
        int missing = 0;
        for (char32_t c : reading)
            if (!mayContain(c) && ++missing > distance) return false;
        return true;
    }

private:
    // Inline, so that a build for the x86-64 baseline (no POPCNT) does not call out for every pair.
    static int bitCount(uint64_t x)
    {
        x = x - ((x >> 1) & 0x5555555555555555ull);
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
        return static_cast<int>((x * 0x0101010101010101ull) >> 56);
    }
    static unsigned slot(char32_t c) { return (static_cast<uint32_t>(c) * 0x9E3779B1u) >> 25; }
};

bool isHiraganaLetter(char32_t c) { return c >= 0x3041 && c <= 0x3096; }

char32_t firstScalar(QStringView s)
{
    if (s.isEmpty()) return 0;
    if (s.size() > 1 && s[0].isHighSurrogate() && s[1].isLowSurrogate()) return QChar::surrogateToUcs4(s[0], s[1]);
    return s[0].unicode();
}

// `characters` holds the one character of `surface`, when it has exactly one.
bool isParticle(QStringView surface, CharsView characters)
{
    if (characters.size() != 1) return false;
    return isHiraganaLetter(firstScalar(surface)) || kParticleCharacters.find(characters[0]) != CharsView::npos;
}

// One word token of the text.
struct Token {
    qsizetype start = 0, end = 0;  // its range in the text, UTF-16 units
    Chars surface, katakana;       // as characters
    bool particle = false;
};

// One replacement decided: from the start of a window's first token to the end of its last.
using ReplacementTarget = Replacement;

}  // namespace

struct DictionaryMatcher::Impl {
    unicode::CharacterKeys keys;
    std::vector<QString> replacements;
    std::vector<Chars> readings;
    std::unordered_map<Chars, int> firstWithReading;   // exact look-up, first in store order
    // Readings long enough for fuzzy matching, by length, in store order.
    struct FuzzyReading {
        int entry;
        CharacterFilter filter;
    };
    std::map<size_t, std::vector<FuzzyReading>> fuzzyByLength;
    std::vector<int> scratch;

    // The best fuzzy entry for a window reading: smallest distance, first in store order among equals.
    std::optional<std::pair<int, int>> bestFuzzy(const Chars& k)
    {
        std::optional<std::pair<int, int>> best;  // (distance, entry)
        // Readings whose length differs from the window's by more than the widest tolerance are out of reach.
        const size_t shortest = std::max(k.size() > kMaxTolerance ? k.size() - kMaxTolerance : 0, kMinFuzzyReading);
        const size_t longest = k.size() + kMaxTolerance;
        auto it = fuzzyByLength.lower_bound(shortest);
        if (it == fuzzyByLength.end() || it->first > longest) return best;
        const CharacterFilter inWindow(k);
        for (; it != fuzzyByLength.end() && it->first <= longest; ++it) {
            const int tolerance = toleranceFor(it->first);
            for (const FuzzyReading& candidate : it->second) {
                if (!inWindow.mayBeWithin(candidate.filter, tolerance)) continue;
                const int entry = candidate.entry;
                const Chars& reading = readings[static_cast<size_t>(entry)];
                if (!inWindow.mayBeWithin(reading, tolerance)) continue;
                const int d = editDistance(k, reading, tolerance, scratch);
                if (d > tolerance) continue;
                if (!best || d < best->first || (d == best->first && entry < best->second)) best = {d, entry};
            }
        }
        return best;
    }

    std::vector<Token> tokensOf(const QString& text, const std::vector<japanese::Token>& raw)
    {
        std::vector<qsizetype> bounds;
        const Chars chars = keys.of(text, bounds);
        // Character index of every UTF-16 position that starts or ends a character, -1 elsewhere.
        std::vector<int> characterAt(static_cast<size_t>(text.size()) + 1, -1);
        for (size_t i = 0; i < bounds.size(); ++i) characterAt[static_cast<size_t>(bounds[i])] = static_cast<int>(i);

        std::vector<Token> out;
        out.reserve(raw.size());
        for (const japanese::Token& t : raw) {
            const qsizetype end = t.start + t.length;
            if (t.start < 0 || end > text.size()) continue;
            const int first = characterAt[static_cast<size_t>(t.start)], last = characterAt[static_cast<size_t>(end)];
            if (first < 0 || last < 0) continue;  // not on character boundaries
            Token token;
            token.start = t.start;
            token.end = end;
            token.surface = chars.substr(static_cast<size_t>(first), static_cast<size_t>(last - first));
            token.katakana = containsASCIILetter(t.surface) ? token.surface : keys.of(t.reading);
            token.particle = isParticle(t.surface, token.surface);
            out.push_back(std::move(token));
        }
        return out;
    }

    std::vector<ReplacementTarget> targetsFor(const std::vector<Token>& tokens)
    {
        std::vector<ReplacementTarget> targets;
        const size_t n = tokens.size();
        size_t i = 0;
        while (i < n) {
            struct Candidate {
                int entry, distance;
                size_t length;
            };
            std::optional<Candidate> candidate;
            std::optional<ReplacementTarget> exact;
            size_t exactLength = 0;
            for (size_t length = std::min<size_t>(kLongestWindow, n - i); length >= 1; --length) {
                Chars s, k;
                for (size_t t = i; t < i + length; ++t) {
                    s += tokens[t].surface;
                    k += tokens[t].katakana;
                }
                int match = -1;
                if (auto it = firstWithReading.find(s); it != firstWithReading.end()) match = it->second;
                if (auto it = firstWithReading.find(k); it != firstWithReading.end())
                    match = match < 0 ? it->second : std::min(match, it->second);
                if (match >= 0) {
                    exact = ReplacementTarget{tokens[i].start, tokens[i + length - 1].end, replacements[static_cast<size_t>(match)]};
                    exactLength = length;
                    candidate.reset();
                    break;
                }
                // A window that starts or ends on a particle or mark would let the particle absorb the
                // tolerance; only single tokens are tried fuzzily then.
                if (length > 1 && (tokens[i].particle || tokens[i + length - 1].particle)) continue;
                if (auto best = bestFuzzy(k)) {
                    if (candidate && best->first >= candidate->distance) break;
                    candidate = Candidate{best->second, best->first, length};
                }
            }
            if (exact) {
                targets.push_back(*exact);
                i += exactLength;
            } else if (candidate) {
                targets.push_back(ReplacementTarget{tokens[i].start, tokens[i + candidate->length - 1].end,
                                                    replacements[static_cast<size_t>(candidate->entry)]});
                i += candidate->length;
            } else {
                ++i;
            }
        }
        return targets;
    }
};

DictionaryMatcher::DictionaryMatcher(const std::vector<std::pair<QString, QString>>& dictionary)
    : d(std::make_unique<Impl>())
{
    d->replacements.reserve(dictionary.size());
    d->readings.reserve(dictionary.size());
    for (const auto& [reading, replacement] : dictionary) {
        const int index = static_cast<int>(d->readings.size());
        Chars chars = d->keys.of(reading);
        d->firstWithReading.try_emplace(chars, index);
        if (chars.size() >= kMinFuzzyReading) d->fuzzyByLength[chars.size()].push_back({index, CharacterFilter(chars)});
        d->readings.push_back(std::move(chars));
        d->replacements.push_back(replacement);
    }
}

DictionaryMatcher::~DictionaryMatcher() = default;

qsizetype DictionaryMatcher::rememberedCharacters() const { return d->keys.compositeCount(); }

std::vector<Replacement> DictionaryMatcher::replacementsIn(const QString& text)
{
    if (text.isEmpty() || d->readings.empty()) return {};
    auto raw = japanese::morphemes(text);
    if (!raw) return {};
    return d->targetsFor(d->tokensOf(text, *raw));
}

QString DictionaryMatcher::apply(const QString& text) { return applyReplacements(text, replacementsIn(text)); }

QString applyReplacements(const QString& text, const std::vector<Replacement>& replacements)
{
    if (replacements.empty()) return text;
    QString out = text;
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it)
        out.replace(it->start, it->end - it->start, it->replacement);
    return out;
}

QString applyCustomDictionary(const QString& text)
{
    if (text.isEmpty()) return text;
    return applyCustomDictionary(text, jpReadingReplacementDictionary());
}

std::vector<Replacement> customDictionaryReplacements(const QString& text)
{
    if (text.isEmpty()) return {};
    return customDictionaryReplacements(text, jpReadingReplacementDictionary());
}

QString applyCustomDictionary(const QString& text, const std::vector<std::pair<QString, QString>>& dictionary)
{
    return applyReplacements(text, customDictionaryReplacements(text, dictionary));
}

std::vector<Replacement> customDictionaryReplacements(const QString& text,
                                                      const std::vector<std::pair<QString, QString>>& dictionary)
{
    if (text.isEmpty() || dictionary.empty()) return {};
    // The run corrects every turn with the same dictionary: prepare it once while it stays the same.
    thread_local std::vector<std::pair<QString, QString>> preparedFor;
    thread_local std::unique_ptr<DictionaryMatcher> prepared;
    constexpr qsizetype kMaxRemembered = 1 << 16;  // bounds the memory a long session of odd text can take
    if (!prepared || preparedFor != dictionary || prepared->rememberedCharacters() > kMaxRemembered) {
        prepared = std::make_unique<DictionaryMatcher>(dictionary);
        preparedFor = dictionary;
    }
    return prepared->replacementsIn(text);
}

bool containsASCIILetter(const QString& text)
{
    for (QChar c : text)
        if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) return true;
    return false;
}

bool isParticleToken(const QString& text)
{
    unicode::CharacterKeys keys;
    return isParticle(text, keys.of(text));
}

int levenshteinDistance(const QString& a, const QString& b)
{
    unicode::CharacterKeys keys;
    const Chars ka = keys.of(a), kb = keys.of(b);
    std::vector<int> rows;
    return editDistance(ka, kb, static_cast<int>(std::max(ka.size(), kb.size())), rows);
}

}  // namespace uvo::text

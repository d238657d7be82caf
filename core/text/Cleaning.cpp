// Cleaning of the speech engine's lines: its special tokens, and the texts the run throws away
// (closing phrases, marks only, one character, one short unit repeated).
#include "core/text/TextProcessing.h"

#include "platform/japanese/Unicode.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <vector>

namespace uvo::text {

namespace {

const unicode::Pattern& specialTokenPattern()
{
    static const unicode::Pattern p(u"<\\|[^|]+\\|>");
    return p;
}

const unicode::Pattern& whiteSpacePattern()
{
    static const unicode::Pattern p(u"[\\s\\u3000]+");
    return p;
}

const unicode::Pattern& comparisonMarkPattern()
{
    static const unicode::Pattern p(u"[、。，,.]");
    return p;
}

const unicode::Pattern& marksOnlyPattern()
{
    static const unicode::Pattern p(u"^[\\s\\u3000\\.,\\-!！?？…・〜—―‐‥、。]*$");
    return p;
}

// Closing phrases the model invents over silence; compared whole.
constexpr std::array<std::u16string_view, 6> kHallucinationPhrases = {
    u"バイバイ。", u"さようなら。", u"バイバイ", u"さようなら", u"ご視聴ありがとうございました。", u"ご視聴ありがとうございました",
};

using Chunk = std::u32string_view;

// Length of the longest common subsequence, with two rows of the usual table.
int longestCommonSubsequence(Chunk a, Chunk b)
{
    std::vector<int> prev(b.size() + 1, 0), row(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j)
            row[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(row[j - 1], prev[j]);
        std::swap(prev, row);
    }
    return prev[b.size()];
}

double similarityOf(Chunk a, Chunk b)
{
    if (a.empty()) return b.empty() ? 1.0 : 0.0;
    if (b.empty()) return 0.0;
    return 2.0 * longestCommonSubsequence(a, b) / static_cast<double>(a.size() + b.size());
}

// Is there a unit of 1...maxUnit characters repeated at least minRepeat times in a row? Every chunk
// of a run is compared with the run's first chunk, so small variations cannot drift.
bool hasRepeatedUnit(const std::u32string& c, int minRepeat, int maxUnit, const std::function<bool(Chunk, Chunk)>& matches)
{
    minRepeat = std::max(minRepeat, 1);
    const size_t n = c.size();
    if (n < static_cast<size_t>(minRepeat)) return false;
    const Chunk all(c);
    for (size_t u = 1; u <= static_cast<size_t>(std::max(maxUnit, 0)); ++u) {
        if (u * static_cast<size_t>(minRepeat) > n) return false;
        for (size_t s = 0; s + u * static_cast<size_t>(minRepeat) <= n; ++s) {
            const Chunk first = all.substr(s, u);
            int count = 1;
            size_t p = s + u;
            while (p + u <= n && matches(first, all.substr(p, u))) {
                ++count;
                p += u;
            }
            if (count >= minRepeat) return true;
        }
    }
    return false;
}

}  // namespace

QString stripSpecialTokens(const QString& text) { return unicode::trimBlanks(specialTokenPattern().replaceAll(text, {})); }

QString comparisonForm(const QString& text)
{
    return comparisonMarkPattern().replaceAll(whiteSpacePattern().replaceAll(text, {}), {});
}

bool isHallucination(const QString& text, int minRepeat, int maxUnit)
{
    const QString trimmed = unicode::nfc(unicode::trimBlanks(text));
    for (std::u16string_view phrase : kHallucinationPhrases)
        if (QStringView(phrase) == trimmed) return true;
    if (marksOnlyPattern().matchesWhole(text)) return true;
    if (unicode::characterCount(text) < 2) return true;
    unicode::CharacterKeys keys;
    return hasRepeatedUnit(keys.of(comparisonForm(text)), minRepeat, maxUnit, [](Chunk a, Chunk b) { return a == b; });
}

double similarityRatio(const QString& a, const QString& b)
{
    unicode::CharacterKeys keys;
    const std::u32string ka = keys.of(a), kb = keys.of(b);
    return similarityOf(ka, kb);
}

bool hasFuzzyRepetition(const QString& text, int minRepeat, int maxUnit, double minSimilarity)
{
    unicode::CharacterKeys keys;
    return hasRepeatedUnit(keys.of(comparisonForm(text)), minRepeat, maxUnit,
                           [minSimilarity](Chunk a, Chunk b) { return similarityOf(a, b) >= minSimilarity; });
}

}  // namespace uvo::text

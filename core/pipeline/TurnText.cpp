/*
 * Picks the engine lines that overlap a turn and joins them into cleaned text, leaving out notes
 * and implausibly fast lines. The pool belongs to the caller: lines are copied out of it for a
 * turn, and removed in a separate step before the next turn is served. Without that removal a line
 * overlapping two turns would appear in both.
 */
#include "core/pipeline/TurnText.h"

#include "core/text/TextProcessing.h"
#include "platform/japanese/Unicode.h"

#include <algorithm>

namespace uvo::pipeline {

double weightedLength(const QString& text)
{
    double w = 0.0;
    // Going through UCS-4 counts a surrogate pair once. "abc日本" weighs 3 × 0.5 + 2 = 3.5.
    for (char32_t scalar : text.toUcs4()) w += scalar >= 0x100 ? 1.0 : 0.5;
    return w;
}

std::vector<TranscribeSegment> linesOfTurn(const std::vector<TranscribeSegment>& pool, double ts, double te)
{
    // Both comparisons are strict, so a line that merely touches the turn's edge is not taken.
    std::vector<TranscribeSegment> lines;
    for (const TranscribeSegment& line : pool)
        if (line.endTime > ts && line.startTime < te) lines.push_back(line);
    return lines;
}

void removeTakenLines(std::vector<TranscribeSegment>& pool, const std::vector<TranscribeSegment>& taken)
{
    // Exact comparison of doubles works here because the taken lines are copies of pool lines.
    std::erase_if(pool, [&](const TranscribeSegment& line) {
        return std::any_of(taken.begin(), taken.end(),
                           [&](const TranscribeSegment& t) { return t.startTime == line.startTime; });
    });
}

namespace {

bool isTooFast(double length, const TranscribeSegment& line)
{
    // A weighted length of 30 over 1 s gives 30 per second and is dropped; over 2 s it gives 15
    // and stays.
    if (length < TurnTextSettings::kRateCheckMinLength || length >= TurnTextSettings::kRateCheckMaxLength)
        return false;
    // A line of no length is infinitely fast; one that ends before it starts gives a negative rate.
    return length / (line.endTime - line.startTime) > TurnTextSettings::kMaxCharactersPerSecond;
}

}  // namespace

QString joinTurnLines(const std::vector<TranscribeSegment>& lines, bool japanese)
{
    // ICU's "." stops at every line terminator (U+2028, U+0085, CR, ...), so a note never spans lines.
    static const unicode::Pattern bracketedNote(u"\\[.*\\]");
    QString joined;
    for (const TranscribeSegment& line : lines) {
        const QString s = text::stripSpecialTokens(line.text);
        // A match skips the whole line, including any words beside the note.
        if (bracketedNote.matchesAnywhere(s)) continue;
        if (isTooFast(weightedLength(s), line)) continue;
        if (!japanese) joined += QLatin1Char(' ');
        joined += s;
    }
    joined = text::stripSpecialTokens(joined);
    // Checked on the joined text, so a repetition spread over several lines counts; one hit
    // empties the whole turn.
    if (text::isHallucination(joined, TurnTextSettings::kMinRepeat, TurnTextSettings::kMaxUnit) ||
        text::hasFuzzyRepetition(joined, TurnTextSettings::kMinRepeat, TurnTextSettings::kMaxUnit,
                                 TurnTextSettings::kMinSimilarity))
        joined.clear();
    return joined;
}

}  // namespace uvo::pipeline

#pragma once
// The text of one turn of a window, from the engine lines the window's transcription returned.
//
// The window's lines form a pool; the turns take their lines from the last turn to the first, and a
// line that overlaps two turns goes to the later one only:
//
//   auto pool = output.lines;
//   for (turn from last to first) {
//       auto lines = linesOfTurn(pool, ts, te);
//       QString text = joinTurnLines(lines, japanese);   // cleaned; empty when it is noise
//       ...
//       removeTakenLines(pool, lines);
//   }
//
// Pure functions; any thread (they call only the thread-safe text functions).

#include "core/model/TranscribeSegment.h"

#include <QString>

#include <vector>

namespace uvo::pipeline {

struct TurnTextSettings {
    static constexpr int kMinRepeat = 5;
    static constexpr int kMaxUnit = 10;
    static constexpr double kMinSimilarity = 0.8;
    // Lines of this weighted length (at least the minimum, below the maximum) are dropped when they
    // claim more characters per second than anyone speaks.
    static constexpr double kRateCheckMinLength = 10.0;
    static constexpr double kRateCheckMaxLength = 40.0;
    static constexpr double kMaxCharactersPerSecond = 20.0;
};

// 1 for each Unicode scalar from U+0100 up, 0.5 for the others: kana, kanji and full-width forms
// count one, Latin letters, digits and ASCII punctuation half.
double weightedLength(const QString& text);

// Lines of the pool, in pool order, that end after `ts` and start before `te`.
std::vector<TranscribeSegment> linesOfTurn(const std::vector<TranscribeSegment>& pool, double ts, double te);

// Removes from the pool every line that starts where one of `taken` starts.
void removeTakenLines(std::vector<TranscribeSegment>& pool, const std::vector<TranscribeSegment>& taken);

// Joins the turn's usable lines (directly for Japanese, else with a blank), cleans the result, and
// empties it when it is a hallucination or a fuzzy repetition. Bracketed notes ("[音楽]") and lines
// too fast to be speech are left out.
QString joinTurnLines(const std::vector<TranscribeSegment>& lines, bool japanese);

}  // namespace uvo::pipeline

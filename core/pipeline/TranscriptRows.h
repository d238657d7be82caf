#pragma once
// Transcript rows: those of one turn, the overlap filter that decides which rows of a chunk are kept,
// and the end of a run (stable sort by start, fold of empty rows).
//
//   auto rows = rowsOfTurn(turnText, ts, te, chunkStart, speaker, embedding, divide, sentencesOfTurn);
//   keepSurvivingRows(sortedChunkRows, {i, N, chunkStart, chunkLength}, kept);
//   sortByStartTime(all); auto shown = foldEmptyRows(all);
//
// Pure functions over plain values (new rows get fresh ids); any thread.

#include "core/model/SpeakerSegment.h"
#include "core/text/TextProcessing.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace uvo::pipeline {

// A row of chunk i that ends this long past the chunk's nominal end belongs to the next chunk, which
// heard it whole.
inline constexpr double kOverlapKeepSeconds = 30.0;

struct TurnText {
    QString text;     // after the custom dictionary
    QString rawText;  // before it
    // What the dictionary changed: `text` is `rawText` with these made (none when they are equal).
    std::vector<text::Replacement> replacements;
};

struct WindowSpeaker {
    QString id;
    QString displayName;
};

// Rows of one turn (times ts, te in the chunk file; the chunk starts at cs in the source). Without
// division one row, also for an empty text; with division one row per sentence, sharing the turn's
// time equally, and none for a text without sentences. The sentences are those of `rawText`, each
// with the dictionary's replacements in it made, so the rows hold every part of the turn once.
std::vector<SpeakerSegment> rowsOfTurn(const TurnText& turn, double ts, double te, double cs,
                                       const WindowSpeaker& speaker, const std::vector<float>& embedding, bool divide,
                                       const std::function<std::vector<text::CorrectedSentence>(const TurnText&)>& divideTurn);

// The sentences of a turn as the run divides them (`text::correctedSentences`).
std::vector<text::CorrectedSentence> sentencesOfTurn(const TurnText& turn);

// The rows a run has kept so far, with the largest end among them.
struct KeptRows {
    std::vector<SpeakerSegment> rows;
    double latestEnd = 0.0;
};

struct ChunkBounds {
    size_t index = 0;
    size_t count = 1;
    double start = 0.0;
    double length = 0.0;
};

// Walks the chunk's rows (sorted by start) and appends the survivors to `kept`: rows ending no later
// than 30 s past the chunk's nominal end (no limit for the last chunk) and, from the second chunk on,
// after everything kept before them.
void keepSurvivingRows(const std::vector<SpeakerSegment>& sortedChunkRows, const ChunkBounds& chunk, KeptRows& kept);

// Ascending by start; rows with equal starts keep their order.
void sortByStartTime(std::vector<SpeakerSegment>& rows);

// Whether a row's text is empty once spaces and tabs (not line breaks) are trimmed.
bool isBlankText(const QString& text);

// Each empty row sets the end of the row before it (an assignment: it can move that end earlier) and
// is dropped; a leading empty row is taken over by the next non-empty row, keeping its start.
std::vector<SpeakerSegment> foldEmptyRows(const std::vector<SpeakerSegment>& rows);

}  // namespace uvo::pipeline

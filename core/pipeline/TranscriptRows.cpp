/*
 * Builds transcript rows and narrows them in stages. Each turn becomes rows in source time, a
 * chunk's sorted rows then pass the overlap filter into `KeptRows`, and the finished list is
 * sorted and folded. `KeptRows` carries the latest end from chunk to chunk, so chunks must arrive
 * in order. The sort has to come before the fold, which merges neighbouring rows.
 */
#include "core/pipeline/TranscriptRows.h"

#include <algorithm>
#include <limits>

namespace uvo::pipeline {

std::vector<SpeakerSegment> rowsOfTurn(const TurnText& turn, double ts, double te, double cs,
                                       const WindowSpeaker& speaker, const std::vector<float>& embedding, bool divide,
                                       const std::function<std::vector<text::CorrectedSentence>(const TurnText&)>& divideTurn)
{
    auto row = [&](double start, double end, const QString& text, const QString& raw) {
        return SpeakerSegment::make(speaker.id, speaker.displayName, start, end, text, raw, embedding);
    };
    if (!divide) return {row(cs + ts, cs + te, turn.text, turn.rawText)};

    const std::vector<text::CorrectedSentence> sentences = divideTurn(turn);
    std::vector<SpeakerSegment> rows;
    if (sentences.empty()) return rows;
    // The return above keeps a zero count out of this division. With ts 10, te 16, cs 300 and
    // three sentences the share is 2, so rows start at 310, 312 and 314.
    const double share = ((te + cs) - (ts + cs)) / static_cast<double>(sentences.size());
    for (size_t j = 0; j < sentences.size(); ++j) {
        const double start = (share * static_cast<double>(j) + ts) + cs;
        rows.push_back(row(start, share + start, sentences[j].text, sentences[j].rawText));
    }
    return rows;
}

std::vector<text::CorrectedSentence> sentencesOfTurn(const TurnText& turn)
{
    return text::correctedSentences(turn.rawText, turn.replacements);
}

void keepSurvivingRows(const std::vector<SpeakerSegment>& sortedChunkRows, const ChunkBounds& chunk, KeptRows& kept)
{
    const bool last = chunk.index + 1 >= chunk.count;
    // A chunk starting at 600 with length 600 keeps rows ending up to and including 1230.
    const double limit =
        last ? std::numeric_limits<double>::infinity() : chunk.start + chunk.length + kOverlapKeepSeconds;
    for (const SpeakerSegment& row : sortedChunkRows) {
        // `latestEnd` also grows inside this loop, so from the second chunk on a row nested in an
        // earlier row of its own chunk is dropped too. An end equal to `latestEnd` does not pass.
        const bool fits = row.endTime <= limit && (chunk.index == 0 || row.endTime > kept.latestEnd);
        if (!fits) continue;
        kept.rows.push_back(row);
        kept.latestEnd = std::max(kept.latestEnd, row.endTime);
    }
}

void sortByStartTime(std::vector<SpeakerSegment>& rows)
{
    std::stable_sort(rows.begin(), rows.end(),
                     [](const SpeakerSegment& a, const SpeakerSegment& b) { return a.startTime < b.startTime; });
}

bool isBlankText(const QString& text)
{
    // True for an empty string as well; the category also covers the full-width space U+3000.
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
    });
}

std::vector<SpeakerSegment> foldEmptyRows(const std::vector<SpeakerSegment>& rows)
{
    std::vector<SpeakerSegment> result;
    for (const SpeakerSegment& row : rows) {
        const bool empty = isBlankText(row.text);
        if (empty) {
            if (result.empty())
                result.push_back(row);
            else
                result.back().endTime = row.endTime;
        } else if (!result.empty() && isBlankText(result.front().text)) {
            // A blank front means it is the only row so far, because later blanks only move its
            // end. Blank 0-2 followed by text 3-5 gives one row 0-5 with the text's speaker.
            const double start = result.front().startTime;
            result.front() = SpeakerSegment::make(row.speakerID, row.speakerDisplayName, start, row.endTime, row.text,
                                                  row.rawText, row.embedding);
        } else {
            result.push_back(row);
        }
    }
    return result;
}

}  // namespace uvo::pipeline

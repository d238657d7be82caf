/*
 * Groups speaker turns into transcription windows, finds the known voice of a window and sets the
 * range to be heard for it. Turn and window times count from the start of the chunk file, while
 * row times count from the start of the recording, so transcriptionRange adds the chunk's start
 * before comparing them. Windows and candidates are built in input order, and that order decides
 * which turns can join and which profile wins a tie.
 */
#include "core/pipeline/ChunkWindows.h"

#include "core/model/VoiceSimilarity.h"

#include <algorithm>
#include <cmath>

namespace uvo::pipeline {

MediaTime timeBetween(const MediaTime& a, const MediaTime& b)
{
    if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
    if (a.timescale == b.timescale) return MediaTime::make(b.value - a.value, a.timescale);
    // Goes through seconds and rounds to the finer timescale: from 1/1 to 900/600 is 0.5 s, stored
    // as 300/600.
    return MediaTime::fromSeconds(b.seconds() - a.seconds(), std::max(a.timescale, b.timescale));
}

std::vector<MergedChunk> mergeTurns(const std::vector<SpeakerTurn>& turns, const std::function<bool()>& cancelRequested)
{
    std::vector<MergedChunk> windows;
    for (const SpeakerTurn& turn : turns) {
        if (cancelRequested && cancelRequested()) break;
        const double ts = turn.timeRange.start.seconds();
        const MediaTime turnEnd = turn.timeRange.end();
        const double te = turnEnd.seconds();
        if (!windows.empty()) {
            // Only the newest window can grow, so turns of speakers A, B, A give three windows.
            MergedChunk& last = windows.back();
            const double windowStart = last.timeRange.start.seconds();
            // For a window of 0–10 s, a turn of the same speaker at 11–14 s joins (gap 1, span
            // 14), while one starting at 12 s opens a new window (gap 2). An invalid time gives
            // not-a-number, which fails both limits and also opens a new window.
            const double windowEnd = last.timeRange.end().seconds();
            // A negative gap (an overlapping turn) joins as well.
            if (last.speakerID == turn.speakerID && ts - windowEnd <= WindowSettings::kMaxGapSeconds &&
                te - windowStart <= WindowSettings::kMaxSpanSeconds) {
                // The window now ends where this turn ends, even when that is earlier than before.
                last.timeRange.duration = timeBetween(last.timeRange.start, turnEnd);
                last.originalItems.push_back(turn);
                continue;
            }
        }
        windows.push_back(MergedChunk{turn.speakerID, turn.embedding, turn.timeRange, {turn}});
    }
    return windows;
}

std::vector<SpeakerProfile> matchCandidates(const std::vector<SpeakerProfile>& known,
                                            const std::vector<SpeakerSegment>& keptRows)
{
    // Registered profiles stay in front, so they win over a kept row's voice when
    // bestMatchingProfile finds equal scores.
    std::vector<SpeakerProfile> candidates = known;
    for (const SpeakerSegment& row : keptRows) {
        const bool present = std::any_of(candidates.begin(), candidates.end(),
                                         [&](const SpeakerProfile& p) { return p.id == row.speakerID; });
        if (!present) candidates.push_back(SpeakerProfile{row.speakerID, row.speakerDisplayName, row.embedding});
    }
    return candidates;
}

namespace {

// −1 when the similarity is undefined.
float cosineOrMinusOne(const std::vector<float>& a, const std::vector<float>& b)
{
    return cosineSimilarity(a, b).value_or(-1.0f);
}

}  // namespace

std::optional<SpeakerProfile> bestMatchingProfile(const std::vector<float>& embedding,
                                                  const std::vector<SpeakerProfile>& profiles)
{
    if (profiles.empty()) return std::nullopt;
    size_t best = 0;
    // May start at −1 for an undefined similarity; the threshold test at the end then rejects it
    // unless a later profile scores high enough.
    float bestSimilarity = cosineOrMinusOne(embedding, profiles[0].embedding);
    for (size_t i = 1; i < profiles.size(); ++i) {
        const float s = cosineOrMinusOne(embedding, profiles[i].embedding);
        if (s > bestSimilarity) {
            bestSimilarity = s;
            best = i;
        }
    }
    // The threshold itself counts as a match: exactly 0.75 is accepted.
    if (bestSimilarity >= WindowSettings::kMatchThreshold) return profiles[best];
    return std::nullopt;
}

MediaTimeRange transcriptionRange(double chunkStart, const std::vector<SpeakerSegment>& chunkRows,
                                  const std::vector<SpeakerSegment>& keptRows, const MergedChunk& window)
{
    // Rows of the current chunk take precedence; the kept rows of earlier chunks serve only until
    // this chunk has its first row.
    const SpeakerSegment* last = !chunkRows.empty() ? &chunkRows.back() : !keptRows.empty() ? &keptRows.back() : nullptr;
    // In a chunk starting at 1200 s, a window at 10 s begins at 1210 s, so a last row ending at
    // 1208 s lets it start early. The negated test also leaves a window with an invalid start
    // unchanged.
    if (!last || !(last->endTime < chunkStart + window.timeRange.start.seconds())) return window.timeRange;

    const MediaTime windowEnd = window.timeRange.end();
    // The lead-in is 0.5 × 600 = 300 units, added as a negative time.
    MediaTime start = window.timeRange.start + MediaTime::make(-static_cast<int64_t>(WindowSettings::kLeadInSeconds * kProgramTimescale),
                                                               kProgramTimescale);
    // A window starting at 0.2 s would begin at −0.3 s, before the file, so it starts at 0.
    if (start.seconds() < 0.0) start = MediaTime::zero();
    // The duration is measured again to keep the end in place: 10–20 s becomes 9.5–20 s.
    return MediaTimeRange{start, timeBetween(start, windowEnd)};
}

}  // namespace uvo::pipeline

#pragma once
// Transcription windows: consecutive diarization turns of one speaker, merged so the speech engine
// hears whole utterances; the speaker of each window; and the range each window is transcribed over.
//
//   auto windows = mergeTurns(turns, [&] { return vm.isRequestCancel(); });
//   auto candidates = matchCandidates(vm.knownProfiles(), run.keptRows);
//   if (auto p = bestMatchingProfile(windows[k].embedding, candidates)) ...;
//   MediaTimeRange r = transcriptionRange(chunkStart, chunkRows, run.keptRows, windows[k]);
//
// Pure functions over plain values; any thread.

#include "core/model/MediaTime.h"
#include "core/model/SpeakerProfile.h"
#include "core/model/SpeakerSegment.h"
#include "core/model/SpeakerTurn.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace uvo::pipeline {

struct WindowSettings {
    static constexpr double kMaxGapSeconds = 1.5;    // from the window's current end to the next turn
    static constexpr double kMaxSpanSeconds = 30.0;  // from the window's first start to a joining turn's end
    static constexpr float kMatchThreshold = 0.75f;  // cosine for "same voice"
    static constexpr double kLeadInSeconds = 0.5;    // heard before a window that follows a gap
};

// A transcription window: the label of its turns, the voice vector of its first turn (never changed
// when turns join), its range in the chunk file and its turns in diarization order.
struct MergedChunk {
    QString speakerID;
    std::vector<float> embedding;
    MediaTimeRange timeRange;
    std::vector<SpeakerTurn> originalItems;
};

// Merges turns in order. `cancelRequested` is asked before each turn; once it says yes, the windows
// made so far are returned.
std::vector<MergedChunk> mergeTurns(const std::vector<SpeakerTurn>& turns, const std::function<bool()>& cancelRequested);

// The registered profiles, then one entry per speaker of the kept rows not yet among them, with the
// name and voice vector of that speaker's first kept row.
std::vector<SpeakerProfile> matchCandidates(const std::vector<SpeakerProfile>& known,
                                            const std::vector<SpeakerSegment>& keptRows);

// The profile with the highest cosine (the first of equals) when it reaches the threshold. Profiles
// whose vector is empty or of another length count as −1.
std::optional<SpeakerProfile> bestMatchingProfile(const std::vector<float>& embedding,
                                                  const std::vector<SpeakerProfile>& profiles);

// The window's range, started half a second earlier (not before 0) when the last row made so far
// ends before the window starts — that row's speech may run into the window.
MediaTimeRange transcriptionRange(double chunkStart, const std::vector<SpeakerSegment>& chunkRows,
                                  const std::vector<SpeakerSegment>& keptRows, const MergedChunk& window);

// b − a as a media time (exact when both share a timescale).
MediaTime timeBetween(const MediaTime& a, const MediaTime& b);

}  // namespace uvo::pipeline

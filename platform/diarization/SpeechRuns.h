#pragma once
// From per-frame activity of one speaker to the stretches of speech the engine reports.
//
//   auto runs = activeRuns(flags, frameStart, frameEnd);           // consecutive active frames
//   runs = tidyRuns(std::move(runs), minSilenceGap, minSpeech);    // fill short gaps, drop short runs

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace uvo::diarization {

struct SpeechRun {
    double start = 0.0;  // seconds
    double end = 0.0;
    friend bool operator==(const SpeechRun&, const SpeechRun&) = default;
};

// One run per maximal sequence of active frames; frame i spans [frameStart(i), frameEnd(i)).
std::vector<SpeechRun> activeRuns(const std::vector<std::uint8_t>& active,
                                  const std::function<double(std::size_t)>& frameStart,
                                  const std::function<double(std::size_t)>& frameEnd);

// Sorts the runs, joins runs that overlap or are separated by less than `minSilenceGap`, then drops
// the runs shorter than `minSpeech`. Filling comes first so that a word cut by a short pause still
// counts as one stretch of speech.
std::vector<SpeechRun> tidyRuns(std::vector<SpeechRun> runs, double minSilenceGap, double minSpeech);

}  // namespace uvo::diarization

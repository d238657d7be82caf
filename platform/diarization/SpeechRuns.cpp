/*
 * Turns per-frame flags into time spans, then merges and filters such spans in a second,
 * independent step that needs no frame data.
 */
#include "platform/diarization/SpeechRuns.h"

#include <algorithm>

namespace uvo::diarization {

std::vector<SpeechRun> activeRuns(const std::vector<std::uint8_t>& active,
                                  const std::function<double(std::size_t)>& frameStart,
                                  const std::function<double(std::size_t)>& frameEnd)
{
    std::vector<SpeechRun> runs;
    std::size_t i = 0;
    while (i < active.size()) {
        if (!active[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j + 1 < active.size() && active[j + 1]) ++j;
        // Both i and j are active frames, so flags 0 1 1 0 give frameStart(1) to frameEnd(2).
        runs.push_back({frameStart(i), frameEnd(j)});
        i = j + 1;
    }
    return runs;
}

std::vector<SpeechRun> tidyRuns(std::vector<SpeechRun> runs, double minSilenceGap, double minSpeech)
{
    // The join below looks only at the last joined run, which works only in order of start.
    std::sort(runs.begin(), runs.end(), [](const SpeechRun& a, const SpeechRun& b) {
        return a.start < b.start || (a.start == b.start && a.end < b.end);
    });
    std::vector<SpeechRun> joined;
    // With a minimum gap of 0.5, runs 1.0-2.0 and 2.3-3.0 become 1.0-3.0. The max keeps the longer
    // end when a run lies inside the previous one.
    for (const SpeechRun& r : runs) {
        if (!joined.empty() && r.start - joined.back().end < minSilenceGap)
            joined.back().end = std::max(joined.back().end, r.end);
        else
            joined.push_back(r);
    }
    std::erase_if(joined, [&](const SpeechRun& r) { return r.end - r.start < minSpeech; });
    return joined;
}

}  // namespace uvo::diarization

// The adapter's own steps between the engine's segments and the returned turns.
#include "platform/diarization/OnDeviceDiarizationService.h"

#include "platform/diarization/VoiceGrouping.h"

#include <algorithm>
#include <cmath>

namespace uvo::diarization {

namespace {

constexpr double kSamplesPerSecond = 16000.0;

// Truncation toward zero of a non-negative index; negative times start at the first sample.
std::size_t sampleIndex(double seconds)
{
    // For example, 0.0001 s gives 1.6 and so index 1. A NaN fails the comparison below and yields
    // 0 as well.
    const double index = std::trunc(seconds * kSamplesPerSecond);
    return index > 0.0 ? static_cast<std::size_t>(index) : 0;
}

}  // namespace

// Makes one raw segment per engine segment, in the same order, and asks for voice vectors in a
// single call for all segments that have audio.
std::vector<RawSegment> rawSegments(const std::vector<EngineSegment>& segments, std::span<const float> samples,
                                    const VoiceVectorsOf& voiceVectors)
{
    std::vector<RawSegment> raw;
    raw.reserve(segments.size());
    std::vector<std::span<const float>> slices;
    std::vector<std::size_t> sliceOwner;
    for (const EngineSegment& segment : segments) {
        const double s = segment.start;
        const double e = segment.end;
        const std::size_t first = sampleIndex(s);
        // Only the end is clamped to the audio. A segment that starts beyond it gets first >=
        // last, so it has no slice but still appears in the result.
        const std::size_t last = std::min(sampleIndex(e), samples.size());
        if (first < last) {
            slices.push_back(samples.subspan(first, last - first));
            // The current size is the index this segment gets when it is pushed below, so this
            // must run before that push. It lets the vectors find their segment although some
            // segments have no slice.
            sliceOwner.push_back(raw.size());
        }
        RawSegment r;
        const MediaTime start = MediaTime::fromSeconds(s, kProgramTimescale);
        const MediaTime end = MediaTime::fromSeconds(e, kProgramTimescale);
        // The duration is the difference of the two converted times, so start plus duration lands
        // exactly on the converted end. Subtracting the raw values relies on both having the same
        // timescale.
        r.timeRange = MediaTimeRange{start, MediaTime::make(end.value - start.value, kProgramTimescale)};
        raw.push_back(std::move(r));
    }
    if (slices.empty()) return raw;
    std::vector<Result<std::vector<float>>> vectors = voiceVectors(slices);
    for (std::size_t i = 0; i < slices.size() && i < vectors.size(); ++i)
        if (vectors[i]) raw[sliceOwner[i]].embedding = std::move(*vectors[i]);  // a missing vector is no error
    return raw;
}

std::vector<SpeakerTurn> labelledTurns(std::vector<RawSegment> segments)
{
    // These are copies, which leaves the embeddings in the segments to be moved into the turns
    // below.
    std::vector<std::vector<float>> vectors;
    vectors.reserve(segments.size());
    for (const RawSegment& r : segments) vectors.push_back(r.embedding);
    const std::vector<QString> labels = groupVoices(vectors);
    std::vector<SpeakerTurn> turns;
    turns.reserve(segments.size());
    // Labels, segments and turns share one index, since grouping returns one label per vector,
    // even for an empty one.
    for (std::size_t i = 0; i < segments.size(); ++i)
        turns.push_back(SpeakerTurn{labels[i], std::move(segments[i].embedding), segments[i].timeRange});
    return turns;
}

}  // namespace uvo::diarization

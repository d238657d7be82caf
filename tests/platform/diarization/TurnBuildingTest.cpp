/*
 * Checks how engine segments become labelled turns, without any network. rawSegments cuts the
 * audio for each segment, asks a function for the voice vectors and converts the times to units of
 * 1/600 s; labelledTurns then names the speakers from those vectors. The tests pass in small
 * functions that record, return or refuse vectors, wrapped by a helper that applies them to a
 * batch.
 */
#include "platform/diarization/OnDeviceDiarizationService.h"

#include <gtest/gtest.h>

namespace uvo::diarization {
namespace {

using VoiceVectorOf = std::function<Result<std::vector<float>>(std::span<const float>)>;

// The batch form of a per-slice function, slice by slice in order.
VoiceVectorsOf each(VoiceVectorOf one)
{
    // The function is captured by value because the returned lambda outlives the parameter. The
    // output has one result per slice in the same order, failures included, so results can be
    // matched to slices by position.
    return [one](const std::vector<std::span<const float>>& slices) {
        std::vector<Result<std::vector<float>>> out;
        for (auto s : slices) out.push_back(one(s));
        return out;
    };
}

struct Slice {
    std::size_t first, count;
    friend bool operator==(const Slice&, const Slice&) = default;
};

TEST(TurnBuilding, sample_indices_truncate_and_stop_at_the_last_sample)
{
    std::vector<float> samples(32000, 0.0f);
    std::vector<Slice> asked;
    // Turns each span back into an index by subtracting the start of the buffer. This holds only
    // while the spans point into samples itself and not into a copy.
    const VoiceVectorOf record = [&](std::span<const float> s) -> Result<std::vector<float>> {
        asked.push_back({static_cast<std::size_t>(s.data() - samples.data()), s.size()});
        return std::vector<float>{1.0f, 2.0f};
    };
    const std::vector<EngineSegment> segments = {
        {0.5f, 1.25f, 0},        // 8000 .. 20000
        {1.00001f, 1.5f, 0},     // 16000.16 truncates to 16000
        {1.9f, 3.0f, 1},         // 1.9f is 1.89999998 s: 30399; the end is cut at 32000
        {1.0f, 1.00003f, 2},     // 16000 .. 16000: empty, not asked
    };
    const auto raw = rawSegments(segments, samples, each(record));
    ASSERT_EQ(raw.size(), 4u);
    // Four segments but three slices: 1.00003 s truncates to sample 16000, the same as its start,
    // so the last segment is empty and gets no request. The third has 32000 - 30399 = 1601
    // samples.
    const std::vector<Slice> expected = {{8000, 12000}, {16000, 8000}, {30399, 1601}};
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(raw[0].embedding, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_TRUE(raw[3].embedding.empty());
}

TEST(TurnBuilding, times_round_to_the_nearest_six_hundredth)
{
    std::vector<float> samples(48000, 0.0f);
    const VoiceVectorOf none = [](std::span<const float>) -> Result<std::vector<float>> { return std::vector<float>{}; };
    struct Case { float start, end; int64_t startValue, durationValue; };
    // 1.2345 s is 740.7 units and rounds to 741, where truncation would give 740. The end at 2.0 s
    // is 1200, which leaves a duration of 459.
    const Case cases[] = {{1.2345f, 2.0f, 741, 459}, {0.0f, 1.0f, 0, 600}, {601.0f / 600.0f, 2.5f, 601, 899}};
    for (const Case& c : cases) {
        const auto raw = rawSegments({{c.start, c.end, 0}}, samples, each(none));
        ASSERT_EQ(raw.size(), 1u);
        EXPECT_EQ(raw[0].timeRange.start.value, c.startValue) << c.start;
        EXPECT_EQ(raw[0].timeRange.start.timescale, 600);
        EXPECT_EQ(raw[0].timeRange.duration.value, c.durationValue) << c.start;
        EXPECT_EQ(raw[0].timeRange.duration.timescale, 600);
    }
}

TEST(TurnBuilding, a_failed_vector_leaves_the_segment_with_an_empty_vector_and_its_own_label)
{
    std::vector<float> samples(64000, 0.0f);
    int calls = 0;
    const VoiceVectorOf flaky = [&](std::span<const float>) -> Result<std::vector<float>> {
        // Only the second request fails, so the segments before and after it show that one failure
        // doesn't affect its neighbours.
        if (++calls == 2) return Error::make(QStringLiteral("diarization"), 3, QStringLiteral("Failed to extract speaker embedding from audio."));
        return std::vector<float>{1.0f, 0.0f};
    };
    // All three segments carry engine speaker 0, yet the second becomes Person 2. Labels follow
    // the vectors and not the engine's index, and the third rejoins Person 1 because its vector
    // equals the first.
    const auto turns = labelledTurns(rawSegments({{0.0f, 1.0f, 0}, {1.0f, 2.0f, 0}, {2.0f, 3.0f, 0}}, samples, each(flaky)));
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[0].speakerID, QStringLiteral("Person 1"));
    EXPECT_EQ(turns[1].speakerID, QStringLiteral("Person 2"));
    EXPECT_TRUE(turns[1].embedding.empty());
    EXPECT_EQ(turns[1].timeRange.start.value, 600);
    EXPECT_EQ(turns[2].speakerID, QStringLiteral("Person 1"));
    EXPECT_EQ(turns[2].embedding, (std::vector<float>{1.0f, 0.0f})) << "a turn carries its own vector, not a centroid";
}

TEST(TurnBuilding, no_segments_give_no_turns)
{
    EXPECT_TRUE(labelledTurns({}).empty());
}

}  // namespace
}  // namespace uvo::diarization

#include "platform/diarization/SpeakerClustering.h"

#include <gtest/gtest.h>

#include <cmath>

namespace uvo::diarization {
namespace {

LocalSpeaker local(std::vector<float> v, double seconds) { return LocalSpeaker{std::move(v), seconds}; }

TEST(SpeakerClustering, voices_within_the_distance_threshold_are_one_speaker)
{
    SpeakerClustering clustering(DiarizerConfig{});
    // Cosine 0.31 (distance 0.69) joins; cosine 0.29 (distance 0.71) does not.
    EXPECT_EQ(clustering.assign({local({1, 0}, 3.0)}), (std::vector<int>{0}));
    EXPECT_EQ(clustering.assign({local({0.31f, std::sqrt(1 - 0.31f * 0.31f)}, 3.0)}), (std::vector<int>{0}));
    SpeakerClustering other(DiarizerConfig{});
    other.assign({local({1, 0}, 3.0)});
    EXPECT_EQ(other.assign({local({0.29f, std::sqrt(1 - 0.29f * 0.29f)}, 3.0)}), (std::vector<int>{1}));
}

TEST(SpeakerClustering, two_voices_of_one_window_never_share_a_speaker)
{
    SpeakerClustering clustering(DiarizerConfig{});
    clustering.assign({local({1, 0, 0}, 5.0)});
    // Both are close to speaker 0; the longer one takes it, the other founds a new speaker.
    const auto ids = clustering.assign({local({0.9f, 0.1f, 0}, 1.0), local({0.95f, 0, 0.05f}, 4.0)});
    EXPECT_EQ(ids, (std::vector<int>{1, 0}));
    EXPECT_EQ(clustering.speakers().size(), 2u);
}

TEST(SpeakerClustering, only_long_enough_speech_updates_the_stored_vector)
{
    SpeakerClustering clustering(DiarizerConfig{});
    clustering.assign({local({1, 0}, 3.0)});
    clustering.assign({local({0.6f, 0.8f}, 1.5)});  // joins, but too short to update
    EXPECT_EQ(clustering.speakers()[0].embedding, (std::vector<float>{1, 0}));
    clustering.assign({local({0.6f, 0.8f}, 2.0)});  // long enough: the mean of the two
    EXPECT_EQ(clustering.speakers()[0].embedding, (std::vector<float>{0.8f, 0.4f}));
    EXPECT_DOUBLE_EQ(clustering.speakers()[0].duration, 6.5);
}

}  // namespace
}  // namespace uvo::diarization

namespace uvo::diarization {
namespace {

TEST(SpeakerClustering, a_fixed_speaker_count_sends_further_voices_to_the_closest_speaker)
{
    DiarizerConfig config;
    config.numSpeakers = 2;
    SpeakerClustering clustering(config);
    EXPECT_EQ(clustering.assign({LocalSpeaker{{1, 0, 0}, 3.0}}), (std::vector<int>{0}));
    EXPECT_EQ(clustering.assign({LocalSpeaker{{0, 1, 0}, 3.0}}), (std::vector<int>{1}));
    // Far from both (distance 1 and 0.9), yet no third speaker: the closer one takes it.
    EXPECT_EQ(clustering.assign({LocalSpeaker{{0, 0.1f, std::sqrt(0.99f)}, 3.0}}), (std::vector<int>{1}));
    EXPECT_EQ(clustering.speakers().size(), 2u);
}

}  // namespace
}  // namespace uvo::diarization

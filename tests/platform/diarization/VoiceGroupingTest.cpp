#include "core/model/VoiceSimilarity.h"
#include "platform/diarization/VoiceGrouping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace uvo::diarization {
namespace {

using Vectors = std::vector<std::vector<float>>;

TEST(Cosine, undefined_for_different_lengths_empty_and_zero_vectors)
{
    EXPECT_FALSE(cosineSimilarity({1, 2}, {1, 2, 3}));
    EXPECT_FALSE(cosineSimilarity(std::vector<float>{}, std::vector<float>{}));
    EXPECT_FALSE(cosineSimilarity({0, 0}, {1, 2}));
    EXPECT_FLOAT_EQ(*cosineSimilarity({1, 0}, {0, 3}), 0.0f);
    EXPECT_FLOAT_EQ(*cosineSimilarity({1, 2}, {-2, -4}), -1.0f);
}

TEST(VoiceGrouping, greedy_pass_joins_at_exactly_the_threshold)
{
    // (1,0,0,0) against (2,4,2,1): dot 2, norms 1 and 5, similarity 2/5 = 0.4f exactly.
    const std::vector<float> a = {1, 0, 0, 0};
    const std::vector<float> at = {2, 4, 2, 1};
    const std::vector<float> below = {2, 4, 2, 1.001f};
    ASSERT_EQ(*cosineSimilarity(a, at), 0.4f);
    ASSERT_LT(*cosineSimilarity(a, below), 0.4f);

    struct Case { const char* name; Vectors in; std::vector<QString> labels; };
    const Case cases[] = {
        {"no segments", {}, {}},
        {"one segment", {a}, {"Person 1"}},
        {"similarity exactly 0.4 shares", {a, at}, {"Person 1", "Person 1"}},
        {"just below 0.4 splits", {a, below}, {"Person 1", "Person 2"}},
        {"empty vectors found speakers of their own", {a, {}, a, {}}, {"Person 1", "Person 2", "Person 1", "Person 3"}},
        {"other length never matches", {a, {1, 0}}, {"Person 1", "Person 2"}},
    };
    for (const Case& c : cases) EXPECT_EQ(groupVoices(c.in), c.labels) << c.name;
}

TEST(VoiceGrouping, a_segment_joins_the_earliest_matching_speaker)
{
    // Person 1 and Person 2 are far apart (cosine 0.1); the third segment is 0.45 from Person 1 and
    // much closer to Person 2, yet joins Person 1, the earlier cluster.
    const std::vector<float> p1 = {1, 0, 0};
    const std::vector<float> p2 = {0.1f, std::sqrt(0.99f), 0};
    const std::vector<float> third = {0.45f, std::sqrt(1 - 0.45f * 0.45f), 0};
    ASSERT_GT(*cosineSimilarity(third, p2), *cosineSimilarity(third, p1));
    const auto numbers = groupVoiceNumbers({p1, p2, third}, VoiceGroupingSettings{0.4f, 2.0f, 2.0f, 0.1, 2});
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 1}));
}

struct RefineCase {
    const char* name;
    Vectors vectors;
    std::vector<int> expected;
};

TEST(VoiceGrouping, refinement_moves_segments_to_a_clearly_closer_major_speaker)
{
    const std::vector<float> x = {1, 0, 0, 0};
    const std::vector<float> y = {0, 1, 0, 0};
    const std::vector<float> z = {0, 0, 1, 0};
    // `near` is 0.45 from x (joins Person 1 greedily) but 0.89 from y: its own centroid (x plus it)
    // is far below 0.8 while Person 2's centroid (y) is above 0.8: it moves.
    const std::vector<float> near = {0.45f, 0.89f, 0, 0};
    const RefineCase cases[] = {
        {"moves to a closer major centroid", {x, x, x, y, y, y, near, x, x, y}, {1, 1, 1, 2, 2, 2, 2, 1, 1, 2}},
        {"stays when its own centroid is close enough", {x, x, x, y, y, y, x, x, x, y}, {1, 1, 1, 2, 2, 2, 1, 1, 1, 2}},
        {"a label at exactly a tenth is a target", {x, x, x, x, near, x, x, x, x, y}, {1, 1, 1, 1, 2, 1, 1, 1, 1, 2}},
        {"a label below a tenth is not", {x, x, x, x, near, x, x, x, x, x, y}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}},
        {"an empty vector keeps its own label", {x, {}, y, x, y}, {1, 2, 3, 1, 3}},
        {"nothing close enough elsewhere: stays", {x, x, y, y, {0.6f, 0.6f, 0.53f, 0}, z}, {1, 1, 2, 2, 1, 3}},
    };
    for (const RefineCase& c : cases) EXPECT_EQ(groupVoiceNumbers(c.vectors), c.expected) << c.name;
}

TEST(VoiceGrouping, own_similarity_075_and_other_085_moves)
{
    // Person 1 = {x, x, a}, Person 2 = {b, b}: a joins Person 1 greedily (cosine 0.5 to x), sits at
    // 0.756 to its centroid and at 0.85 to Person 2's.
    const std::vector<float> x = {1, 0, 0};
    const std::vector<float> b = {0, 1, 0};
    const std::vector<float> a = {0.5f, 0.85f, 0.16583f};
    const std::vector<float> centroid = {(2 * x[0] + a[0]) / 3, (2 * x[1] + a[1]) / 3, (2 * x[2] + a[2]) / 3};
    ASSERT_NEAR(*cosineSimilarity(a, centroid), 0.756f, 1e-3f);
    ASSERT_NEAR(*cosineSimilarity(a, b), 0.85f, 1e-3f);
    EXPECT_EQ(groupVoiceNumbers({x, b, x, a, b}), (std::vector<int>{1, 2, 1, 2, 2}));
}

// A unit vector in the plane of the first two axes at `degrees` from the first axis.
std::vector<float> atAngle(double degrees)
{
    const double r = degrees * std::numbers::pi / 180.0;
    return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0.0f};
}

TEST(VoiceGrouping, no_third_refinement_pass)
{
    // Six segments at 0°, two at 90°, then 60°, 52° and 45°: all three join Person 1 greedily.
    // Pass 1 moves 60° to Person 2, which turns Person 2's centroid towards 52°, moved in pass 2;
    // a third pass would then move 45° as well, but there is none.
    std::vector<std::vector<float>> chain(6, atAngle(0));
    for (double d : {90.0, 90.0, 60.0, 52.0, 45.0}) chain.push_back(atAngle(d));
    EXPECT_EQ(groupVoiceNumbers(chain), (std::vector<int>{1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 1}));
    VoiceGroupingSettings one;
    one.maxRefinementPasses = 1;
    EXPECT_EQ(groupVoiceNumbers(chain, one), (std::vector<int>{1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1}))
        << "the second pass works on the labels of the first";
}

}  // namespace
}  // namespace uvo::diarization

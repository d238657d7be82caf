/*
 * Checks the two steps that turn network scores into stretches of speech. Decoding picks the best
 * of seven classes for each frame and expands it to three speaker flags; flags of one speaker then
 * become timed runs, which are merged and filtered. The tests use small tables with hand-computed
 * results, so no model is needed.
 */
#include "platform/diarization/Powerset.h"
#include "platform/diarization/SpeechRuns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace uvo::diarization {
namespace {

// Scores with one clear winner per frame.
std::vector<float> scoresFor(const std::vector<int>& classes)
{
    // The winner gets log 0.9 and the other six log 0.01. A row adds up to 0.96 rather than 1,
    // which doesn't matter for picking the largest score.
    std::vector<float> s(classes.size() * kPowersetClasses, std::log(0.01f));
    for (std::size_t f = 0; f < classes.size(); ++f) s[f * kPowersetClasses + static_cast<std::size_t>(classes[f])] = std::log(0.9f);
    return s;
}

TEST(Powerset, each_class_decodes_to_its_speakers)
{
    struct Case { int cls; std::array<int, 3> speakers; };
    // Class 0 is silence, 1 to 3 are single speakers and 4 to 6 are the pairs. No class has all
    // three speakers at once.
    const Case cases[] = {{0, {0, 0, 0}}, {1, {1, 0, 0}}, {2, {0, 1, 0}}, {3, {0, 0, 1}},
                          {4, {1, 1, 0}}, {5, {1, 0, 1}}, {6, {0, 1, 1}}};
    std::vector<int> classes;
    for (const Case& c : cases) classes.push_back(c.cls);
    const auto scores = scoresFor(classes);
    const auto active = decodePowerset(scores.data(), classes.size());
    ASSERT_EQ(active.size(), classes.size() * 3);
    for (std::size_t f = 0; f < classes.size(); ++f)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(active[f * 3 + static_cast<std::size_t>(k)], cases[f].speakers[static_cast<std::size_t>(k)]) << f << " " << k;
}

TEST(Powerset, ties_go_to_the_lower_class_and_nan_never_wins)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> scores = {
        -2, -1, -1, -3, -3, -3, -3,        // tie between {1} and {2}: {1}
        nan, -5, -5, -5, -0.5f, -5, -5,    // NaN first, then {1,2} wins
        nan, nan, nan, nan, nan, nan, nan,  // nothing usable: silence
    };
    const auto active = decodePowerset(scores.data(), 3);
    // Three flags per frame: class 1 gives 1,0,0, class 4 gives 1,1,0 and silence gives 0,0,0.
    const std::vector<std::uint8_t> expected = {1, 0, 0, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(active, expected);
}

TEST(SpeechRuns, consecutive_active_frames_form_one_run)
{
    const std::vector<std::uint8_t> flags = {0, 1, 1, 0, 1, 0, 0, 1};
    // The two functions map a frame to its start and its end. Frames 1 and 2 run from 0.5 to the
    // end of frame 2 at 1.5, and the run still open at the last frame closes at 4.0.
    const auto runs = activeRuns(flags, [](std::size_t f) { return f * 0.5; }, [](std::size_t f) { return f * 0.5 + 0.5; });
    const std::vector<SpeechRun> expected = {{0.5, 1.5}, {2.0, 2.5}, {3.5, 4.0}};
    EXPECT_EQ(runs, expected);
}

TEST(SpeechRuns, short_gaps_are_filled_before_short_runs_are_dropped)
{
    struct Case { const char* name; std::vector<SpeechRun> in, out; };
    // The third case depends on the order. Both runs last 0.6 s, below the minimum of 1.0, so
    // dropping first would lose them; filling the 0.2 s gap first gives one run of 1.4 s.
    const Case cases[] = {
        {"run of exactly the minimum stays", {{0.0, 1.0}}, {{0.0, 1.0}}},
        {"shorter run is dropped", {{0.0, 0.99}}, {}},
        {"gap below 0.3 s joins two short runs", {{0.0, 0.6}, {0.8, 1.4}}, {{0.0, 1.4}}},
        {"gap of 0.3 s or more keeps them apart", {{0.0, 1.2}, {1.5, 1.9}}, {{0.0, 1.2}}},
        {"overlapping and unsorted runs merge", {{2.0, 3.5}, {0.0, 2.5}}, {{0.0, 3.5}}},
        {"nothing in, nothing out", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(tidyRuns(c.in, 0.3, 1.0), c.out) << c.name;
}

}  // namespace
}  // namespace uvo::diarization

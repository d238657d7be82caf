#include "platform/diarization/Fbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace uvo::diarization {
namespace {

TEST(Fbank, frames_follow_the_snip_edges_rule)
{
    struct Case { std::size_t samples, frames; };
    for (const Case c : {Case{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {16000, 98}, {160000, 998}})
        EXPECT_EQ(fbankFrameCount(c.samples), c.frames) << c.samples;
    FbankExtractor fbank;
    std::vector<float> samples(16000, 0.0f);
    EXPECT_EQ(fbank.compute(samples.data(), samples.size()).size(), 98u * FbankSettings::kBins);
    EXPECT_TRUE(fbank.compute(samples.data(), 399).empty());
}

TEST(Fbank, silence_and_a_constant_give_the_log_floor_in_every_bin)
{
    // The mean of each frame is removed first, so a constant signal is silence too.
    const float floorValue = std::log(std::numeric_limits<float>::epsilon());
    FbankExtractor fbank;
    for (float level : {0.0f, 0.3f, -1.0f}) {
        std::vector<float> samples(560, level);
        for (float v : fbank.compute(samples.data(), samples.size())) EXPECT_FLOAT_EQ(v, floorValue) << level;
    }
}

// Reference values from a plain DFT in double precision, written independently of this code:
//   x[n] = 0.5 sin(2π·1000n/16000) + 0.25 cos(2π·3100n/16000) + 0.01·((7919n mod 13) − 6)/6,
// frames of 400 samples every 160, ×32768, frame mean removed, pre-emphasis 0.97 (x[0] −= 0.97 x[0]),
// Hamming window, 512-point power spectrum, 80 mel triangles from 20 to 8000 Hz
// (mel = 1127 ln(1 + f/700)), natural log.
TEST(Fbank, values_match_the_reference_computation)
{
    std::vector<float> samples(560);
    for (int n = 0; n < 560; ++n)
        samples[static_cast<std::size_t>(n)] = static_cast<float>(
            0.5 * std::sin(2 * std::numbers::pi * 1000 * n / 16000) + 0.25 * std::cos(2 * std::numbers::pi * 3100 * n / 16000) +
            0.01 * (((n * 7919) % 13) - 6) / 6.0);
    struct Case { int bin; double frame0, frame1; };
    const Case cases[] = {{0, 12.94448, 13.00850},  {5, 13.64711, 13.73309},  {20, 16.14506, 16.17416},
                          {33, 17.10776, 17.11970}, {47, 20.40419, 20.38631}, {60, 15.85282, 15.87550},
                          {79, 13.32122, 13.64467}};
    FbankExtractor fbank;
    const auto feats = fbank.compute(samples.data(), samples.size());
    ASSERT_EQ(feats.size(), 2u * FbankSettings::kBins);
    for (const Case& c : cases) {
        EXPECT_NEAR(feats[static_cast<std::size_t>(c.bin)], c.frame0, 2e-4) << c.bin;
        EXPECT_NEAR(feats[FbankSettings::kBins + static_cast<std::size_t>(c.bin)], c.frame1, 2e-4) << c.bin;
    }
}

TEST(Fbank, filters_are_triangles_on_the_mel_scale)
{
    FbankExtractor fbank;
    // First triangle: mel(20 Hz) = 31.75 to 31.75 + 2·(2840.02 − 31.75)/81 = 101.09, i.e. 20 Hz to
    // 66.2 Hz: only FFT bin 1 (31.25 Hz) and bin 2 (62.5 Hz) lie inside, rising then falling.
    const auto& first = fbank.filter(0);
    EXPECT_EQ(first[0], 0.0);
    EXPECT_GT(first[1], 0.0);
    EXPECT_GT(first[2], 0.0);
    EXPECT_EQ(first[3], 0.0);
    for (int m = 0; m < FbankSettings::kBins; ++m) {
        const auto& f = fbank.filter(m);
        EXPECT_EQ(f[256], 0.0) << "the Nyquist bin never counts";
        double peak = 0.0;
        for (double w : f) {
            EXPECT_GE(w, 0.0);
            EXPECT_LE(w, 1.0);
            peak = std::max(peak, w);
        }
        EXPECT_GT(peak, 0.0) << m;
    }
}

TEST(Fbank, mean_normalisation_centres_every_bin)
{
    std::vector<float> feats = {1, 10, 3, 20, 5, 60};  // three frames of two bins
    subtractTimeMean(feats, 2);
    const std::vector<float> expected = {-2, -20, 0, -10, 2, 30};
    EXPECT_EQ(feats, expected);
}

}  // namespace
}  // namespace uvo::diarization

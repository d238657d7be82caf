// Float sources holding NaN or infinity: a clear error from every operation that reads samples,
// so that neither an engine nor the encoder ever receives such a value.
#include "platform/media/Media.h"
#include "tests/platform/media/MediaFixtures.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace uvo;
using namespace uvo::fixtures;

namespace {

// Two seconds of a quiet 440 Hz tone, interleaved over `channels`.
std::vector<float> tone(int rate, int channels)
{
    std::vector<float> x(static_cast<size_t>(2 * rate * channels));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i / channels) / rate));
    return x;
}

TEST(NonFiniteSamplesTest, a_float_file_holding_nan_or_infinity_is_refused_with_a_clear_error)
{
    struct Case {
        const char* name;
        int rate;
        int channels;
        float bad;
        size_t at;  // index into the interleaved samples
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"nan.wav", 16000, 1, std::numeric_limits<float>::quiet_NaN(), 16000},
        {"inf.wav", 16000, 1, inf, 5},
        {"minus-inf.wav", 16000, 1, -inf, 31999},  // the very last sample
        {"stereo-nan.wav", 44100, 2, std::nanf(""), 44101},  // one channel only, through the resampler
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x = tone(c.rate, c.channels);
        x[c.at] = c.bad;
        const QString path = writeFloatWav(c.name, x, c.rate, c.channels);

        auto decoded = media::decodeMono16k(path);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().code, static_cast<int>(media::MediaErrorCode::NonFinite));
        EXPECT_TRUE(decoded.error().description.contains(QStringLiteral("NaN または無限大")))
            << decoded.error().description.toStdString();

        const QString out = QDir(folder()).filePath(QStringLiteral("out-%1.m4a").arg(c.name));
        auto exported = media::exportAudioRange(path, 0.0, 10.0, out);
        ASSERT_FALSE(exported.ok());
        EXPECT_EQ(exported.error().code, static_cast<int>(media::MediaErrorCode::NonFinite));
    }
}

TEST(NonFiniteSamplesTest, clean_float_files_and_ranges_without_the_bad_sample_still_work)
{
    std::vector<float> x = tone(16000, 1);
    const QString clean = writeFloatWav("clean.wav", x, 16000);
    auto decoded = media::decodeMono16k(clean);
    ASSERT_TRUE(decoded.ok());
    EXPECT_NEAR(static_cast<double>(decoded->size()), 32000.0, 16.0);
    EXPECT_GT(tonePower(*decoded, 16000, 440.0), 0.01);

    // The bad sample lies after the range: the cut before it is fine.
    x[30000] = std::nanf("");
    const QString late = writeFloatWav("late-nan.wav", x, 16000);
    const QString out = QDir(folder()).filePath("first-second.m4a");
    ASSERT_TRUE(media::exportAudioRange(late, 0.0, 1.0, out).ok());
    EXPECT_GT(QFileInfo(out).size(), 0);
}

}  // namespace

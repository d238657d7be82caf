// A recording whose float samples hold NaN or infinity ends the run with a clear error before the
// engines are asked anything.
#include "tests/core/pipeline/PipelineFakes.h"
#include "tests/platform/media/MediaFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace uvo;
using namespace uvo::test;

namespace {

TEST(NonFiniteAudioRunTest, the_run_ends_with_an_error_and_no_engine_sees_the_audio)
{
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        RunHarness h;
        std::vector<float> x(16000 * 5);
        for (size_t i = 0; i < x.size(); ++i) x[i] = 0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
        x[40000] = bad;
        h.run(fixtures::writeFloatWav(QStringLiteral("broken-%1.wav").arg(std::isnan(bad) ? "nan" : "inf"), x, 16000));
        EXPECT_TRUE(h.vm->progressText().startsWith(QStringLiteral("エラー: ")));
        EXPECT_TRUE(h.vm->progressText().contains(QStringLiteral("NaN または無限大"))) << qPrintable(h.vm->progressText());
        EXPECT_TRUE(h.diarizer->calls.empty());
        EXPECT_TRUE(h.transcriber->calls.empty());
        EXPECT_TRUE(h.vm->segments().empty());
        EXPECT_FALSE(h.vm->isRunning());
    }
}

}  // namespace

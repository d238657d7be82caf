// One whole run over a generated recording of a few minutes with 3-minute chunks: real chunk exports
// and real decoding, with engines that "hear" tone bursts. Each burst has its own pitch, so a row's
// text shows which part of the source its chunk file really held; bursts in the overlap of two
// chunks must come out once.
#include "platform/media/Media.h"
#include "tests/core/pipeline/PipelineFakes.h"
#include "tests/platform/media/MediaFixtures.h"

#include <QHash>

#include <gtest/gtest.h>

#include <cmath>

using namespace uvo;
using namespace uvo::test;

namespace {

struct Burst { double start, end; int frequency; };
// Chunks of 180 s exported as 0–240, 180–400 and 360–400: the second burst lies in the overlap of the
// first two chunks and ends before the first chunk's limit (210 s); the third also lies in that
// overlap but ends after the limit; the fourth lies in the overlap of the last two.
const Burst kBursts[] = {{30, 32, 500}, {200, 202, 700}, {235, 237, 900}, {390, 392, 1100}};
constexpr int kFrame = 800;  // 50 ms at 16 kHz

QString recording()
{
    QString expr;
    for (const Burst& b : kBursts)
        expr += QString("if(between(t,%1,%2),0.5*sin(2*PI*%3*t),0)+").arg(b.start).arg(b.end).arg(b.frequency);
    expr += "0";
    return fixtures::generate("bursts.wav", {"-f", "lavfi", "-i", QString("aevalsrc=exprs='%1':s=16000:d=400").arg(expr)});
}

// Sounding stretches of a decoded file, in seconds, on a half-second grid (chunk starts are whole
// multiples of it, so both chunks of an overlap see the same times).
std::vector<std::pair<double, double>> soundingStretches(const std::vector<float>& x)
{
    std::vector<std::pair<double, double>> out;
    long begin = -1;
    const long frames = static_cast<long>(x.size() / kFrame);
    for (long f = 0; f <= frames; ++f) {
        bool active = false;
        if (f < frames) {
            double sum = 0;
            for (int i = 0; i < kFrame; ++i) sum += double(x[f * kFrame + i]) * x[f * kFrame + i];
            active = std::sqrt(sum / kFrame) > 0.05;
        }
        if (active && begin < 0) begin = f;
        if (!active && begin >= 0) {
            const auto grid = [](double s) { return std::round(s * 2.0) / 2.0; };
            out.emplace_back(grid(begin * 0.05), grid(f * 0.05));
            begin = -1;
        }
    }
    return out;
}

class BurstEngines {
public:
    std::shared_ptr<FakeDiarizer> diarizer;
    std::shared_ptr<FakeTranscriber> transcriber;

    void attach(RunHarness& h)
    {
        h.diarizer->respond = [this](const QUrl& url, size_t) -> Result<std::vector<SpeakerTurn>> {
            auto x = samples(url);
            if (!x) return x.error();
            std::vector<SpeakerTurn> turns;
            for (auto [s, e] : soundingStretches(*x)) turns.push_back(turn("Person 1", s, e, {1.0f, 0.5f}));
            return turns;
        };
        h.transcriber->respond = [this](const TranscribeCall& c, size_t) -> Result<TranscriptionOutput> {
            auto x = samples(c.url);
            if (!x) return x.error();
            std::vector<TranscribeSegment> lines;
            for (auto [s, e] : soundingStretches(*x)) {
                if (e <= c.range.start.seconds() || s >= c.range.end().seconds()) continue;
                // The loudest of the known pitches names the line.
                int best = 0;
                double bestPower = 0;
                for (const Burst& b : kBursts) {
                    const double p = fixtures::tonePower(*x, 16000, b.frequency, size_t(s * 16000) + 1600, 16000);
                    if (p > bestPower) bestPower = p, best = b.frequency;
                }
                lines.push_back(line(QString("tone%1").arg(best), s, e));
            }
            return output(lines, QString("en"));
        };
    }

private:
    // The speech service decodes a chunk once and keeps the samples for the chunk's later windows.
    Result<std::vector<float>> samples(const QUrl& url)
    {
        if (auto it = m_cache.find(url); it != m_cache.end()) return *it;
        auto x = media::decodeMono16k(url.toLocalFile());
        if (x) m_cache.insert(url, *x);
        return x;
    }
    QHash<QUrl, std::vector<float>> m_cache;
};

}  // namespace

TEST(EndToEndTest, a_few_minutes_in_three_minute_chunks_give_each_burst_once_at_its_source_time)
{
    RunHarness h;
    BurstEngines engines;
    engines.attach(h);
    h.run(recording());

    EXPECT_EQ(h.progress.last(), "完了");
    EXPECT_EQ(h.diarizer->calls.size(), 3u);
    EXPECT_TRUE(RunHarness::chunkFiles().isEmpty());

    const auto& rows = h.vm->segments();
    ASSERT_EQ(rows.size(), std::size(kBursts));
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_DOUBLE_EQ(rows[k].startTime, kBursts[k].start);
        EXPECT_DOUBLE_EQ(rows[k].endTime, kBursts[k].end);
        EXPECT_EQ(rows[k].text, QString("tone%1").arg(kBursts[k].frequency));
        EXPECT_EQ(rows[k].speakerID, "Person 1");
    }
}

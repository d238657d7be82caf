/*
 * Runs the diarizer engine on synthetic audio with fake networks, so that the expected speakers
 * and times follow from the tones alone. Typically a test lays out tones and silences with
 * appendTone, passes the samples to an engine prepared by Rig, and checks the returned segments or
 * voice vectors. The fakes stay reachable from the test, whose counters then tell how many windows
 * were segmented or whether an embedding was asked for. An engine has to be initialized with its
 * networks before use; one left bare refuses work. The last test swaps in an embedding network
 * that reports frame counts, which reveals how long stretches are split and averaged.
 */
#include "platform/diarization/DiarizerEngine.h"
#include "tests/platform/diarization/FakeNetworks.h"

#include <gtest/gtest.h>

#include <limits>

namespace uvo::diarization {
namespace {

using test::appendTone;

// The test and the engine share ownership of the fakes, which is why their counters can still be
// read after a run. The engine is declared last and thus built last, when both networks exist and
// can be handed to initialize().
struct Rig {
    std::shared_ptr<test::FakeSegmentation> segmentation = std::make_shared<test::FakeSegmentation>();
    std::shared_ptr<test::FakeEmbedding> embedding = std::make_shared<test::FakeEmbedding>();
    DiarizerEngine engine;

    explicit Rig(DiarizerConfig config = {}) : engine(config) { engine.initialize(DiarizerModels{segmentation, embedding, 0.0}); }
};

constexpr double kLow = 400.0, kHigh = 3000.0;

TEST(DiarizerEngine, the_same_voice_keeps_its_speaker_across_windows)
{
    std::vector<float> audio;
    appendTone(audio, 4.0, kLow);    //  0.0 ..  4.0  low
    appendTone(audio, 0.5, 0);
    appendTone(audio, 4.5, kHigh);   //  4.5 ..  9.0  high
    appendTone(audio, 0.5, 0);
    appendTone(audio, 3.5, kLow);    //  9.5 .. 13.0  low, across the first window boundary
    appendTone(audio, 1.0, 0);
    appendTone(audio, 6.0, kHigh);   // 14.0 .. 20.0  high, up to the second boundary
    appendTone(audio, 1.0, 0);
    appendTone(audio, 4.0, kLow);    // 21.0 .. 25.0  low, in a padded last window

    Rig rig;
    auto segments = rig.engine.performCompleteDiarization(audio);
    ASSERT_TRUE(segments) << segments.error().description.toStdString();
    // 25 s in windows of 10 s makes three, the last half filled. The low voice from 9.5 to 13.0
    // crosses the first boundary and must still come out as one segment.
    EXPECT_EQ(rig.segmentation->windows.load(), 3);

    struct Expect { double start, end; int voice; };
    const Expect expected[] = {{0.0, 4.0, 0}, {4.5, 9.0, 1}, {9.5, 13.0, 0}, {14.0, 20.0, 1}, {21.0, 25.0, 0}};
    ASSERT_EQ(segments->size(), std::size(expected));
    // Speaker numbers are the engine's choice, so the first two segments define which is which,
    // and later ones must repeat them. The 0 and 1 in the table are mere labels.
    const int low = (*segments)[0].speaker;
    const int high = (*segments)[1].speaker;
    EXPECT_NE(low, high);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const EngineSegment& s = (*segments)[i];
        // One frame (17 ms) plus the frame centring (23 ms) of slack at each edge.
        EXPECT_NEAR(s.start, expected[i].start, 0.05) << i;
        EXPECT_NEAR(s.end, expected[i].end, 0.05) << i;
        EXPECT_EQ(s.speaker, expected[i].voice == 0 ? low : high) << i;
    }
}

TEST(DiarizerEngine, short_speech_and_short_silences_are_tidied)
{
    std::vector<float> audio;
    appendTone(audio, 1.0, 0);
    appendTone(audio, 0.8, kLow);   // 1.0 .. 1.8: alone too short
    appendTone(audio, 0.2, 0);      // a pause below 0.3 s: filled
    appendTone(audio, 0.5, kLow);   // 2.0 .. 2.5: with the above, 1.5 s of speech
    appendTone(audio, 2.0, 0);
    appendTone(audio, 0.7, kHigh);  // 4.5 .. 5.2: too short, dropped
    appendTone(audio, 1.0, 0);

    Rig rig;
    auto segments = rig.engine.performCompleteDiarization(audio);
    ASSERT_TRUE(segments);
    // One segment from 1.0 to 2.5 shows that pauses are filled before short speech is dropped. In
    // the other order the stretches of 0.8 s and 0.5 s would both go, and nothing would remain.
    ASSERT_EQ(segments->size(), 1u);
    EXPECT_NEAR((*segments)[0].start, 1.0, 0.05);
    EXPECT_NEAR((*segments)[0].end, 2.5, 0.05);
}

// Blips of 100 samples, each inside one segmentation frame, 16 frames apart: the gaps (0.25 s) are
// filled, so the blips span well over a second of "speech" from very few active frames.
std::vector<float> blips(int count)
{
    std::vector<float> audio(16000 * 4, 0.0f);
    // A blip starts every 270 * 16 = 4320 samples. Four seconds have room for 15 of them; a larger
    // count would write past the end of the buffer.
    for (int k = 0; k < count; ++k) {
        std::vector<float> blip;
        appendTone(blip, 100.0 / 16000.0, kLow, 0.0);
        std::copy(blip.begin(), blip.end(), audio.begin() + 400 + 270 * 16 * k);
    }
    return audio;
}

TEST(DiarizerEngine, a_voice_needs_ten_active_frames_in_a_window)
{
    Rig rig;
    // Nine blips span 8 * 4320 + 100 = 34660 samples, about 2.2 s once the gaps are filled. Length
    // alone would pass, so the empty result comes from having nine active frames; the tenth tips
    // it.
    auto few = rig.engine.performCompleteDiarization(blips(9));
    ASSERT_TRUE(few);
    EXPECT_TRUE(few->empty());
    auto enough = rig.engine.performCompleteDiarization(blips(10));
    ASSERT_TRUE(enough);
    EXPECT_EQ(enough->size(), 1u);
}

TEST(DiarizerEngine, start_time_shifts_every_segment)
{
    std::vector<float> audio;
    appendTone(audio, 2.0, kLow);
    Rig rig;
    auto segments = rig.engine.performCompleteDiarization(audio, 16000, 30.0);
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 1u);
    EXPECT_NEAR((*segments)[0].start, 30.0, 0.05);
    EXPECT_NEAR((*segments)[0].end, 32.0, 0.05);
}

TEST(DiarizerEngine, silence_gives_no_segments)
{
    std::vector<float> audio(16000 * 12, 0.0f);
    Rig rig;
    auto segments = rig.engine.performCompleteDiarization(audio);
    ASSERT_TRUE(segments);
    EXPECT_TRUE(segments->empty());
    // Without speech there is nothing to embed, so the embedding network must not be called at
    // all.
    EXPECT_EQ(rig.embedding->calls.load(), 0);
}

TEST(DiarizerEngine, bad_audio_is_refused_with_the_engine_text)
{
    Rig rig;
    std::vector<float> nan(16000, std::numeric_limits<float>::quiet_NaN());
    std::vector<float> fine(16000, 0.0f);
    struct Case { const char* name; std::vector<float> samples; int rate; };
    const Case cases[] = {{"no samples", {}, 16000}, {"not a number", nan, 16000}, {"other sample rate", fine, 44100}};
    for (const Case& c : cases) {
        auto r = rig.engine.performCompleteDiarization(c.samples, c.rate);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().description, QStringLiteral("Invalid audio data provided.")) << c.name;
    }
    // The same samples give an empty but successful result on an initialized engine, so here it is
    // the missing networks that cause the failure.
    DiarizerEngine bare;
    EXPECT_FALSE(bare.performCompleteDiarization(fine));
    EXPECT_FALSE(bare.voiceVector(fine));
}

TEST(DiarizerEngine, voice_vectors_need_at_least_one_frame)
{
    Rig rig;
    std::vector<float> audio;
    appendTone(audio, 1.0, kLow);
    // 399 samples are one short of a 25 ms frame at 16 kHz, which takes 400.
    auto tooShort = rig.engine.voiceVector(std::span<const float>(audio).first(399));
    ASSERT_FALSE(tooShort);
    EXPECT_EQ(tooShort.error().description, QStringLiteral("Failed to extract speaker embedding from audio."));
    auto fine = rig.engine.voiceVector(audio);
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->size(), 256u);
}

}  // namespace
}  // namespace uvo::diarization

namespace uvo::diarization {
namespace {

// Answers with the number of frames it was given, and remembers the largest.
class FrameCounter final : public EmbeddingNetwork {
public:
    // Mutable because embed() is const, atomic because it may be called from several threads.
    mutable std::atomic<int> largest{0};
    Result<std::vector<float>> embed(const float*, int frames) const override
    {
        int seen = largest.load();
        // A failed exchange reloads seen, so the loop ends either when this count is stored or
        // when another thread has stored one at least as large. The maximum never goes down.
        while (frames > seen && !largest.compare_exchange_weak(seen, frames)) {}
        std::vector<float> v(kEmbeddingSize, 1.0f);
        // The first element carries the frame count through the averaging and the rest stay at 1,
        // so the result shows both the mean piece length and whether vectors were averaged or
        // summed.
        v[0] = static_cast<float>(frames);
        return v;
    }
};

TEST(DiarizerEngine, long_stretches_are_embedded_in_pieces_and_averaged)
{
    auto counter = std::make_shared<FrameCounter>();
    DiarizerEngine engine(DiarizerConfig{}, 4);
    engine.initialize(DiarizerModels{std::make_shared<test::FakeSegmentation>(), counter, 0.0});
    std::vector<float> audio(16000 * 25, 0.1f);
    const std::span<const float> all(audio);
    // Three requests over the same samples, answered in order. The middle one is too short and
    // fails alone, without spoiling its neighbours. The spans only borrow, so audio must live
    // through the call.
    const auto vectors = engine.voiceVectors({all.first(16000 * 5), all.first(300), all});
    ASSERT_EQ(vectors.size(), 3u);
    ASSERT_TRUE(vectors[0]);
    // Frames of 400 samples start every 160: (80000 - 400) / 160 = 497.5, so 497 steps and the
    // first frame make 498.
    EXPECT_EQ((*vectors[0])[0], 498.0f) << "5 s: one piece of 498 frames";
    ASSERT_FALSE(vectors[1]) << "too short for a single frame";
    ASSERT_TRUE(vectors[2]);
    // 25 s: three pieces of 8.33 s (831 frames each), never more than 10 s in one call.
    EXPECT_NEAR((*vectors[2])[0], 831.0f, 0.01f);
    // A sum over three pieces would give 3 here; 1 shows that it was divided by their number.
    EXPECT_EQ((*vectors[2])[1], 1.0f);
    // In one piece the 25 s would have been 2498 frames, so this limit fails if the stretch is not
    // split.
    EXPECT_LE(counter->largest.load(), 1000);
}

}  // namespace
}  // namespace uvo::diarization

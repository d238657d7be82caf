// The decoding strategy on constructed logits: suppression, timestamp rules, sampling, fallback,
// language detection and the cutting of tokens into segments.
#include "platform/speech/Decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

namespace uvo::speech {
namespace {

constexpr int kVocab = 51866;  // a third-generation model

const Vocabulary& vocab()
{
    // Built on first use and shared by the tests. Each text token spells its own id, so decoded
    // text shows which tokens went in; 220 is the lone space that the blank rule is tested on.
    static const Vocabulary v = [] {
        std::vector<std::string> tokens(50257);
        for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = " w" + std::to_string(i);
        tokens[220] = " ";
        return Vocabulary(std::move(tokens), kVocab);
    }();
    return v;
}

// Timestamp tokens run from here to the end of the vocabulary, 51866 - 50365 = 1501 of them. One
// step is 0.02 s, so tb + 50 stands for 1.00 s.
const int tb = 50365;
const int eot = 50257;
// A ban is exactly minus infinity; a logit that is merely low, such as -10, still counts as
// allowed.
bool banned(float v) { return v == -std::numeric_limits<float>::infinity(); }

TEST(TimestampRules, pairs_order_and_the_first_token)
{
    struct Case {
        const char* name;
        std::vector<int> sampled;
        bool textAllowed, eotAllowed;
        // The lowest timestamp left open, which shows whether the bound is equal-or-later or
        // strictly later.
        int firstTimestampAllowed;  // -1: none allowed
    };
    const Case cases[] = {
        {"first token is a timestamp", {}, false, false, tb},
        {"after the opening timestamp comes text", {tb + 5}, true, true, -1},
        {"after text a later timestamp or more text", {tb + 5, 100}, true, true, tb + 6},
        {"an open pair closes with an equal or later timestamp or ends", {tb + 5, 100, tb + 9}, false, true, tb + 9},
        {"a closed pair is followed by text", {tb + 5, 100, tb + 9, tb + 9}, true, true, -1},
    };
    for (const Case& c : cases) {
        // Timestamps unlikely as a whole, so that only the pairing rules decide.
        std::vector<float> logits(kVocab, 0.0f);
        // Together the timestamps weigh log 1501 - 10, about -2.7, well below token 100 at 3, so
        // the probability-mass rule does not ban text here.
        for (int t = tb; t < kVocab; ++t) logits[size_t(t)] = -10.0f;
        logits[100] = 3.0f;
        applyTimestampRules(logits, vocab(), c.sampled, std::nullopt);
        EXPECT_EQ(!banned(logits[100]), c.textAllowed) << c.name;
        EXPECT_EQ(!banned(logits[size_t(eot)]), c.eotAllowed) << c.name;
        int first = -1;
        for (int t = tb; t < kVocab && first < 0; ++t)
            if (!banned(logits[size_t(t)])) first = t;
        EXPECT_EQ(first, c.firstTimestampAllowed) << c.name;
    }
}

TEST(TimestampRules, maximum_initial_timestamp_and_probability_mass)
{
    std::vector<float> logits(kVocab, 0.0f);
    // A limit of 1.0 s is 50 steps of 0.02 s, so tb + 50 is the last opening timestamp allowed.
    applyTimestampRules(logits, vocab(), {}, 1.0);
    EXPECT_FALSE(banned(logits[size_t(tb + 50)]));
    EXPECT_TRUE(banned(logits[size_t(tb + 51)]));

    // 1501 timestamps at logit 1 outweigh a text token at 5 (log 1501 + 1 ≈ 8.3): text is banned.
    logits.assign(kVocab, -10.0f);
    for (int t = tb; t < kVocab; ++t) logits[size_t(t)] = 1.0f;
    logits[100] = 5.0f;
    applyTimestampRules(logits, vocab(), {tb, 100}, std::nullopt);
    EXPECT_TRUE(banned(logits[100]));
    logits[100] = 9.0f;
    // The rules edit the logits in place and have just banned text, so the text range is refilled
    // before the second call. Token 100 at 9 now beats the timestamps' 8.3 and stays.
    for (int t = 0; t < tb; ++t) logits[size_t(t)] = t == 100 ? 9.0f : -10.0f;
    applyTimestampRules(logits, vocab(), {tb, 100}, std::nullopt);
    EXPECT_FALSE(banned(logits[100]));
}

TEST(Suppression, control_tokens_options_and_blank)
{
    DecodingOptions o;
    o.suppressTokens = {500};
    std::vector<float> logits(kVocab, 0.0f);
    applySuppression(logits, vocab(), o, false);
    for (int t : {50258, 50266, 50359, 50360, 50361, 50362, 50363, 50364}) EXPECT_TRUE(banned(logits[size_t(t)])) << t;
    // The end token and the space stay open here; below, with suppressBlank set and the last
    // argument true, both are banned.
    for (int t : {eot, tb, 220, 100}) EXPECT_FALSE(banned(logits[size_t(t)])) << t;
    EXPECT_TRUE(banned(logits[500]));

    o.suppressBlank = true;
    o.withoutTimestamps = true;
    logits.assign(kVocab, 0.0f);
    applySuppression(logits, vocab(), o, true);
    EXPECT_TRUE(banned(logits[220]));
    EXPECT_TRUE(banned(logits[size_t(eot)]));
    EXPECT_TRUE(banned(logits[size_t(tb + 3)]));
}

TEST(Sampling, greedy_takes_the_maximum_and_top_k_keeps_to_the_k_best)
{
    std::vector<float> logits(1000, 0.0f);
    logits[7] = 3.0f;
    logits[9] = 2.9f;
    logits[11] = 2.8f;
    std::mt19937 rng(1);
    EXPECT_EQ(selectToken(logits, 0.0f, 5, rng), 7);
    std::set<int> seen;
    // Tokens 7 and 9 are almost equally likely (about 52 to 48 percent), so 300 draws show both.
    // Token 11 is only 0.1 behind 9, so its absence comes from the cut at k = 2.
    for (int i = 0; i < 300; ++i) seen.insert(selectToken(logits, 1.0f, 2, rng));
    EXPECT_EQ(seen, (std::set<int>{7, 9}));
    // Equal seeds must give equal draws: the choice may depend on nothing but the logits and the
    // generator's state.
    std::mt19937 a(5), b(5);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(selectToken(logits, 0.8f, 5, a), selectToken(logits, 0.8f, 5, b));
}

TEST(Fallback, thresholds_decide_retries_and_silence)
{
    DecodingOptions o;
    struct Case { const char* name; double ratio, avg, first, noSpeech; bool fallback, silent; };
    // The rows are judged against the default thresholds. "unlikely" and "silence" differ only in
    // the no-speech probability, 0.1 against 0.7: the higher one turns a retry into silence. The
    // last row shows that 0.7 alone is not enough while the average log probability is good.
    const Case cases[] = {
        {"good", 1.5, -0.3, -0.2, 0.1, false, false},
        {"repetitive", 2.5, -0.3, -0.2, 0.1, true, false},
        {"unlikely", 1.5, -1.2, -0.2, 0.1, true, false},
        {"unlikely first token", 1.5, -0.3, -1.6, 0.1, true, false},
        {"silence", 1.5, -1.2, -0.2, 0.7, false, true},
        {"speech with high no-speech probability", 1.5, -0.5, -0.2, 0.7, false, false},
    };
    for (const Case& c : cases) {
        WindowDecode d;
        d.tokens = {1, 2};
        d.compressionRatio = c.ratio;
        d.avgLogProb = c.avg;
        d.firstTokenLogProb = c.first;
        d.noSpeechProb = c.noSpeech;
        EXPECT_EQ(needsFallback(d, o), c.fallback) << c.name;
        EXPECT_EQ(isSilent(d, o), c.silent) << c.name;
    }
    std::string repeated;
    for (int i = 0; i < 40; ++i) repeated += "ありがとうございます。";
    EXPECT_GT(compressionRatio(repeated), 2.4);
    EXPECT_LT(compressionRatio("今日は良い天気ですね。"), 2.4);
}

// Logits from a rule over the tokens so far; counts resets (one per attempt).
class ScriptedModel final : public TokenModel {
public:
    explicit ScriptedModel(std::function<std::vector<float>(const std::vector<int>&)> rule) : m_rule(std::move(rule)) {}
    // Forgetting the history makes the next attempt start again from the prompt, so rules that go
    // by history length stay valid.
    void reset() override
    {
        m_history.clear();
        ++resets;
    }
    // Returns one row of kVocab logits per token passed in, one after the other, so a three-token
    // prompt gives three rows. The history carries over between calls, so a caller passes only the
    // new tokens.
    std::vector<float> forward(const std::vector<int>& tokens) override
    {
        std::vector<float> out;
        for (int t : tokens) {
            m_history.push_back(t);
            const std::vector<float> row = m_rule(m_history);
            out.insert(out.end(), row.begin(), row.end());
        }
        return out;
    }
    int vocabSize() const override { return kVocab; }
    int contextSize() const override { return 448; }
    int resets = 0;

private:
    std::function<std::vector<float>(const std::vector<int>&)> m_rule;
    std::vector<int> m_history;
};

TEST(Decoding, greedy_window_follows_the_model_and_keeps_its_scores)
{
    // <|0.00|> w100 w200 <|1.00|> <|endoftext|>, each at a clear peak.
    const std::vector<int> script = {tb, 100, 200, tb + 50, eot};
    ScriptedModel model([&](const std::vector<int>& h) {
        std::vector<float> l(kVocab, 0.0f);
        // For the first two prompt tokens the unsigned subtraction wraps to a huge value, fails
        // the bound below and leaves the row flat. The third prompt token gives step 0, which
        // predicts tb.
        const size_t step = h.size() - 3;  // the prompt is sot, language, task
        if (step < script.size()) l[size_t(script[step])] = 20.0f;
        return l;
    });
    DecodingOptions o;
    int sot = -1;
    const std::vector<int> prompt = initialTokens(vocab(), 50266, o, sot);
    EXPECT_EQ(prompt, (std::vector<int>{50258, 50266, 50360}));
    EXPECT_EQ(sot, 0);
    std::mt19937 rng(0);
    const WindowDecode d = decodeWithFallback(model, vocab(), prompt, sot, o, rng);
    EXPECT_EQ(d.tokens, (std::vector<int>{tb, 100, 200, tb + 50}));
    EXPECT_EQ(model.resets, 1);
    // The divisor is 5 for four kept tokens, because the end token's log probability is counted in
    // the sum too.
    EXPECT_NEAR(d.avgLogProb, d.sumLogProb / 5.0, 1e-12);
    // A peak of 20 over some 51865 zeros loses only about 0.0001 in log probability per token.
    EXPECT_GT(d.avgLogProb, -0.01);
    EXPECT_EQ(d.temperature, 0.0f);

    // The window starts at 30.0 s, so <|1.00|> ends the segment at 31.0. The final false keeps the
    // timestamp tokens in the text.
    const WindowSegments s = splitSegments(d.tokens, vocab(), 30.0, 3000, false);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].text, "<|0.00|> w100 w200<|1.00|>");
    EXPECT_DOUBLE_EQ(s.segments[0].start, 30.0);
    EXPECT_DOUBLE_EQ(s.segments[0].end, 31.0);
    EXPECT_EQ(s.seekFrames, 3000);  // ends with a single timestamp: the whole window is done
}

TEST(Decoding, uncertain_windows_retry_at_rising_temperatures)
{
    struct Case { int fallbackCount; float noSpeechLogit; int attempts; float lastTemperature; };
    // Five fallbacks make six attempts at 0, 0.2, 0.4, 0.6, 0.8 and 1.0; one fallback stops at
    // 0.2. In the third case the window counts as silent, which ends the retries after the first
    // attempt.
    const Case cases[] = {{5, 0.0f, 6, 1.0f}, {1, 0.0f, 2, 0.2f}, {5, 30.0f, 1, 0.0f}};
    for (const Case& c : cases) {
        // Flat logits: every choice is unlikely, so every attempt fails the log-probability threshold.
        ScriptedModel model([&](const std::vector<int>& h) {
            std::vector<float> l(kVocab, 0.0f);
            // A history of one token is the row after the first prompt token. A logit of 30 there
            // puts the no-speech probability near 1, while 0 leaves it at 1 in 51866.
            if (h.size() == 1) l[50363] = c.noSpeechLogit;  // <|nospeech|> at the start of transcript
            return l;
        });
        DecodingOptions o;
        o.temperatureFallbackCount = c.fallbackCount;
        // Flat logits give no clear end token, so this cap bounds each attempt.
        o.sampleLength = 8;
        int sot = 0;
        const std::vector<int> prompt = initialTokens(vocab(), 50266, o, sot);
        std::mt19937 rng(0);
        const WindowDecode d = decodeWithFallback(model, vocab(), prompt, sot, o, rng);
        EXPECT_EQ(model.resets, c.attempts) << c.fallbackCount;
        EXPECT_FLOAT_EQ(d.temperature, c.lastTemperature);
        EXPECT_LE(d.tokens.size(), 8u);
        EXPECT_EQ(isSilent(d, o), c.noSpeechLogit > 0);
    }
}

TEST(Decoding, language_detection_takes_the_likeliest_language)
{
    ScriptedModel model([](const std::vector<int>&) {
        std::vector<float> l(kVocab, 0.0f);
        l[100] = 50.0f;      // a text token: not a language
        l[50266] = 4.0f;     // ja
        l[50259] = 3.0f;     // en
        return l;
    });
    // Token 100 has the highest logit of all, so 50266 can win only if the comparison is confined
    // to language tokens.
    const int token = detectLanguage(model, vocab());
    EXPECT_EQ(token, 50266);
    EXPECT_EQ(vocab().languageCode(token), QStringLiteral("ja"));
}

TEST(Segments, cut_at_consecutive_timestamps_and_seek_to_the_last_one)
{
    struct Case {
        const char* name;
        std::vector<int> tokens;
        // Start and end in seconds, relative to the window's start.
        std::vector<std::pair<double, double>> times;
        // In frames, 100 to the second or two per timestamp step: tb + 30 is 0.6 s and so 60
        // frames.
        int seek;
    };
    // In the first row the cut falls between the two tb + 10, giving 0.0 to 0.2 and 0.2 to 0.4. In
    // the second, tb + 10 and tb + 12 differ but are still neighbours, so the cut leaves a gap
    // from 0.2 to 0.24.
    const Case cases[] = {
        {"two pairs, single timestamp ending", {tb, 1, 2, tb + 10, tb + 10, 3, tb + 20}, {{0.0, 0.2}, {0.2, 0.4}}, 2000},
        {"closed pairs: seek to the last timestamp", {tb, 1, tb + 10, tb + 12, 2, tb + 30, tb + 30}, {{0.0, 0.2}, {0.24, 0.6}}, 60},
        {"no pair: the window's length", {tb, 1, 2}, {{0.0, 20.0}}, 2000},
        {"one trailing timestamp gives the end", {tb, 1, tb + 50}, {{0.0, 1.0}}, 2000},
        {"no text: nothing, and the window still moves on", {tb, tb}, {}, 2000},
        {"nothing sampled", {}, {}, 2000},
    };
    for (const Case& c : cases) {
        // The window starts at 10.0 s and is 2000 frames long, which is where the 20.0 s end comes
        // from when no timestamp closes the text.
        const WindowSegments s = splitSegments(c.tokens, vocab(), 10.0, 2000, true);
        // Stops the test on a wrong count, since the loop below indexes the segments by the
        // expected times.
        ASSERT_EQ(s.segments.size(), c.times.size()) << c.name;
        for (size_t i = 0; i < c.times.size(); ++i) {
            EXPECT_NEAR(s.segments[i].start, 10.0 + c.times[i].first, 1e-9) << c.name;
            EXPECT_NEAR(s.segments[i].end, 10.0 + c.times[i].second, 1e-9) << c.name;
            EXPECT_EQ(s.segments[i].text.find("<|"), std::string::npos) << c.name;  // special tokens skipped
        }
        EXPECT_EQ(s.seekFrames, c.seek) << c.name;
    }
}

}  // namespace
}  // namespace uvo::speech

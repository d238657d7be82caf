#pragma once
// The decoding strategy: which token comes next (suppression, the timestamp rules, greedy or top-K
// sampling), when a window's result is retried at a higher temperature, and how its tokens become
// timed segments. Works on any TokenModel, so the rules are tested on constructed logits.
//
//   std::mt19937 rng(options.seed);
//   WindowDecode d = decodeWithFallback(decoder, vocab, prompt, /*sotIndex=*/0, options, rng);
//   WindowSegments s = splitSegments(d.tokens, vocab, timeOffset, segmentFrames);
//
// Not thread-safe per TokenModel; the functions keep no state of their own.

#include "platform/speech/Vocabulary.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace uvo::speech {

enum class Task { Transcribe, Translate };

// The decoding settings of one transcription (defaults: the values the program uses).
struct DecodingOptions {
    Task task = Task::Transcribe;
    std::optional<QString> language;  // none: identify it (with detectLanguage)
    bool detectLanguage = true;
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;  // retries after the first attempt
    int sampleLength = 224;            // most tokens sampled per window
    int topK = 5;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    std::optional<double> maxInitialTimestamp;  // seconds; none: no limit
    double windowClipTime = 1.0;  // a tail shorter than this after the first window is not decoded
    std::vector<int> promptTokens;  // previous text, after <|startofprev|>
    std::vector<int> prefixTokens;  // forced start of the sampled text
    bool suppressBlank = false;
    std::vector<int> suppressTokens;
    std::optional<double> compressionRatioThreshold = 2.4;
    std::optional<double> logProbThreshold = -1.0;
    std::optional<double> firstTokenLogProbThreshold = -1.5;
    std::optional<double> noSpeechThreshold = 0.6;
    uint32_t seed = 0;  // of the sampler at temperatures above 0 (fixed: same input, same output)
};

// What the decoding needs of the network: append tokens, get their logits.
class TokenModel {
public:
    virtual ~TokenModel() = default;
    virtual void reset() = 0;
    // Logits [tokens.size()][vocabSize()], or empty when the context is full.
    virtual std::vector<float> forward(const std::vector<int>& tokens) = 0;
    virtual int vocabSize() const = 0;
    virtual int contextSize() const = 0;
};

struct WindowDecode {
    std::vector<int> tokens;  // sampled, without the end of text
    double sumLogProb = 0.0;
    double avgLogProb = 0.0;
    double firstTokenLogProb = 0.0;
    double noSpeechProb = 0.0;
    double compressionRatio = 0.0;
    float temperature = 0.0f;
};

// --- single steps (exposed for tests) ---

// Tokens that are never sampled and those the options suppress; at the first sampled step also the
// blank and end of text with suppressBlank.
void applySuppression(std::vector<float>& logits, const Vocabulary& vocab, const DecodingOptions& options,
                      bool firstStep);
// Timestamps in pairs, never decreasing, a timestamp first, and timestamps forced when their total
// probability beats every text token.
void applyTimestampRules(std::vector<float>& logits, const Vocabulary& vocab, const std::vector<int>& sampled,
                         std::optional<double> maxInitialTimestamp);
// Greedy at temperature 0, else sampling from the topK most likely tokens at that temperature.
int selectToken(const std::vector<float>& logits, float temperature, int topK, std::mt19937& rng);
// UTF-8 bytes of the text over its zlib-compressed bytes.
double compressionRatio(const std::string& text);
bool needsFallback(const WindowDecode& d, const DecodingOptions& options);
// A window without speech: its no-speech probability is high and its text unlikely.
bool isSilent(const WindowDecode& d, const DecodingOptions& options);

// --- a window ---

// The start of the decoder input: [<|startofprev|> prompt…] <|startoftranscript|> language task
// [<|notimestamps|>] [prefix…]; `sotIndex` receives the position of <|startoftranscript|>.
std::vector<int> initialTokens(const Vocabulary& vocab, int languageToken, const DecodingOptions& options, int& sotIndex);
// The language token the model finds most likely after <|startoftranscript|> (the model must hold the
// encoded audio already).
int detectLanguage(TokenModel& model, const Vocabulary& vocab);
WindowDecode decodeWindow(TokenModel& model, const Vocabulary& vocab, const std::vector<int>& prompt, int sotIndex,
                          float temperature, const DecodingOptions& options, std::mt19937& rng);
// Attempts at temperature, temperature + increment, … (1 + temperatureFallbackCount in all) until one
// passes the thresholds; the last attempt is kept when none does.
WindowDecode decodeWithFallback(TokenModel& model, const Vocabulary& vocab, const std::vector<int>& prompt, int sotIndex,
                                const DecodingOptions& options, std::mt19937& rng);

struct Segment {
    double start = 0.0;  // seconds from the start of the audio handed to the engine
    double end = 0.0;
    std::vector<int> tokens;  // timestamps included
    std::string text;         // UTF-8
};

struct WindowSegments {
    std::vector<Segment> segments;
    int seekFrames = 0;  // how far the next window starts after this one (mel frames, > 0)
};

// Cuts sampled tokens at each pair of consecutive timestamps. `segmentFrames` is the window's length
// in mel frames (at most 3000); `timeOffset` the window's start in seconds.
WindowSegments splitSegments(const std::vector<int>& tokens, const Vocabulary& vocab, double timeOffset,
                             int segmentFrames, bool skipSpecialTokens);

}  // namespace uvo::speech

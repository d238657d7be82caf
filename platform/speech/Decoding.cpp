/*
 * Turns a token model's scores into tokens, judges the result and cuts it into timed segments.
 * decodeWindow runs the loop: it feeds the prompt, then repeatedly masks forbidden tokens with
 * minus infinity, picks one and feeds it back. The order of masking matters, since the timestamp
 * rules compare probabilities among the tokens that are still allowed. decodeWithFallback repeats
 * that loop at rising temperatures while needsFallback objects. splitSegments then uses the
 * timestamp tokens both for the segment times and for how far the next window moves on. The model
 * and the random generator are the only state carried between calls.
 */
#include "platform/speech/Decoding.h"

#include "platform/compute/Compute.h"
#include "platform/speech/LogMel.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace uvo::speech {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr int kFramesPerTimestamp = 2;  // 0.02 s per timestamp token, 0.01 s per mel frame

// Clamps both ends, so callers may pass ranges that are reversed or run past the vocabulary: with
// 10 logits, 12 to 15 becomes the empty range at 10.
void suppressRange(std::vector<float>& logits, int begin, int end)
{
    begin = std::clamp(begin, 0, int(logits.size()));
    end = std::clamp(end, begin, int(logits.size()));
    std::fill(logits.begin() + begin, logits.begin() + end, kNegInf);
}

// log Σ exp over [begin, end)
double logSumExp(const std::vector<float>& x, int begin, int end)
{
    // An empty range has probability zero, hence the log of zero; this also covers a vocabulary
    // without timestamps.
    if (end <= begin) return -std::numeric_limits<double>::infinity();
    return double(compute::logSumExp(x.data() + begin, end - begin));
}

std::vector<float> lastRow(const std::vector<float>& logits, int vocab)
{
    return std::vector<float>(logits.end() - vocab, logits.end());
}

// Checks that the id really stands for a space, so a vocabulary laid out differently gets -1 and
// no unrelated token is suppressed.
int blankToken(const Vocabulary& vocab)
{
    static constexpr int kSpace = 220;  // " " in the byte-level vocabulary
    return vocab.text(kSpace) == " " ? kSpace : -1;
}

}  // namespace

void applySuppression(std::vector<float>& logits, const Vocabulary& vocab, const DecodingOptions& options, bool firstStep)
{
    const SpecialTokens& s = vocab.special();
    const int n = int(logits.size());
    // Everything between end of text and the timestamps is control, never text.
    suppressRange(logits, s.sot, s.timestampBegin);
    if (options.withoutTimestamps) suppressRange(logits, s.timestampBegin, n);
    for (int t : options.suppressTokens)
        if (t >= 0 && t < n) logits[size_t(t)] = kNegInf;
    // Only the first step is restricted, so that a window cannot begin with a blank or end at
    // once.
    if (options.suppressBlank && firstStep) {
        if (int b = blankToken(vocab); b >= 0) logits[size_t(b)] = kNegInf;
        logits[size_t(s.eot)] = kNegInf;
    }
}

// Expects logits already masked by applySuppression, and in sampled the tokens so far including
// any forced prefix. The last two tokens decide whether a timestamp pair is open or closed.
void applyTimestampRules(std::vector<float>& logits, const Vocabulary& vocab, const std::vector<int>& sampled,
                         std::optional<double> maxInitialTimestamp)
{
    const SpecialTokens& s = vocab.special();
    const int tb = s.timestampBegin, n = int(logits.size());
    const size_t len = sampled.size();
    const bool lastWasTimestamp = len >= 1 && sampled[len - 1] >= tb;
    // Counts as true with fewer than two tokens, so a lone opening timestamp is treated like a
    // closed pair and must be followed by text.
    const bool penultimateWasTimestamp = len < 2 || sampled[len - 2] >= tb;
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp) {
            suppressRange(logits, tb, n);  // a pair just closed: text must follow
        } else {
            // Text is masked but end of text is kept. After text and one timestamp, the next token
            // is thus a timestamp or the end.
            suppressRange(logits, 0, s.eot);  // an open pair: its end or the end of text
        }
    }
    int lastTimestamp = -1;
    for (int t : sampled)
        if (t >= tb) lastTimestamp = t;
    if (lastTimestamp >= 0) {
        // Never decreasing; a new pair starts strictly after the previous one.
        const int limit = (lastWasTimestamp && !penultimateWasTimestamp) ? lastTimestamp : lastTimestamp + 1;
        suppressRange(logits, tb, limit);
    }
    if (len == 0) {
        suppressRange(logits, 0, tb);
        if (maxInitialTimestamp) {
            // A limit of 1.0 s gives 50 steps, leaving tb to tb + 50 selectable.
            const int steps = int(std::lround(*maxInitialTimestamp / SpecialTokens::kTimestampSeconds));
            suppressRange(logits, tb + steps + 1, n);
        }
    }
    // When the timestamps together are more likely than any single text token, take a timestamp.
    const double all = logSumExp(logits, 0, n);
    // Three timestamps at 0.15 each total 0.45 and beat a best text token at 0.4, although no
    // single timestamp would. End of text counts on the text side here.
    const double timestampMass = logSumExp(logits, tb, n) - all;
    float maxText = kNegInf;
    for (int i = 0; i < tb; ++i) maxText = std::max(maxText, logits[size_t(i)]);
    // Without any text left there is nothing to mask, so the comparison is skipped.
    if (maxText != kNegInf && timestampMass > double(maxText) - all) suppressRange(logits, 0, tb);
}

int selectToken(const std::vector<float>& logits, float temperature, int topK, std::mt19937& rng)
{
    const int n = int(logits.size());
    // Ties go to the lowest token id, and the random generator is not advanced.
    if (temperature <= 0.0f || topK == 1) return int(std::max_element(logits.begin(), logits.end()) - logits.begin());
    // A topK of zero or less means the whole vocabulary.
    const int k = std::clamp(topK <= 0 ? n : topK, 1, n);
    // The k best in one pass (k is small), best first.
    std::vector<int> idx;
    // One extra place, since a new token is inserted before the worst one is dropped.
    idx.reserve(size_t(k) + 1);
    for (int t = 0; t < n; ++t) {
        if (int(idx.size()) == k && !(logits[size_t(t)] > logits[size_t(idx.back())])) continue;
        // Keeps the list sorted by falling score, with equal scores in id order. For k = 2 and
        // scores 1, 3, 2 it goes from [0] to [1, 0], then to [1, 2] after dropping token 0.
        auto at = std::upper_bound(idx.begin(), idx.end(), t, [&](int a, int b) { return logits[size_t(a)] > logits[size_t(b)]; });
        idx.insert(at, t);
        if (int(idx.size()) > k) idx.pop_back();
    }
    const float top = logits[size_t(idx[0])];
    std::vector<double> weights(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) {
        const float l = logits[size_t(idx[size_t(i)])];
        // Measuring from the best score gives that token weight 1 and the rest less, so the
        // exponential cannot overflow. At temperature 0.5, a score 1 lower weighs exp(-2), about
        // 0.135.
        weights[size_t(i)] = l == kNegInf ? 0.0 : std::exp((double(l) - top) / temperature);
    }
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    return idx[size_t(pick(rng))];
}

// Repetitive text compresses well and so scores high, which is how needsFallback notices a decoder
// stuck in a loop. Empty text and a failed compression give 0.
double compressionRatio(const std::string& text)
{
    if (text.empty()) return 0.0;
    // In: the room in the buffer, zlib's upper bound for this input; out: the bytes actually
    // written, which the ratio is based on.
    uLongf size = compressBound(uLong(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK || size == 0)
        return 0.0;
    return double(text.size()) / double(size);
}

// Any one threshold is enough to ask for a retry, and an unset one is skipped. The comparisons are
// strict, so a ratio of exactly 2.4 passes a limit of 2.4.
bool needsFallback(const WindowDecode& d, const DecodingOptions& o)
{
    bool fallback = false;
    if (o.compressionRatioThreshold && d.compressionRatio > *o.compressionRatioThreshold) fallback = true;
    if (o.logProbThreshold && d.avgLogProb < *o.logProbThreshold) fallback = true;
    if (o.firstTokenLogProbThreshold && !d.tokens.empty() && d.firstTokenLogProb < *o.firstTokenLogProbThreshold)
        fallback = true;
    // Silence is not improved by sampling harder.
    if (o.noSpeechThreshold && d.noSpeechProb > *o.noSpeechThreshold) fallback = false;
    return fallback;
}

bool isSilent(const WindowDecode& d, const DecodingOptions& o)
{
    // With limits of 0.6 and -1.0, a no-speech probability of 0.7 is silence at an average of -1.2
    // but not at -0.5: confident text outweighs it.
    if (!o.noSpeechThreshold || d.noSpeechProb <= *o.noSpeechThreshold) return false;
    return !o.logProbThreshold || d.avgLogProb < *o.logProbThreshold;
}

std::vector<int> initialTokens(const Vocabulary& vocab, int languageToken, const DecodingOptions& o, int& sotIndex)
{
    const SpecialTokens& s = vocab.special();
    std::vector<int> tokens;
    if (!o.promptTokens.empty()) {
        tokens.push_back(s.startOfPrev);
        tokens.insert(tokens.end(), o.promptTokens.begin(), o.promptTokens.end());
    }
    // Zero without previous text, otherwise one more than its length: ten prompt tokens put it at
    // 11. decodeWindow reads the no-speech probability from this row.
    sotIndex = int(tokens.size());
    tokens.push_back(s.sot);
    if (languageToken >= 0) tokens.push_back(languageToken);
    tokens.push_back(o.task == Task::Translate ? s.translate : s.transcribe);
    if (o.withoutTimestamps) tokens.push_back(s.noTimestamps);
    // decodeWindow starts its own token list with the same prefix, so both must be given the same
    // options.
    tokens.insert(tokens.end(), o.prefixTokens.begin(), o.prefixTokens.end());
    return tokens;
}

int detectLanguage(TokenModel& model, const Vocabulary& vocab)
{
    const SpecialTokens& s = vocab.special();
    model.reset();
    const std::vector<float> logits = model.forward({s.sot});
    // The -1 makes initialTokens leave the language token out.
    if (logits.empty()) return -1;
    int best = -1;
    float bestLogit = kNegInf;
    // The first candidate is taken whatever its score, so a result is found even if all are minus
    // infinity.
    for (int t = s.languageBegin; t < s.languageBegin + s.languageCount; ++t)
        if (best < 0 || logits[size_t(t)] > bestLogit) {
            best = t;
            bestLogit = logits[size_t(t)];
        }
    return best;
}

WindowDecode decodeWindow(TokenModel& model, const Vocabulary& vocab, const std::vector<int>& prompt, int sotIndex,
                          float temperature, const DecodingOptions& o, std::mt19937& rng)
{
    WindowDecode d;
    d.temperature = temperature;
    const int nv = model.vocabSize();
    const SpecialTokens& s = vocab.special();
    // Rewinds the text only; the audio already set in the model serves every attempt.
    model.reset();
    const std::vector<float> first = model.forward(prompt);
    // The default result has zero probabilities and no tokens, which passes the default
    // thresholds, so a failed prompt is not retried.
    if (first.empty()) return d;
    {
        // The row after the start token, taken before any masking, so the no-speech share is
        // measured against the whole vocabulary.
        std::vector<float> sotRow(first.begin() + size_t(sotIndex) * nv, first.begin() + size_t(sotIndex + 1) * nv);
        const double lse = logSumExp(sotRow, 0, nv);
        d.noSpeechProb = std::exp(double(sotRow[size_t(s.noSpeech)]) - lse);
    }
    std::vector<float> logits = lastRow(first, nv);
    const int room = model.contextSize() - int(prompt.size());
    // The prompt uses up context too: with 448 positions, 3 prompt tokens leave the limit at 224,
    // while 300 leave room for 148.
    const int maxTokens = std::min({o.sampleLength, model.contextSize() / 2, room});
    // Starting with the prefix lets the timestamp rules see it; it is removed again from the
    // result.
    std::vector<int> sampled(o.prefixTokens);
    for (int step = 0; step < maxTokens; ++step) {
        applySuppression(logits, vocab, o, step == 0);
        if (!o.withoutTimestamps) applyTimestampRules(logits, vocab, sampled, o.maxInitialTimestamp);
        const int token = selectToken(logits, temperature, o.topK, rng);
        // Normalised over the tokens left after masking and without the temperature, so attempts
        // at different temperatures stay comparable.
        const double lp = double(logits[size_t(token)]) - logSumExp(logits, 0, nv);
        d.sumLogProb += lp;
        if (step == 0) d.firstTokenLogProb = lp;
        if (token == s.eot) break;
        sampled.push_back(token);
        // Saves a pass through the model whose logits would not be used.
        if (step + 1 == maxTokens) break;
        std::vector<float> next = model.forward({token});
        if (next.empty()) break;
        // One token in, one row out: no copy of the vocabulary-wide row.
        logits = next.size() == size_t(nv) ? std::move(next) : lastRow(next, nv);
    }
    d.tokens.assign(sampled.begin() + ptrdiff_t(o.prefixTokens.size()), sampled.end());
    // The extra one stands for end of text, whose log probability is added before the loop breaks:
    // 3 tokens summing to -2 give -0.5. It also keeps an empty result from dividing by zero.
    d.avgLogProb = d.sumLogProb / double(d.tokens.size() + 1);
    d.compressionRatio = compressionRatio(vocab.decode(d.tokens, /*skipSpecial=*/true));
    return d;
}

WindowDecode decodeWithFallback(TokenModel& model, const Vocabulary& vocab, const std::vector<int>& prompt, int sotIndex,
                                const DecodingOptions& o, std::mt19937& rng)
{
    WindowDecode d;
    const int attempts = 1 + std::max(0, o.temperatureFallbackCount);
    for (int i = 0; i < attempts; ++i) {
        // The defaults try 0, 0.2 and so on up to 1.0. The generator carries on between attempts
        // instead of being seeded again.
        const float t = o.temperature + float(i) * o.temperatureIncrementOnFallback;
        d = decodeWindow(model, vocab, prompt, sotIndex, t, o, rng);
        if (!needsFallback(d, o)) break;
    }
    return d;
}

WindowSegments splitSegments(const std::vector<int>& tokens, const Vocabulary& vocab, double timeOffset,
                             int segmentFrames, bool skipSpecialTokens)
{
    WindowSegments out;
    const int tb = vocab.special().timestampBegin;
    const double step = SpecialTokens::kTimestampSeconds;
    auto isTs = [&](size_t i) { return tokens[i] >= tb; };
    auto add = [&](double start, double end, std::vector<int> seg) {
        bool hasText = false;
        for (int t : seg) hasText |= !vocab.isSpecial(t);
        // Drops pieces holding only timestamps or other special tokens; the caller's position
        // still advances past them.
        if (!hasText) return;
        Segment s;
        s.start = start;
        s.end = end;
        s.text = vocab.decode(seg, skipSpecialTokens);
        s.tokens = std::move(seg);
        out.segments.push_back(std::move(s));
    };
    const size_t n = tokens.size();
    // Text followed by one last timestamp: the speech ended there with nothing begun after it.
    const bool singleTimestampEnding = n >= 2 && !isTs(n - 2) && isTs(n - 1);
    std::vector<size_t> cuts;
    // A cut falls between the two timestamps, so one closes its segment and the other opens the
    // next.
    for (size_t i = 1; i < n; ++i)
        if (isTs(i - 1) && isTs(i)) cuts.push_back(i);
    if (!cuts.empty()) {
        if (singleTimestampEnding) cuts.push_back(n);
        size_t last = 0;
        for (size_t cut : cuts) {
            std::vector<int> seg(tokens.begin() + ptrdiff_t(last), tokens.begin() + ptrdiff_t(cut));
            const int startPos = seg.front() >= tb ? seg.front() - tb : 0;
            // A piece without a closing timestamp ends at its own start, giving it no length.
            const int endPos = seg.back() >= tb ? seg.back() - tb : startPos;
            add(timeOffset + startPos * step, timeOffset + endPos * step, std::move(seg));
            last = cut;
        }
        if (singleTimestampEnding) {
            out.seekFrames = segmentFrames;
        } else {
            // Resumes at the timestamp that closed the last complete segment, so unfinished text
            // after it is decoded again. If that is tb + 100, the next window starts 200 frames,
            // or 2 s, later.
            out.seekFrames = (tokens[last - 1] - tb) * kFramesPerTimestamp;
        }
    } else {
        double duration = double(segmentFrames) * kHopLength / kSampleRate;
        int lastTs = -1;
        for (int t : tokens)
            if (t >= tb) lastTs = t;
        // Without a pair, the last timestamp above zero sets the length; a zero one would leave
        // the segment empty, so the full window length is kept.
        if (lastTs > tb) duration = (lastTs - tb) * step;
        add(timeOffset, timeOffset + duration, tokens);
        out.seekFrames = segmentFrames;
    }
    // A window must always move on (a pair of zero timestamps would otherwise repeat it forever).
    if (out.seekFrames <= 0 || out.seekFrames > segmentFrames) out.seekFrames = segmentFrames;
    return out;
}

}  // namespace uvo::speech

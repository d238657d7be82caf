// Each stage of the network against a straightforward double-precision implementation written here
// from the published model definition (naive loops, no caches), on tiny generated models.
#include "platform/speech/Decoder.h"
#include "platform/speech/Encoder.h"
#include "platform/speech/LogMel.h"
#include "platform/speech/WhisperEngine.h"
#include "tests/platform/speech/ModelWriter.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace uvo::speech {
namespace {

using compute::WeightType;
using Mat = std::vector<double>;  // row-major

// Builds a model file once for a given type, mel count and vocabulary size, then hands out the
// same loaded model on later calls. The reference is a pointer to const, so tests can share one
// model without one of them changing the weights under another.
std::shared_ptr<const WhisperModel> tinyModel(WeightType type, int mels = 80, int vocab = 51865)
{
    // The key holds the three arguments, so a call that differs in just one of them gets its own
    // model. Entries live until the process ends, and so do the weights they hold.
    static std::map<std::tuple<int, int, int>, std::shared_ptr<const WhisperModel>> cache;
    auto& slot = cache[{int(type), mels, vocab}];
    if (!slot) {
        const QString path = QDir(uvo::test::root()).filePath(QStringLiteral("layers-%1-%2.bin").arg(int(type)).arg(mels));
        EXPECT_TRUE(test::writeModel(path, test::tinySpec(mels, vocab, type)));
        auto m = WhisperModel::load(path);
        EXPECT_TRUE(m);
        slot = *m;
    }
    return slot;
}

// A 440 Hz tone of amplitude 0.3 with Gaussian noise of deviation 0.05 on top, sampled at 16 kHz.
// The noise puts energy in mel bands the tone would leave near the floor. The seed fixes the
// samples, so a failing comparison can be repeated.
std::vector<float> testSignal(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(i) / 16000.0)) + noise(rng);
    return x;
}

// Turns a stored weight matrix into doubles through a float row, since dequantizeRow writes
// floats. The reference therefore works on the already quantized values, and a difference from the
// tested code measures its arithmetic and not the loss of the weight format.
Mat expand(const compute::WeightView& w)
{
    Mat m(size_t(w.rows * w.cols));
    std::vector<float> row(static_cast<size_t>(w.cols));
    for (int64_t r = 0; r < w.rows; ++r) {
        compute::dequantizeRow(w.type, w.row(r), row.data(), w.cols);
        for (int64_t c = 0; c < w.cols; ++c) m[size_t(r * w.cols + c)] = row[size_t(c)];
    }
    return m;
}

// y[n][out] = x[n][in] · Wᵀ + b
Mat linear(const Mat& x, int n, const Linear& l)
{
    // A weight row belongs to one output, so w is out × in and the inner loop walks along a row;
    // no transpose is made.
    const Mat w = expand(l.w);
    const int in = int(l.w.cols), out = int(l.w.rows);
    Mat y(size_t(n) * out);
    for (int i = 0; i < n; ++i)
        for (int o = 0; o < out; ++o) {
            // An empty bias vector stands for a layer without bias, as with the key projection of
            // attention, and must not be indexed.
            double s = l.b.empty() ? 0.0 : l.b[size_t(o)];
            for (int k = 0; k < in; ++k) s += x[size_t(i) * in + k] * w[size_t(o) * in + k];
            y[size_t(i) * out + o] = s;
        }
    return y;
}

// Takes x by value and normalises that copy, so a caller's matrix keeps its raw values for the
// residual sum. The width comes from the size of gamma, not from an argument.
Mat layerNorm(Mat x, int n, const Norm& nm)
{
    const size_t d = nm.gamma.size();
    for (int i = 0; i < n; ++i) {
        double mean = 0, var = 0;
        for (size_t k = 0; k < d; ++k) mean += x[i * d + k];
        mean /= double(d);
        for (size_t k = 0; k < d; ++k) var += (x[i * d + k] - mean) * (x[i * d + k] - mean);
        // The variance divides by d, not d - 1, and the 1e-5 is added under the square root. A row
        // of equal values thus gives 0 before scaling and ends as beta instead of dividing by
        // zero.
        var /= double(d);
        for (size_t k = 0; k < d; ++k) x[i * d + k] = (x[i * d + k] - mean) / std::sqrt(var + 1e-5) * nm.gamma[k] + nm.beta[k];
    }
    return x;
}

// The exact form through erf, not the tanh approximation: gelu(1) = 0.5 · (1 + 0.6827) = 0.8413.
double gelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

// softmax(q kᵀ / √dh) v per head; query i sees keys [0, limit(i)).
Mat attention(const Mat& q, const Mat& k, const Mat& v, int nq, int nk, int d, int heads, bool causal, int past)
{
    // d must be a multiple of heads. Head h owns columns h · dh up to (h + 1) · dh of q, k, v and
    // the output, so the heads are never split into separate matrices.
    const int dh = d / heads;
    Mat out(size_t(nq) * d, 0.0);
    for (int h = 0; h < heads; ++h)
        for (int i = 0; i < nq; ++i) {
            // With causal set, nk plays no part: for past = 0, query 2 sees keys 0, 1 and 2. The
            // callers here pass past = 0 because the reference recomputes the full sequence and
            // has no cache.
            const int keys = causal ? past + i + 1 : nk;
            std::vector<double> s(static_cast<size_t>(keys));
            // The largest score is subtracted before exp, which leaves the quotient unchanged but
            // keeps the exponents at or below 0. Scores 1000 and 998 become 1 and 0.135 where
            // exp(1000) would overflow, and z is at least 1.
            double mx = -1e300;
            for (int t = 0; t < keys; ++t) {
                double dot = 0;
                for (int j = 0; j < dh; ++j) dot += q[size_t(i) * d + h * dh + j] * k[size_t(t) * d + h * dh + j];
                s[size_t(t)] = dot / std::sqrt(double(dh));
                mx = std::max(mx, s[size_t(t)]);
            }
            double z = 0;
            // The assignment inside the sum replaces each score by its exponential, so the next
            // loop reads weights from s and needs only the division by z.
            for (double& e : s) z += (e = std::exp(e - mx));
            for (int t = 0; t < keys; ++t)
                for (int j = 0; j < dh; ++j) out[size_t(i) * d + h * dh + j] += s[size_t(t)] / z * v[size_t(t) * d + h * dh + j];
        }
    return out;
}

// Self-attention with a residual: query, key and value come from the normalised input, while the
// result is added to the raw x. Adding it to h instead would give a different network.
Mat selfBlock(const Mat& x, int n, const Norm& ln, const Attention& a, int d, int heads, bool causal)
{
    const Mat h = layerNorm(x, n, ln);
    const Mat o = linear(attention(linear(h, n, a.query), linear(h, n, a.key), linear(h, n, a.value), n, n, d, heads, causal, 0), n, a.out);
    Mat y = x;
    for (size_t i = 0; i < y.size(); ++i) y[i] += o[i];
    return y;
}

// The feed-forward part, with the same residual rule as selfBlock. The hidden width is whatever l0
// has as rows; l2 has to bring it back to the width of x, or the sum below would run past o.
Mat mlpBlock(const Mat& x, int n, const Norm& ln, const Linear& l0, const Linear& l2)
{
    Mat h = linear(layerNorm(x, n, ln), n, l0);
    for (double& v : h) v = gelu(v);
    const Mat o = linear(h, n, l2);
    Mat y = x;
    for (size_t i = 0; i < y.size(); ++i) y[i] += o[i];
    return y;
}

// Computes the spectrogram with a direct 400-point transform per frame. The pad zeros follow the
// signal and count as audio, so they produce frames of their own.
Mat referenceMel(const std::vector<float>& x, size_t pad, const std::vector<float>& filters, int mels)
{
    const size_t total = x.size() + pad;
    // Room for 200 extra samples on both sides, half a transform, so that frame f is centred on
    // sample f · 160. The zeros written here also serve as the pad after the signal.
    std::vector<double> p(total + 400, 0.0);
    for (size_t i = 0; i < x.size(); ++i) p[200 + i] = x[i];
    // Mirrors the ends without repeating the edge sample: index 199 takes the value at 201, and
    // index 200 + total takes that at 198 + total. The right side mirrors the padded signal, so
    // the zeros must already be in place, and total has to exceed 200.
    for (size_t i = 1; i <= 200; ++i) {
        p[200 - i] = p[200 + i];
        p[200 + total - 1 + i] = p[200 + total - 1 - i];
    }
    const int frames = int(total / 160);
    Mat mel(size_t(mels) * frames);
    for (int f = 0; f < frames; ++f) {
        std::vector<double> power(201);
        // A real input of 400 samples has 400 / 2 + 1 = 201 distinct bins; the others mirror
        // these.
        for (int k = 0; k <= 200; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < 400; ++n) {
                // The periodic Hann window: it divides by 400, not 399, so the weight is 0 at n =
                // 0 and 1 at n = 200.
                const double w = 0.5 - 0.5 * std::cos(2 * M_PI * n / 400.0);
                re += w * p[size_t(f) * 160 + n] * std::cos(2 * M_PI * k * n / 400.0);
                im -= w * p[size_t(f) * 160 + n] * std::sin(2 * M_PI * k * n / 400.0);
            }
            power[size_t(k)] = re * re + im * im;
        }
        for (int m = 0; m < mels; ++m) {
            double s = 0;
            for (int k = 0; k <= 200; ++k) s += filters[size_t(m) * 201 + k] * power[size_t(k)];
            // The layout is band first, with the frames of one band side by side, which the
            // element-by-element comparison relies on. The floor of 1e-10 turns silence into -10
            // instead of the logarithm of zero.
            mel[size_t(m) * frames + f] = std::log10(std::max(s, 1e-10));
        }
    }
    // The maximum covers the whole spectrogram, so this step must wait until the last frame is
    // done. With a maximum of 1 the floor is -7: a value of 1 becomes 1.25, and -10 is raised to
    // -7 and becomes -0.75.
    const double mx = *std::max_element(mel.begin(), mel.end());
    for (double& v : mel) v = (std::max(v, mx - 8.0) + 4.0) / 4.0;
    return mel;
}

// Runs the two convolutions, the position values, the layers and the last normalisation with plain
// loops. The input is band first, 3000 frames per band, while h and x are time first, one row of d
// values per position.
Mat referenceEncoder(const WhisperModel& m, const std::vector<float>& melWindow)
{
    const HyperParams& hp = m.hparams();
    const EncoderWeights& w = m.encoder();
    const int d = hp.nAudioState, mels = hp.nMels, frames = 3000, ctx = 1500;
    Mat h(size_t(frames) * d);
    for (int t = 0; t < frames; ++t)
        for (int o = 0; o < d; ++o) {
            double s = w.conv1B[size_t(o)];
            for (int c = 0; c < mels; ++c)
                for (int j = 0; j < 3; ++j) {
                    // A kernel of width 3 centred on t. Frames outside the window count as zero
                    // and are skipped: t = 0 loses source -1 and t = 2999 loses source 3000.
                    const int src = t + j - 1;
                    if (src >= 0 && src < frames) s += w.conv1W[(size_t(o) * mels + c) * 3 + j] * melWindow[size_t(c) * frames + src];
                }
            h[size_t(t) * d + o] = gelu(s);
        }
    Mat x(size_t(ctx) * d);
    for (int t = 0; t < ctx; ++t)
        for (int o = 0; o < d; ++o) {
            double s = w.conv2B[size_t(o)];
            for (int c = 0; c < d; ++c)
                for (int j = 0; j < 3; ++j) {
                    // Stride 2 halves 3000 frames to 1500 positions. Position 0 reads -1, 0 and 1,
                    // and position 1499 reads 2997 to 2999, so only the left edge meets the zero
                    // padding.
                    const int src = 2 * t + j - 1;
                    if (src >= 0 && src < frames) s += w.conv2W[(size_t(o) * d + c) * 3 + j] * h[size_t(src) * d + c];
                }
            // The position values are added after the activation, so they reach the first layer
            // unchanged by it.
            x[size_t(t) * d + o] = gelu(s) + w.positional[size_t(t) * d + o];
        }
    for (const EncoderLayer& l : w.layers) {
        x = selfBlock(x, ctx, l.attnLn, l.attn, d, hp.nAudioHead, false);
        x = mlpBlock(x, ctx, l.mlpLn, l.mlp0, l.mlp2);
    }
    return layerNorm(x, ctx, w.lnPost);
}

// Logits of the last token of `tokens`, recomputing the whole sequence.
std::vector<double> referenceLogits(const WhisperModel& m, const Mat& enc, const std::vector<int>& tokens)
{
    const HyperParams& hp = m.hparams();
    const DecoderWeights& w = m.decoder();
    const int d = hp.nTextState, n = int(tokens.size());
    // One table serves twice: a row is the input vector of a token, and at the end the same rows
    // are the output weights. Dequantizing it once keeps both uses on identical values.
    const Mat emb = expand(w.tokenEmbedding);
    Mat x(size_t(n) * d);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < d; ++k) x[size_t(i) * d + k] = emb[size_t(tokens[size_t(i)]) * d + k] + w.positional[size_t(i) * d + k];
    for (const DecoderLayer& l : w.layers) {
        x = selfBlock(x, n, l.attnLn, l.attn, d, hp.nTextHead, true);
        // Cross-attention normalises the output of the self-attention, so the order self, cross,
        // feed-forward is part of the result.
        const Mat h = layerNorm(x, n, l.crossLn);
        // Queries come from the text, keys and values from the 1500 encoder positions. No mask
        // applies, as the audio is complete before the first token.
        const Mat o = linear(attention(linear(h, n, l.cross.query), linear(enc, 1500, l.cross.key),
                                       linear(enc, 1500, l.cross.value), n, 1500, d, hp.nTextHead, false, 0),
                             n, l.cross.out);
        for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
        x = mlpBlock(x, n, l.mlpLn, l.mlp0, l.mlp2);
    }
    x = layerNorm(x, n, w.ln);
    std::vector<double> logits(static_cast<size_t>(hp.nVocab));
    for (int v = 0; v < hp.nVocab; ++v) {
        double s = 0;
        // Only the last row is multiplied by the table, since the tests compare the prediction
        // after the last token.
        for (int k = 0; k < d; ++k) s += x[size_t(n - 1) * d + k] * emb[size_t(v) * d + k];
        logits[size_t(v)] = s;
    }
    return logits;
}

TEST(LogMel, matches_the_direct_transform)
{
    const auto model = tinyModel(WeightType::F32);
    const std::vector<float> x = testSignal(4000, 1);
    // Signal and pad make 4000 + 1600 = 5600 samples, and 5600 / 160 gives the 35 frames expected
    // below.
    const MelSpectrogram mel = logMelSpectrogram(x.data(), x.size(), model->melFilters(), 80, 1600);
    const Mat ref = referenceMel(x, 1600, model->melFilters(), 80);
    ASSERT_EQ(mel.frames, 35);
    ASSERT_EQ(mel.data.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(mel.data[i], ref[i], 2e-4) << i;
}

// Selects a kernel set for the life of the object. The destructor goes back to the detected set,
// not to the one that was active before, so scopes should follow one another: after an inner scope
// ends, an outer one would no longer be in force.
struct IsaScope {
    explicit IsaScope(compute::Isa isa) { compute::setIsa(isa); }
    ~IsaScope() { compute::setIsa(compute::detectedIsa()); }
};

// The first mel window of a test signal of half a window, as the encoder takes it.
std::vector<float> testWindow(const WhisperModel& model, uint32_t seed)
{
    // Half a window of signal leaves real audio in one part of the encoder input and the zero pad
    // in the rest, so both are compared. The 80 bands are fixed here, so the model passed in must
    // have 80 mels.
    const std::vector<float> x = testSignal(kWindowSamples / 2, seed);
    const MelSpectrogram mel = logMelSpectrogram(x.data(), x.size(), model.melFilters(), 80, kWindowSamples);
    std::vector<float> window;
    mel.window(0, window);
    return window;
}

// The portable set comes first, then the sets this processor reaches. The comparisons rely on the
// order of the Isa values: detecting Avx512 yields three sets, detecting Avx2 two.
std::vector<compute::Isa> kernelSets()
{
    std::vector<compute::Isa> sets{compute::Isa::Portable};
    if (compute::detectedIsa() >= compute::Isa::Avx2) sets.push_back(compute::Isa::Avx2);
    if (compute::detectedIsa() >= compute::Isa::Avx512) sets.push_back(compute::Isa::Avx512);
    return sets;
}

TEST(Encoder, matches_the_reference_for_f32_and_q5_0_weights)
{
    // Every kernel set is as exact as f32 within the weights' own format (the default one once
    // rounded both operands to bfloat16 and was 1e-2 off).
    for (WeightType type : {WeightType::F32, WeightType::Q5_0}) {
        const auto model = tinyModel(type);
        const std::vector<float> window = testWindow(*model, 2);
        // Computed once per weight type and reused for the kernel sets, because the naive loops
        // over 1500 × 1500 position pairs are the slow part of the test.
        const Mat ref = referenceEncoder(*model, window);
        for (compute::Isa isa : kernelSets()) {
            IsaScope scope(isa);
            std::vector<float> states;
            Encoder(*model).encode(window.data(), states);
            ASSERT_EQ(states.size(), ref.size());
            // Two measures: the largest error finds a single misplaced value, the root mean square
            // finds a small drift spread over many values, hence its bound is ten times tighter.
            double worst = 0, sumSq = 0;
            for (size_t i = 0; i < ref.size(); ++i) {
                worst = std::max(worst, std::fabs(states[i] - ref[i]));
                sumSq += (states[i] - ref[i]) * (states[i] - ref[i]);
            }
            EXPECT_LT(worst, 1e-3) << compute::weightTypeName(type) << " isa " << int(isa);
            EXPECT_LT(std::sqrt(sumSq / double(ref.size())), 1e-4) << compute::weightTypeName(type) << " isa " << int(isa);
        }
    }
}

TEST(Engine, first_step_logits_match_the_reference_on_every_kernel_set)
{
    // Encoder and the decoder's first step (the prompt) against the double-precision network on
    // the same (dequantized) weights: within 0.01 for logits spread over ±25 (bfloat16 encoder
    // products were 0.06 off, 8-bit activations in the decoder 0.15).
    const std::vector<int> prompt = {50258, 50266, 50359};
    for (WeightType type : {WeightType::F16, WeightType::Q8_0, WeightType::Q5_0}) {
        SCOPED_TRACE(compute::weightTypeName(type));
        const auto model = tinyModel(type);
        const std::vector<float> window = testWindow(*model, 4);
        const Mat refStates = referenceEncoder(*model, window);
        const std::vector<double> ref = referenceLogits(*model, refStates, prompt);
        for (compute::Isa isa : kernelSets()) {
            IsaScope scope(isa);
            std::vector<float> states;
            Encoder(*model).encode(window.data(), states);
            // The encoder bound is relative, the largest error over the largest reference value,
            // so it does not depend on the scale of the states a weight type produces.
            double encoderWorst = 0, encoderMax = 0;
            for (size_t i = 0; i < states.size(); ++i) {
                encoderWorst = std::max(encoderWorst, std::fabs(states[i] - refStates[i]));
                encoderMax = std::max(encoderMax, std::fabs(refStates[i]));
            }
            EXPECT_LT(encoderWorst / encoderMax, 1e-4) << "isa " << int(isa);
            Decoder decoder(*model);
            // The decoder gets the states of the tested encoder, while ref was built from
            // refStates. The final bound of 0.01 therefore covers the errors of both stages
            // together. The audio has to be set before the first forward call.
            decoder.setAudio(states);
            const std::vector<float> logits = decoder.forward(prompt);
            ASSERT_EQ(logits.size(), prompt.size() * ref.size());
            // forward returns one row of logits per token passed in, and the reference holds only
            // the last. With three prompt tokens the row starts at 2 · 51865 = 103730.
            const float* last = logits.data() + (prompt.size() - 1) * ref.size();
            double worst = 0;
            for (size_t v = 0; v < ref.size(); ++v) worst = std::max(worst, std::fabs(last[v] - ref[v]));
            EXPECT_LT(worst, 0.01) << "isa " << int(isa);
        }
    }
}

TEST(Decoder, cached_steps_match_recomputing_the_sequence)
{
    // Every kernel set agrees with the reference to float precision (8-bit activations for
    // quantized weights were once 0.15 off).
    struct Case { WeightType type; compute::Isa isa; double tolerance; };
    const Case cases[] = {{WeightType::F32, compute::detectedIsa(), 5e-3},
                          {WeightType::Q8_0, compute::Isa::Portable, 5e-3},
                          {WeightType::Q8_0, compute::detectedIsa(), 5e-3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(compute::weightTypeName(c.type));
        // Placed before the decoder is built, so that the audio projections and the steps both run
        // on the set of this case.
        IsaScope isa(c.isa);
        const auto model = tinyModel(c.type);
        std::mt19937 rng(7);
        std::normal_distribution<float> g;
        // Random states of unit variance replace the encoder, 1500 positions of the tiny model's
        // width of 64, so an encoder error cannot influence this test.
        std::vector<float> audio(size_t(1500) * 64);
        for (float& v : audio) v = g(rng);
        Decoder decoder(*model);
        decoder.setAudio(audio);
        const std::vector<int> tokens = {50258, 50266, 50359, 50364, 1234, 40000};
        std::vector<float> logits = decoder.forward({tokens[0], tokens[1], tokens[2]});
        ASSERT_EQ(logits.size(), size_t(3) * 51865);
        // Three tokens go in together and the others one at a time, which makes the later steps
        // depend on the keys and values kept from earlier calls. After the loop logits holds a
        // single row, that of the last token, as does the reference.
        for (size_t i = 3; i < tokens.size(); ++i) logits = decoder.forward({tokens[i]});
        const std::vector<double> ref = referenceLogits(*model, Mat(audio.begin(), audio.end()), tokens);
        double worst = 0, sumSq = 0;
        for (size_t v = 0; v < ref.size(); ++v) {
            // The error is relative for large logits and absolute near zero: at a reference of 24
            // the bound of 5e-3 allows 0.125, at 0 it allows 0.005. The root mean square below is
            // not scaled.
            worst = std::max(worst, std::fabs(logits[v] - ref[v]) / (1.0 + std::fabs(ref[v])));
            sumSq += (logits[v] - ref[v]) * (logits[v] - ref[v]);
        }
        EXPECT_LT(worst, c.tolerance);
        EXPECT_LT(std::sqrt(sumSq / double(ref.size())), c.tolerance / 3);
        // Past the text context the decoder refuses instead of writing outside its cache.
        decoder.reset();
        // The reset drops the six positions used so far, and 100 is a valid token, so the length
        // of the input is what gets refused.
        EXPECT_TRUE(decoder.forward(std::vector<int>(65, 100)).empty());
        // 60000 lies beyond the 51865 rows of the embedding table; an empty result, not an
        // exception, reports it.
        EXPECT_TRUE(decoder.forward({60000}).empty());
    }
}

// Rows of 256 values are regrouped for the step kernel where the processor has it: the steps must
// give the logits of the stored Q5_0 weights in f32 (the kernel's 16-bit activations move these
// logits, of a network with unit-variance audio states, by about 1e-3; a misplaced value or scale
// would move them by whole units).
TEST(Decoder, regrouped_step_weights_give_the_logits_of_the_stored_ones)
{
    if (!compute::packedQ5KernelAvailable()) GTEST_SKIP() << "no kernel for regrouped weights here";
    test::ModelSpec spec = test::tinySpec(80, 51865, WeightType::Q5_0);
    // Encoder and decoder change together because the decoder's cross-attention multiplies the
    // encoder states by its own weights. tinyModel cannot be used here, as it keeps the default
    // width.
    spec.hp.nAudioState = spec.hp.nTextState = 256;
    const QString path = QDir(uvo::test::root()).filePath(QStringLiteral("layers-q5-256.bin"));
    ASSERT_TRUE(test::writeModel(path, spec));
    const auto model = WhisperModel::load(path);
    ASSERT_TRUE(model);
    std::mt19937 rng(9);
    std::normal_distribution<float> g;
    std::vector<float> audio(size_t(1500) * 256);
    for (float& v : audio) v = g(rng);
    const std::vector<int> tokens = {50258, 50266, 50359, 50364, 1234, 40000, 7};
    // Returns the logits of all seven tokens: three rows from the prompt, then one per step. Both
    // runs see the same audio and tokens, so the kernel set of the steps is the only difference.
    auto run = [&](compute::Isa isa) {
        Decoder decoder(**model);
        {
            // The cross keys/values are encoder-sized products: the same f32 ones for both runs.
            IsaScope exact(compute::Isa::Avx2);
            decoder.setAudio(audio);
        }
        // Opened after the inner scope has closed, since that one's destructor selects the
        // detected set and would otherwise undo this choice.
        IsaScope scope(isa);
        std::vector<float> all = decoder.forward({tokens[0], tokens[1], tokens[2]});
        for (size_t i = 3; i < tokens.size(); ++i) {
            const std::vector<float> step = decoder.forward({tokens[i]});
            all.insert(all.end(), step.begin(), step.end());
        }
        return all;
    };
    const std::vector<float> regrouped = run(compute::detectedIsa()), stored = run(compute::Isa::Avx2);
    ASSERT_EQ(regrouped.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i)
        ASSERT_NEAR(regrouped[i], stored[i], 5e-3 * (1.0 + std::fabs(stored[i]))) << "logit " << i;
    // The first step on the regrouped weights (16-bit activations) within 0.01 of the double network.
    const std::vector<double> ref = referenceLogits(**model, Mat(audio.begin(), audio.end()), {tokens[0], tokens[1], tokens[2]});
    // Skips the rows of the first two prompt tokens; the third is the one referenceLogits computes
    // for this prompt.
    const float* first = regrouped.data() + 2 * ref.size();
    double worst = 0;
    for (size_t v = 0; v < ref.size(); ++v) worst = std::max(worst, std::fabs(first[v] - ref[v]));
    EXPECT_LT(worst, 0.01);
}

TEST(Engine, transcription_is_deterministic_and_seeks_through_long_input)
{
    const auto model = tinyModel(WeightType::Q8_0, 128, 51866);
    EngineSettings settings;
    settings.mel.threads = settings.encoder.threads = settings.decoder.threads = 4;
    auto engine = WhisperEngine::create(model, settings);
    // 45 seconds, while one window holds 3000 frames of 160 samples, or 30 seconds, so the engine
    // has to seek at least once.
    const std::vector<float> audio = testSignal(size_t(16000) * 45, 3);
    DecodingOptions options;
    // Leaves room for one retry at another temperature, so repeatability is checked with fallback
    // permitted. The second call uses the same engine, which also shows that nothing left over
    // from the first changes the result.
    options.temperatureFallbackCount = 1;
    auto first = engine->transcribe(audio, options);
    ASSERT_TRUE(first);
    EXPECT_GE(engine->lastTimings().windows, 2);
    EXPECT_FALSE(first->language.isEmpty());
    auto second = engine->transcribe(audio, options);
    ASSERT_TRUE(second);
    // Equal counts must be established first, because the loop indexes both lists with the size of
    // the first.
    ASSERT_EQ(first->segments.size(), second->segments.size());
    for (size_t i = 0; i < first->segments.size(); ++i) {
        EXPECT_EQ(first->segments[i].text, second->segments[i].text);
        EXPECT_EQ(first->segments[i].start, second->segments[i].start);
        EXPECT_LE(first->segments[i].start, first->segments[i].end);
    }
    // With detection off the given language is used, and an unknown code has to make the call fail
    // instead of falling back to some other language.
    options.detectLanguage = false;
    options.language = QStringLiteral("xx");
    EXPECT_FALSE(engine->transcribe(audio, options));
}

// The benchmarks' window token limit: no window samples more tokens, none is retried, and without
// the limit the same engine decodes as before.
TEST(Engine, a_window_token_limit_stops_every_window_at_its_first_temperature)
{
    const auto model = tinyModel(WeightType::Q8_0, 128, 51866);
    const std::vector<float> audio = testSignal(size_t(16000) * 20, 4);
    DecodingOptions options;
    options.language = QStringLiteral("ja");
    options.detectLanguage = false;
    // Three retries are permitted on purpose: if the limited engine made use of them, the extra
    // passes would show up in forwardSteps.
    options.temperatureFallbackCount = 3;
    EngineSettings settings;
    settings.mel.threads = settings.encoder.threads = settings.decoder.threads = 2;
    auto unlimited = WhisperEngine::create(model, settings);
    ASSERT_TRUE(unlimited->transcribe(audio, options));
    // Changed only after the first engine was created, so the two engines differ in nothing but
    // this limit.
    settings.windowTokenLimit = 4;
    auto limited = WhisperEngine::create(model, settings);
    ASSERT_TRUE(limited->transcribe(audio, options));
    const EngineTimings& t = limited->lastTimings();
    // One prompt pass per window, then at most three single-token passes after the first token.
    EXPECT_LE(t.forwardSteps, t.windows * 4);
    // Shows that the limit really cut something off. If the model ended its windows within four
    // tokens by itself, the bound above would hold without any limit.
    EXPECT_GT(unlimited->lastTimings().forwardSteps, t.forwardSteps);
}

}  // namespace
}  // namespace uvo::speech

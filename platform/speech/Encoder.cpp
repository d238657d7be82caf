/*
 * Turns one window of log-mel values into encoder states. Both convolutions run as matrix
 * products: im2col lays the three input steps around an output step into one row, and a product
 * with the flattened kernel yields that step's channels. The transformer layers then update m_x in
 * place, while m_h holds first the normalised input of a branch and then its output. These buffers
 * are members that encode overwrites, so two calls must not run at once on the same instance.
 */
#include "platform/speech/Encoder.h"

#include "platform/compute/Compute.h"
#include "platform/speech/LogMel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace uvo::speech {

namespace {

constexpr int kConvWidth = 3;

// columns[t][c·3 + j] = in(c, t·stride + j − 1), zero outside; `in(c, s)` reads channel c at step s.
template <class Read>
void im2col(int channels, int steps, int outSteps, int stride, Read in, std::vector<float>& columns)
{
    // A row is grouped by channel, then by kernel position, which is the order of the stored
    // kernels. The `in` callback hides that mel is laid out by channel but m_h by step.
    columns.resize(size_t(outSteps) * channels * kConvWidth);
    compute::parallelFor(outSteps, compute::grainFor(int64_t(channels) * kConvWidth, 8), [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t) {
            float* col = columns.data() + size_t(t) * channels * kConvWidth;
            for (int c = 0; c < channels; ++c)
                for (int j = 0; j < kConvWidth; ++j) {
                    // With stride 2, t = 0 reads steps -1, 0 and 1, the first as zero; over 3000
                    // steps, t = 1499 reads 2997 to 2999.
                    const int64_t s = t * stride + j - 1;
                    col[c * kConvWidth + j] = (s >= 0 && s < steps) ? in(c, s) : 0.0f;
                }
        }
    });
}

void addBias(float* x, int rows, int n, const std::vector<float>& bias)
{
    compute::parallelFor(rows, compute::grainFor(n, 8), [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) compute::addInPlace(x + r * n, bias.data(), n);
    });
}

// h = layerNorm(x), row by row over the pool (a copy on one thread left the others idle).
void normalizedCopy(const std::vector<float>& x, int rows, int d, const Norm& norm, std::vector<float>& h)
{
    // In encode, h starts with 2·ctx rows from conv1, so this shrinks it to ctx rows and keeps its
    // capacity.
    h.resize(x.size());
    compute::parallelFor(rows, compute::grainFor(4 * d, 4), [&](int64_t b, int64_t e) {
        std::memcpy(h.data() + b * d, x.data() + b * d, size_t((e - b) * d) * sizeof(float));
        compute::layerNorm(h.data() + b * d, e - b, d, norm.gamma.data(), norm.beta.data());
    });
}

// x += h over the pool.
void addResidual(std::vector<float>& x, const std::vector<float>& h, int rows, int d)
{
    compute::parallelFor(rows, compute::grainFor(d, 16), [&](int64_t b, int64_t e) {
        compute::addInPlace(x.data() + b * d, h.data() + b * d, (e - b) * d);
    });
}

void linear(const float* x, int rows, const Linear& l, float* y)
{
    compute::matmul(x, rows, l.w, l.b.empty() ? nullptr : l.b.data(), y);
}

}  // namespace

void attentionFull(const float* q, const float* k, const float* v, int nq, int nk, int d, int heads, float* out)
{
    compute::attention(q, k, v, nq, nk, d, heads, out);
}

Encoder::Encoder(const WhisperModel& model) : m_model(model) {}

void Encoder::encode(const float* mel, std::vector<float>& states)
{
    const HyperParams& hp = m_model.hparams();
    const EncoderWeights& w = m_model.encoder();
    // conv1 keeps the step count and conv2 halves it, so ctx = 1500 needs 3000 input frames, the
    // length of the mel window.
    const int d = hp.nAudioState, mels = hp.nMels, ctx = hp.nAudioCtx, frames = 2 * ctx;

    // conv1 over the mel frames, then GELU: h[frames][d]
    im2col(mels, kWindowFrames, frames, 1, [&](int c, int64_t s) { return mel[size_t(c) * kWindowFrames + s]; }, m_columns);
    m_h.resize(size_t(frames) * d);
    compute::gemm(true, frames, d, mels * kConvWidth, 1.0f, m_columns.data(), mels * kConvWidth, w.conv1W.data(),
                  mels * kConvWidth, 0.0f, m_h.data(), d);
    addBias(m_h.data(), frames, d, w.conv1B);
    compute::gelu(m_h.data(), int64_t(frames) * d);

    // conv2 with stride 2, GELU, positions: x[ctx][d]
    im2col(d, frames, ctx, 2, [&](int c, int64_t s) { return m_h[size_t(s) * d + c]; }, m_columns);
    m_x.resize(size_t(ctx) * d);
    compute::gemm(true, ctx, d, d * kConvWidth, 1.0f, m_columns.data(), d * kConvWidth, w.conv2W.data(), d * kConvWidth,
                  0.0f, m_x.data(), d);
    addBias(m_x.data(), ctx, d, w.conv2B);
    compute::gelu(m_x.data(), int64_t(ctx) * d);
    // Unmasked attention does not depend on the order of its inputs, so the positions must be
    // added before the first layer.
    compute::addInPlace(m_x.data(), w.positional.data(), int64_t(ctx) * d);

    const size_t n = size_t(ctx) * d;
    m_q.resize(n);
    m_k.resize(n);
    m_v.resize(n);
    m_attn.resize(n);
    // mlp0 widens a row from d to 4·d values and mlp2 brings it back.
    m_mlp.resize(n * 4);
    for (const EncoderLayer& l : w.layers) {
        normalizedCopy(m_x, ctx, d, l.attnLn, m_h);
        const compute::Product qkv[] = {{&l.attn.query.w, l.attn.query.b.empty() ? nullptr : l.attn.query.b.data(), m_q.data()},
                                        {&l.attn.key.w, l.attn.key.b.empty() ? nullptr : l.attn.key.b.data(), m_k.data()},
                                        {&l.attn.value.w, l.attn.value.b.empty() ? nullptr : l.attn.value.b.data(), m_v.data()}};
        // The key projection is loaded without a bias, so its empty vector becomes a null pointer
        // here.
        compute::matmul(m_h.data(), ctx, qkv, 3);
        attentionFull(m_q.data(), m_k.data(), m_v.data(), ctx, ctx, d, hp.nAudioHead, m_attn.data());
        // m_h can be overwritten because the normalised input is no longer needed once q, k and v
        // exist.
        linear(m_attn.data(), ctx, l.attn.out, m_h.data());
        // The branch output is added to the values from before the normalisation, which is why
        // normalizedCopy leaves m_x alone.
        addResidual(m_x, m_h, ctx, d);

        normalizedCopy(m_x, ctx, d, l.mlpLn, m_h);
        linear(m_h.data(), ctx, l.mlp0, m_mlp.data());
        compute::gelu(m_mlp.data(), int64_t(n) * 4);
        linear(m_mlp.data(), ctx, l.mlp2, m_h.data());
        addResidual(m_x, m_h, ctx, d);
    }
    compute::layerNorm(m_x.data(), ctx, d, w.lnPost.gamma.data(), w.lnPost.beta.data());
    states.assign(m_x.begin(), m_x.end());
}

}  // namespace uvo::speech

#include "platform/speech/Decoder.h"

#include "platform/compute/Compute.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace uvo::speech {

namespace {

void linear(const float* x, int rows, const Linear& l, float* y)
{
    compute::matmul(x, rows, l.w, l.b.empty() ? nullptr : l.b.data(), y);
}

}  // namespace

Decoder::Decoder(const WhisperModel& model) : m_model(model)
{
    const HyperParams& hp = model.hparams();
    const size_t layers = size_t(hp.nTextLayer);
    m_selfK.assign(layers, std::vector<float>(size_t(hp.nTextCtx) * hp.nTextState));
    m_selfV.assign(layers, std::vector<float>(size_t(hp.nTextCtx) * hp.nTextState));
    m_crossKt.resize(layers);
    m_crossVt.resize(layers);
}

void Decoder::setAudio(const std::vector<float>& states)
{
    const HyperParams& hp = m_model.hparams();
    const int d = hp.nTextState;
    m_audioCtx = int(states.size() / size_t(d));
    const int n = m_audioCtx;
    std::vector<float> k(size_t(n) * d), v(size_t(n) * d);
    for (size_t i = 0; i < m_model.decoder().layers.size(); ++i) {
        const DecoderLayer& l = m_model.decoder().layers[i];
        linear(states.data(), n, l.cross.key, k.data());
        linear(states.data(), n, l.cross.value, v.data());
        // Keys and values both transposed, [d][audio]: a head's scores are then sums of whole
        // rows (one multiply-add per key per dimension, no horizontal sums).
        for (std::vector<uint16_t>* dst : {&m_crossKt[i], &m_crossVt[i]}) {
            const std::vector<float>& src = dst == &m_crossKt[i] ? k : v;
            std::vector<uint16_t>& t = *dst;
            t.resize(size_t(n) * d);
            compute::parallelFor(d, compute::grainFor(n, 16), [&](int64_t b, int64_t e) {
                for (int64_t c = b; c < e; ++c)
                    for (int r = 0; r < n; ++r) t[size_t(c) * n + r] = compute::floatToFp16(src[size_t(r) * d + c]);
            });
        }
    }
    m_position = 0;
}

void Decoder::selfAttention(const DecoderLayer& l, size_t layer, int n)
{
    const HyperParams& hp = m_model.hparams();
    const int d = hp.nTextState, heads = hp.nTextHead, dh = d / heads;
    float* kc = m_selfK[layer].data() + size_t(m_position) * d;
    float* vc = m_selfV[layer].data() + size_t(m_position) * d;
    const compute::Product qkv[] = {{&l.attn.query.w, l.attn.query.b.data(), m_q.data()},
                                    {&l.attn.key.w, nullptr, kc},
                                    {&l.attn.value.w, l.attn.value.b.data(), vc}};
    compute::matmul(m_h.data(), n, qkv, 3);
    const float scale = 1.0f / std::sqrt(float(dh));
    const float* K = m_selfK[layer].data();
    const float* V = m_selfV[layer].data();
    compute::parallelFor(int64_t(heads) * n, compute::grainFor(int64_t(m_position + n) * dh * 2), [&](int64_t b, int64_t e) {
        thread_local std::vector<float> scores;
        for (int64_t task = b; task < e; ++task) {
            const int h = int(task % heads), i = int(task / heads);
            const int keys = m_position + i + 1;  // causal: this position and the ones before
            scores.resize(size_t(keys));
            const float* q = m_q.data() + size_t(i) * d + h * dh;
            for (int t = 0; t < keys; ++t) scores[size_t(t)] = compute::dot(q, K + size_t(t) * d + h * dh, dh) * scale;
            compute::softmax(scores.data(), keys);
            float* o = m_attn.data() + size_t(i) * d + h * dh;
            std::fill(o, o + dh, 0.0f);
            for (int t = 0; t < keys; ++t) {
                const float p = scores[size_t(t)];
                const float* vr = V + size_t(t) * d + h * dh;
                for (int j = 0; j < dh; ++j) o[j] += p * vr[j];
            }
        }
    });
    linear(m_attn.data(), n, l.attn.out, m_h.data());
}

void Decoder::crossAttention(const DecoderLayer& l, size_t layer, int n)
{
    const HyperParams& hp = m_model.hparams();
    const int d = hp.nTextState, heads = hp.nTextHead, dh = d / heads, keys = m_audioCtx;
    linear(m_h.data(), n, l.cross.query, m_q.data());
    const float scale = 1.0f / std::sqrt(float(dh));
    compute::parallelFor(int64_t(heads) * n, compute::grainFor(int64_t(keys) * dh * 2), [&](int64_t b, int64_t e) {
        thread_local std::vector<float> scores;
        scores.resize(size_t(keys));
        for (int64_t task = b; task < e; ++task) {
            const int h = int(task % heads), i = int(task / heads);
            std::fill(scores.begin(), scores.end(), 0.0f);
            const float* q = m_q.data() + size_t(i) * d + h * dh;
            const uint16_t* kt = m_crossKt[layer].data() + size_t(h) * dh * keys;
            for (int j = 0; j < dh; ++j) compute::axpyF16(q[j], kt + size_t(j) * keys, scores.data(), keys);
            for (float& s : scores) s *= scale;
            compute::softmax(scores.data(), keys);
            const compute::WeightView vt{compute::WeightType::F16, m_crossVt[layer].data() + size_t(h) * dh * keys, dh,
                                         keys, size_t(keys) * sizeof(uint16_t)};
            compute::dotRows(vt, scores.data(), m_attn.data() + size_t(i) * d + h * dh);
        }
    });
    linear(m_attn.data(), n, l.cross.out, m_h.data());
}

std::vector<float> Decoder::forward(const std::vector<int>& tokens)
{
    const HyperParams& hp = m_model.hparams();
    const DecoderWeights& w = m_model.decoder();
    const int n = int(tokens.size()), d = hp.nTextState;
    if (n == 0 || m_position + n > hp.nTextCtx || m_audioCtx == 0) return {};
    for (int t : tokens)
        if (t < 0 || t >= hp.nVocab) return {};

    const size_t sz = size_t(n) * d;
    m_x.resize(sz);
    m_h.resize(sz);
    m_q.resize(sz);
    m_attn.resize(sz);
    m_mlp.resize(sz * 4);
    for (int i = 0; i < n; ++i) {
        compute::dequantizeRow(w.tokenEmbedding.type, w.tokenEmbedding.row(tokens[size_t(i)]), m_x.data() + size_t(i) * d, d);
        compute::addInPlace(m_x.data() + size_t(i) * d, w.positional.data() + size_t(m_position + i) * d, d);
    }
    for (size_t li = 0; li < w.layers.size(); ++li) {
        const DecoderLayer& l = w.layers[li];
        m_h.assign(m_x.begin(), m_x.end());
        compute::layerNorm(m_h.data(), n, d, l.attnLn.gamma.data(), l.attnLn.beta.data());
        selfAttention(l, li, n);
        compute::addInPlace(m_x.data(), m_h.data(), int64_t(sz));

        m_h.assign(m_x.begin(), m_x.end());
        compute::layerNorm(m_h.data(), n, d, l.crossLn.gamma.data(), l.crossLn.beta.data());
        crossAttention(l, li, n);
        compute::addInPlace(m_x.data(), m_h.data(), int64_t(sz));

        m_h.assign(m_x.begin(), m_x.end());
        compute::layerNorm(m_h.data(), n, d, l.mlpLn.gamma.data(), l.mlpLn.beta.data());
        linear(m_h.data(), n, l.mlp0, m_mlp.data());
        compute::gelu(m_mlp.data(), int64_t(sz) * 4);
        linear(m_mlp.data(), n, l.mlp2, m_h.data());
        compute::addInPlace(m_x.data(), m_h.data(), int64_t(sz));
    }
    m_position += n;
    compute::layerNorm(m_x.data(), n, d, w.ln.gamma.data(), w.ln.beta.data());
    std::vector<float> logits(size_t(n) * hp.nVocab);
    compute::matmul(m_x.data(), n, w.tokenEmbedding, nullptr, logits.data());
    return logits;
}

}  // namespace uvo::speech

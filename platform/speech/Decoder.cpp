/*
 * Runs tokens through a stack of transformer layers and returns one row of vocabulary scores per
 * token. setAudio must come first: it fills the cross-attention caches that forward reads and
 * rewinds m_position. In forward, m_x carries the running sum, while m_h holds each sub-layer's
 * normalised input and afterwards its output, so both attention methods read and then overwrite
 * m_h. m_position links successive calls: it says where new self-attention keys and values go and
 * how many cached rows are valid. Short passes can multiply by weight copies regrouped in the
 * constructor, longer ones use the stored matrices.
 */
#include "platform/speech/Decoder.h"

#include "platform/compute/Compute.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace uvo::speech {

namespace {

void linear(const float* x, int rows, const Linear& l, float* y)
{
    compute::matmul(x, rows, l.w, l.b.empty() ? nullptr : l.b.data(), y);
}

// Takes the weights from the view and only the bias from l, so one call serves both the stored
// matrix and its regrouped copy.
void linear(const float* x, int rows, const compute::WeightView& w, const Linear& l, float* y)
{
    compute::matmul(x, rows, w, l.b.empty() ? nullptr : l.b.data(), y);
}

// Cross-attention over 1500 keys is split into key ranges when a pass has too few (token, head)
// pairs to keep every thread busy: 20 heads on 8 threads would otherwise take three rounds.
constexpr int kPiecesPerThread = 3;
// Limits how finely the keys are cut: 1500 / 128 allows at most 11 ranges, however many threads
// there are.
constexpr int kMinKeysPerRange = 128;

// The steps and the embedding lookup read the regrouped copy only; the stored matrix is read again
// only for prompts of kGemmMinRows tokens or more. It lies in the model's read-only file mapping
// (ModelFile.h), so dropping its pages is safe and keeps the copy from doubling the decoder's
// resident memory; a later read maps them back from the file cache.
void releasePages(const void* data, size_t bytes)
{
#ifdef __linux__
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    // Rounds the start up and the end down, so a page shared with neighbouring data stays mapped
    // in. With 4096-byte pages, 10000 bytes at address 5000 give 8192 to 12288, a single page; a
    // matrix that covers no whole page gives end <= begin and is left alone.
    const uintptr_t begin = (uintptr_t(data) + page - 1) / page * page, end = (uintptr_t(data) + bytes) / page * page;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace

Decoder::Decoder(const WhisperModel& model) : m_model(model)
{
    const HyperParams& hp = model.hparams();
    const size_t layers = size_t(hp.nTextLayer);
    // Sized for the whole text context at once, so appending never reallocates; forward's check
    // against nTextCtx keeps the writes inside.
    m_selfK.assign(layers, std::vector<float>(size_t(hp.nTextCtx) * hp.nTextState));
    m_selfV.assign(layers, std::vector<float>(size_t(hp.nTextCtx) * hp.nTextState));
    m_crossKt.resize(layers);
    m_crossVt.resize(layers);
    for (const DecoderLayer& l : model.decoder().layers) {
        // The cross-attention key and value weights are absent because only setAudio multiplies by
        // them, straight from the layer.
        const LayerProducts own{l.attn.query.w, l.attn.key.w, l.attn.value.w, l.attn.out.w,
                                l.cross.query.w, l.cross.out.w, l.mlp0.w, l.mlp2.w};
        m_layers.push_back(own);
        m_stepLayers.push_back({forSteps(own.query), forSteps(own.key), forSteps(own.value), forSteps(own.out),
                                forSteps(own.crossQuery), forSteps(own.crossOut), forSteps(own.mlp0), forSteps(own.mlp2)});
    }
    m_vocab = model.decoder().tokenEmbedding;
    m_stepVocab = forSteps(m_vocab);
}

compute::WeightView Decoder::forSteps(const compute::WeightView& w)
{
    // In these cases the caller gets its own view back and nothing is allocated, so step and
    // stored weights are then the same memory.
    if (!compute::packedQ5KernelAvailable() || w.type != compute::WeightType::Q5_0 || w.cols % compute::kQ5x8Values != 0)
        return w;
    const size_t rowBytes = compute::rowBytes(compute::WeightType::Q5_0x8, w.cols);
    // Growing m_regrouped moves the inner vectors but not their heap buffers, so views returned
    // earlier stay valid. Resizing an inner vector later would break them.
    std::vector<uint8_t>& bytes = m_regrouped.emplace_back(rowBytes * size_t(w.rows));
    // Each block of rows is packed at its own offset, b * rowBytes, so the threads write to
    // separate parts of the copy.
    compute::parallelFor(w.rows, compute::grainFor(w.cols * 4, 16), [&](int64_t b, int64_t e) {
        compute::WeightView part = w;
        part.data = w.row(b);
        part.rows = e - b;
        part.stride = w.rowStride();
        compute::packQ5_0x8(part, bytes.data() + size_t(b) * rowBytes);
    });
    // Has to follow the packing loop, which would otherwise fault the dropped pages straight back
    // in.
    releasePages(w.data, size_t(w.rows) * w.rowStride());
    return compute::WeightView{compute::WeightType::Q5_0x8, bytes.data(), w.rows, w.cols, rowBytes};
}

// Asked on each pass, unlike the availability test in forSteps, so a pass can still fall back to
// the stored matrices after the copies were made.
bool Decoder::useStepWeights(int n) const { return n < compute::kGemmMinRows && compute::packedQ5KernelActive(); }

void Decoder::setAudio(const std::vector<float>& states)
{
    const HyperParams& hp = m_model.hparams();
    const int d = hp.nTextState;
    // The number of encoder positions follows from the input size, so shorter audio works too;
    // everything below and in crossAttention uses this count.
    m_audioCtx = int(states.size() / size_t(d));
    const int n = m_audioCtx;
    std::vector<float> k(size_t(n) * d), v(size_t(n) * d);
    for (size_t i = 0; i < m_model.decoder().layers.size(); ++i) {
        const DecoderLayer& l = m_model.decoder().layers[i];
        linear(states.data(), n, l.cross.key, k.data());
        linear(states.data(), n, l.cross.value, v.data());
        // Keys and values both transposed, [d][audio]: a head's scores are then sums of whole
        // rows held in registers over the head's dimensions, and its output dot products of whole
        // rows (streamed; a row per key would be read 128 bytes at a time).
        for (std::vector<uint16_t>* dst : {&m_crossKt[i], &m_crossVt[i]}) {
            const std::vector<float>& src = dst == &m_crossKt[i] ? k : v;
            std::vector<uint16_t>& t = *dst;
            t.resize(size_t(n) * d);
            compute::parallelFor(d, compute::grainFor(n, 16), [&](int64_t b, int64_t e) {
                // Row r, column c moves to c * n + r: with n = 1500, row 2 of column 3 lands at
                // 4502. Threads own whole columns c, so their writes do not overlap.
                for (int64_t c = b; c < e; ++c)
                    for (int r = 0; r < n; ++r) t[size_t(c) * n + r] = compute::floatToFp16(src[size_t(r) * d + c]);
            });
        }
    }
    // The self-attention rows of the previous audio need no clearing: a row is read only after a
    // new pass has overwritten it.
    m_position = 0;
}

// Appends the n new keys and values to the layer's cache, then lets each new token attend over the
// cached rows up to its own. Does not move m_position itself, since every layer of the pass must
// write at the same place.
void Decoder::selfAttention(const DecoderLayer& l, const LayerProducts& p, size_t layer, int n)
{
    const HyperParams& hp = m_model.hparams();
    const int d = hp.nTextState, heads = hp.nTextHead, dh = d / heads;
    float* kc = m_selfK[layer].data() + size_t(m_position) * d;
    float* vc = m_selfV[layer].data() + size_t(m_position) * d;
    const compute::Product qkv[] = {{&p.query, l.attn.query.b.data(), m_q.data()},
                                    {&p.key, nullptr, kc},
                                    {&p.value, l.attn.value.b.data(), vc}};
    // Computes all three products from m_h in one call, keys and values directly into their cache
    // rows. It must finish before the loop below, where token i also reads the keys of the new
    // tokens before it.
    compute::matmul(m_h.data(), n, qkv, 3);
    const float scale = 1.0f / std::sqrt(float(dh));
    const float* K = m_selfK[layer].data();
    const float* V = m_selfV[layer].data();
    compute::parallelFor(int64_t(heads) * n, compute::grainFor(int64_t(m_position + n) * dh * 2), [&](int64_t b, int64_t e) {
        // One buffer per thread, reused between tasks and calls, so no task allocates once it has
        // grown.
        thread_local std::vector<float> scores;
        for (int64_t task = b; task < e; ++task) {
            // A task is one (token, head) pair and writes only that head's dh values of the
            // token's row. With m_position = 10 and three new tokens, the row i = 1 sees 12 keys.
            const int h = int(task % heads), i = int(task / heads);
            const int keys = m_position + i + 1;  // causal: this position and the ones before
            scores.resize(size_t(keys));
            const float* q = m_q.data() + size_t(i) * d + h * dh;
            for (int t = 0; t < keys; ++t) scores[size_t(t)] = compute::dot(q, K + size_t(t) * d + h * dh, dh) * scale;
            compute::softmax(scores.data(), keys);
            float* o = m_attn.data() + size_t(i) * d + h * dh;
            // The weighted values are added up in place, and m_attn still holds the previous
            // sub-layer's output.
            std::fill(o, o + dh, 0.0f);
            for (int t = 0; t < keys; ++t) {
                const float p = scores[size_t(t)];
                const float* vr = V + size_t(t) * d + h * dh;
                for (int j = 0; j < dh; ++j) o[j] += p * vr[j];
            }
        }
    });
    linear(m_attn.data(), n, p.out, l.attn.out, m_h.data());
}

// Attends from each new token to the whole audio. Each (token, head) pair is cut into key ranges
// that are solved on their own, then merged into what one softmax over all keys would give.
void Decoder::crossAttention(const DecoderLayer& l, const LayerProducts& p, size_t layer, int n)
{
    const HyperParams& hp = m_model.hparams();
    const int d = hp.nTextState, heads = hp.nTextHead, dh = d / heads, keys = m_audioCtx;
    linear(m_h.data(), n, p.crossQuery, l.cross.query, m_q.data());
    const float scale = 1.0f / std::sqrt(float(dh));
    const int pairs = heads * n;
    // Rounds up to enough ranges for kPiecesPerThread tasks per thread. One token, 20 heads and 8
    // threads give (24 + 19) / 20 = 2 ranges and 40 tasks; three tokens give 60 pairs and need no
    // split.
    const int wanted = (kPiecesPerThread * compute::threadCount() + pairs - 1) / pairs;
    const int ranges = std::clamp(wanted, 1, std::max(1, keys / kMinKeysPerRange));
    const size_t parts = size_t(pairs) * size_t(ranges);
    m_partLse.resize(parts);
    m_partOut.resize(parts * size_t(dh));
    const uint16_t* kAll = m_crossKt[layer].data();
    const uint16_t* vAll = m_crossVt[layer].data();
    compute::parallelFor(int64_t(parts), compute::grainFor(int64_t(keys / ranges) * dh * 2), [&](int64_t b, int64_t e) {
        thread_local std::vector<float> scores;
        for (int64_t task = b; task < e; ++task) {
            // The range varies fastest, so the parts of one pair lie side by side and the merge
            // can read them as a block.
            const int r = int(task % ranges), h = int(task / ranges % heads), i = int(task / ranges / heads);
            // Neighbouring ranges share the same rounded bound, so they cover every key once even
            // when the division leaves a remainder. The 64-bit product avoids overflow.
            const int k0 = int(int64_t(keys) * r / ranges), k1 = int(int64_t(keys) * (r + 1) / ranges), len = k1 - k0;
            scores.resize(size_t(len));
            const float* q = m_q.data() + size_t(i) * d + h * dh;
            compute::scoresF16(q, dh, kAll + size_t(h) * dh * keys + k0, keys, len, scores.data());
            for (float& s : scores) s *= scale;
            // The range's log-sum-exp weighs its (normalised) output in the merge below.
            m_partLse[size_t(task)] = compute::logSumExp(scores.data(), len);
            // Overwrites the scores, so the log-sum-exp has to be taken before it.
            compute::softmax(scores.data(), len);
            // Views a window of len keys in the head's dh value rows; the stride remains the full
            // row of all keys.
            const compute::WeightView vt{compute::WeightType::F16, vAll + size_t(h) * dh * keys + k0, dh, len,
                                         size_t(keys) * sizeof(uint16_t)};
            compute::dotRows(vt, scores.data(), m_partOut.data() + size_t(task) * dh);
        }
    });
    for (int pair = 0; pair < pairs; ++pair) {
        const int h = pair % heads, i = pair / heads;
        float* o = m_attn.data() + size_t(i) * d + h * dh;
        const float* lse = m_partLse.data() + size_t(pair) * ranges;
        const float* outs = m_partOut.data() + size_t(pair) * ranges * dh;
        if (ranges == 1) {
            std::copy(outs, outs + dh, o);
            continue;
        }
        const float total = compute::logSumExp(lse, ranges);
        std::fill(o, o + dh, 0.0f);
        for (int r = 0; r < ranges; ++r) {
            // The range's share of the total softmax mass. Two ranges with equal log-sum-exp
            // differ from the total by ln 2, so each output counts by 0.5.
            const float w = std::exp(lse[r] - total);
            for (int j = 0; j < dh; ++j) o[j] += w * outs[size_t(r) * dh + j];
        }
    }
    linear(m_attn.data(), n, p.crossOut, l.cross.out, m_h.data());
}

std::vector<float> Decoder::forward(const std::vector<int>& tokens)
{
    const HyperParams& hp = m_model.hparams();
    const DecoderWeights& w = m_model.decoder();
    const int n = int(tokens.size()), d = hp.nTextState;
    // All checks come before any cache or position is touched, so a refused call leaves the
    // decoder as it was.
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
        // Embeddings come from the step view whichever weights the pass multiplies by. The
        // position row is offset by m_position, so a token fed alone gets the same one as within a
        // longer prompt.
        compute::dequantizeRow(m_stepVocab.type, m_stepVocab.row(tokens[size_t(i)]), m_x.data() + size_t(i) * d, d);
        compute::addInPlace(m_x.data() + size_t(i) * d, w.positional.data() + size_t(m_position + i) * d, d);
    }
    const bool steps = useStepWeights(n);
    for (size_t li = 0; li < w.layers.size(); ++li) {
        const DecoderLayer& l = w.layers[li];
        const LayerProducts& p = steps ? m_stepLayers[li] : m_layers[li];
        // Normalises a copy, because m_x must stay unnormalised for the addition after the
        // sub-layer. The two blocks below follow the same pattern.
        m_h.assign(m_x.begin(), m_x.end());
        compute::layerNorm(m_h.data(), n, d, l.attnLn.gamma.data(), l.attnLn.beta.data());
        selfAttention(l, p, li, n);
        compute::addInPlace(m_x.data(), m_h.data(), int64_t(sz));

        m_h.assign(m_x.begin(), m_x.end());
        compute::layerNorm(m_h.data(), n, d, l.crossLn.gamma.data(), l.crossLn.beta.data());
        crossAttention(l, p, li, n);
        compute::addInPlace(m_x.data(), m_h.data(), int64_t(sz));

        m_h.assign(m_x.begin(), m_x.end());
        compute::layerNorm(m_h.data(), n, d, l.mlpLn.gamma.data(), l.mlpLn.beta.data());
        const compute::Product up{&p.mlp0, l.mlp0.b.empty() ? nullptr : l.mlp0.b.data(), m_mlp.data(), /*gelu=*/true};
        compute::matmul(m_h.data(), n, &up, 1);
        linear(m_mlp.data(), n, p.mlp2, l.mlp2, m_h.data());
        compute::addInPlace(m_x.data(), m_h.data(), int64_t(sz));
    }
    // Moves on only after the last layer, as each one writes its cache rows at the old position.
    m_position += n;
    compute::layerNorm(m_x.data(), n, d, w.ln.gamma.data(), w.ln.beta.data());
    std::vector<float> logits(size_t(n) * hp.nVocab);
    // The token embedding matrix doubles as the output projection, giving each token a dot product
    // with every vocabulary row.
    compute::matmul(m_x.data(), n, steps ? m_stepVocab : m_vocab, nullptr, logits.data());
    return logits;
}

}  // namespace uvo::speech

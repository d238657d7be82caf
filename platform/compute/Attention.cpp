// Multi-head attention over whole sequences (the encoder's self-attention), tiled over the pool by
// head and block of queries.
#include "platform/compute/Compute.h"

#include "platform/compute/Int16Gemm.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace uvo::compute {

namespace {

// Queries per task. f32: oneDNN packs the head's keys once per task, so 64 queries spent a third
// of the time on that (one 1500-position layer on one thread: 130 ms at 64, 98 ms at 128); 128
// rows of scores (768 KB) still stay in the core's cache for the softmax and the values.
constexpr int64_t kQueryBlock = 128;

void attentionF32(const float* q, const float* k, const float* v, int64_t nq, int64_t nk, int64_t d, int64_t heads,
                  float* out)
{
    const int64_t dh = d / heads;
    const float scale = 1.0f / std::sqrt(float(dh));
    const int64_t blocks = (nq + kQueryBlock - 1) / kQueryBlock;
    parallelFor(heads * blocks, 1, [&](int64_t b, int64_t e) {
        thread_local std::vector<float> scores;
        scores.resize(size_t(kQueryBlock * nk));
        for (int64_t task = b; task < e; ++task) {
            const int64_t h = task / blocks, q0 = (task % blocks) * kQueryBlock;
            const int64_t rows = std::min(kQueryBlock, nq - q0);
            gemm(true, rows, nk, dh, scale, q + q0 * d + h * dh, d, k + h * dh, d, 0.0f, scores.data(), nk);
            for (int64_t r = 0; r < rows; ++r) softmax(scores.data() + r * nk, nk);
            gemm(false, rows, dh, nk, 1.0f, scores.data(), nk, v + h * dh, d, 0.0f, out + q0 * d + h * dh, d);
        }
    });
}

// Both products as integer dot products (Int16Gemm.h): queries and probabilities rounded to 15
// bits per block of 32, keys and values to 14 (so that sums of 32 products fit 32 bits): off by
// at most 1e-4 of each block's largest value, and twice the products per instruction of f32.
void attentionInt16(const float* q, const float* k, const float* v, int64_t nq, int64_t nk, int64_t d, int64_t heads,
                    float* out)
{
    const int64_t dh = d / heads, headBlocks = dh / kBlockValues;
    const int64_t keyColumns = (nk + kBlockValues - 1) / kBlockValues * kBlockValues;
    thread_local int16::Activations tlsQueries;
    thread_local std::vector<int16::PackedWeights> tlsKeys, tlsValues;
    int16::Activations& queries = tlsQueries;  // the workers must not look up thread_locals themselves
    std::vector<int16::PackedWeights>& keys = tlsKeys;
    std::vector<int16::PackedWeights>& values = tlsValues;

    int16::resize(queries, nq, d);
    keys.resize(size_t(heads));
    values.resize(size_t(heads));
    for (int64_t h = 0; h < heads; ++h) {
        int16::resize(keys[size_t(h)], nk, dh);
        int16::resize(values[size_t(h)], dh, keyColumns);
    }
    // One pass over the pool: groups of queries to round, then each head's keys and values to pack.
    const float scale = 1.0f / std::sqrt(float(dh));
    const int64_t queryGroup = kQueryBlock, queryGroups = (nq + queryGroup - 1) / queryGroup;
    const int64_t keyPanels = (nk + int16::kPanel - 1) / int16::kPanel, valuePanels = (dh + int16::kPanel - 1) / int16::kPanel;
    parallelFor(queryGroups + 2 * heads, 1, [&](int64_t b, int64_t e) {
        for (int64_t item = b; item < e; ++item) {
            if (item < queryGroups) {
                const int64_t begin = item * queryGroup, end = std::min(nq, begin + queryGroup);
                int16::quantizeRows(q, begin, end, queries, int16::kQueryLimit);
                const int64_t perRow = d / kBlockValues;  // 1/√dh folded into the block scales
                for (int64_t i = begin * perRow; i < end * perRow; ++i) queries.scale[size_t(i)] *= scale;
            } else if (const int64_t h = (item - queryGroups) / 2; (item - queryGroups) % 2 == 0) {
                int16::packRows(k + h * dh, d, 0, keyPanels, keys[size_t(h)]);
            } else {
                int16::packColumns(v + h * dh, d, nk, 0, valuePanels, values[size_t(h)]);
            }
        }
    });

    const int64_t blocks = (nq + kQueryBlock - 1) / kQueryBlock;
    parallelFor(heads * blocks, 1, [&](int64_t b, int64_t e) {
        thread_local std::vector<float> scores;
        thread_local int16::Activations probabilities;
        scores.resize(size_t(kQueryBlock * keyColumns));
        for (int64_t task = b; task < e; ++task) {
            const int64_t h = task / blocks, q0 = (task % blocks) * kQueryBlock;
            const int64_t rows = std::min(kQueryBlock, nq - q0);
            int16::gemm(queries, q0, rows, keys[size_t(h)], 0, nk, scores.data(), keyColumns, h * headBlocks);
            for (int64_t r = 0; r < rows; ++r) {
                float* row = scores.data() + r * keyColumns;
                softmax(row, nk);
                std::fill(row + nk, row + keyColumns, 0.0f);
            }
            int16::resize(probabilities, rows, keyColumns);
            int16::quantizeRows(scores.data(), 0, rows, probabilities, int16::kQueryLimit);
            int16::gemm(probabilities, 0, rows, values[size_t(h)], 0, dh, out + q0 * d + h * dh, d);
        }
    });
}

}  // namespace

void attention(const float* q, const float* k, const float* v, int64_t nq, int64_t nk, int64_t d, int64_t heads,
               float* out)
{
    if (nq <= 0 || nk <= 0 || heads <= 0) return;
    const int64_t dh = d / heads;
    if (activeIsa() >= Isa::Avx512 && dh % kBlockValues == 0)
        attentionInt16(q, k, v, nq, nk, d, heads, out);
    else
        attentionF32(q, k, v, nq, nk, d, heads, out);
}

}  // namespace uvo::compute

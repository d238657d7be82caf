#pragma once
// Encoder-sized products on block-quantized weights (Q8_0, Q5_0, Q4_0) as integer dot products
// (AVX-512 VNNI). Single-threaded per call: callers tile them over the pool.
//
//   int16::Activations a = int16::quantize(x, m, cols);           // once per input
//   int16::PackedWeights b = int16::pack(w, r0, rows);            // a slice of weight rows
//   int16::gemm(a, i0, mi, b, j0, nj, y + i0 * ldy + r0 + j0, ldy);
//
// Why integers, and why 16 bits: the weights of these formats are exact small integers times one
// scale per block of 32, so only the activations need rounding. Rounded to 16-bit fixed point per
// block of 32 (step max|x| / 32767), each value is off by at most 1.5e-5 of its block's largest, a
// hundred times finer than bfloat16's 8 significant bits and well under the weights' own rounding.
// Measured on the 32-layer large-v3-turbo-shaped Q5_0 encoder: 3.3e-5 relative (max |Δ| / max |x|)
// from the f32 path, against 4.5e-3 with bfloat16 operands. Speed: one vpdpwssd does 32 products
// where an f32 FMA does 16, at the same rate; with the per-block scaling this runs the products
// about 1.7 times as fast as oneDNN's f32 GEMM (which itself reaches 90 % of the FMA peak).
// 8-bit activations would be faster again but round to 1/254 of the block's largest (the error
// that made bfloat16 unfit), and splitting bfloat16 into hi + lo parts costs three products.

#include "platform/compute/Compute.h"

#include <cstdint>
#include <vector>

namespace uvo::compute::int16 {

// AVX-512 F/BW/VL/DQ with VNNI.
bool supported();
// Whether the format's values are integers times a block scale (and its rows fit: cols % 32 == 0).
bool handles(const WeightView& w);

inline constexpr int64_t kPanel = 16;  // weight rows per packed panel (one 512-bit register of sums)

// The largest integer of a rounded block. Sums of 32 products must fit 32 bits: activations use
// the full 16 bits against the weights' small integers (at most 128); where both operands are
// rounded floats (attention) each gets 14 bits, 32 · 11585 · 5792 < 2³¹.
inline constexpr int32_t kActivationLimit = 32767;
inline constexpr int32_t kQueryLimit = 11585;
inline constexpr int32_t kKeyLimit = 5792;

// x[m][cols] as 16-bit values with one scale per block of 32 (x ≈ q · scale).
struct Activations {
    std::vector<int16_t> q;
    std::vector<float> scale;
    int64_t rows = 0, cols = 0;
};
// Quantizes rows [begin, end) of x into a (sized by the caller with resize()), |q| ≤ limit.
void quantizeRows(const float* x, int64_t begin, int64_t end, Activations& a, int32_t limit = kActivationLimit);
void resize(Activations& a, int64_t rows, int64_t cols);

// Weight rows in panels of 16: per panel and block, 16 pairs of columns × 16 rows of int16, and the
// 16 rows' scales. Rows past the end are zero.
struct PackedWeights {
    std::vector<int16_t> q;
    std::vector<float> scale;
    int64_t rows = 0, cols = 0;
};
void resize(PackedWeights& b, int64_t rows, int64_t cols);
// Packs panels [p0, p1) of weight rows [r0, r0 + b.rows) into b.
void packPanels(const WeightView& w, int64_t r0, int64_t p0, int64_t p1, PackedWeights& b);

// Decoder-sized products: out[r] = Σ x · row r for every row of w, with x as 16-bit blocks (`q`
// and `scale` of one activation row). Weights are read straight from the stored format.
void dotRows(const WeightView& w, const int16_t* q, const float* scale, float* out);

// Float matrices as packed operands (attention keys and values): panels [p0, p1) of rows
// src + r · ld for r < b.rows, b.cols values each, rounded per block of 32 like the activations
// (to be multiplied with activations rounded to kQueryLimit).
void packRows(const float* src, int64_t ld, int64_t p0, int64_t p1, PackedWeights& b, int32_t limit = kKeyLimit);
// The transpose: row c of b is column c of src (src rows k < srcRows, ld apart); columns of b past
// srcRows are zero.
void packColumns(const float* src, int64_t ld, int64_t srcRows, int64_t p0, int64_t p1, PackedWeights& b,
                 int32_t limit = kKeyLimit);

// y[i][j] = Σ a[i0 + i] · b[j0 + j] for i < mi, j < nj (j0 a multiple of 16); y rows ldy apart.
// a's columns from block aBlock on meet b's b.cols columns.
void gemm(const Activations& a, int64_t i0, int64_t mi, const PackedWeights& b, int64_t j0, int64_t nj, float* y,
          int64_t ldy, int64_t aBlock = 0);

}  // namespace uvo::compute::int16

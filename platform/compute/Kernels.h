#pragma once
// The AVX2/FMA/F16C variants of the hot kernels (KernelsAvx2.cpp is the only file built with those
// instructions; callers check the processor first).

#include "platform/compute/Compute.h"

#include <vector>

namespace uvo::compute::avx2 {

bool supported();
// Expands one row for F16, Q8_0 and Q5_0; returns false for other formats.
bool dequantizeRow(WeightType type, const void* src, float* dst, int64_t n);
float dot(const float* a, const float* b, int64_t n);
// out[r] = dot(x, row r); false when the format has no AVX2 path.
bool dotRows(const WeightView& w, const float* x, float* out);
void fp16ToFloat(const uint16_t* src, float* dst, int64_t n);
void gelu(float* x, int64_t n);
void axpyF16(float a, const uint16_t* x, float* y, int64_t n);
void scoresF16(const float* q, int64_t dims, const uint16_t* k, int64_t stride, int64_t n, float* out);
void softmax(float* x, int64_t n);
float logSumExp(const float* x, int64_t n);

}  // namespace uvo::compute::avx2

namespace uvo::compute::avx512 {

// AVX-512 F/BW/VL/DQ with VNNI (KernelsAvx512.cpp): the decoder steps' own kernels.
bool supported();
// Attention over half-precision caches, as avx2::scoresF16 and dotRows for F16 rows.
void scoresF16(const float* q, int64_t dims, const uint16_t* k, int64_t stride, int64_t n, float* out);
bool dotRowsF16(const WeightView& w, const float* x, float* out);
// The 16-bit activations of one call in the order of Q5_0x8 groups, each value q split into bytes
// q = 256 · hi + lo (both signed), so that the weights' bytes meet them in 8-bit multiply-adds: two
// vpdpbusd per weight vector give the exact 16-bit products (Σ u · q = 256 Σ u · hi + Σ u · lo) with
// fewer instructions than widening the weights to 16 bits for vpdpwssd. The kernel reads four
// 64-byte weight vectors V_k (byte p = value 8k + p % 8 of block p / 8, so that each 32-bit lane
// sums one block's values); X[g][k] byte p is the activation of that value. Per 32-bit lane of the
// products: the block's scale, and minus 16 × the block's sum in the first of its two lanes
// (Σ q·x = Σ (q + 16)·x − 16 Σ x).
struct GroupedActivations {
    int64_t groups = 0;         // per row of x
    std::vector<int8_t> lo, hi;  // [rows][groups][4][64]
    std::vector<float> scale;    // [rows][groups][16]
    std::vector<int32_t> negSum; // [rows][groups][16]
};

inline constexpr int32_t kQ5x8ActivationLimit = 127 * 256 + 127;
// Rows of 16-bit activations (as int16::Activations, |q| ≤ kQ5x8ActivationLimit, cols a multiple of
// 256) laid out once per product for all the pieces.
void groupActivations(const int16_t* q, const float* scale, int64_t rows, int64_t cols, GroupedActivations& out);
// out[r] = dot(x row xRow, row r) for Q5_0x8 rows; false unless the rows are x's length.
bool dotRowsQ5x8(const WeightView& w, const GroupedActivations& x, int64_t xRow, float* out);

}  // namespace uvo::compute::avx512

#pragma once
// The AVX2/FMA/F16C variants of the hot kernels (KernelsAvx2.cpp is the only file built with those
// instructions; callers check the processor first).

#include "platform/compute/Compute.h"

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
// out[r] = dot(x, row r) for Q5_0x8 rows against 16-bit activations (x ≈ q · scale per block of
// 32, as int16::Activations); false unless the rows are whole groups of 256.
bool dotRowsQ5x8(const WeightView& w, const int16_t* q, const float* scale, float* out);

}  // namespace uvo::compute::avx512

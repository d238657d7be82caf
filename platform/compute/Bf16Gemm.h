#pragma once
// bfloat16 products through oneDNN's matmul primitive (AVX-512 BF16 processors), single-threaded
// per call: callers tile them over the pool.

#include <cstdint>

namespace uvo::compute::bf16 {

// Whether oneDNN runs bfloat16 products natively on this processor.
bool supported();
// Round to nearest even.
void fromFloat(const float* src, uint16_t* dst, int64_t n);
// C[m,n] = A[m,k] · B[n,k]ᵀ with A and B in bfloat16, C in f32; leading dimensions in elements.
void gemm(int64_t m, int64_t n, int64_t k, const uint16_t* a, int64_t lda, const uint16_t* b, int64_t ldb, float* c,
          int64_t ldc);

}  // namespace uvo::compute::bf16

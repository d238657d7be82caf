// Matrix products: direct kernels on the stored format for decoder steps, expansion into a reused f32
// slice plus oneDNN's GEMM for the large products.
#include "platform/compute/Compute.h"
#include "platform/compute/Kernels.h"

#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace uvo::compute {

namespace {

Isa probeIsa() { return avx2::supported() ? Isa::Avx2 : Isa::Portable; }

std::atomic<Isa>& isaState()
{
    static std::atomic<Isa> isa{probeIsa()};
    return isa;
}

// The OpenMP thread count is a per-thread setting: engines run on worker threads, so every entry
// point applies the configured count on the calling thread first.
void applyThreads()
{
    if (omp_in_parallel()) return;
    const int n = threadCount();
    if (omp_get_max_threads() != n) omp_set_num_threads(n);
}

// Expanded weights are sliced so that the scratch stays near this many floats (32 MB).
constexpr int64_t kScratchFloats = int64_t(8) << 20;
constexpr int64_t kRowGrain = 16;

}  // namespace

Isa detectedIsa()
{
    static const Isa isa = probeIsa();
    return isa;
}

Isa activeIsa() { return isaState().load(std::memory_order_relaxed); }

void setIsa(Isa isa)
{
    if (isa == Isa::Avx2 && detectedIsa() != Isa::Avx2) isa = Isa::Portable;
    isaState().store(isa, std::memory_order_relaxed);
}

void gemm(bool transB, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
          const float* b, int64_t ldb, float beta, float* c, int64_t ldc)
{
    if (m <= 0 || n <= 0) return;
    applyThreads();
    const dnnl_status_t status = dnnl_sgemm('N', transB ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    if (status != dnnl_success) {
        // Only reachable with inconsistent sizes, which callers validate: fall back to loops.
        for (int64_t i = 0; i < m; ++i)
            for (int64_t j = 0; j < n; ++j) {
                double s = 0.0;
                for (int64_t p = 0; p < k; ++p) s += double(a[i * lda + p]) * (transB ? b[j * ldb + p] : b[p * ldb + j]);
                c[i * ldc + j] = float(alpha * s + (beta != 0.0f ? beta * c[i * ldc + j] : 0.0f));
            }
    }
}

void matmul(const float* x, int64_t m, const WeightView& w, const float* bias, float* y)
{
    const int64_t rows = w.rows, cols = w.cols;
    if (m <= 0 || rows <= 0) return;
    applyThreads();
    if (m < kGemmMinRows) {
        parallelFor(rows, kRowGrain, [&](int64_t begin, int64_t end) {
            WeightView part = w;
            part.stride = w.rowStride();
            part.data = w.row(begin);
            part.rows = end - begin;
            float tmp[kRowGrain];
            for (int64_t i = 0; i < m; ++i) {
                dotRows(part, x + i * cols, tmp);
                float* out = y + i * rows + begin;
                for (int64_t r = 0; r < part.rows; ++r) out[r] = tmp[r] + (bias ? bias[begin + r] : 0.0f);
            }
        });
        return;
    }
    if (w.type == WeightType::F32 && w.rowStride() % sizeof(float) == 0) {
        gemm(true, m, rows, cols, 1.0f, x, cols, static_cast<const float*>(w.data),
             int64_t(w.rowStride() / sizeof(float)), 0.0f, y, rows);
    } else {
        thread_local std::vector<float> scratch;
        const int64_t slice = std::clamp<int64_t>(kScratchFloats / std::max<int64_t>(cols, 1), 1, rows);
        if (scratch.size() < size_t(slice * cols)) scratch.resize(size_t(slice * cols));
        for (int64_t r0 = 0; r0 < rows; r0 += slice) {
            const int64_t rs = std::min(slice, rows - r0);
            float* dst = scratch.data();
            parallelFor(rs, 64, [&](int64_t begin, int64_t end) {
                for (int64_t r = begin; r < end; ++r) dequantizeRow(w.type, w.row(r0 + r), dst + r * cols, cols);
            });
            gemm(true, m, rs, cols, 1.0f, x, cols, dst, cols, 0.0f, y + r0, rows);
        }
    }
    if (bias) {
        parallelFor(m, 64, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) addInPlace(y + i * rows, bias, rows);
        });
    }
}

}  // namespace uvo::compute

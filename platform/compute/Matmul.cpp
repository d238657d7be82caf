// Matrix products: direct kernels on the stored format for decoder steps, expansion into a reused f32
// slice plus oneDNN's GEMM for the large products.
#include "platform/compute/Compute.h"
#include "platform/compute/Kernels.h"

#include <oneapi/dnnl/dnnl.h>
#include "platform/compute/OpenMpRuntime.h"

#include <algorithm>
#include <cmath>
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

// oneDNN runs single-threaded on each of our threads; we tile its products over our pool.
void singleThreadedLibrary()
{
    if (omp_get_max_threads() != 1) omp_set_num_threads(1);
}

constexpr int64_t kDirectGemmWork = int64_t(1) << 21;  // m·n·k below which one thread does it all
constexpr int64_t kTileRows = 128;
constexpr int64_t kTileCols = 256;

void sgemm(bool transB, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda, const float* b,
           int64_t ldb, float beta, float* c, int64_t ldc)
{
    singleThreadedLibrary();
    const dnnl_status_t status = dnnl_sgemm('N', transB ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    if (status == dnnl_success) return;
    // Only reachable with inconsistent sizes, which callers validate: fall back to loops.
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (int64_t p = 0; p < k; ++p) s += double(a[i * lda + p]) * (transB ? b[j * ldb + p] : b[p * ldb + j]);
            c[i * ldc + j] = float(alpha * s + (beta != 0.0f ? beta * c[i * ldc + j] : 0.0f));
        }
}

// Expanded weights are sliced so that the scratch stays near this many floats (32 MB).
constexpr int64_t kScratchFloats = int64_t(8) << 20;
constexpr int64_t kRowGrain = 16;

// Symmetric 8-bit blocks of 32 values: q = round(x / d), d = max|x| / 127.
void quantizeActivations(const float* x, int64_t n, int8_t* q, float* d)
{
    for (int64_t b = 0; b < n / kBlockValues; ++b) {
        const float* v = x + b * kBlockValues;
        float amax = 0.0f;
        for (int j = 0; j < kBlockValues; ++j) amax = std::max(amax, std::fabs(v[j]));
        const float scale = amax / 127.0f;
        const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
        d[b] = scale;
        for (int j = 0; j < kBlockValues; ++j) q[b * kBlockValues + j] = int8_t(std::lrintf(v[j] * inv));
    }
}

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
    if (m * n * k < kDirectGemmWork || threadCount() == 1) {
        sgemm(transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    const int64_t rowTiles = (m + kTileRows - 1) / kTileRows, colTiles = (n + kTileCols - 1) / kTileCols;
    parallelFor(rowTiles * colTiles, 1, [&](int64_t begin, int64_t end) {
        for (int64_t t = begin; t < end; ++t) {
            const int64_t i0 = (t / colTiles) * kTileRows, j0 = (t % colTiles) * kTileCols;
            const int64_t mi = std::min(kTileRows, m - i0), nj = std::min(kTileCols, n - j0);
            const float* bt = transB ? b + j0 * ldb : b + j0;
            sgemm(transB, mi, nj, k, alpha, a + i0 * lda, lda, bt, ldb, beta, c + i0 * ldc + j0, ldc);
        }
    });
}

void matmul(const float* x, int64_t m, const WeightView& w, const float* bias, float* y)
{
    const int64_t rows = w.rows, cols = w.cols;
    if (m <= 0 || rows <= 0) return;
    if (m < kGemmMinRows) {
        // Integer dot products on 8-bit activations halve the work per weight of the quantized
        // formats; the activations' rounding (1/254 of each block's largest value) is far below
        // that of the weights themselves.
        const bool int8 = activeIsa() == Isa::Avx2 && (w.type == WeightType::Q8_0 || w.type == WeightType::Q5_0);
        std::vector<int8_t> xq;
        std::vector<float> xd;
        if (int8) {
            xq.resize(size_t(m * cols));
            xd.resize(size_t(m * cols / kBlockValues));
            quantizeActivations(x, m * cols, xq.data(), xd.data());
        }
        parallelFor(rows, grainFor(cols * m, kRowGrain), [&](int64_t begin, int64_t end) {
            for (int64_t r0 = begin; r0 < end; r0 += kRowGrain) {
                WeightView part = w;
                part.stride = w.rowStride();
                part.data = w.row(r0);
                part.rows = std::min(kRowGrain, end - r0);
                float tmp[kRowGrain];
                for (int64_t i = 0; i < m; ++i) {
                    if (int8) {
                        avx2::dotRowsQ8(part, xq.data() + i * cols, xd.data() + i * (cols / kBlockValues), tmp);
                    } else {
                        dotRows(part, x + i * cols, tmp);
                    }
                    float* out = y + i * rows + r0;
                    for (int64_t r = 0; r < part.rows; ++r) out[r] = tmp[r] + (bias ? bias[r0 + r] : 0.0f);
                }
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
            parallelFor(rs, grainFor(cols, 16), [&](int64_t begin, int64_t end) {
                for (int64_t r = begin; r < end; ++r) dequantizeRow(w.type, w.row(r0 + r), dst + r * cols, cols);
            });
            gemm(true, m, rs, cols, 1.0f, x, cols, dst, cols, 0.0f, y + r0, rows);
        }
    }
    if (bias) {
        parallelFor(m, grainFor(rows, 16), [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) addInPlace(y + i * rows, bias, rows);
        });
    }
}

}  // namespace uvo::compute

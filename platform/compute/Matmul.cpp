// Matrix products: direct kernels on the stored format for decoder steps; for the large products the
// weights are expanded a slice at a time (f32 or bfloat16) and multiplied by oneDNN, tiled over the pool.
#include "platform/compute/Compute.h"

#include "platform/compute/Bf16Gemm.h"
#include "platform/compute/Kernels.h"
#include "platform/compute/OpenMpRuntime.h"

#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace uvo::compute {

namespace {

Isa probeIsa()
{
    if (!avx2::supported()) return Isa::Portable;
    return bf16::supported() ? Isa::Avx512Bf16 : Isa::Avx2;
}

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

// Runs tile(i0, rows, j0, cols) over the pool for tiles of an m × n product.
template <class Tile>
void tiled(int64_t m, int64_t n, const Tile& tile)
{
    const int64_t rowTiles = (m + kTileRows - 1) / kTileRows, colTiles = (n + kTileCols - 1) / kTileCols;
    parallelFor(rowTiles * colTiles, 1, [&](int64_t begin, int64_t end) {
        for (int64_t t = begin; t < end; ++t) {
            const int64_t i0 = (t / colTiles) * kTileRows, j0 = (t % colTiles) * kTileCols;
            tile(i0, std::min(kTileRows, m - i0), j0, std::min(kTileCols, n - j0));
        }
    });
}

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
constexpr int64_t kRowGrain = 16;      // rows of a piece at least
constexpr int64_t kKernelRows = 64;    // rows per kernel call at most (a call lays out the activations)
constexpr int64_t kPiecesPerThread = 4;

// Decoder-sized products: straight on the stored format, the rows of all products in one job.
void smallRows(const float* x, int64_t m, const Product* products, int count)
{
    const int64_t cols = products[0].w->cols;
    // Integer dot products on 8-bit activations halve the work per weight of the quantized
    // formats; the activations' rounding (1/254 of each block's largest value) is far below
    // that of the weights themselves.
    bool anyInt8 = false;
    std::vector<int64_t> firstRow(size_t(count) + 1, 0);
    for (int i = 0; i < count; ++i) {
        const WeightType t = products[i].w->type;
        anyInt8 |= t == WeightType::Q8_0 || t == WeightType::Q5_0 || t == WeightType::Q5_0x8;
        firstRow[size_t(i) + 1] = firstRow[size_t(i)] + products[i].w->rows;
    }
    const bool int8 = anyInt8 && activeIsa() >= Isa::Avx2;
    // Reused between calls (a decoder step makes some thirty); the pieces on other threads must use
    // these pointers, not look up their own thread's buffers.
    thread_local std::vector<int8_t> xqBuffer;
    thread_local std::vector<float> xdBuffer;
    thread_local std::vector<int32_t> xsBuffer;
    const int8_t* xq = nullptr;
    const float* xd = nullptr;
    const int32_t* xs = nullptr;
    if (int8) {
        xqBuffer.resize(size_t(m * cols));
        xdBuffer.resize(size_t(m * cols / kBlockValues));
        xsBuffer.resize(xdBuffer.size());
        avx2::quantizeBlocks(x, m * cols, xqBuffer.data(), xdBuffer.data(), xsBuffer.data());
        xq = xqBuffer.data();
        xd = xdBuffer.data();
        xs = xsBuffer.data();
    }
    // A few pieces per thread: enough to even out threads that start late, few enough that each
    // piece streams a long run of rows.
    const int64_t grain = std::max(grainFor(cols * m, kRowGrain), firstRow.back() / (kPiecesPerThread * threadCount()));
    parallelFor(firstRow.back(), grain, [&](int64_t begin, int64_t end) {
        int pi = 0;
        for (int64_t g = begin; g < end;) {
            while (g >= firstRow[size_t(pi) + 1]) ++pi;
            const Product& p = products[pi];
            const int64_t r0 = g - firstRow[size_t(pi)];
            const int64_t take = std::min({kKernelRows, end - g, firstRow[size_t(pi) + 1] - g});
            WeightView part = *p.w;
            part.stride = p.w->rowStride();
            part.data = p.w->row(r0);
            part.rows = take;
            float tmp[kKernelRows];
            for (int64_t i = 0; i < m; ++i) {
                bool done = false;
                if (int8) {  // the activation buffers are empty otherwise
                    const int64_t blockOffset = i * (cols / kBlockValues);
                    const avx2::Int8Activations xi{xq + i * cols, xd + blockOffset, xs + blockOffset};
                    done = avx2::dotRowsQ8(part, xi, tmp);
                }
                if (!done) dotRows(part, x + i * cols, tmp);
                float* out = p.y + i * p.w->rows + r0;
                for (int64_t r = 0; r < take; ++r) out[r] = tmp[r] + (p.bias ? p.bias[r0 + r] : 0.0f);
                if (p.gelu) gelu(out, take);  // inline: inside a piece
            }
            g += take;
        }
    });
}

}  // namespace

void matmul(const float* x, int64_t m, const Product* products, int count)
{
    if (count <= 0 || m <= 0) return;
    if (m < kGemmMinRows) {
        smallRows(x, m, products, count);
        return;
    }
    for (int i = 0; i < count; ++i) {
        matmul(x, m, *products[i].w, products[i].bias, products[i].y);
        if (products[i].gelu) gelu(products[i].y, m * products[i].w->rows);
    }
}

bool packedQ5KernelAvailable() { return detectedIsa() >= Isa::Avx512Bf16 && avx512::supported(); }
bool packedQ5KernelActive() { return activeIsa() >= Isa::Avx512Bf16 && avx512::supported(); }

Isa detectedIsa()
{
    static const Isa isa = probeIsa();
    return isa;
}

Isa activeIsa() { return isaState().load(std::memory_order_relaxed); }

void setIsa(Isa isa)
{
    if (isa > detectedIsa()) isa = detectedIsa();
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
    tiled(m, n, [&](int64_t i0, int64_t mi, int64_t j0, int64_t nj) {
        const float* bt = transB ? b + j0 * ldb : b + j0;
        sgemm(transB, mi, nj, k, alpha, a + i0 * lda, lda, bt, ldb, beta, c + i0 * ldc + j0, ldc);
    });
}

void matmul(const float* x, int64_t m, const WeightView& w, const float* bias, float* y)
{
    const int64_t rows = w.rows, cols = w.cols;
    if (m <= 0 || rows <= 0) return;
    if (m < kGemmMinRows) {
        const Product p{&w, bias, y};
        smallRows(x, m, &p, 1);
        return;
    }
    if (activeIsa() >= Isa::Avx512Bf16) {
        // Activations rounded once, weights expanded straight to bfloat16 a slice at a time.
        thread_local std::vector<uint16_t> xs, scratch;
        xs.resize(size_t(m * cols));
        uint16_t* const xb = xs.data();  // thread_local: the workers must not look it up themselves
        parallelFor(m, grainFor(cols, 4), [&](int64_t b, int64_t e) { bf16::fromFloat(x + b * cols, xb + b * cols, (e - b) * cols); });
        const int64_t slice = std::clamp<int64_t>(2 * kScratchFloats / std::max<int64_t>(cols, 1), 1, rows);
        if (scratch.size() < size_t(slice * cols)) scratch.resize(size_t(slice * cols));
        for (int64_t r0 = 0; r0 < rows; r0 += slice) {
            const int64_t rs = std::min(slice, rows - r0);
            uint16_t* dst = scratch.data();
            parallelFor(rs, grainFor(cols, 16), [&](int64_t begin, int64_t end) {
                thread_local std::vector<float> row;
                row.resize(size_t(cols));
                for (int64_t r = begin; r < end; ++r) {
                    dequantizeRow(w.type, w.row(r0 + r), row.data(), cols);
                    bf16::fromFloat(row.data(), dst + r * cols, cols);
                }
            });
            tiled(m, rs, [&](int64_t i0, int64_t mi, int64_t j0, int64_t nj) {
                bf16::gemm(mi, nj, cols, xb + i0 * cols, cols, dst + j0 * cols, cols, y + i0 * rows + r0 + j0, rows);
            });
        }
    } else if (w.type == WeightType::F32 && w.rowStride() % sizeof(float) == 0) {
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

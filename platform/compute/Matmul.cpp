// Matrix products: direct kernels on the stored format for decoder steps; for the large products
// integer block formats go through the 16-bit integer GEMM (AVX-512 VNNI), everything else is
// expanded to f32 a slice at a time and multiplied by oneDNN, tiled over the pool.
#include "platform/compute/Compute.h"

#include "platform/compute/Int16Gemm.h"
#include "platform/compute/Kernels.h"
#include "platform/compute/OpenMpRuntime.h"

#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace uvo::compute {

namespace {

Isa probeIsa()
{
    const Isa best = !avx2::supported() ? Isa::Portable : int16::supported() ? Isa::Avx512 : Isa::Avx2;
    // UVO_COMPUTE_ISA=portable|avx2|avx512 caps the level (to run the tests on every kernel set).
    const char* cap = std::getenv("UVO_COMPUTE_ISA");
    if (!cap) return best;
    const std::string_view name(cap);
    const Isa wanted = name == "portable" ? Isa::Portable : name == "avx2" ? Isa::Avx2 : Isa::Avx512;
    return std::min(best, wanted);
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

// Encoder-sized products on integer block formats: 16-bit activations against the weights' own
// integers (see Int16Gemm.h for why), weights packed a slice at a time, tiles over the pool.
// Matrices within one slice share the pool's passes (three products per pass instead of one).
constexpr int64_t kPackedValues = int64_t(16) << 20;  // packed slice: 32 MB of int16
constexpr int64_t kIntTileRows = 120, kIntTileCols = 128;

// One product's share of a fused pass: weight rows [r0, r0 + rows) of w into columns [r0, …) of y.
struct IntegerPart {
    const WeightView* w;
    const float* bias;  // of all of w's rows, may be null
    int64_t r0, rows;
    float* y;
    int64_t ldy;
};

// Several products of one x (a layer's query, key and value) in two passes over the pool: x
// rounded (unless done already) and every part's weights packed, then all their tiles, each tile
// adding its bias. Few passes matter on a loaded machine, where each waits for the slowest thread.
void integerParts(const float* x, int16::Activations& a, bool roundX, const IntegerPart* parts, int count)
{
    thread_local std::vector<int16::PackedWeights> tlsPacked;
    std::vector<int16::PackedWeights>& packed = tlsPacked;  // the workers must not look up thread_locals
    if (packed.size() < size_t(count)) packed.resize(size_t(count));
    const int64_t m = a.rows, cols = a.cols, rowTiles = (m + kIntTileRows - 1) / kIntTileRows;
    // Items of the first pass: groups of 16 rows of x, then the panels of 16 weight rows.
    const int64_t rowGroups = roundX ? (m + int16::kPanel - 1) / int16::kPanel : 0;
    std::vector<int64_t> firstPanel(size_t(count) + 1, rowGroups), firstTile(size_t(count) + 1, 0);
    for (int i = 0; i < count; ++i) {
        int16::resize(packed[size_t(i)], parts[i].rows, cols);
        firstPanel[size_t(i) + 1] = firstPanel[size_t(i)] + (parts[i].rows + int16::kPanel - 1) / int16::kPanel;
        firstTile[size_t(i) + 1] = firstTile[size_t(i)] + rowTiles * ((parts[i].rows + kIntTileCols - 1) / kIntTileCols);
    }
    const auto owner = [&](const std::vector<int64_t>& first, int64_t g) {
        int i = 0;
        while (g >= first[size_t(i) + 1]) ++i;
        return i;
    };
    parallelFor(firstPanel.back(), grainFor(cols * int16::kPanel, 1), [&](int64_t begin, int64_t end) {
        for (int64_t g = begin; g < end;) {
            if (g < rowGroups) {
                const int64_t stop = std::min(end, rowGroups);
                int16::quantizeRows(x, g * int16::kPanel, std::min(m, stop * int16::kPanel), a);
                g = stop;
                continue;
            }
            const int i = owner(firstPanel, g);
            const int64_t stop = std::min(end, firstPanel[size_t(i) + 1]);
            int16::packPanels(*parts[i].w, parts[i].r0, g - firstPanel[size_t(i)], stop - firstPanel[size_t(i)],
                              packed[size_t(i)]);
            g = stop;
        }
    });
    parallelFor(firstTile.back(), 1, [&](int64_t begin, int64_t end) {
        for (int64_t t = begin; t < end; ++t) {
            const int i = owner(firstTile, t);
            const IntegerPart& p = parts[i];
            const int64_t local = t - firstTile[size_t(i)], colTiles = (p.rows + kIntTileCols - 1) / kIntTileCols;
            const int64_t i0 = (local / colTiles) * kIntTileRows, j0 = (local % colTiles) * kIntTileCols;
            const int64_t mi = std::min(kIntTileRows, m - i0), nj = std::min(kIntTileCols, p.rows - j0);
            float* y = p.y + i0 * p.ldy + p.r0 + j0;
            int16::gemm(a, i0, mi, packed[size_t(i)], j0, nj, y, p.ldy);
            for (int64_t r = 0; p.bias && r < mi; ++r) addInPlace(y + r * p.ldy, p.bias + p.r0 + j0, nj);
        }
    });
}

// y_i = x · w_iᵀ (+ bias_i) for products of integer block formats, slices of at most
// kPackedValues weights packed at a time.
void integerProducts(const float* x, int64_t m, const Product* products, int count)
{
    const int64_t cols = products[0].w->cols;
    thread_local int16::Activations tlsActivations;
    int16::Activations& a = tlsActivations;  // the workers must not look up thread_locals themselves
    int16::resize(a, m, cols);
    const int64_t sliceRows = std::max<int64_t>(1, kPackedValues / (cols * int16::kPanel)) * int16::kPanel;
    std::vector<IntegerPart> parts;
    int64_t values = 0;
    bool rounded = false;
    const auto flush = [&] {
        if (parts.empty()) return;
        integerParts(x, a, !rounded, parts.data(), int(parts.size()));
        rounded = true;
        parts.clear();
        values = 0;
    };
    for (int i = 0; i < count; ++i) {
        const WeightView& w = *products[i].w;
        for (int64_t r0 = 0; r0 < w.rows; r0 += sliceRows) {
            const int64_t rs = std::min(sliceRows, w.rows - r0);
            if (values + rs * cols > kPackedValues) flush();
            parts.push_back({&w, products[i].bias, r0, rs, products[i].y, w.rows});
            values += rs * cols;
        }
    }
    flush();
}

// Decoder-sized products: straight on the stored format, the rows of all products in one job.
void smallRows(const float* x, int64_t m, const Product* products, int count)
{
    const int64_t cols = products[0].w->cols;
    // Integer block formats against 16-bit activations (Int16Gemm.h), and the regrouped Q5_0 rows
    // against the same activations split into bytes (KernelsAvx512.cpp), at Isa::Avx512: as exact
    // as f32. 8-bit activations round to 1/254 of each block's largest value, which moved the
    // first-step logits by up to 0.15 where 0.01 is the mark; the AVX2 path therefore multiplies
    // in f32. The regrouped kernel does about 1.7 times the work of 8-bit activations (1000 rows
    // of 1280 in L2 on one thread: 31 against 18 µs; widening the weights to 16 bits for vpdpwssd
    // took 37), but the steps are bound by reading the weights: 51865 rows (45 MB, the vocabulary)
    // on one thread took 1.9-2.3 ms against 2.0 with 8-bit activations and 2.4-2.5 widened, best
    // of 10 on a loaded machine.
    bool anyInteger = false, anyRegrouped = false;
    std::vector<int64_t> firstRow(size_t(count) + 1, 0);
    for (int i = 0; i < count; ++i) {
        anyInteger |= int16::handles(*products[i].w);
        anyRegrouped |= products[i].w->type == WeightType::Q5_0x8;
        firstRow[size_t(i) + 1] = firstRow[size_t(i)] + products[i].w->rows;
    }
    const bool integer = (anyInteger || anyRegrouped) && activeIsa() >= Isa::Avx512;
    // Reused between calls (a decoder step makes some thirty); the pieces on other threads must use
    // these pointers, not look up their own thread's buffers.
    thread_local int16::Activations xaBuffer;
    thread_local avx512::GroupedActivations groupedBuffer;
    const int16_t* xq = nullptr;
    const float* xd = nullptr;
    const avx512::GroupedActivations* grouped = nullptr;
    if (integer) {
        int16::resize(xaBuffer, m, cols);
        // One rounding for every product of the call, within what the regrouped kernel takes.
        int16::quantizeRows(x, 0, m, xaBuffer, avx512::kQ5x8ActivationLimit);
        xq = xaBuffer.q.data();
        xd = xaBuffer.scale.data();
        if (anyRegrouped && cols % kQ5x8Values == 0) {
            avx512::groupActivations(xq, xd, m, cols, groupedBuffer);
            grouped = &groupedBuffer;
        }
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
                if (integer) {  // the activation buffers are empty otherwise
                    const int16_t* qi = xq + i * cols;
                    const float* di = xd + i * (cols / kBlockValues);
                    if (part.type == WeightType::Q5_0x8) {
                        done = grouped && avx512::dotRowsQ5x8(part, *grouped, i, tmp);
                    } else if (int16::handles(part)) {
                        int16::dotRows(part, qi, di, tmp);
                        done = true;
                    }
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
    bool integer = activeIsa() >= Isa::Avx512;
    for (int i = 0; i < count; ++i) integer &= int16::handles(*products[i].w) && products[i].w->cols == products[0].w->cols;
    if (integer) {
        integerProducts(x, m, products, count);
    } else {
        for (int i = 0; i < count; ++i) matmul(x, m, *products[i].w, products[i].bias, products[i].y);
    }
    for (int i = 0; i < count; ++i)
        if (products[i].gelu) gelu(products[i].y, m * products[i].w->rows);
}

bool packedQ5KernelAvailable() { return detectedIsa() >= Isa::Avx512 && avx512::supported(); }
bool packedQ5KernelActive() { return activeIsa() >= Isa::Avx512 && avx512::supported(); }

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
    if (activeIsa() >= Isa::Avx512 && int16::handles(w)) {
        const Product p{&w, bias, y};
        integerProducts(x, m, &p, 1);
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

#pragma once
// CPU compute for the on-device engines: one thread pool, the ggml weight formats, matrix products
// and the row operations of transformer layers.
//
//   compute::setThreadCount(8);                       // once, before heavy work
//   compute::WeightView w{compute::WeightType::Q5_0, data, rows, cols};
//   compute::matmul(x, m, w, bias, y);                // y[m, rows] = x[m, cols] · wᵀ + bias
//   compute::parallelFor(n, 16, [&](int64_t b, int64_t e) { ... });
//
// Threads: one pool for everything. parallelFor splits work into pieces that the pool's workers and
// the calling thread claim from a shared counter; oneDNN runs single-threaded inside the pieces (its
// large products are tiled over the pool), so no second set of threads competes for the cores. Calls
// may come from any thread; while one thread's job runs, a parallelFor from another thread runs
// inline on that thread instead of waiting. A parallelFor (or matmul, gemm) inside a piece runs
// inline. Per-thread scratch inside a body: use thread_local storage. Idle workers spin briefly
// while jobs follow each other quickly (decoder steps) and sleep otherwise, and at once while the
// machine is busy (ThreadPool.cpp).
//
// Kernels are chosen at run time: AVX2/FMA/F16C where the processor has them (and integer products
// where it has AVX-512 VNNI), portable C++ otherwise; setIsa() forces a lower level, e.g. for tests.
// To run everything on a lower level: UVO_COMPUTE_ISA=portable|avx2; oneDNN's own f32 GEMM follows
// ONEDNN_MAX_CPU_ISA (e.g. AVX2, or AVX512_CORE for an AVX-512 processor without VNNI or BF16).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace uvo::compute {

// ---------------------------------------------------------------------------------------------
// Threads and instruction sets

// Ordered: each level includes the ones before. Avx512 (with VNNI) also runs the encoder-sized
// products on integer block formats as 16-bit integer dot products (Int16Gemm.h): as exact as f32
// within the weights' own rounding, about 1.7 times as fast.
enum class Isa { Portable, Avx2, Avx512 };

Isa detectedIsa();       // the best the processor offers (capped by UVO_COMPUTE_ISA=portable|avx2|avx512)
Isa activeIsa();         // what the kernels use now
void setIsa(Isa isa);    // clamped to detectedIsa()

int hardwareThreads();   // logical processors
// Physical cores among the processors this process may run on (from the kernel's CPU topology;
// the logical count where that cannot be read). Hyper-threads share a core's vector units, and the
// products here keep them busy: more threads than cores only add contention.
int physicalCores();
int threadCount();
void setThreadCount(int n);  // clamped to [1, hardwareThreads()]

// Calls body(begin, end) over [0, n) in pieces of about `grain` items, spread over the team. Runs
// inline when n is small or when already inside a parallel region.
void parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t begin, int64_t end)>& body);

// A grain for items of about `costPerItem` operations each, so that every piece is worth waking a
// thread for (small models and short rows then run inline).
int64_t grainFor(int64_t costPerItem, int64_t minimumGrain = 1);

// ---------------------------------------------------------------------------------------------
// Weight formats (ggml tensor type ids). Block formats hold 32 values along a row.

// Q5_0x8 is no file format: Q5_0 regrouped by packQ5_0x8 for the decoder steps' kernels.
enum class WeightType : int32_t { F32 = 0, F16 = 1, Q4_0 = 2, Q4_1 = 3, Q5_0 = 6, Q5_1 = 7, Q8_0 = 8, Q5_0x8 = 1006 };

inline constexpr int64_t kBlockValues = 32;

// The type for a ggml id, or nothing when unknown.
std::optional<WeightType> weightTypeFromId(int32_t id);
const char* weightTypeName(WeightType type);
bool isBlockType(WeightType type);
// Bytes of a row of `n` values; 0 when n does not fit the format (block types need n % 32 == 0).
size_t rowBytes(WeightType type, int64_t n);

float fp16ToFloat(uint16_t h);
uint16_t floatToFp16(float f);  // round to nearest even
void fp16ToFloat(const uint16_t* src, float* dst, int64_t n);
void floatToFp16(const float* src, uint16_t* dst, int64_t n);

// Expands one row of `n` values.
void dequantizeRow(WeightType type, const void* src, float* dst, int64_t n);
// Writes one row of `n` values in `type` (used to build models in tests and benchmarks).
void quantizeRow(WeightType type, const float* src, void* dst, int64_t n);

// A row-major matrix of `rows` rows of `cols` values, rows `stride` bytes apart (0: packed).
struct WeightView {
    WeightType type = WeightType::F32;
    const void* data = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    size_t stride = 0;

    size_t rowStride() const { return stride ? stride : rowBytes(type, cols); }
    const uint8_t* row(int64_t r) const { return static_cast<const uint8_t*>(data) + r * rowStride(); }
};

// Q5_0 rows regrouped for the decoder steps: per 8 blocks (256 values, 176 bytes) the nibbles of
// all eight, then their fifth bits, then their scales, each in the order the AVX-512 kernel reads
// them with whole-register loads (a third of the work of unpacking Q5_0 block by block, which makes
// the decoder's products bound by memory instead of by unpacking). Same size as the Q5_0 rows, and
// the same values exactly. Only for rows of a multiple of 256 values; `dst` holds w.rows rows of
// rowBytes(Q5_0x8, w.cols) bytes.
inline constexpr int64_t kQ5x8Values = 256;
void packQ5_0x8(const WeightView& q5, uint8_t* dst);
// Whether matmul has a fast kernel for Q5_0x8 at the active instruction set (elsewhere it still
// computes the right result, slowly): callers keep the Q5_0 original for the other cases.
bool packedQ5KernelActive();
// Whether the processor has that kernel at all (whether packing is worth its memory).
bool packedQ5KernelAvailable();

// ---------------------------------------------------------------------------------------------
// Matrix products

// y[m, w.rows] = x[m, w.cols] · wᵀ (+ bias[w.rows]); x and y packed row-major. Few rows of x (decoder
// steps) are computed directly on the stored format; many rows expand w to f32 into a reused
// scratch buffer, a slice at a time, for oneDNN's f32 GEMM. At Isa::Avx512 both go through 16-bit
// integer products for Q8_0/Q5_0/Q4_0 (Int16Gemm.h), and the steps' Q5_0x8 rows too (never 8-bit
// activations: those moved the first-step logits by 0.15). Every path is as exact as f32 products
// within the weights' own rounding.
void matmul(const float* x, int64_t m, const WeightView& w, const float* bias, float* y);

// Several products of the same x (e.g. a layer's query, key and value) in one pass over the pool.
struct Product {
    const WeightView* w;
    const float* bias;  // may be null
    float* y;
    bool gelu = false;  // y = gelu(x · wᵀ + bias), applied where each piece is computed
};
void matmul(const float* x, int64_t m, const Product* products, int count);

// The row count of x from which matmul expands weights and uses the GEMM.
inline constexpr int64_t kGemmMinRows = 16;

// Plain f32 GEMM, row-major: C[m,n] = alpha · A[m,k] · op(B) + beta · C, op(B) = B[k,n] or, with
// transB, B[n,k]ᵀ. Leading dimensions in elements.
void gemm(bool transB, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
          const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

// Multi-head scaled dot-product attention without mask, over the pool: out[nq][d] from q[nq][d]
// and k/v[nk][d], heads being consecutive slices of d.
void attention(const float* q, const float* k, const float* v, int64_t nq, int64_t nk, int64_t d, int64_t heads,
               float* out);

// out[r] = dot(x, row r of w) for rows [0, w.rows); single-threaded (callers parallelise).
void dotRows(const WeightView& w, const float* x, float* out);

// ---------------------------------------------------------------------------------------------
// Row operations

// y[i] += a · x[i] for f16 x (attention over cached keys and values stored in half precision).
void axpyF16(float a, const uint16_t* x, float* y, int64_t n);

// Attention scores over a half-precision cache of keys stored transposed (one row per dimension):
// out[t] = Σ_j q[j] · k[j·stride + t] for t < n, the sums held in registers over all dimensions.
void scoresF16(const float* q, int64_t dims, const uint16_t* k, int64_t stride, int64_t n, float* out);

float dot(const float* a, const float* b, int64_t n);
// Normalises each of `rows` rows of `n` values in place: (x − mean) / sqrt(var + eps) · gamma + beta.
void layerNorm(float* x, int64_t rows, int64_t n, const float* gamma, const float* beta, float eps = 1e-5f);
// GELU with the error function (as the Whisper networks were trained).
void gelu(float* x, int64_t n);
// In-place softmax of one row; returns nothing, the row sums to 1.
void softmax(float* x, int64_t n);
// log Σ exp(x[i]) (−infinity for an empty or all −infinity row).
float logSumExp(const float* x, int64_t n);
// y[i] += x[i]
void addInPlace(float* y, const float* x, int64_t n);

}  // namespace uvo::compute

// AVX-512 kernels of the decoder steps: regrouped Q5_0 rows against 16-bit activations (VNNI), and
// the half-precision products of cross-attention. Entered only after supported().
#include "platform/compute/Kernels.h"
#include "platform/compute/KernelsSimd.h"

#include <immintrin.h>

#include <cstring>
#include <vector>

namespace uvo::compute::avx512 {

namespace {

// Copies the two bytes through memcpy, so the F16 tail may lie at any address.
inline float half(const uint8_t* p)
{
    uint16_t h;
    std::memcpy(&h, p, 2);
    return _cvtsh_ss(h);
}

}  // namespace

// The static initializer probes the processor once, and later calls return the stored answer.
bool supported()
{
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vnni");
    }();
    return ok;
}

namespace {

// One row of x in the kernel's order (GroupedActivations in Kernels.h), from group `first` on.
void groupRow(const int16_t* x, const float* xScale, int64_t groups, GroupedActivations& out, int64_t first)
{
    for (int64_t g = 0; g < groups; ++g) {
        // A group takes 256 bytes in each of lo and hi: four 64-byte vectors.
        int8_t* lo = out.lo.data() + (first + g) * 256;
        int8_t* hi = out.hi.data() + (first + g) * 256;
        float* scale = out.scale.data() + (first + g) * 16;
        int32_t* negSum = out.negSum.data() + (first + g) * 16;
        for (int b = 0; b < 8; ++b) {
            const int64_t block = 8 * g + b;
            const int16_t* v = x + 32 * block;
            int32_t sum = 0;
            for (int k = 0; k < 4; ++k)
                for (int e = 0; e < 8; ++e) {
                    const int32_t q = v[8 * k + e];  // |q| ≤ kQ5x8ActivationLimit: both parts fit a byte
                    // Adding 128 rounds to the nearest multiple of 256, which keeps the remainder
                    // within a signed byte. q = 200 gives h = 1 and lo = −56; the limit 32639
                    // gives 127 and 127, while 32640 would need h = 128.
                    const int32_t h = (q + 128) >> 8;
                    sum += q;
                    // Eight neighbouring bytes of block b fill 32-bit lanes 2b and 2b + 1, the
                    // same two lanes in all four vectors, so those lanes never mix blocks.
                    hi[64 * k + 8 * b + e] = int8_t(h);
                    lo[64 * k + 8 * b + e] = int8_t(q - 256 * h);
                }
            // Both lanes carry sums of block b and need its scale, but the correction must count
            // once, so the second lane gets 0.
            scale[2 * b] = scale[2 * b + 1] = xScale[block];
            negSum[2 * b] = -16 * sum;
            negSum[2 * b + 1] = 0;
        }
    }
}

// Each thread streams its rows; asking for the lines 1 KB ahead keeps more of them in flight than the
// hardware prefetcher alone (8 threads, 45 MB of vocabulary rows: 530 µs without, 400 µs with; 768
// and 1536 bytes ahead were slower than 1024).
constexpr int kPrefetchBytes = 1024;
// Rows of half-precision caches read in runs of 64 values: the next 256 values' lines ahead.
constexpr int64_t kPrefetchHalves = 256;

// Reads the 64 fifth bits of one weight vector as a mask, at any alignment.
inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

// Same layout and result as avx2::scoresF16, with 64 positions held in four registers per pass
// over dims.
void scoresF16(const float* q, int64_t dims, const uint16_t* k, int64_t stride, int64_t n, float* out)
{
    auto load = [](const uint16_t* p) { return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); };
    int64_t t = 0;
    for (; t + 64 <= n; t += 64) {
        __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int64_t j = 0; j < dims; ++j) {
            const uint16_t* row = k + j * stride + t;
            // One stream per dimension: too many for the hardware prefetcher to follow.
            _mm_prefetch(reinterpret_cast<const char*>(row + kPrefetchHalves), _MM_HINT_T0);
            // A run of 64 halves is 128 bytes, so a second cache line is requested. Prefetches
            // beyond the end of a row do not fault.
            _mm_prefetch(reinterpret_cast<const char*>(row + kPrefetchHalves + 32), _MM_HINT_T0);
            const __m512 qj = _mm512_set1_ps(q[j]);
            a0 = _mm512_fmadd_ps(qj, load(row), a0);
            a1 = _mm512_fmadd_ps(qj, load(row + 16), a1);
            a2 = _mm512_fmadd_ps(qj, load(row + 32), a2);
            a3 = _mm512_fmadd_ps(qj, load(row + 48), a3);
        }
        _mm512_storeu_ps(out + t, a0);
        _mm512_storeu_ps(out + t + 16, a1);
        _mm512_storeu_ps(out + t + 32, a2);
        _mm512_storeu_ps(out + t + 48, a3);
    }
    // Advancing k by t keeps the stride valid, so the AVX2 version handles the remaining 1 to 63
    // positions as a smaller problem.
    if (t < n) avx2::scoresF16(q, dims, k + t, stride, n - t, out + t);
}

float dotF16(const uint8_t* row, const float* x, int64_t n)
{
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        // row counts bytes, hence the factor 2. Each turn consumes 64 bytes, so one prefetch per
        // turn covers the stream.
        _mm_prefetch(reinterpret_cast<const char*>(row + 2 * i + 2 * kPrefetchHalves), _MM_HINT_T0);
        const __m256i h0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * i));
        const __m256i h1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * i + 32));
        acc0 = _mm512_fmadd_ps(_mm512_cvtph_ps(h0), _mm512_loadu_ps(x + i), acc0);
        acc1 = _mm512_fmadd_ps(_mm512_cvtph_ps(h1), _mm512_loadu_ps(x + i + 16), acc1);
    }
    float s = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
    for (; i < n; ++i) s += half(row + 2 * i) * x[i];
    return s;
}

// Does not check w.type: the rows must be F16, as in the F16 case of avx2::dotRows that calls it.
bool dotRowsF16(const WeightView& w, const float* x, float* out)
{
    for (int64_t r = 0; r < w.rows; ++r) out[r] = dotF16(w.row(r), x, w.cols);
    return true;
}

// Resizes the buffers and then overwrites them in full, so out can be reused between products. Row
// i starts at group i · groups, the offset dotRowsQ5x8 computes from xRow.
void groupActivations(const int16_t* x, const float* xScale, int64_t rows, int64_t cols, GroupedActivations& out)
{
    const int64_t groups = cols / kQ5x8Values;
    out.groups = groups;
    out.lo.resize(size_t(rows * groups) * 256);
    out.hi.resize(size_t(rows * groups) * 256);
    out.scale.resize(size_t(rows * groups) * 16);
    out.negSum.resize(size_t(rows * groups) * 16);
    for (int64_t i = 0; i < rows; ++i)
        groupRow(x + i * cols, xScale + i * (cols / kBlockValues), groups, out, i * groups);
}

bool dotRowsQ5x8(const WeightView& w, const GroupedActivations& x, int64_t xRow, float* out)
{
    // A length mismatch returns false before out is written.
    if (w.cols != x.groups * kQ5x8Values) return false;
    const int64_t groups = x.groups;
    const __m512i low = _mm512_set1_epi8(15), sixteen = _mm512_set1_epi8(16);
    // The arguments run from the highest lane down: lanes 2b and 2b + 1 both pick weight scale b,
    // matching the layout of groupRow.
    const __m512i pairOf = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
    const int64_t first = xRow * groups;
    for (int64_t r = 0; r < w.rows; ++r) {
        const uint8_t* row = w.row(r);
        const int8_t* xl = x.lo.data() + first * 256;
        const int8_t* xh = x.hi.data() + first * 256;
        const float* xs = x.scale.data() + first * 16;
        const int32_t* ns = x.negSum.data() + first * 16;
        __m512 acc = _mm512_setzero_ps();
        // A weight group is 176 bytes: 128 of nibbles, 32 of fifth bits and 16 for eight
        // half-precision scales.
        for (int64_t g = 0; g < groups; ++g, row += 176, xl += 256, xh += 256, xs += 16, ns += 16) {
            for (int line = 0; line < 176; line += 64) _mm_prefetch(reinterpret_cast<const char*>(row + kPrefetchBytes + line), _MM_HINT_T0);
            const __m512i n0 = _mm512_loadu_si512(row), n1 = _mm512_loadu_si512(row + 64);
            // Order matters: low then high nibbles of each 64-byte load form V_0 to V_3. The mask
            // after the 16-bit shift removes bits of the neighbouring byte.
            __m512i v[4] = {_mm512_and_si512(n0, low), _mm512_and_si512(_mm512_srli_epi16(n0, 4), low),
                            _mm512_and_si512(n1, low), _mm512_and_si512(_mm512_srli_epi16(n1, 4), low)};
            // Starting lo at the negative sums includes the −16 Σ x term without an extra
            // addition.
            __m512i lo = _mm512_loadu_si512(ns), hi = _mm512_setzero_si512();
            for (int k = 0; k < 4; ++k) {
                // Leaves values 0 to 31, since vpdpbusd needs its first operand unsigned. Weight
                // −11 is stored as 5; with q = 200, hi gets 5 and lo −280, so 256 · 5 − 280 =
                // 1000, and −16 · 200 makes −2200 = −11 · 200.
                v[k] = _mm512_mask_add_epi8(v[k], _cvtu64_mask64(load64(row + 128 + 8 * k)), v[k], sixteen);
                lo = _mm512_dpbusd_epi32(lo, v[k], _mm512_loadu_si512(xl + 64 * k));
                hi = _mm512_dpbusd_epi32(hi, v[k], _mm512_loadu_si512(xh + 64 * k));
            }
            // Per block at most 32 · 31 · 127 in hi: 256 times that and lo fit 32 bits exactly.
            const __m512i dots = _mm512_add_epi32(_mm512_slli_epi32(hi, 8), lo);
            const __m256 ws = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 160)));
            // The upper half of the widened register is undefined, but pairOf selects only lanes 0
            // to 7.
            const __m512 scale = _mm512_mul_ps(_mm512_permutexvar_ps(pairOf, _mm512_castps256_ps512(ws)),
                                               _mm512_loadu_ps(xs));
            acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots), scale, acc);
        }
        out[r] = _mm512_reduce_add_ps(acc);
    }
    return true;
}

}  // namespace uvo::compute::avx512

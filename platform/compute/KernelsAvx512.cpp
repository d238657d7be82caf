// AVX-512 kernels of the decoder steps: regrouped Q5_0 rows against 16-bit activations (VNNI), and
// the half-precision products of cross-attention. Entered only after supported().
#include "platform/compute/Kernels.h"
#include "platform/compute/KernelsSimd.h"

#include <immintrin.h>

#include <cstring>
#include <vector>

namespace uvo::compute::avx512 {

namespace {

inline float half(const uint8_t* p)
{
    uint16_t h;
    std::memcpy(&h, p, 2);
    return _cvtsh_ss(h);
}

}  // namespace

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

// The 16-bit activations of one call in the order of Q5_0x8 groups. The kernel widens each weight
// vector V_k (64 unsigned bytes q + 16) into its even and its odd bytes as 16-bit lanes, so 32-bit
// lane j of either holds two values of block j / 2: X[g][2k] word w is the activation of V_k byte
// 2w, X[g][2k + 1] word w that of byte 2w + 1. Per 32-bit lane of the products: the block's
// scale, and minus 16 × the block's sum in the first of its two lanes (Σ q·x = Σ (q + 16)·x − 16 Σ x).
struct GroupedActivations {
    std::vector<int16_t> q;      // [groups][8][32]
    std::vector<float> scale;    // [groups][16]
    std::vector<int32_t> negSum; // [groups][16]
};

void groupActivations(const int16_t* x, const float* xScale, int64_t groups, GroupedActivations& out)
{
    out.q.resize(size_t(groups) * 8 * 32);
    out.scale.resize(size_t(groups) * 16);
    out.negSum.resize(size_t(groups) * 16);
    for (int64_t g = 0; g < groups; ++g) {
        int16_t* q = out.q.data() + g * 256;
        for (int b = 0; b < 8; ++b) {
            const int64_t block = 8 * g + b;
            const int16_t* v = x + 32 * block;
            int32_t sum = 0;
            for (int i = 0; i < 32; ++i) sum += v[i];
            // Value 8k + e of block b is V_k byte p = 8b + e.
            for (int k = 0; k < 4; ++k)
                for (int e = 0; e < 8; ++e) {
                    const int p = 8 * b + e;
                    q[(2 * k + p % 2) * 32 + p / 2] = v[8 * k + e];
                }
            out.scale[size_t(16 * g + 2 * b)] = out.scale[size_t(16 * g + 2 * b + 1)] = xScale[block];
            out.negSum[size_t(16 * g + 2 * b)] = -16 * sum;
            out.negSum[size_t(16 * g + 2 * b + 1)] = 0;
        }
    }
}

// Each thread streams its rows; asking for the lines 1 KB ahead keeps more of them in flight than the
// hardware prefetcher alone (8 threads, 45 MB of vocabulary rows: 530 µs without, 400 µs with; 768
// and 1536 bytes ahead were slower than 1024).
constexpr int kPrefetchBytes = 1024;
// Rows of half-precision caches read in runs of 64 values: the next 256 values' lines ahead.
constexpr int64_t kPrefetchHalves = 256;

inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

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
    if (t < n) avx2::scoresF16(q, dims, k + t, stride, n - t, out + t);
}

float dotF16(const uint8_t* row, const float* x, int64_t n)
{
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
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

bool dotRowsF16(const WeightView& w, const float* x, float* out)
{
    for (int64_t r = 0; r < w.rows; ++r) out[r] = dotF16(w.row(r), x, w.cols);
    return true;
}

bool dotRowsQ5x8(const WeightView& w, const int16_t* x, const float* xScale, float* out)
{
    if (w.cols % kQ5x8Values != 0) return false;
    const int64_t groups = w.cols / kQ5x8Values;
    thread_local GroupedActivations tlsGrouped;
    GroupedActivations& gx = tlsGrouped;
    groupActivations(x, xScale, groups, gx);
    const __m512i low = _mm512_set1_epi8(15), sixteen = _mm512_set1_epi8(16), evenBytes = _mm512_set1_epi16(0xFF);
    const __m512i pairOf = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
    for (int64_t r = 0; r < w.rows; ++r) {
        const uint8_t* row = w.row(r);
        const int16_t* xq = gx.q.data();
        __m512 acc = _mm512_setzero_ps();
        for (int64_t g = 0; g < groups; ++g, row += 176, xq += 256) {
            for (int line = 0; line < 176; line += 64) _mm_prefetch(reinterpret_cast<const char*>(row + kPrefetchBytes + line), _MM_HINT_T0);
            const __m512i n0 = _mm512_loadu_si512(row), n1 = _mm512_loadu_si512(row + 64);
            __m512i v[4] = {_mm512_and_si512(n0, low), _mm512_and_si512(_mm512_srli_epi16(n0, 4), low),
                            _mm512_and_si512(n1, low), _mm512_and_si512(_mm512_srli_epi16(n1, 4), low)};
            // Two chains of sums (even and odd bytes), so that the multiply-adds overlap.
            __m512i even = _mm512_loadu_si512(gx.negSum.data() + 16 * g), odd = _mm512_setzero_si512();
            for (int k = 0; k < 4; ++k) {
                v[k] = _mm512_mask_add_epi8(v[k], _cvtu64_mask64(load64(row + 128 + 8 * k)), v[k], sixteen);
                // Even and odd bytes as 16-bit values 0..31 against 16-bit activations: every sum
                // of a block (32 · 31 · 32767 at most) fits its 32-bit lane exactly.
                even = _mm512_dpwssd_epi32(even, _mm512_and_si512(v[k], evenBytes), _mm512_loadu_si512(xq + 64 * k));
                odd = _mm512_dpwssd_epi32(odd, _mm512_srli_epi16(v[k], 8), _mm512_loadu_si512(xq + 64 * k + 32));
            }
            const __m512i dots = _mm512_add_epi32(even, odd);
            const __m256 ws = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 160)));
            const __m512 scale = _mm512_mul_ps(_mm512_permutexvar_ps(pairOf, _mm512_castps256_ps512(ws)),
                                               _mm512_loadu_ps(gx.scale.data() + 16 * g));
            acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots), scale, acc);
        }
        out[r] = _mm512_reduce_add_ps(acc);
    }
    return true;
}

}  // namespace uvo::compute::avx512

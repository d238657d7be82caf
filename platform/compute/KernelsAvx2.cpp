// AVX2/FMA/F16C kernels. Built with those instructions enabled; entered only after supported().
#include "platform/compute/Kernels.h"
#include "platform/compute/KernelsSimd.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace uvo::compute::avx2 {

namespace {

// Adds the upper half onto the lower, then folds four lanes to two and two to one. The order
// differs from a left-to-right scalar sum, so the last bits may differ too.
inline float hsum(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Takes a byte pointer and copies through memcpy, so block scales and leftover half-precision
// values can be read at any address.
inline float half(const uint8_t* p)
{
    uint16_t h;
    std::memcpy(&h, p, 2);
    return _cvtsh_ss(h);
}

// The 32 signed values of a Q5_0 block (scale not applied).
inline __m256i unpackQ5_0(const uint8_t* block)
{
    // A block is 22 bytes: a half-precision scale, 32 fifth bits from byte 2 and 16 bytes of
    // nibbles from byte 6.
    uint32_t qh;
    std::memcpy(&qh, block + 2, 4);
    const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 6));
    const __m128i m4 = _mm_set1_epi8(15);
    const __m128i lo = _mm_and_si128(qs, m4);
    // The shift works on 16-bit units and drags bits in from the neighbouring byte, so the mask
    // has to follow it. Low nibbles are values 0 to 15, high nibbles values 16 to 31.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(qs, 4), m4);
    const __m256i nib = _mm256_set_m128i(hi, lo);
    // (nibble | bit << 4) − 16 equals nibble − 16 where the bit is clear, the nibble where set.
    const __m256i neg = _mm256_andnot_si256(bitsToBytes(qh), _mm256_set1_epi8(char(0xF0)));
    // Nibble 5 with its bit clear becomes 0xF5, which is −11 = 5 − 16 as a signed byte; with the
    // bit set it stays 5.
    return _mm256_or_si256(nib, neg);
}

// Widens 32 signed bytes to floats in their stored order. The conversion reads just the low 8
// bytes of its operand, hence the byte shifts by 8 for the second and fourth outputs.
inline void int8ToFloats(__m256i q, __m256 out[4])
{
    const __m128i lo = _mm256_castsi256_si128(q), hi = _mm256_extracti128_si256(q, 1);
    out[0] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(lo));
    out[1] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8)));
    out[2] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(hi));
    out[3] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8)));
}

// The 32 signed bytes follow the 2-byte scale, which gives the 34-byte block size used by the
// callers.
inline __m256i loadQ8(const uint8_t* block)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
}

// Shared by Q8_0 and Q5_0; the unpacker is a template argument, so it can be inlined into the
// loop. Columns are taken in whole blocks of 32, and a remainder of n would be ignored.
template <size_t BlockBytes, __m256i (*Unpack)(const uint8_t*)>
float dotBlocks(const uint8_t* row, const float* x, int64_t n)
{
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    const int64_t blocks = n / 32;
    for (int64_t b = 0; b < blocks; ++b, row += BlockBytes, x += 32) {
        __m256 v[4];
        int8ToFloats(Unpack(row), v);
        __m256 s = _mm256_mul_ps(v[0], _mm256_loadu_ps(x));
        s = _mm256_fmadd_ps(v[1], _mm256_loadu_ps(x + 8), s);
        __m256 t = _mm256_mul_ps(v[2], _mm256_loadu_ps(x + 16));
        t = _mm256_fmadd_ps(v[3], _mm256_loadu_ps(x + 24), t);
        // The scale is applied once to the block's partial sums instead of to each of the 32
        // weights.
        const __m256 d = _mm256_set1_ps(half(row));
        // Even and odd blocks go to separate accumulators, so an FMA need not wait for the one of
        // the block just before it.
        if (b & 1) {
            acc1 = _mm256_fmadd_ps(d, _mm256_add_ps(s, t), acc1);
        } else {
            acc0 = _mm256_fmadd_ps(d, _mm256_add_ps(s, t), acc0);
        }
    }
    return hsum(_mm256_add_ps(acc0, acc1));
}

float dotF16(const uint8_t* row, const float* x, int64_t n)
{
    const auto* h = reinterpret_cast<const __m128i*>(row);
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // h counts in steps of 16 bytes, that is 8 halves: value i = 16 is at h + 2.
        acc0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(h + i / 8)), _mm256_loadu_ps(x + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(h + i / 8 + 1)), _mm256_loadu_ps(x + i + 8), acc1);
    }
    float s = hsum(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) s += half(row + 2 * i) * x[i];  // rows of a model file need not be aligned
    return s;
}

// The unpacking of dotBlocks, with the scaled values stored instead of summed. Writes whole blocks
// of 32, so n should be a multiple of 32.
template <size_t BlockBytes, __m256i (*Unpack)(const uint8_t*)>
void expandBlocks(const uint8_t* src, float* dst, int64_t n)
{
    for (int64_t b = 0; b < n / 32; ++b, src += BlockBytes, dst += 32) {
        __m256 v[4];
        int8ToFloats(Unpack(src), v);
        const __m256 d = _mm256_set1_ps(half(src));
        for (int k = 0; k < 4; ++k) _mm256_storeu_ps(dst + 8 * k, _mm256_mul_ps(v[k], d));
    }
}

// e^x for x <= 0 (the only use here): 2^n · p(r) with r = x − n·ln 2, |r| <= ln 2 / 2.
inline __m256 expNegative(__m256 x)
{
    // At −87, n rounds to −126, the smallest exponent of a normal float; lower inputs would
    // corrupt the exponent bits built below. The clamp also catches −infinity, which would turn r
    // into NaN.
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693147181f), x);
    __m256 p = _mm256_set1_ps(1.0f / 720);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    // Builds 2^n directly by putting n + 127 into the exponent field: n = 0 gives 1.0, n = −126
    // gives field value 1.
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

}  // namespace

// Works in place as x/2 · (1 + erf(x/√2)). Whole groups of 8 use the approximation and the last n
// % 8 values std::erf, so equal inputs may differ slightly by position.
void gelu(float* x, int64_t n)
{
    // erf by Abramowitz–Stegun 7.1.26 (absolute error below 1.5e-7), odd symmetry for x < 0.
    const __m256 p = _mm256_set1_ps(0.3275911f), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    const __m256 a1 = _mm256_set1_ps(0.254829592f), a2 = _mm256_set1_ps(-0.284496736f), a3 = _mm256_set1_ps(1.421413741f),
                 a4 = _mm256_set1_ps(-1.453152027f), a5 = _mm256_set1_ps(1.061405429f);
    const __m256 invSqrt2 = _mm256_set1_ps(0.70710678118654752f), signMask = _mm256_set1_ps(-0.0f);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 z = _mm256_mul_ps(v, invSqrt2);
        const __m256 az = _mm256_andnot_ps(signMask, z);
        const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(p, az, one));
        __m256 poly = _mm256_fmadd_ps(a5, t, a4);
        poly = _mm256_fmadd_ps(poly, t, a3);
        poly = _mm256_fmadd_ps(poly, t, a2);
        poly = _mm256_fmadd_ps(poly, t, a1);
        poly = _mm256_mul_ps(poly, t);
        // Flipping the sign bit of |z| gives −z², which is never positive, as expNegative
        // requires.
        const __m256 e = expNegative(_mm256_mul_ps(_mm256_xor_ps(az, signMask), az));
        const __m256 erfAbs = _mm256_fnmadd_ps(poly, e, one);
        // Puts the sign of z back on erf(|z|). For v = −1, erf is −0.6827 and the result −0.5 ·
        // 0.3173 = −0.159.
        const __m256 erf = _mm256_or_ps(erfAbs, _mm256_and_ps(z, signMask));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, erf)));
    }
    for (; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

// Adds a · x to y in place; x stays in half precision in memory and is widened 8 values at a time.
void axpyF16(float a, const uint16_t* x, float* y, int64_t n)
{
    const __m256 va = _mm256_set1_ps(a);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 xv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, xv, _mm256_loadu_ps(y + i)));
    }
    for (; i < n; ++i) y[i] += a * half(reinterpret_cast<const uint8_t*>(x + i));
}

// Row j of k holds dimension j of all n positions, so out[t] = Σ q[j] · k[j · stride + t]. Working
// on many positions at once avoids horizontal sums. n = 45 runs as one block of 32, one of 8 and 5
// single positions.
void scoresF16(const float* q, int64_t dims, const uint16_t* k, int64_t stride, int64_t n, float* out)
{
    auto load = [](const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); };
    int64_t t = 0;
    for (; t + 32 <= n; t += 32) {
        // Four registers keep the sums of 32 positions across the whole loop over dims, so out is
        // written once per position.
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int64_t j = 0; j < dims; ++j) {
            const uint16_t* row = k + j * stride + t;
            const __m256 qj = _mm256_set1_ps(q[j]);
            a0 = _mm256_fmadd_ps(qj, load(row), a0);
            a1 = _mm256_fmadd_ps(qj, load(row + 8), a1);
            a2 = _mm256_fmadd_ps(qj, load(row + 16), a2);
            a3 = _mm256_fmadd_ps(qj, load(row + 24), a3);
        }
        _mm256_storeu_ps(out + t, a0);
        _mm256_storeu_ps(out + t + 8, a1);
        _mm256_storeu_ps(out + t + 16, a2);
        _mm256_storeu_ps(out + t + 24, a3);
    }
    for (; t + 8 <= n; t += 8) {
        __m256 a = _mm256_setzero_ps();
        for (int64_t j = 0; j < dims; ++j) a = _mm256_fmadd_ps(_mm256_set1_ps(q[j]), load(k + j * stride + t), a);
        _mm256_storeu_ps(out + t, a);
    }
    for (; t < n; ++t) {
        float s = 0.0f;
        for (int64_t j = 0; j < dims; ++j) s += q[j] * half(reinterpret_cast<const uint8_t*>(k + j * stride + t));
        out[t] = s;
    }
}

// Computes max + ln Σ e^(x − max). Subtracting the maximum prevents overflow and keeps the
// arguments at or below zero for expNegative. Two zeros give 0 + ln 2 = 0.693.
float logSumExp(const float* x, int64_t n)
{
    __m256 vmax = _mm256_set1_ps(-INFINITY);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) vmax = _mm256_max_ps(vmax, _mm256_loadu_ps(x + i));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vmax);
    float mx = -INFINITY;
    for (float l : lanes) mx = std::max(mx, l);
    for (int64_t j = i; j < n; ++j) mx = std::max(mx, x[j]);
    // Reached by empty input or when all entries are −infinity; going on would subtract −infinity
    // from itself and give NaN.
    if (mx == -INFINITY) return mx;
    const __m256 m = _mm256_set1_ps(mx);
    __m256 sum = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        // Suppressed entries (−infinity) clamp to e^−87, far below float resolution of the sum.
        sum = _mm256_add_ps(sum, expNegative(_mm256_sub_ps(_mm256_loadu_ps(x + i), m)));
    }
    // With a finite maximum the sum is about 1 or more, since the largest entry contributes e^0.
    // The tail continues at the i where the vector loop stopped.
    double total = hsum(sum);
    for (int64_t j = i; j < n; ++j) total += std::exp(double(x[j]) - mx);
    return mx + float(std::log(total));
}

// Works in place in two passes: exponentials relative to the maximum, then division by their sum.
// An entry of −infinity becomes a tiny positive share in the vector part (clamped to e^−87) but
// exactly 0 in the scalar tail.
void softmax(float* x, int64_t n)
{
    __m256 vmax = _mm256_set1_ps(-INFINITY);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) vmax = _mm256_max_ps(vmax, _mm256_loadu_ps(x + i));
    float mx = -INFINITY;
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vmax);
    for (float l : lanes) mx = std::max(mx, l);
    for (int64_t j = i; j < n; ++j) mx = std::max(mx, x[j]);
    if (mx == -INFINITY) mx = 0.0f;
    const __m256 m = _mm256_set1_ps(mx);
    __m256 sum = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 e = expNegative(_mm256_sub_ps(_mm256_loadu_ps(x + i), m));
        _mm256_storeu_ps(x + i, e);
        sum = _mm256_add_ps(sum, e);
    }
    float total = hsum(sum);
    // Stores the raw exponential while adding it, so the tail is ready for the same scaling as the
    // vector part.
    for (int64_t j = i; j < n; ++j) total += (x[j] = std::exp(x[j] - mx));
    const __m256 inv = _mm256_set1_ps(1.0f / total);
    for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inv));
    for (int64_t j = i; j < n; ++j) x[j] *= 1.0f / total;
}

// Tests the three instruction sets this file is built with; call it before any other function
// here.
bool supported()
{
    __builtin_cpu_init();
    // F16C is read from CPUID leaf 1 (ECX bit 29): not every compiler knows it as a feature name.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid returns 0 when the leaf is unavailable, and ecx is then not consulted.
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 29)) != 0;
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
}

void fp16ToFloat(const uint16_t* src, float* dst, int64_t n)
{
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
    for (; i < n; ++i) dst[i] = half(reinterpret_cast<const uint8_t*>(src + i));
}

// Returns false without touching dst for types not listed. The template sizes are bytes per block
// of 32 values: 34 = 2 + 32 and 22 = 2 + 4 + 16.
bool dequantizeRow(WeightType type, const void* srcv, float* dst, int64_t n)
{
    const auto* src = static_cast<const uint8_t*>(srcv);
    switch (type) {
    case WeightType::F32: std::memcpy(dst, src, size_t(n) * 4); return true;
    case WeightType::F16: fp16ToFloat(reinterpret_cast<const uint16_t*>(src), dst, n); return true;
    case WeightType::Q8_0: expandBlocks<34, loadQ8>(src, dst, n); return true;
    case WeightType::Q5_0: expandBlocks<22, unpackQ5_0>(src, dst, n); return true;
    default: return false;
    }
}

// Two accumulators let successive FMAs overlap; the last n % 16 products are added one by one.
float dot(const float* a, const float* b, int64_t n)
{
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    float s = hsum(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

// The type is chosen once, outside the row loops. A false result leaves out unwritten, so the
// caller must take another path.
bool dotRows(const WeightView& w, const float* x, float* out)
{
    const int64_t n = w.cols;
    switch (w.type) {
    case WeightType::F32:
        for (int64_t r = 0; r < w.rows; ++r) out[r] = dot(reinterpret_cast<const float*>(w.row(r)), x, n);
        return true;
    case WeightType::F16:
        // The wider kernel needs both the selected instruction level and the processor's support;
        // otherwise the AVX2 loop below runs.
        if (activeIsa() >= Isa::Avx512 && avx512::supported()) return avx512::dotRowsF16(w, x, out);
        for (int64_t r = 0; r < w.rows; ++r) out[r] = dotF16(w.row(r), x, n);
        return true;
    case WeightType::Q8_0:
        for (int64_t r = 0; r < w.rows; ++r) out[r] = dotBlocks<34, loadQ8>(w.row(r), x, n);
        return true;
    case WeightType::Q5_0:
        for (int64_t r = 0; r < w.rows; ++r) out[r] = dotBlocks<22, unpackQ5_0>(w.row(r), x, n);
        return true;
    default: return false;
    }
}

}  // namespace uvo::compute::avx2

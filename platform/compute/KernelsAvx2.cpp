// AVX2/FMA/F16C kernels. Built with those instructions enabled; entered only after supported().
#include "platform/compute/Kernels.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

namespace uvo::compute::avx2 {

namespace {

inline float hsum(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

inline float half(const uint8_t* p)
{
    uint16_t h;
    std::memcpy(&h, p, 2);
    return _cvtsh_ss(h);
}

// 32 bytes, 0xFF where the matching bit of `bits` is set.
inline __m256i bitsToBytes(uint32_t bits)
{
    const __m256i shuffle = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0);
    __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32(int(bits)), shuffle);
    bytes = _mm256_or_si256(bytes, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe));
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi64x(-1));
}

// The 32 signed values of a Q5_0 block (scale not applied).
inline __m256i unpackQ5_0(const uint8_t* block)
{
    uint32_t qh;
    std::memcpy(&qh, block + 2, 4);
    const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 6));
    const __m128i m4 = _mm_set1_epi8(15);
    const __m128i lo = _mm_and_si128(qs, m4);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(qs, 4), m4);
    const __m256i nib = _mm256_set_m128i(hi, lo);
    // (nibble | bit << 4) − 16 equals nibble − 16 where the bit is clear, the nibble where set.
    const __m256i neg = _mm256_andnot_si256(bitsToBytes(qh), _mm256_set1_epi8(char(0xF0)));
    return _mm256_or_si256(nib, neg);
}

inline void int8ToFloats(__m256i q, __m256 out[4])
{
    const __m128i lo = _mm256_castsi256_si128(q), hi = _mm256_extracti128_si256(q, 1);
    out[0] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(lo));
    out[1] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8)));
    out[2] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(hi));
    out[3] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8)));
}

inline __m256i loadQ8(const uint8_t* block)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
}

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
        const __m256 d = _mm256_set1_ps(half(row));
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
        acc0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(h + i / 8)), _mm256_loadu_ps(x + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(h + i / 8 + 1)), _mm256_loadu_ps(x + i + 8), acc1);
    }
    float s = hsum(_mm256_add_ps(acc0, acc1));
    const auto* hs = reinterpret_cast<const uint16_t*>(row);
    for (; i < n; ++i) s += _cvtsh_ss(hs[i]) * x[i];
    return s;
}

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

}  // namespace

bool supported()
{
    __builtin_cpu_init();
    // F16C is read from CPUID leaf 1 (ECX bit 29): not every compiler knows it as a feature name.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 29)) != 0;
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
}

void fp16ToFloat(const uint16_t* src, float* dst, int64_t n)
{
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
    for (; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
}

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

bool dotRows(const WeightView& w, const float* x, float* out)
{
    const int64_t n = w.cols;
    switch (w.type) {
    case WeightType::F32:
        for (int64_t r = 0; r < w.rows; ++r) out[r] = dot(reinterpret_cast<const float*>(w.row(r)), x, n);
        return true;
    case WeightType::F16:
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

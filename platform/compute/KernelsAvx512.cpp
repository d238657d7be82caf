// AVX-512 VNNI kernel for the decoder's Q5_0 products: two blocks per 512-bit multiply-add of
// unsigned weight bytes with signed activation bytes. Entered only after supported().
#include "platform/compute/Kernels.h"

#include <immintrin.h>

#include <cstring>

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

bool dotRowsQ5(const WeightView& w, const avx2::Int8Activations& x, float* out)
{
    const int64_t blocks = w.cols / 32;
    for (int64_t r = 0; r < w.rows; ++r) {
        const uint8_t* row = w.row(r);
        __m512 acc = _mm512_setzero_ps();
        float correction = 0.0f;
        int64_t b = 0;
        for (; b + 2 <= blocks; b += 2, row += 44) {
            const __m512i u = _mm512_inserti64x4(_mm512_castsi256_si512(avx2::unpackQ5Unsigned(row)),
                                                 avx2::unpackQ5Unsigned(row + 22), 1);
            const __m512i xv = _mm512_loadu_si512(x.q + 32 * b);
            const __m512i dots = _mm512_dpbusd_epi32(_mm512_setzero_si512(), u, xv);
            const float s0 = half(row) * x.scale[b], s1 = half(row + 22) * x.scale[b + 1];
            const __m512 scale = _mm512_insertf32x8(_mm512_set1_ps(s0), _mm256_set1_ps(s1), 1);
            acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots), scale, acc);
            correction += 16.0f * (s0 * float(x.sum[b]) + s1 * float(x.sum[b + 1]));
        }
        float total = _mm512_reduce_add_ps(acc);
        for (; b < blocks; ++b, row += 22) {
            const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.q + 32 * b));
            const __m256i dots = _mm256_dpbusd_epi32(_mm256_setzero_si256(), avx2::unpackQ5Unsigned(row), xv);
            const float s = half(row) * x.scale[b];
            alignas(32) int32_t lanes[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), dots);
            int32_t sum = 0;
            for (int32_t v : lanes) sum += v;
            total += s * float(sum);
            correction += 16.0f * s * float(x.sum[b]);
        }
        out[r] = total - correction;
    }
    return true;
}

}  // namespace uvo::compute::avx512

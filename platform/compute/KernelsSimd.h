#pragma once
// Small AVX2 helpers shared by the SIMD kernel files. Internal linkage on purpose: each file is built
// for its own instruction set, and its copy must not be swapped for another file's at link time.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace uvo::compute {
namespace {

// 32 bytes, 0xFF where the matching bit of `bits` is set.
inline __m256i bitsToBytes(uint32_t bits)
{
    const __m256i shuffle = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0);
    __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32(int(bits)), shuffle);
    bytes = _mm256_or_si256(bytes, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe));
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi64x(-1));
}

// The 32 values of a Q5_0 block as unsigned bytes q + 16 (0..31).
inline __m256i unpackQ5Unsigned(const uint8_t* block)
{
    uint32_t qh;
    std::memcpy(&qh, block + 2, 4);
    const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 6));
    const __m128i m4 = _mm_set1_epi8(15);
    const __m256i nib = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(qs, 4), m4), _mm_and_si128(qs, m4));
    return _mm256_or_si256(nib, _mm256_and_si256(bitsToBytes(qh), _mm256_set1_epi8(16)));
}

}  // namespace
}  // namespace uvo::compute

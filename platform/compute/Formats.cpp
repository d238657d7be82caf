// The ggml weight formats: sizes, fp16 conversion, expansion and (for generated models) quantization.
#include "platform/compute/Compute.h"
#include "platform/compute/Kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace uvo::compute {

namespace {

// One block holds 32 values: Q4_0 is a 2-byte scale plus 16 nibble bytes, Q4_1 adds a 2-byte
// minimum, Q5_0 and Q5_1 add 4 bytes of fifth bits, and Q8_0 has a full byte per value. The 22 for
// Q5_0x8 is a block's share of a 176-byte group, not a contiguous block. isBlockType relies on 0
// meaning "no blocks".
size_t blockBytes(WeightType type)
{
    switch (type) {
    case WeightType::Q4_0: return 18;
    case WeightType::Q4_1: return 20;
    case WeightType::Q5_0: return 22;
    case WeightType::Q5_0x8: return 22;
    case WeightType::Q5_1: return 24;
    case WeightType::Q8_0: return 34;
    default: return 0;
    }
}

uint16_t readHalf(const uint8_t* p)
{
    uint16_t h;
    std::memcpy(&h, p, 2);
    return h;
}

void writeHalf(uint8_t* p, float f)
{
    const uint16_t h = floatToFp16(f);
    std::memcpy(p, &h, 2);
}

// Goes through memcpy because the fifth-bit word starts 2 bytes into a Q5_0 block, and blocks are
// 22 bytes apart, so it can't be 4-byte aligned throughout a row.
uint32_t readU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The value of largest magnitude, with its sign (the scale of the symmetric formats).
float signedMax(const float* x)
{
    float best = 0.0f, amax = 0.0f;
    for (int j = 0; j < kBlockValues; ++j) {
        // The strict comparison keeps the first of two equal magnitudes: -3 followed by 3 returns
        // -3. A block of zeros returns 0, which quantizeRow has to catch before inverting the
        // scale.
        if (std::fabs(x[j]) > amax) {
            amax = std::fabs(x[j]);
            best = x[j];
        }
    }
    return best;
}

// Where value i of block b (of a group of eight) lives in a Q5_0x8 group. The kernel reads four
// 64-byte value vectors V0..V3, V_k byte p = value 8k + p % 8 of block p / 8 (so that each 32-bit lane
// of an integer dot product sums one block's values): V0, V1 are the low and high nibbles of the
// first 64 bytes, V2, V3 those of the next 64; then the fifth bits of V0..V3, 8 bytes each (bit p of
// V_k's word); then the eight scales.
constexpr size_t kQ5x8GroupBytes = 8 * 22;
// Two 64-byte nibble areas end at 128, four 8-byte words of fifth bits end at 160, and eight
// 2-byte scales fill the group to 176.
constexpr size_t kQ5x8BitsAt = 128;
constexpr size_t kQ5x8ScalesAt = 160;

struct Q5x8Place {
    size_t nibbleByte;
    int nibbleShift;
    size_t bitByte;
    int bit;
};

// Example: value 13 of block 2 has k = 1 and p = 21, so its nibble is the high half of byte 21 and
// its fifth bit is bit 5 of byte 128 + 8 + 2 = 138. packQ5_0x8 writes the same layout without
// calling this function, so the two must change together.
constexpr Q5x8Place q5x8Place(int b, int i)
{
    const int k = i / 8, p = 8 * b + i % 8;
    return {size_t(64 * (k / 2) + p), 4 * (k % 2), kQ5x8BitsAt + size_t(8 * k + p / 8), p % 8};
}

// F32, F16 and Q5_0x8 return from the first switch; the other formats go on to the loop over
// 32-value blocks. Only whole blocks or groups are expanded, so for those formats a remainder of n
// leaves the end of dst unwritten.
void dequantizePortable(WeightType type, const uint8_t* src, float* dst, int64_t n)
{
    switch (type) {
    case WeightType::F32: std::memcpy(dst, src, size_t(n) * 4); return;
    case WeightType::F16:
        for (int64_t i = 0; i < n; ++i) dst[i] = fp16ToFloat(readHalf(src + 2 * i));
        return;
    case WeightType::Q5_0x8:
        for (int64_t g = 0; g < n / kQ5x8Values; ++g, src += kQ5x8GroupBytes, dst += kQ5x8Values)
            for (int b = 0; b < 8; ++b) {
                const float d = fp16ToFloat(readHalf(src + kQ5x8ScalesAt + 2 * b));
                for (int i = 0; i < 32; ++i) {
                    const Q5x8Place at = q5x8Place(b, i);
                    const int nibble = (src[at.nibbleByte] >> at.nibbleShift) & 15;
                    const int fifth = (src[at.bitByte] >> at.bit) & 1;
                    // Shift binds tighter than |, so the fifth bit adds 16 to the nibble, and
                    // subtracting 16 gives -16..15. Nibble 3 with the fifth bit set is 19, which
                    // decodes to 3 · d.
                    dst[b * 32 + i] = float((nibble | fifth << 4) - 16) * d;
                }
            }
        return;
    default: break;
    }
    const size_t bb = blockBytes(type);
    for (int64_t b = 0; b < n / kBlockValues; ++b, src += bb, dst += kBlockValues) {
        const float d = fp16ToFloat(readHalf(src));
        switch (type) {
        case WeightType::Q8_0:
            for (int j = 0; j < 32; ++j) dst[j] = float(int8_t(src[2 + j])) * d;
            break;
        case WeightType::Q4_0:
            for (int j = 0; j < 16; ++j) {
                // Byte j carries values j and j + 16, not two neighbours; every nibble format here
                // is split this way.
                dst[j] = float(int(src[2 + j] & 15) - 8) * d;
                dst[j + 16] = float(int(src[2 + j] >> 4) - 8) * d;
            }
            break;
        case WeightType::Q4_1: {
            const float m = fp16ToFloat(readHalf(src + 2));
            for (int j = 0; j < 16; ++j) {
                dst[j] = float(src[4 + j] & 15) * d + m;
                dst[j + 16] = float(src[4 + j] >> 4) * d + m;
            }
            break;
        }
        case WeightType::Q5_0:
        case WeightType::Q5_1: {
            // The two five-bit formats differ only in their offset: Q5_1 stores a minimum and uses
            // codes 0..31 as they are, while Q5_0 has no minimum and centres its codes by
            // subtracting 16.
            const bool hasMin = type == WeightType::Q5_1;
            const float m = hasMin ? fp16ToFloat(readHalf(src + 2)) : 0.0f;
            const uint8_t* p = src + (hasMin ? 4 : 2);
            const uint32_t qh = readU32(p);
            const uint8_t* qs = p + 4;
            const int bias = hasMin ? 0 : 16;
            for (int j = 0; j < 16; ++j) {
                // Bit j of qh belongs to value j and bit j + 16 to value j + 16; both are moved to
                // bit 4. For j = 3 the high value shifts right by 15, which brings bit 19 to bit
                // 4.
                const int lo = (qs[j] & 15) | int(((qh >> j) << 4) & 16);
                const int hi = (qs[j] >> 4) | int((qh >> (j + 12)) & 16);
                dst[j] = float(lo - bias) * d + m;
                dst[j + 16] = float(hi - bias) * d + m;
            }
            break;
        }
        default: break;
        }
    }
}

}  // namespace

// An explicit switch instead of a cast, so that unknown ids are rejected, and so is 1006, which
// exists only in memory.
std::optional<WeightType> weightTypeFromId(int32_t id)
{
    switch (id) {
    case 0: return WeightType::F32;
    case 1: return WeightType::F16;
    case 2: return WeightType::Q4_0;
    case 3: return WeightType::Q4_1;
    case 6: return WeightType::Q5_0;
    case 7: return WeightType::Q5_1;
    case 8: return WeightType::Q8_0;
    default: return std::nullopt;
    }
}

const char* weightTypeName(WeightType type)
{
    switch (type) {
    case WeightType::F32: return "f32";
    case WeightType::F16: return "f16";
    case WeightType::Q4_0: return "q4_0";
    case WeightType::Q4_1: return "q4_1";
    case WeightType::Q5_0: return "q5_0";
    case WeightType::Q5_1: return "q5_1";
    case WeightType::Q8_0: return "q8_0";
    case WeightType::Q5_0x8: return "q5_0x8";
    }
    return "?";
}

bool isBlockType(WeightType type) { return blockBytes(type) != 0; }

// 0 stands for an invalid length as well as an empty row. Example: 1280 values of Q5_0 are 40
// blocks, 880 bytes, and Q5_0x8 gives the same; 128 values are 88 bytes in Q5_0 but 0 in Q5_0x8,
// which needs whole groups of 256.
size_t rowBytes(WeightType type, int64_t n)
{
    if (n < 0) return 0;
    if (type == WeightType::F32) return size_t(n) * 4;
    if (type == WeightType::F16) return size_t(n) * 2;
    if (n % kBlockValues != 0 || (type == WeightType::Q5_0x8 && n % kQ5x8Values != 0)) return 0;
    return size_t(n / kBlockValues) * blockBytes(type);
}

float fp16ToFloat(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t mant = h & 0x3ff;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {  // subnormal: renormalise
            // Starts at the exponent of the smallest normal half and lowers it for each shift
            // until the implicit bit appears. For h = 1 ten shifts take 113 to 103, which is
            // 2^-24.
            exp = 127 - 15 + 1;
            while ((mant & 0x400) == 0) {
                mant <<= 1;
                --exp;
            }
            mant &= 0x3ff;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 31) {
        // Infinity has a zero mantissa; a NaN keeps its payload bits, so it stays a NaN.
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        // Changes the exponent bias from 15 to 127: 0x3c00 has exponent 15, becomes 127 and yields
        // 1.0.
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t floatToFp16(float f)
{
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000;
    const uint32_t absx = x & 0x7fffffff;
    // A NaN gets a fixed mantissa bit, since shifting its payload down could leave zero and turn
    // it into infinity.
    if (absx >= 0x7f800000u) return uint16_t(sign | 0x7c00 | (absx > 0x7f800000u ? 0x200 : 0));
    // The bound is 65520, halfway between the largest half, 65504, and 65536; the tie goes to
    // infinity. Handling it here also means that the rounding below can't carry into the infinity
    // exponent.
    if (absx >= 0x477ff000u) return uint16_t(sign | 0x7c00);  // rounds past the largest half
    if (absx < 0x38800000u) {  // subnormal half (or zero)
        const float a = std::fabs(f) * 16777216.0f;  // 2^24: units of the smallest subnormal
        // nearbyint follows the current rounding mode, which is ties to even by default. A result
        // of 1024 sets the lowest exponent bit and so correctly becomes the smallest normal half.
        return uint16_t(sign | uint32_t(std::nearbyint(a)));
    }
    const uint32_t exp = ((absx >> 23) - 127 + 15) << 10;
    const uint32_t mant = absx & 0x7fffff;
    uint32_t h = exp | (mant >> 13);
    const uint32_t rest = mant & 0x1fff;
    // Ties go to the even neighbour: 0x3f801000 stays 0x3c00, while 0x3f803000 goes from 0x3c01 to
    // 0x3c02. A carry out of the mantissa moves into the exponent, which is the right next value.
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;
    return uint16_t(sign | h);
}

void fp16ToFloat(const uint16_t* src, float* dst, int64_t n)
{
    if (activeIsa() >= Isa::Avx2) {
        avx2::fp16ToFloat(src, dst, n);
        return;
    }
    // Model-file data need not be aligned: read each value bytewise.
    for (int64_t i = 0; i < n; ++i) dst[i] = fp16ToFloat(readHalf(reinterpret_cast<const uint8_t*>(src + i)));
}

void floatToFp16(const float* src, uint16_t* dst, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) dst[i] = floatToFp16(src[i]);
}

void dequantizeRow(WeightType type, const void* src, float* dst, int64_t n)
{
    // The AVX2 routine reports whether it did the work; on false the portable code expands the row
    // from the start.
    if (activeIsa() >= Isa::Avx2 && avx2::dequantizeRow(type, src, dst, n)) return;
    dequantizePortable(type, static_cast<const uint8_t*>(src), dst, n);
}

void quantizeRow(WeightType type, const float* src, void* dstv, int64_t n)
{
    auto* dst = static_cast<uint8_t*>(dstv);
    if (type == WeightType::Q5_0x8) {
        // Quantizes to ordinary Q5_0 first and then regroups, so both formats hold identical codes
        // and scales.
        std::vector<uint8_t> q5(rowBytes(WeightType::Q5_0, n));
        quantizeRow(WeightType::Q5_0, src, q5.data(), n);
        packQ5_0x8(WeightView{WeightType::Q5_0, q5.data(), 1, n}, dst);
        return;
    }
    switch (type) {
    case WeightType::F32: std::memcpy(dst, src, size_t(n) * 4); return;
    case WeightType::F16:
        for (int64_t i = 0; i < n; ++i) writeHalf(dst + 2 * i, src[i]);
        return;
    default: break;
    }
    const size_t bb = blockBytes(type);
    for (int64_t b = 0; b < n / kBlockValues; ++b, dst += bb, src += kBlockValues) {
        const float* x = src;
        switch (type) {
        case WeightType::Q8_0: {
            float amax = 0.0f;
            for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[j]));
            const float d = amax / 127.0f;
            // A block of zeros has d = 0; the zero inverse makes every code 0 instead of dividing
            // by zero. The codes are computed from the unrounded d, while the block stores it
            // rounded to half precision.
            const float id = d ? 1.0f / d : 0.0f;
            writeHalf(dst, d);
            for (int j = 0; j < 32; ++j) dst[2 + j] = uint8_t(int8_t(std::lround(x[j] * id)));
            break;
        }
        case WeightType::Q4_0: {
            // Dividing by -8 gives the value of largest magnitude code 0, the end of the range
            // that reaches -8. With a maximum of 4, d = -0.5 and 4 becomes int(-8 + 8.5) = 0,
            // decoded as -8 · -0.5 = 4.
            const float d = signedMax(x) / -8.0f;
            const float id = d ? 1.0f / d : 0.0f;
            writeHalf(dst, d);
            for (int j = 0; j < 16; ++j) {
                // Adding 8.5 centres the code and rounds, as the cast truncates a non-negative
                // number. The clamp is for the opposite extreme: with d = -0.5, -4 gives 16, is
                // held at 15 and decodes to -3.5.
                const int q0 = std::min(15, int(x[j] * id + 8.5f));
                const int q1 = std::min(15, int(x[j + 16] * id + 8.5f));
                dst[2 + j] = uint8_t(q0 | (q1 << 4));
            }
            break;
        }
        case WeightType::Q4_1:
        case WeightType::Q5_1: {
            const bool five = type == WeightType::Q5_1;
            const float lo = *std::min_element(x, x + 32), hi = *std::max_element(x, x + 32);
            const int levels = five ? 31 : 15;
            // The range from minimum to maximum is split into 15 or 31 steps. For -1..2 in Q4_1 d
            // is 0.2, and 0 gets code 5, decoded as 5 · 0.2 - 1 = 0. A constant block has d = 0,
            // all codes 0, and decodes to its minimum.
            const float d = (hi - lo) / float(levels);
            const float id = d ? 1.0f / d : 0.0f;
            writeHalf(dst, d);
            writeHalf(dst + 2, lo);
            uint32_t qh = 0;
            uint8_t* qs = dst + (five ? 8 : 4);
            for (int j = 0; j < 16; ++j) {
                const int q0 = std::min(levels, int((x[j] - lo) * id + 0.5f));
                const int q1 = std::min(levels, int((x[j + 16] - lo) * id + 0.5f));
                qs[j] = uint8_t((q0 & 15) | ((q1 & 15) << 4));
                qh |= uint32_t((q0 >> 4) & 1) << j;
                qh |= uint32_t((q1 >> 4) & 1) << (j + 16);
            }
            // Only Q5_1 has this word; in Q4_1 the same bytes already hold the first nibbles.
            if (five) std::memcpy(dst + 4, &qh, 4);
            break;
        }
        case WeightType::Q5_0: {
            // Same scheme as Q4_0 with 32 codes: a largest value of 8 gives d = -0.5 and code 0,
            // while -8 would be code 32 and is clamped to 31, decoded as -7.5.
            const float d = signedMax(x) / -16.0f;
            const float id = d ? 1.0f / d : 0.0f;
            writeHalf(dst, d);
            uint32_t qh = 0;
            for (int j = 0; j < 16; ++j) {
                const int q0 = std::min(31, int(x[j] * id + 16.5f));
                const int q1 = std::min(31, int(x[j + 16] * id + 16.5f));
                dst[6 + j] = uint8_t((q0 & 15) | ((q1 & 15) << 4));
                qh |= uint32_t((q0 >> 4) & 1) << j;
                qh |= uint32_t((q1 >> 4) & 1) << (j + 16);
            }
            std::memcpy(dst + 2, &qh, 4);
            break;
        }
        default: break;
        }
    }
}

// Only moves bits, so nothing is rounded. Source rows follow q5's stride, but dst is written
// without gaps; columns past the last whole group of 256 are not copied.
void packQ5_0x8(const WeightView& q5, uint8_t* dst)
{
    const int64_t groups = q5.cols / kQ5x8Values;
    for (int64_t r = 0; r < q5.rows; ++r) {
        const uint8_t* src = q5.row(r);
        for (int64_t g = 0; g < groups; ++g, dst += kQ5x8GroupBytes) {
            for (int b = 0; b < 8; ++b, src += 22) {
                // Values 8k..8k+7 of the block go to V_k: V0/V1 are qs[0..7] and qs[8..15]'s low
                // nibbles, V2/V3 their high nibbles (the layout that q5x8Place describes).
                std::memcpy(dst + kQ5x8ScalesAt + 2 * b, src, 2);
                const uint32_t qh = readU32(src + 2);
                const uint8_t* qs = src + 6;
                for (int e = 0; e < 8; ++e) {
                    dst[8 * b + e] = uint8_t((qs[e] & 15) | (qs[8 + e] & 15) << 4);
                    dst[64 + 8 * b + e] = uint8_t((qs[e] >> 4) | (qs[8 + e] & 0xF0));
                }
                // Byte k of a block's fifth-bit word covers its values 8k..8k+7, so it goes to
                // byte b of V_k's word.
                for (int k = 0; k < 4; ++k) dst[kQ5x8BitsAt + 8 * k + b] = uint8_t(qh >> (8 * k));
            }
        }
    }
}

void dotRows(const WeightView& w, const float* x, float* out)
{
    if (activeIsa() >= Isa::Avx2 && avx2::dotRows(w, x, out)) return;
    // One buffer per thread, which grows to the widest row seen and is reused, so parallel callers
    // don't share it and repeated calls don't allocate.
    thread_local std::vector<float> rowBuf;
    if (rowBuf.size() < size_t(w.cols)) rowBuf.resize(size_t(w.cols));
    for (int64_t r = 0; r < w.rows; ++r) {
        const float* row;
        if (w.type == WeightType::F32) {
            row = reinterpret_cast<const float*>(w.row(r));
        } else {
            dequantizePortable(w.type, w.row(r), rowBuf.data(), w.cols);
            row = rowBuf.data();
        }
        // Summing in double keeps rounding errors from building up over long rows.
        double s = 0.0;
        for (int64_t i = 0; i < w.cols; ++i) s += double(row[i]) * x[i];
        out[r] = float(s);
    }
}

}  // namespace uvo::compute

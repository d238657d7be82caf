// Built with AVX-512 BW/VNNI; entered only after supported().
#include "platform/compute/Int16Gemm.h"
#include "platform/compute/Kernels.h"

#include "platform/compute/KernelsSimd.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace uvo::compute::int16 {

namespace {

constexpr int64_t kPairs = kBlockValues / 2;            // column pairs per block (one vpdpwssd each)
// Within a block the values are ordered by column pair, then by the panel's rows, then by the two
// columns of the pair. One 512-bit load thus holds the same column pair for all 16 rows.
constexpr int64_t kPanelBlock = kPairs * kPanel * 2;    // int16 values of one panel's block
// The tile needs 12 float sums, 12 integer sums, 2 weight registers and 1 broadcast value, 27 of
// the 32 vector registers. A larger tile would soon spill sums to memory.
constexpr int kRowsPerKernel = 6;                       // register tile: 6 rows × 2 panels of sums
constexpr int kPanelsPerKernel = 2;
// Columns per pass over a tile: 1280 (one pass for most products) measured faster than 256 (one
// panel pair's chunk in L1): 75 against 87-110 ms for 1500 × 5120 × 1280 on one thread.
constexpr int64_t kBlocksPerChunk = 40;

float half(const uint8_t* p)
{
    uint16_t h;
    std::memcpy(&h, p, 2);
    return _cvtsh_ss(h);
}

// Reads two neighbouring int16 values as one 32-bit unit, so that a broadcast pairs them with
// every row's column pair. memcpy avoids alignment and aliasing trouble.
int32_t load32(const int16_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The 32 integer values of a block as int16, and its scale.
__m512i blockValues(WeightType type, const uint8_t* block, float& scale)
{
    scale = half(block);
    switch (type) {
    case WeightType::Q8_0:
        return _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2)));
    case WeightType::Q5_0:
        // Q5_0 codes 0..31 are stored with an offset of 16; subtracting it gives the signed values
        // -16..15.
        return _mm512_sub_epi16(_mm512_cvtepu8_epi16(unpackQ5Unsigned(block)), _mm512_set1_epi16(16));
    default: {  // Q4_0: low nibbles are values 0..15, high nibbles 16..31
        const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2));
        const __m128i m4 = _mm_set1_epi8(15);
        // The shift works on 16-bit lanes and drags bits in from the neighbouring byte, so the
        // mask has to come after it.
        const __m256i u = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(qs, 4), m4), _mm_and_si128(qs, m4));
        return _mm512_sub_epi16(_mm512_cvtepu8_epi16(u), _mm512_set1_epi16(8));
    }
    }
}

// Every type other than Q8_0 and Q5_0 gets Q4_0's 18, so callers must pass only formats that
// handles() accepts.
size_t blockBytes(WeightType type)
{
    return type == WeightType::Q8_0 ? 34 : type == WeightType::Q5_0 ? 22 : 18;
}

// Selects the lanes that hold real columns: 5 left gives 0x1f, 16 or more gives all, none or fewer
// gives an empty mask. Testing the bounds first also keeps the shift count below 16.
__mmask16 columnMask(int64_t left)
{
    return left >= kPanel ? __mmask16(0xffff) : left <= 0 ? __mmask16(0) : __mmask16((1u << left) - 1);
}

// Sums of R rows × P panels over blocks [kb0, kb1), written (first chunk) or added to y.
template <int R, int P>
void kernel(const int16_t* aq, int64_t lda, const float* as, int64_t ldas, const int16_t* bq, const float* bs,
            int64_t blocks, int64_t kb0, int64_t kb1, float* y, int64_t ldy, int64_t colsLeft, bool first)
{
    // Distance between neighbouring panels in the values and in the scales; a panel stores all its
    // blocks before the next panel begins.
    const int64_t panelStride = blocks * kPanelBlock, scaleStride = blocks * kPanel;
    __m512 f[R][P];
    for (int r = 0; r < R; ++r)
        for (int p = 0; p < P; ++p) f[r][p] = _mm512_setzero_ps();
    // Scales change with each block, so a block is summed exactly in 32-bit integers and only then
    // converted and scaled. Each lane adds 32 products without saturation, so 32 · (largest
    // activation) · (largest weight) must stay below 2^31: limits of 8191 on both sides give
    // 2,146,959,392 and just fit.
    for (int64_t blk = kb0; blk < kb1; ++blk) {
        const int16_t* wb = bq + blk * kPanelBlock;
        const int16_t* xb = aq + blk * kBlockValues;
        __m512i acc[R][P];
        {
            __m512i w[P];
            for (int p = 0; p < P; ++p) w[p] = _mm512_loadu_si512(wb + p * panelStride);
            for (int r = 0; r < R; ++r) {
                const __m512i x = _mm512_set1_epi32(load32(xb + r * lda));
                // The first pair uses a plain multiply-add, which starts the sums without zeroing
                // them; the loop over the other pairs therefore begins at 1.
                for (int p = 0; p < P; ++p) acc[r][p] = _mm512_madd_epi16(w[p], x);
            }
        }
#pragma clang loop unroll(full)
        for (int j = 1; j < kPairs; ++j) {
            __m512i w[P];
            for (int p = 0; p < P; ++p) w[p] = _mm512_loadu_si512(wb + p * panelStride + j * kPanel * 2);
            for (int r = 0; r < R; ++r) {
                const __m512i x = _mm512_set1_epi32(load32(xb + r * lda + 2 * j));
                // Each 32-bit lane belongs to one row of b and adds the two products of this
                // column pair.
                for (int p = 0; p < P; ++p) acc[r][p] = _mm512_dpwssd_epi32(acc[r][p], w[p], x);
            }
        }
        __m512 sw[P];
        for (int p = 0; p < P; ++p) sw[p] = _mm512_loadu_ps(bs + p * scaleStride + blk * kPanel);
        for (int r = 0; r < R; ++r) {
            // One activation scale applies to the whole block of a row, while the weight scales
            // differ by lane.
            const __m512 sx = _mm512_set1_ps(as[r * ldas + blk]);
            for (int p = 0; p < P; ++p)
                f[r][p] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[r][p]), _mm512_mul_ps(sw[p], sx), f[r][p]);
        }
    }
    for (int p = 0; p < P; ++p) {
        const __mmask16 mask = columnMask(colsLeft - p * kPanel);
        for (int r = 0; r < R; ++r) {
            float* out = y + r * ldy + p * kPanel;
            // The first chunk overwrites y, so the caller need not clear it; later chunks add to
            // it. Load and store are both masked, so nothing past the last wanted column is
            // touched.
            const __m512 v = first ? f[r][p] : _mm512_add_ps(f[r][p], _mm512_maskz_loadu_ps(mask, out));
            _mm512_mask_storeu_ps(out, mask, v);
        }
    }
}

using Kernel = void (*)(const int16_t*, int64_t, const float*, int64_t, const int16_t*, const float*, int64_t, int64_t,
                        int64_t, float*, int64_t, int64_t, bool);

// Instantiates the kernel for 1 to 6 rows at a fixed panel count, so each tile size has its loop
// bounds known at compile time.
template <int P, size_t... R>
constexpr std::array<Kernel, kRowsPerKernel> kernelRow(std::index_sequence<R...>)
{
    return {&kernel<int(R) + 1, P>...};
}

// Outer level of the table, one entry per panel count. A full tile of 6 rows and 2 panels is found
// at [1][5].
template <size_t... P>
constexpr std::array<std::array<Kernel, kRowsPerKernel>, kPanelsPerKernel> kernelTable(std::index_sequence<P...>)
{
    return {kernelRow<int(P) + 1>(std::make_index_sequence<kRowsPerKernel>())...};
}

// kKernels[panels − 1][rows − 1]
constexpr auto kKernels = kernelTable(std::make_index_sequence<kPanelsPerKernel>());

}  // namespace

// The same instructions as the decoder's AVX-512 kernels, so one processor check serves both.
bool supported() { return avx512::supported(); }

// Gate for packPanels and dotRows: blockValues and blockBytes treat anything unlisted as Q4_0, and
// all loops here count whole blocks of 32 columns.
bool handles(const WeightView& w)
{
    const bool integerBlocks = w.type == WeightType::Q8_0 || w.type == WeightType::Q5_0 || w.type == WeightType::Q4_0;
    return integerBlocks && w.cols > 0 && w.cols % kBlockValues == 0;
}

// Only sets the sizes; quantizeRows fills the contents. cols must be a multiple of 32, as each row
// has one scale per block: 6 rows of 1280 take 7680 values and 240 scales.
void resize(Activations& a, int64_t rows, int64_t cols)
{
    a.rows = rows;
    a.cols = cols;
    a.q.resize(size_t(rows * cols));
    a.scale.resize(size_t(rows * cols / kBlockValues));
}

// x is the start of the whole matrix, not of row `begin`. Only the values and scales of rows
// [begin, end) are written, so disjoint ranges can be filled in parallel once resize has run.
void quantizeRows(const float* x, int64_t begin, int64_t end, Activations& a, int32_t limit)
{
    const float fullScale = float(limit);
    const int64_t blocks = (end - begin) * a.cols / kBlockValues;
    const float* src = x + begin * a.cols;
    int16_t* q = a.q.data() + begin * a.cols;
    float* scale = a.scale.data() + begin * a.cols / kBlockValues;
    const __m512 signBit = _mm512_set1_ps(-0.0f);
    for (int64_t b = 0; b < blocks; ++b, src += kBlockValues, q += kBlockValues) {
        const __m512 v0 = _mm512_loadu_ps(src), v1 = _mm512_loadu_ps(src + 16);
        const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_andnot_ps(signBit, v0), _mm512_andnot_ps(signBit, v1)));
        // The block's largest magnitude maps to `limit`. With a limit of 1000 and a maximum of 2
        // the scale is 0.002, and 0.5 is stored as 250.
        scale[b] = amax / fullScale;
        // A block of zeros gets a zero factor, so its values and its scale are all 0 and no
        // division by zero occurs.
        const __m512 inv = _mm512_set1_ps(amax > 0.0f ? fullScale / amax : 0.0f);
        const __m512i q0 = _mm512_cvtps_epi32(_mm512_mul_ps(v0, inv)), q1 = _mm512_cvtps_epi32(_mm512_mul_ps(v1, inv));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), _mm512_cvtsepi32_epi16(q0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 16), _mm512_cvtsepi32_epi16(q1));
    }
}

void resize(PackedWeights& b, int64_t rows, int64_t cols)
{
    // Rows are rounded up to whole panels: 40 rows take 3 panels, the last with 8 padding lanes.
    // Columns are not rounded, so cols must already be a multiple of 32.
    const int64_t panels = (rows + kPanel - 1) / kPanel, blocks = cols / kBlockValues;
    b.rows = rows;
    b.cols = cols;
    b.q.resize(size_t(panels * blocks * kPanelBlock));
    b.scale.resize(size_t(panels * blocks * kPanel));
}

// Row 0 of b is row r0 of w, so b can hold a slice of a larger matrix. Each call writes only
// panels [p0, p1), which lets separate ranges be packed in parallel.
void packPanels(const WeightView& w, int64_t r0, int64_t p0, int64_t p1, PackedWeights& b)
{
    const int64_t blocks = b.cols / kBlockValues;
    const size_t bb = blockBytes(w.type);
    // Column pair j of row l goes to 32-bit slot j · 16 + l of its block.
    const __m512i slots = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                             _mm512_set1_epi32(int(kPanel)));
    for (int64_t p = p0; p < p1; ++p) {
        int16_t* panel = b.q.data() + p * blocks * kPanelBlock;
        float* scales = b.scale.data() + p * blocks * kPanel;
        for (int64_t l = 0; l < kPanel; ++l) {
            const int64_t row = p * kPanel + l;
            // The kernel loads whole panels, so lanes past the last row must hold defined numbers;
            // zeros keep their sums at 0, and gemm's column mask leaves them out of y.
            if (row >= b.rows) {
                for (int64_t blk = 0; blk < blocks; ++blk) {
                    _mm512_i32scatter_epi32(panel + blk * kPanelBlock + 2 * l, slots, _mm512_setzero_si512(), 4);
                    scales[blk * kPanel + l] = 0.0f;
                }
                continue;
            }
            const uint8_t* src = w.row(r0 + row);
            for (int64_t blk = 0; blk < blocks; ++blk, src += bb) {
                float d;
                const __m512i v = blockValues(w.type, src, d);
                // Scatters the block's 16 column pairs at a spacing of one panel width. Pair 3 of
                // row 5 lands in 32-bit slot 3 · 16 + 5 = 53, that is int16 values 106 and 107.
                _mm512_i32scatter_epi32(panel + blk * kPanelBlock + 2 * l, slots, v, 4);
                scales[blk * kPanel + l] = d;
            }
        }
    }
}

// Works on the stored blocks without packing, for one activation row. q and scale must be laid out
// as quantizeRows leaves them: w.cols values and one scale for each 32.
void dotRows(const WeightView& w, const int16_t* q, const float* scale, float* out)
{
    const int64_t blocks = w.cols / kBlockValues;
    const size_t bb = blockBytes(w.type);
    for (int64_t r = 0; r < w.rows; ++r) {
        const uint8_t* src = w.row(r);
        __m512 acc = _mm512_setzero_ps();
        for (int64_t b = 0; b < blocks; ++b, src += bb) {
            float d;
            const __m512i v = blockValues(w.type, src, d);
            const __m512i x = _mm512_loadu_si512(q + b * kBlockValues);
            // Each lane holds just two products before conversion to float, so the bound on 32
            // products in the packed kernel does not apply here.
            acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_madd_epi16(v, x)), _mm512_set1_ps(d * scale[b]), acc);
        }
        out[r] = _mm512_reduce_add_ps(acc);
    }
}

// Packs an f32 matrix as the second operand, with the panel layout of packPanels and the per-block
// scaling of quantizeRows. Blocks are read whole, so each source row must have b.cols readable
// values.
void packRows(const float* src, int64_t ld, int64_t p0, int64_t p1, PackedWeights& b, int32_t limit)
{
    const float fullScale = float(limit);
    const int64_t blocks = b.cols / kBlockValues;
    const __m512i slots = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                             _mm512_set1_epi32(int(kPanel)));
    const __m512 signBit = _mm512_set1_ps(-0.0f);
    for (int64_t p = p0; p < p1; ++p) {
        int16_t* panel = b.q.data() + p * blocks * kPanelBlock;
        float* scales = b.scale.data() + p * blocks * kPanel;
        for (int64_t l = 0; l < kPanel; ++l) {
            const int64_t row = p * kPanel + l;
            for (int64_t blk = 0; blk < blocks; ++blk) {
                __m512i packed = _mm512_setzero_si512();
                float scale = 0.0f;
                // Padding rows skip the read, since src has no such rows, and store the zeros set
                // above.
                if (row < b.rows) {
                    const float* v = src + row * ld + blk * kBlockValues;
                    const __m512 v0 = _mm512_loadu_ps(v), v1 = _mm512_loadu_ps(v + 16);
                    const float amax = _mm512_reduce_max_ps(
                        _mm512_max_ps(_mm512_andnot_ps(signBit, v0), _mm512_andnot_ps(signBit, v1)));
                    scale = amax / fullScale;
                    const __m512 inv = _mm512_set1_ps(amax > 0.0f ? fullScale / amax : 0.0f);
                    const __m256i q0 = _mm512_cvtsepi32_epi16(_mm512_cvtps_epi32(_mm512_mul_ps(v0, inv)));
                    const __m256i q1 = _mm512_cvtsepi32_epi16(_mm512_cvtps_epi32(_mm512_mul_ps(v1, inv)));
                    packed = _mm512_inserti64x4(_mm512_castsi256_si512(q0), q1, 1);
                }
                _mm512_i32scatter_epi32(panel + blk * kPanelBlock + 2 * l, slots, packed, 4);
                scales[blk * kPanel + l] = scale;
            }
        }
    }
}

// Here the rows of b are the columns of src, so 16 neighbouring source values already form one
// lane each and no scatter is needed. Source rows from srcRows up to b.cols count as zero: with
// 100 rows and b.cols = 128 the last 28 are filled in, which allows depths that are not a multiple
// of 32.
void packColumns(const float* src, int64_t ld, int64_t srcRows, int64_t p0, int64_t p1, PackedWeights& b,
                 int32_t limit)
{
    const float fullScale = float(limit);
    const int64_t blocks = b.cols / kBlockValues;
    const __m512 signBit = _mm512_set1_ps(-0.0f);
    const __m512i low = _mm512_set1_epi32(0xffff);
    for (int64_t p = p0; p < p1; ++p) {
        int16_t* panel = b.q.data() + p * blocks * kPanelBlock;
        float* scales = b.scale.data() + p * blocks * kPanel;
        const int64_t c0 = p * kPanel;
        // In the last panel only the columns that exist are loaded; the other lanes become zero
        // values with zero scales.
        const __mmask16 lanes = columnMask(b.rows - c0);
        for (int64_t blk = 0; blk < blocks; ++blk) {
            // 32 source rows × 16 columns: one lane per row of b.
            __m512 v[kBlockValues];
            __m512 amax = _mm512_setzero_ps();
            for (int64_t j = 0; j < kBlockValues; ++j) {
                const int64_t k = blk * kBlockValues + j;
                v[j] = k < srcRows ? _mm512_maskz_loadu_ps(lanes, src + k * ld + c0) : _mm512_setzero_ps();
                amax = _mm512_max_ps(amax, _mm512_andnot_ps(signBit, v[j]));
            }
            _mm512_storeu_ps(scales + blk * kPanel, _mm512_div_ps(amax, _mm512_set1_ps(fullScale)));
            const __mmask16 nonzero = _mm512_cmp_ps_mask(amax, _mm512_setzero_ps(), _CMP_GT_OQ);
            // Every lane has its own maximum, so the zero check is a mask: all-zero columns get a
            // factor of 0 instead of infinity.
            const __m512 inv = _mm512_maskz_div_ps(nonzero, _mm512_set1_ps(fullScale), amax);
            for (int64_t j = 0; j < kPairs; ++j) {
                const __m512i lo = _mm512_cvtps_epi32(_mm512_mul_ps(v[2 * j], inv));
                const __m512i hi = _mm512_cvtps_epi32(_mm512_mul_ps(v[2 * j + 1], inv));
                // Puts the even column in the low half of each lane and the odd one in the high
                // half. The mask removes the sign extension of a negative low value: -2 and 3 give
                // 0x0003fffe. Nothing saturates here, so limit must fit in int16.
                _mm512_storeu_si512(panel + blk * kPanelBlock + j * kPanel * 2,
                                    _mm512_or_si512(_mm512_and_si512(lo, low), _mm512_slli_epi32(hi, 16)));
            }
        }
    }
}

// Multiplies rows [i0, i0 + mi) of a by rows [j0, j0 + nj) of b; y points at the result for (i0,
// j0). j0 must be a multiple of kPanel, or the first column offset would be negative and write
// before y. aBlock is the block of a where b's columns begin, so b may cover just a slice of them.
void gemm(const Activations& a, int64_t i0, int64_t mi, const PackedWeights& b, int64_t j0, int64_t nj, float* y,
          int64_t ldy, int64_t aBlock)
{
    const int64_t blocks = b.cols / kBlockValues, aBlocks = a.cols / kBlockValues;
    // nj may end inside a panel: j0 = 32 and nj = 40 use panels 2 to 4, the first two as a pair
    // and the last alone with 8 columns left for the mask.
    const int64_t firstPanel = j0 / kPanel, endPanel = (j0 + nj + kPanel - 1) / kPanel;
    // Chunks must run in ascending order, because the one at block 0 overwrites y and the rest add
    // to it: 5120 columns are 160 blocks, so 4 passes. With no blocks at all y is left as it was.
    for (int64_t kb0 = 0; kb0 < blocks; kb0 += kBlocksPerChunk) {
        const int64_t kb1 = std::min(blocks, kb0 + kBlocksPerChunk);
        for (int64_t p = firstPanel; p < endPanel; p += kPanelsPerKernel) {
            const int64_t panels = std::min<int64_t>(kPanelsPerKernel, endPanel - p);
            const int16_t* bq = b.q.data() + p * blocks * kPanelBlock;
            const float* bs = b.scale.data() + p * blocks * kPanel;
            const int64_t col = p * kPanel - j0;
            for (int64_t i = 0; i < mi; i += kRowsPerKernel) {
                // The last tile takes what remains: 15 rows run as 6, 6 and 3, each with its own
                // kernel.
                const int64_t rows = std::min<int64_t>(kRowsPerKernel, mi - i);
                const Kernel k = kKernels[size_t(panels - 1)][size_t(rows - 1)];
                k(a.q.data() + (i0 + i) * a.cols + aBlock * kBlockValues, a.cols,
                  a.scale.data() + (i0 + i) * aBlocks + aBlock, aBlocks, bq, bs, blocks, kb0, kb1, y + i * ldy + col, ldy,
                  nj - col, kb0 == 0);
            }
        }
    }
}

}  // namespace uvo::compute::int16

// The shared kernels against straightforward double-precision loops, on both kernel sets.
#include "platform/compute/Compute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace uvo::compute {
namespace {

// A fixed seed makes the generator repeat its sequence, so a failing comparison can be rerun on
// the same numbers. Values lie in [-scale, scale), and the tolerances below count on that range.
std::vector<float> randomValues(size_t n, uint32_t seed, float scale = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// Restores the detected kernels after a test that forces one set.
struct IsaScope {
    // The kernel set is process-wide state. The destructor returns to the detected set, not to the
    // one active before, so scopes must follow one another and not nest: an inner one would undo
    // the outer one's choice when it ends.
    explicit IsaScope(Isa isa) { setIsa(isa); }
    ~IsaScope() { setIsa(detectedIsa()); }
};

// Sets are cumulative and rely on the order Portable < Avx2 < Avx512 in Isa: a machine detected as
// Avx512 tests all three, one without Avx2 just the portable set. Forcing a set above the detected
// one would run instructions the processor lacks.
std::vector<Isa> kernelSets()
{
    std::vector<Isa> sets{Isa::Portable};
    if (detectedIsa() >= Isa::Avx2) sets.push_back(Isa::Avx2);
    if (detectedIsa() >= Isa::Avx512) sets.push_back(Isa::Avx512);
    return sets;
}

TEST(Fp16, converts_exact_values_and_rounds_to_nearest_even)
{
    struct Case { float in; uint16_t half; };
    // The edges of the format: 65504 is the largest finite half, 1e6 overflows to infinity
    // (0x7c00), and 5.96e-8 is 2^-24, the smallest subnormal. 1.0009765625 is 1 + 2^-10, one step
    // above 1; 1.00048828125 is 1 + 2^-11, halfway between 0x3c00 and 0x3c01, so the even pattern
    // wins.
    const Case cases[] = {{0.0f, 0x0000}, {-0.0f, 0x8000}, {1.0f, 0x3c00}, {-2.0f, 0xc000}, {65504.0f, 0x7bff},
                          {1e6f, 0x7c00}, {5.9604645e-8f, 0x0001}, {1.0009765625f, 0x3c01},
                          {1.00048828125f, 0x3c00} /* tie rounds to even */, {0.333251953125f, 0x3555}};
    for (const Case& c : cases) {
        EXPECT_EQ(floatToFp16(c.in), c.half) << c.in;
        // The way back is checked only where the half is exact. 1e6 became infinity, and 0x3c00 is
        // shared by 1.0 and the tie, which cannot return to its own value. Since -0.0f == 0.0f,
        // the sign of zero is tested by the bit pattern above, not here.
        if (std::isfinite(c.in) && std::fabs(c.in) <= 65504.0f && c.half != 0x3c00) {
            EXPECT_EQ(fp16ToFloat(c.half), c.in) << c.in;
        }
    }
    // Patterns below 0x7c00 are the non-negative finite halves, subnormals included. A float holds
    // each of them exactly, so converting there and back must give the same bits; the step of 7
    // samples the range.
    for (uint32_t h = 0; h < 0x7c00; h += 7) EXPECT_EQ(floatToFp16(fp16ToFloat(uint16_t(h))), h);
}

TEST(Formats, every_format_round_trips_within_its_step)
{
    struct Case { WeightType type; size_t blockBytes; double maxErr; };
    // The sizes are those of 32 values: Q5_0 takes 2 bytes of scale, 4 of high bits and 16 of
    // nibbles, 22 in all. The errors fit inputs within ±1: a Q5_0 step is then at most 1/16 =
    // 0.0625, and a value clipped at the end of the range can be a whole step off, hence 0.07 and
    // not half a step.
    const Case cases[] = {{WeightType::F32, 128, 0.0},  {WeightType::F16, 64, 1e-3},   {WeightType::Q8_0, 34, 0.01},
                          {WeightType::Q5_1, 24, 0.04}, {WeightType::Q5_0, 22, 0.07}, {WeightType::Q4_1, 20, 0.08},
                          {WeightType::Q4_0, 18, 0.15}};
    const int64_t n = 256;
    const std::vector<float> x = randomValues(n, 3);
    for (const Case& c : cases) {
        EXPECT_EQ(rowBytes(c.type, 32), c.blockBytes) << weightTypeName(c.type);
        std::vector<uint8_t> q(rowBytes(c.type, n));
        // Encoded once, outside the loop over kernel sets, so that each set decodes the same bytes
        // and a difference can only come from decoding.
        quantizeRow(c.type, x.data(), q.data(), n);
        for (Isa isa : kernelSets()) {
            IsaScope scope(isa);
            std::vector<float> back(n);
            dequantizeRow(c.type, q.data(), back.data(), n);
            for (int64_t i = 0; i < n; ++i) ASSERT_NEAR(back[i], x[i], c.maxErr) << weightTypeName(c.type) << " " << i;
        }
    }
    EXPECT_EQ(rowBytes(WeightType::Q8_0, 33), 0u);  // block formats need whole blocks
}

TEST(Formats, q5_0_layout_matches_the_published_formula)
{
    // One hand-built block: d = 0.5, qh bit j set for even j, nibbles j and j+16 from qs[j].
    uint8_t block[22] = {};
    // Bytes 0-1 hold the scale as a half, 2-5 the 32 high bits, 6-21 the nibble pairs. 0.5 is
    // exact in half precision, so the decoded products are exact too and can be compared with
    // EXPECT_EQ.
    const uint16_t d = floatToFp16(0.5f);
    std::memcpy(block, &d, 2);
    uint32_t qh = 0x55555555u;
    std::memcpy(block + 2, &qh, 4);
    // Low nibbles rise while high ones fall, so swapping the two halves of the block would show.
    // For j = 3 the byte is 0xC3: 3 below, 12 above.
    for (int j = 0; j < 16; ++j) block[6 + j] = uint8_t((j & 15) | ((15 - j) << 4));
    for (Isa isa : kernelSets()) {
        IsaScope scope(isa);
        float out[32];
        dequantizeRow(WeightType::Q5_0, block, out, 32);
        for (int j = 0; j < 16; ++j) {
            // Bit j of qh becomes bit 4 of the value. For j = 2 the bit is set: 2 | 16 = 18, which
            // decodes to (18 - 16) * 0.5 = 1. For j = 3 it is clear: (3 - 16) * 0.5 = -6.5.
            const int lo = (j & 15) | (((qh >> j) << 4) & 16);
            // Value j + 16 takes bit j + 16, and shifting right by j + 12 leaves that bit at
            // position 4. For j = 2 this gives 13 | 16 = 29 and an output of 6.5.
            const int hi = (15 - j) | ((qh >> (j + 12)) & 16);
            EXPECT_EQ(out[j], (lo - 16) * 0.5f);
            EXPECT_EQ(out[j + 16], (hi - 16) * 0.5f);
        }
    }
}

// A ggml file has no padding, so half-precision tensors start at any byte of the mapping.
TEST(Formats, half_precision_rows_at_odd_addresses_read_as_aligned_ones)
{
    constexpr size_t count = 37;  // a tail after the vector loops
    const int64_t n = int64_t(count);
    const std::vector<float> values = randomValues(count, 11);
    std::vector<uint16_t> aligned(count);
    floatToFp16(values.data(), aligned.data(), n);
    // One spare byte lets the same halves be stored again from offset 1, which is an odd address
    // because the vector's own storage is aligned.
    std::vector<uint8_t> bytes(count * 2 + 1);
    std::memcpy(bytes.data() + 1, aligned.data(), count * 2);
    // The pointer is only handed on, never read through here. The kernels that receive it have to
    // load without assuming two-byte alignment.
    const auto* odd = reinterpret_cast<const uint16_t*>(bytes.data() + 1);
    const std::vector<float> x = randomValues(count, 12);
    for (Isa isa : kernelSets()) {
        IsaScope scope(isa);
        std::vector<float> expected(count), got(count);
        fp16ToFloat(aligned.data(), expected.data(), n);
        fp16ToFloat(odd, got.data(), n);
        // Both calls run the same kernels on the same values, so the address is the one difference
        // and the results must be identical, not just close.
        EXPECT_EQ(got, expected);
        dequantizeRow(WeightType::F16, bytes.data() + 1, got.data(), n);
        EXPECT_EQ(got, expected);
        // axpyF16 adds to its output, so both targets start from the same ones; the comparison
        // then covers the old contents as well as the scaled row.
        std::vector<float> yAligned(count, 1.0f), yOdd(count, 1.0f);
        axpyF16(0.5f, aligned.data(), yAligned.data(), n);
        axpyF16(0.5f, odd, yOdd.data(), n);
        EXPECT_EQ(yOdd, yAligned);
        float dotAligned = 0.0f, dotOdd = 0.0f;
        // A view of a single row of n columns, so dotRows writes one result, and a plain float is
        // room enough.
        dotRows(WeightView{WeightType::F16, aligned.data(), 1, n}, x.data(), &dotAligned);
        dotRows(WeightView{WeightType::F16, bytes.data() + 1, 1, n}, x.data(), &dotOdd);
        EXPECT_EQ(dotOdd, dotAligned);
    }
}

// Sums in double, which makes the reference's own rounding negligible next to the f32 tolerances.
// The row sets the length; x must hold at least as many values.
double referenceDot(const std::vector<float>& row, const float* x)
{
    double s = 0.0;
    for (size_t i = 0; i < row.size(); ++i) s += double(row[i]) * x[i];
    return s;
}

// Half a step of 16-bit fixed point per block of 32: the bound of the integer products at
// Isa::Avx512, summed over a row (every other path is f32).
double sixteenBitBound(const std::vector<float>& row, const float* x, int64_t cols)
{
    // cols must be a multiple of 32, since the inner loops read whole blocks and would run past
    // the end of x otherwise. The callers pass such widths.
    double bound = 0.0;
    for (int64_t c = 0; c < cols; c += 32) {
        float amax = 0;
        for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[c + j]));
        // A block's step is amax / 32767, so an activation is off by at most amax / 65534, and
        // that error reaches the sum multiplied by its weight. With amax = 2 it is about 3.1e-5
        // per unit of weight. The factor 1.01 leaves room for rounding in the bound itself.
        for (int j = 0; j < 32; ++j) bound += std::fabs(row[size_t(c + j)]) * amax / 65534.0 * 1.01;
    }
    return bound;
}

TEST(Matmul, both_paths_match_a_double_reference_for_every_format)
{
    const int64_t rows = 40, cols = 96;
    const std::vector<float> wf = randomValues(size_t(rows * cols), 5, 0.5f);
    for (WeightType type : {WeightType::F32, WeightType::F16, WeightType::Q8_0, WeightType::Q5_0, WeightType::Q5_1,
                            WeightType::Q4_0, WeightType::Q4_1}) {
        const size_t rb = rowBytes(type, cols);
        std::vector<uint8_t> stored(rb * rows);
        std::vector<float> expanded(size_t(rows * cols));
        for (int64_t r = 0; r < rows; ++r) {
            quantizeRow(type, wf.data() + r * cols, stored.data() + r * rb, cols);
            // The reference weights are the stored ones decoded again, not wf, so quantization
            // loss stays out of the comparison. Decoding with the portable kernels keeps the
            // reference independent of the set under test; the scope ends with the iteration,
            // before the loop over sets begins.
            IsaScope portable(Isa::Portable);
            dequantizeRow(type, stored.data() + r * rb, expanded.data() + r * cols, cols);
        }
        const WeightView w{type, stored.data(), rows, cols, 0};
        const std::vector<float> bias = randomValues(rows, 9);
        // One input row takes the path for small products, while kGemmMinRows + 5 is past the
        // threshold of the GEMM. Both must meet the same bound.
        for (int64_t m : {int64_t(1), int64_t(3), kGemmMinRows + 5}) {
            const std::vector<float> x = randomValues(size_t(m * cols), 11);
            for (Isa isa : kernelSets()) {
                IsaScope scope(isa);
                std::vector<float> y(size_t(m * rows));
                matmul(x.data(), m, w, bias.data(), y.data());
                // Only these three formats get the wider bound, and only at Avx512. Q5_1, Q4_1,
                // F16 and F32 have to stay within 1e-3 on each set.
                const bool integer = isa >= Isa::Avx512 && (type == WeightType::Q8_0 || type == WeightType::Q5_0 ||
                                                            type == WeightType::Q4_0);
                for (int64_t i = 0; i < m; ++i)
                    for (int64_t r = 0; r < rows; ++r) {
                        const std::vector<float> row(expanded.begin() + r * cols, expanded.begin() + (r + 1) * cols);
                        double bound = 1e-3;
                        if (integer) bound += sixteenBitBound(row, x.data() + i * cols, cols);
                        // Output is one row per input and one column per weight row, so input i
                        // against weight row r is at i * rows + r. The bias is indexed by weight
                        // row and is the same for each input.
                        ASSERT_NEAR(y[size_t(i * rows + r)], referenceDot(row, x.data() + i * cols) + bias[size_t(r)], bound)
                            << weightTypeName(type) << " m=" << m << " isa=" << int(isa);
                    }
            }
        }
    }
}

TEST(Matmul, encoder_sized_products_are_as_exact_as_f32_on_every_kernel_set)
{
    // Shapes past one tile (120 rows × 128 columns), one column chunk (1280) and a whole panel of
    // 16 weight rows, with scales spread over four decades so that a block-scale mix-up shows.
    const int64_t m = 130, rows = 150, cols = 1344;
    std::vector<float> wf = randomValues(size_t(rows * cols), 40, 0.5f);
    // Blocks cycle through scales of 0.01, 0.1, 1 and 10. A row has 1344 / 32 = 42 blocks and 42 %
    // 4 = 2, so neighbouring rows start two scales apart: block 0 is scaled by 0.01 in row 0 and
    // by 1 in row 1. Taking a scale from the wrong block or row is then off by a large factor.
    for (int64_t i = 0; i < rows * cols; ++i) wf[size_t(i)] *= std::pow(10.0f, float((i / 32) % 4) - 2.0f);
    std::vector<float> x = randomValues(size_t(m * cols), 41, 2.0f);
    // In 16 bits this block's step becomes 300 / 32767, about 0.009, against roughly 6e-5 for
    // blocks within ±2. A scale shared by the whole row would spread that loss to all 42 blocks
    // and break the bound.
    x[7] = 300.0f;  // one large value: only its own block loses resolution
    for (WeightType type : {WeightType::Q8_0, WeightType::Q5_0, WeightType::Q4_0, WeightType::F16}) {
        const size_t rb = rowBytes(type, cols);
        std::vector<uint8_t> stored(rb * rows);
        std::vector<float> expanded(size_t(rows * cols));
        for (int64_t r = 0; r < rows; ++r) {
            quantizeRow(type, wf.data() + r * cols, stored.data() + r * rb, cols);
            dequantizeRow(type, stored.data() + r * rb, expanded.data() + r * cols, cols);
        }
        const WeightView w{type, stored.data(), rows, cols, 0};
        for (Isa isa : kernelSets()) {
            IsaScope scope(isa);
            std::vector<float> y(size_t(m * rows));
            // A null bias means none is added, so the reference is the bare dot product.
            matmul(x.data(), m, w, nullptr, y.data());
            for (int64_t i = 0; i < m; ++i)
                for (int64_t r = 0; r < rows; ++r) {
                    const std::vector<float> row(expanded.begin() + r * cols, expanded.begin() + (r + 1) * cols);
                    const double ref = referenceDot(row, x.data() + i * cols);
                    double magnitude = 0;
                    // Rounding error grows with the size of the terms, not of their sum. Terms of
                    // both signs may cancel to nearly zero, so a tolerance relative to the result
                    // would be far too strict; the sum of absolute products gives the right scale.
                    for (int64_t c = 0; c < cols; ++c) magnitude += std::fabs(row[size_t(c)] * x[size_t(i * cols + c)]);
                    const double bound = 1e-6 * magnitude + sixteenBitBound(row, x.data() + i * cols, cols);
                    ASSERT_NEAR(y[size_t(i * rows + r)], ref, bound) << weightTypeName(type) << " isa=" << int(isa)
                                                                     << " at " << i << "," << r;
                }
        }
    }
}

// The decoder's Q5_0 products on every kernel set at every row length: odd block counts, rows of
// the decoder's widths and rows longer than 8192 values (16-bit activations at Isa::Avx512, f32
// elsewhere; 8-bit activations were once 0.15 off in the logits).
TEST(Matmul, q5_0_decoder_products_match_a_double_reference_at_every_row_length)
{
    // 32 and 96 are one and three blocks, and 8192 + 96 is 259 blocks, an odd count past 8192
    // values. Kernels that take blocks in pairs must therefore finish a single one.
    for (int64_t cols : {int64_t(32), int64_t(96), int64_t(1280), int64_t(5120), int64_t(8192 + 96)}) {
        // 19 is prime, so a kernel that takes several weight rows at once is left with a remainder
        // to handle.
        const int64_t rows = 19;
        const std::vector<float> wf = randomValues(size_t(rows * cols), 41, 0.3f);
        const size_t rb = rowBytes(WeightType::Q5_0, cols);
        std::vector<uint8_t> stored(rb * rows);
        std::vector<float> expanded(size_t(rows * cols));
        for (int64_t r = 0; r < rows; ++r) {
            quantizeRow(WeightType::Q5_0, wf.data() + r * cols, stored.data() + r * rb, cols);
            dequantizeRow(WeightType::Q5_0, stored.data() + r * rb, expanded.data() + r * cols, cols);
        }
        const WeightView w{WeightType::Q5_0, stored.data(), rows, cols, 0};
        const std::vector<float> x = randomValues(size_t(cols), 42, 2.0f);
        for (Isa isa : kernelSets()) {
            IsaScope scope(isa);
            std::vector<float> y(static_cast<size_t>(rows));
            matmul(x.data(), 1, w, nullptr, y.data());
            for (int64_t r = 0; r < rows; ++r) {
                const std::vector<float> row(expanded.begin() + r * cols, expanded.begin() + (r + 1) * cols);
                double magnitude = 0;
                for (int64_t c = 0; c < cols; ++c) magnitude += std::fabs(row[size_t(c)] * x[size_t(c)]);
                // The fixed-point allowance is granted at Avx512 alone; elsewhere an error of that
                // size would have to fit into the f32 part.
                const double bound = 1e-6 * magnitude + (isa >= Isa::Avx512 ? sixteenBitBound(row, x.data(), cols) : 0.0);
                ASSERT_NEAR(y[size_t(r)], referenceDot(row, x.data()), bound) << "cols=" << cols << " row " << r << " isa=" << int(isa);
            }
        }
    }
}

TEST(Attention, matches_a_double_reference_on_every_kernel_set)
{
    // Key counts off the 16-key panels and 32-key blocks; heads of 64 (the integer path) and of 16.
    struct Case { int64_t nq, nk, d, heads; };
    // 141, 40 and 1500 keys leave 13, 8 and 12 after the last full panel of 16. Head width is d /
    // heads, so the cases have heads of 64, 16 and 64.
    const Case cases[] = {{150, 141, 128, 2}, {7, 40, 64, 4}, {130, 1500, 64, 1}};
    for (const Case& c : cases) {
        const std::vector<float> q = randomValues(size_t(c.nq * c.d), 50, 2.0f);
        const std::vector<float> k = randomValues(size_t(c.nk * c.d), 51, 2.0f);
        const std::vector<float> v = randomValues(size_t(c.nk * c.d), 52, 3.0f);
        const int64_t dh = c.d / c.heads;
        std::vector<double> ref(size_t(c.nq * c.d), 0.0);
        for (int64_t h = 0; h < c.heads; ++h)
            for (int64_t i = 0; i < c.nq; ++i) {
                // Scores of one query for one head. Heads lie side by side in each row: head h
                // owns columns h * dh up to (h + 1) * dh, which for the second head of 128 / 2 is
                // 64 to 127.
                std::vector<double> s(size_t(c.nk));
                double top = -1e300, z = 0;
                for (int64_t t = 0; t < c.nk; ++t) {
                    double dot = 0;
                    for (int64_t j = 0; j < dh; ++j) dot += double(q[size_t(i * c.d + h * dh + j)]) * k[size_t(t * c.d + h * dh + j)];
                    // Stores the scaled score and tracks the largest in one expression; the
                    // softmax below needs that maximum before it can start.
                    top = std::max(top, s[size_t(t)] = dot / std::sqrt(double(dh)));
                }
                // Subtracting the top score makes the largest exponential exactly 1, so nothing
                // overflows and z is at least 1. The scores are replaced in place by unnormalized
                // weights, and the division by z follows in the weighted sum.
                for (double& e : s) z += (e = std::exp(e - top));
                for (int64_t t = 0; t < c.nk; ++t)
                    for (int64_t j = 0; j < dh; ++j) ref[size_t(i * c.d + h * dh + j)] += s[size_t(t)] / z * v[size_t(t * c.d + h * dh + j)];
            }
        for (Isa isa : kernelSets()) {
            IsaScope scope(isa);
            // Filled with -1 so that an element attention() skips, or adds to instead of
            // overwriting, shows up as an error.
            std::vector<float> out(size_t(c.nq * c.d), -1.0f);
            attention(q.data(), k.data(), v.data(), c.nq, c.nk, c.d, c.heads, out.data());
            double worst = 0;
            for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(out[i] - ref[i]));
            // f32 to float precision; the integer path rounds keys and values to 14 bits per block
            // of 32 (finer than the half-precision keys the decoder caches): 2e-4 of max |v|.
            const bool integer = isa >= Isa::Avx512 && dh % 32 == 0;
            // The integer limit is 2e-4 * 3 = 6e-4, as values are drawn from ±3. Heads of 16 are
            // no multiple of 32 and keep the f32 limit at Avx512 too.
            EXPECT_LT(worst, integer ? 2e-4 * 3.0 : 3e-5) << "nk=" << c.nk << " dh=" << dh << " isa=" << int(isa);
        }
    }
}

// Regrouped Q5_0 holds exactly the same values, and its products equal those of the original on every
// kernel set and path: the same integer sums of 16-bit activations in the steps at Isa::Avx512, the
// same expanded values elsewhere; both within the double reference's bound.
TEST(Matmul, regrouped_q5_0_has_the_values_and_products_of_the_original)
{
    // The widths are multiples of 256, that is of eight blocks of 32; the last one is 264 blocks,
    // past 8192 values.
    for (int64_t cols : {int64_t(256), int64_t(1280), int64_t(5120), int64_t(8192 + 256)}) {
        const int64_t rows = 21;
        const std::vector<float> wf = randomValues(size_t(rows * cols), 51, 0.4f);
        const size_t rb = rowBytes(WeightType::Q5_0, cols);
        // Regrouping moves bits within a row and adds none. The equal row size is what lets the
        // packed buffer be allocated, and its rows be found, with the same rb.
        ASSERT_EQ(rowBytes(WeightType::Q5_0x8, cols), rb);
        std::vector<uint8_t> q5(rb * rows), packed(rb * rows);
        for (int64_t r = 0; r < rows; ++r) quantizeRow(WeightType::Q5_0, wf.data() + r * cols, q5.data() + r * rb, cols);
        const WeightView original{WeightType::Q5_0, q5.data(), rows, cols, 0};
        packQ5_0x8(original, packed.data());
        const WeightView regrouped{WeightType::Q5_0x8, packed.data(), rows, cols, 0};
        std::vector<float> expanded(size_t(rows * cols)), b(static_cast<size_t>(cols));
        for (int64_t r = 0; r < rows; ++r) {
            dequantizeRow(WeightType::Q5_0, original.row(r), expanded.data() + r * cols, cols);
            dequantizeRow(WeightType::Q5_0x8, regrouped.row(r), b.data(), cols);
            // Exact equality is due here, because both forms hold the same scales and the same
            // 5-bit values, only in another arrangement.
            ASSERT_TRUE(std::equal(b.begin(), b.end(), expanded.begin() + r * cols)) << "cols=" << cols << " row " << r;
        }
        for (int64_t m : {int64_t(1), int64_t(3), kGemmMinRows + 1}) {
            const std::vector<float> x = randomValues(size_t(m * cols), 52, 3.0f);
            for (Isa isa : kernelSets()) {
                IsaScope scope(isa);
                std::vector<float> want(static_cast<size_t>(m * rows)), got(want.size());
                matmul(x.data(), m, original, nullptr, want.data());
                matmul(x.data(), m, regrouped, nullptr, got.data());
                // Below the GEMM threshold at Avx512 the two forms are also compared with each
                // other. The allowance grows with the square root of the width, as accumulated
                // rounding does: 3.2e-4 for 256 columns, about 1.4e-3 for 5120.
                if (isa >= Isa::Avx512 && m < kGemmMinRows) {
                    for (size_t i = 0; i < want.size(); ++i)
                        ASSERT_NEAR(got[i], want[i], 2e-5 * std::sqrt(double(cols))) << "cols=" << cols << " m=" << m;
                }
                for (int64_t i = 0; i < m; ++i)
                    for (int64_t r = 0; r < rows; ++r) {
                        const std::vector<float> row(expanded.begin() + r * cols, expanded.begin() + (r + 1) * cols);
                        const float* xi = x.data() + i * cols;
                        double magnitude = 0;
                        for (int64_t c = 0; c < cols; ++c) magnitude += std::fabs(row[size_t(c)] * xi[c]);
                        const double bound = 1e-6 * magnitude + (isa >= Isa::Avx512 ? sixteenBitBound(row, xi, cols) : 0.0);
                        // The regrouped product must meet the double reference by itself, so an
                        // error common to both forms cannot hide behind their agreement.
                        ASSERT_NEAR(got[size_t(i * rows + r)], referenceDot(row, xi), bound)
                            << "cols=" << cols << " m=" << m << " isa=" << int(isa);
                    }
            }
        }
    }
}

TEST(Matmul, several_products_of_one_input_equal_separate_products)
{
    // A mix of formats, and integer formats only (which share the pool's passes at Isa::Avx512).
    const int64_t cols = 64;
    const std::vector<WeightType> mixes[] = {{WeightType::Q5_0, WeightType::F16, WeightType::Q8_0},
                                             {WeightType::Q5_0, WeightType::Q4_0, WeightType::Q8_0}};
    for (const std::vector<WeightType>& types : mixes) {
        std::vector<std::vector<uint8_t>> stored;
        std::vector<WeightView> views;
        // Unequal row counts make the products end at different points, so shared passes cannot
        // assume one common height.
        const int64_t rowCounts[] = {40, 7, 133};
        for (int i = 0; i < 3; ++i) {
            const std::vector<float> wf = randomValues(size_t(rowCounts[i] * cols), 20 + i);
            stored.emplace_back(rowBytes(types[size_t(i)], cols) * size_t(rowCounts[i]));
            for (int64_t r = 0; r < rowCounts[i]; ++r)
                quantizeRow(types[size_t(i)], wf.data() + r * cols, stored.back().data() + r * rowBytes(types[size_t(i)], cols), cols);
            // The view keeps a pointer into the inner vector's buffer. When stored grows, the
            // inner vectors are moved and their buffers stay where they are, so earlier views
            // remain valid.
            views.push_back(WeightView{types[size_t(i)], stored.back().data(), rowCounts[i], cols, 0});
        }
        // Long enough for the largest product, 133 rows; the first one reads just the leading 40
        // values.
        const std::vector<float> bias = randomValues(133, 30);
        for (int64_t m : {int64_t(1), int64_t(2), kGemmMinRows, int64_t(125)}) {
            const std::vector<float> x = randomValues(size_t(m * cols), 31);
            std::vector<std::vector<float>> together(3), apart(3);
            for (int i = 0; i < 3; ++i) {
                together[size_t(i)].resize(size_t(m * rowCounts[i]));
                apart[size_t(i)].resize(size_t(m * rowCounts[i]));
                matmul(x.data(), m, views[size_t(i)], i == 1 ? nullptr : bias.data(), apart[size_t(i)].data());
            }
            // Products point at the views and output buffers, so both vectors must have their
            // final size by now; growing views later would leave these pointers dangling.
            const Product products[] = {{&views[0], bias.data(), together[0].data()},
                                        {&views[1], nullptr, together[1].data()},
                                        {&views[2], bias.data(), together[2].data()}};
            matmul(x.data(), m, products, 3);
            // Exact comparison: sharing the input's preparation or the passes over the pool may
            // change the speed, but not one value.
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(together[size_t(i)], apart[size_t(i)]) << weightTypeName(types[1]) << " m=" << m << " product " << i;
        }
    }
}

// A product with GELU applied where it is computed equals the product followed by gelu(), on both
// paths (decoder steps and the GEMM).
TEST(Matmul, fused_gelu_equals_gelu_after_the_product)
{
    const int64_t rows = 300, cols = 256;
    const std::vector<float> wf = randomValues(size_t(rows * cols), 61, 0.2f);
    std::vector<uint8_t> stored(rowBytes(WeightType::Q5_0, cols) * rows);
    for (int64_t r = 0; r < rows; ++r)
        quantizeRow(WeightType::Q5_0, wf.data() + r * cols, stored.data() + r * rowBytes(WeightType::Q5_0, cols), cols);
    const WeightView w{WeightType::Q5_0, stored.data(), rows, cols, 0};
    const std::vector<float> bias = randomValues(size_t(rows), 62);
    for (int64_t m : {int64_t(1), kGemmMinRows}) {
        const std::vector<float> x = randomValues(size_t(m * cols), 63);
        std::vector<float> separate(static_cast<size_t>(m * rows)), fused(separate.size());
        matmul(x.data(), m, w, bias.data(), separate.data());
        // The bias is already in these values, so the fused form must also add it before the
        // activation, not after.
        gelu(separate.data(), int64_t(separate.size()));
        // The last field asks for GELU within the product; the products in the test above leave it
        // out.
        const Product p{&w, bias.data(), fused.data(), true};
        matmul(x.data(), m, &p, 1);
        EXPECT_EQ(fused, separate) << "m=" << m;
    }
}

// Attention scores over a transposed half-precision key cache, on every kernel set: full blocks of
// keys and the tail, rows of any stride.
TEST(RowOps, scores_over_a_half_precision_cache_match_the_sums)
{
    // Component j of all keys lies in row j, stride apart. 150 keys are no multiple of 16 or 32,
    // so a tail remains, and the stride of 171 leaves unused values after them that must not enter
    // a score.
    const int64_t dims = 16, keys = 150, stride = 171;
    const std::vector<float> kf = randomValues(size_t(dims * stride), 71), q = randomValues(size_t(dims), 72);
    std::vector<uint16_t> k(kf.size());
    floatToFp16(kf.data(), k.data(), int64_t(kf.size()));
    for (Isa isa : kernelSets()) {
        IsaScope scope(isa);
        std::vector<float> out(static_cast<size_t>(keys));
        // Starting 3 values into each row checks that keys may begin anywhere: the last key read
        // is at 3 + 149 = 152, still inside the stride.
        scoresF16(q.data(), dims, k.data() + 3, stride, keys, out.data());
        for (int64_t t = 0; t < keys; ++t) {
            double s = 0;
            for (int64_t j = 0; j < dims; ++j) s += double(q[size_t(j)]) * fp16ToFloat(k[size_t(j * stride + 3 + t)]);
            ASSERT_NEAR(out[size_t(t)], s, 1e-5) << "key " << t << " isa=" << int(isa);
        }
    }
}

TEST(Gemm, transposed_and_plain_operands_with_leading_dimensions)
{
    // With ld = 12 and k = 9, three random values follow each used stretch of a, and of b when
    // transposed. Stepping by k instead of ld, or reading too far, would bring them into the sums.
    const int64_t m = 7, n = 5, k = 9, ld = 12;
    const std::vector<float> a = randomValues(size_t(m * ld), 1), b = randomValues(size_t(n * ld), 2);
    for (bool transB : {false, true}) {
        std::vector<float> c(size_t(m * n), 1.0f);
        // The result is 0.5 * A * B + 2 * C. C starts at 1, so 2.0 is added to each element, which
        // shows that the old contents are scaled and kept. Plain b is k × n with a leading
        // dimension of n.
        gemm(transB, m, n, k, 0.5f, a.data(), ld, b.data(), transB ? ld : n, 2.0f, c.data(), n);
        for (int64_t i = 0; i < m; ++i)
            for (int64_t j = 0; j < n; ++j) {
                double s = 0.0;
                for (int64_t p = 0; p < k; ++p) s += double(a[size_t(i * ld + p)]) * (transB ? b[size_t(j * ld + p)] : b[size_t(p * n + j)]);
                EXPECT_NEAR(c[size_t(i * n + j)], 0.5 * s + 2.0, 1e-4);
            }
    }
}

TEST(RowOps, layer_norm_gelu_softmax_match_their_definitions)
{
    const int64_t n = 50;
    std::vector<float> x = randomValues(size_t(2 * n), 4, 3.0f);
    const std::vector<float> g = randomValues(n, 5), b = randomValues(n, 6);
    // The kernels work in place, so each runs on a fresh copy while x keeps the input for the
    // formulas.
    std::vector<float> y = x;
    layerNorm(y.data(), 2, n, g.data(), b.data());
    for (int r = 0; r < 2; ++r) {
        double mean = 0, var = 0;
        for (int64_t i = 0; i < n; ++i) mean += x[size_t(r * n + i)];
        mean /= n;
        // Variance is divided by n, not n - 1, and 1e-5 is added under the root. With 50 values
        // the other divisor would change results by about 1%, far above the tolerance.
        for (int64_t i = 0; i < n; ++i) var += std::pow(x[size_t(r * n + i)] - mean, 2);
        var /= n;
        for (int64_t i = 0; i < n; ++i)
            EXPECT_NEAR(y[size_t(r * n + i)], (x[size_t(r * n + i)] - mean) / std::sqrt(var + 1e-5) * g[size_t(i)] + b[size_t(i)], 1e-4);
    }
    y = x;
    gelu(y.data(), n);
    for (int64_t i = 0; i < n; ++i)
        EXPECT_NEAR(y[size_t(i)], 0.5 * x[size_t(i)] * (1 + std::erf(x[size_t(i)] / std::sqrt(2.0))), 1e-4);
    y = x;
    softmax(y.data(), n);
    // The maximum covers the first n values only, the part that softmax() was given. Subtracting
    // it leaves the quotients unchanged and keeps the exponentials at or below 1.
    double sum = 0, mx = *std::max_element(x.begin(), x.begin() + n), z = 0;
    for (int64_t i = 0; i < n; ++i) z += std::exp(x[size_t(i)] - mx);
    for (int64_t i = 0; i < n; ++i) {
        sum += y[size_t(i)];
        EXPECT_NEAR(y[size_t(i)], std::exp(x[size_t(i)] - mx) / z, 1e-6);
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);

    // log-sum-exp with suppressed (−infinity) entries, on both kernel sets
    std::vector<float> l = randomValues(1001, 8, 10.0f);
    // Entries 0, 3, 6 and so on are suppressed, the very first included, so a running maximum has
    // to cope with -infinity from the start.
    for (size_t i = 0; i < l.size(); i += 3) l[i] = -INFINITY;
    double ref = 0;
    for (float v : l) ref += std::isinf(v) ? 0.0 : std::exp(double(v));
    for (Isa isa : kernelSets()) {
        IsaScope scope(isa);
        EXPECT_NEAR(logSumExp(l.data(), int64_t(l.size())), std::log(ref), 1e-5);
        const std::vector<float> none(9, -INFINITY);
        // With all entries suppressed the answer is the logarithm of zero. Subtracting the maximum
        // would compute -infinity minus -infinity, which is NaN, so this case needs its own
        // handling.
        EXPECT_EQ(logSumExp(none.data(), 9), -INFINITY);
    }
}

TEST(ThreadPool, parallel_for_visits_every_index_once_at_any_thread_count)
{
    for (int threads : {1, 3, 8}) {
        setThreadCount(threads);
        std::vector<std::atomic<int>> seen(1000);
        // 1000 is 142 * 7 + 6, so the range does not divide evenly by the grain. The counters are
        // atomic because pieces may run on several threads at once.
        parallelFor(1000, 7, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) seen[size_t(i)]++;
        });
        for (auto& s : seen) ASSERT_EQ(s.load(), 1);
    }
    // The last request was for 8 threads; the pool grants no more than the hardware has.
    EXPECT_EQ(threadCount(), std::min(8, hardwareThreads()));
}

// Jobs of every size back to back, with pauses that send the workers to sleep between some of them
// and calls from other threads meanwhile: every index of every job is visited exactly once and no job
// waits forever (a lost wake-up would hang the test). Not timed.
TEST(ThreadPool, back_to_back_and_sleeping_jobs_lose_no_piece_and_no_wake_up)
{
    // Asks for at least two threads, since sleeping and waking only matter when there are workers
    // beside the caller.
    setThreadCount(std::min(8, std::max(2, hardwareThreads())));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> outsideSum{0};
    // Another thread's jobs run inline while ours holds the pool, or take it in between.
    std::thread other([&] {
        while (!stop.load()) {
            // The pieces of one job add up to 64, which is taken off again once the call returns.
            // A lost or repeated index would leave the total away from zero for good.
            parallelFor(64, 1, [&](int64_t b, int64_t e) { outsideSum += e - b; });
            outsideSum -= 64;
        }
    });
    std::mt19937 rng(7);
    for (int job = 0; job < 3000; ++job) {
        // Now and then pieces that outlast the caller's spinning, so that it sleeps until the last.
        const bool slow = job % 100 == 0;
        // A slow job is 12 pieces of one index, each lasting 400 µs. The others have 1 to 3000
        // indices and a grain of 1 to 40, drawn from a fixed seed so that the sequence of jobs
        // repeats.
        const int64_t n = slow ? 12 : 1 + int64_t(rng() % 3000), grain = slow ? 1 : 1 + int64_t(rng() % 40);
        std::vector<std::atomic<int>> seen(static_cast<size_t>(n));
        // The body refers to locals of this iteration, so parallelFor must not return before its
        // last piece has finished; a late piece would write to counters already destroyed.
        parallelFor(n, grain, [&](int64_t b, int64_t e) {
            if (slow) std::this_thread::sleep_for(std::chrono::microseconds(400));
            for (int64_t i = b; i < e; ++i) seen[size_t(i)]++;
            // A nested call runs inline on the thread of the piece.
            if (b == 0) parallelFor(10, 1, [&](int64_t, int64_t) {});
        });
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(seen[size_t(i)].load(), 1) << "job " << job << " index " << i;
        if (job % 300 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // workers fall asleep
    }
    // Must come before join(), as the other thread leaves its loop only on seeing the flag.
    stop = true;
    other.join();
    EXPECT_EQ(outsideSum.load(), 0);
    // Thread count outlives the test, so it is set back to the same limit that the test before
    // this one ends with.
    setThreadCount(std::min(8, hardwareThreads()));
}

}  // namespace
}  // namespace uvo::compute

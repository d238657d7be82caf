// Our own convolution kernels against direct sums in double precision: the Winograd products
// for 3x3 convolutions of many channels, and the convolutions of a single input channel. Both
// read and write channels-last ([n][row][column][channel]).
#include "platform/onnx/SingleChannelConv.h"
#include "platform/onnx/WinogradConv.h"
#include "tests/platform/onnx/OnnxWriter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace uvo::onnx {
namespace {

using test::randomValues;

// Describes a convolution of stride 1 without dilation. The cases fill it by position, so
// reordering the fields would silently change their meaning.
struct Sizes {
    int64_t batch, channels, outChannels, height, width, kernelHeight, kernelWidth;
    int64_t padTop, padBottom, padLeft, padRight;
    // A height of 7 with pads 2 and 0 and a kernel of 3 gives 7 + 2 + 0 - 3 + 1 = 7 rows.
    int64_t outHeight() const { return height + padTop + padBottom - kernelHeight + 1; }
    int64_t outWidth() const { return width + padLeft + padRight - kernelWidth + 1; }
};

// The reference form of the activations, in double. Only LeakyRelu uses alpha.
double activated(double v, ConvActivation a, double alpha)
{
    switch (a) {
    case ConvActivation::None: return v;
    case ConvActivation::Relu: return std::max(v, 0.0);
    case ConvActivation::LeakyRelu: return v < 0 ? v * alpha : v;
    case ConvActivation::Abs: return std::abs(v);
    }
    return v;
}

// One output of the convolution, from x [n][h][w][C] and w [M][C][kh][kw].
double direct(const Sizes& s, const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>* bias, int64_t n,
              int64_t oy, int64_t ox, int64_t m)
{
    double sum = bias ? (*bias)[static_cast<std::size_t>(m)] : 0.0;
    for (int64_t i = 0; i < s.kernelHeight; ++i)
        for (int64_t j = 0; j < s.kernelWidth; ++j) {
            // The input position under kernel element (i, j). With a top pad of 1, output row 0
            // and i = 0 give iy = -1, which lies in the padding.
            const int64_t iy = oy + i - s.padTop, ix = ox + j - s.padLeft;
            // Skipping a position outside the input is the same as reading a zero there.
            if (iy < 0 || iy >= s.height || ix < 0 || ix >= s.width) continue;
            // The two index formulas differ because x has its channels last, while w has them
            // ahead of the kernel rows and columns.
            for (int64_t c = 0; c < s.channels; ++c)
                sum += static_cast<double>(x[static_cast<std::size_t>(((n * s.height + iy) * s.width + ix) * s.channels + c)])
                       * w[static_cast<std::size_t>(((m * s.channels + c) * s.kernelHeight + i) * s.kernelWidth + j)];
        }
    return sum;
}

// The largest difference from the direct sums over every `step`-th output, relative to the
// largest output.
template <class Value>
double relativeError(const Sizes& s, const std::vector<float>& y, int64_t step, Value&& expected)
{
    double largest = 0, error = 0;
    const int64_t count = s.batch * s.outHeight() * s.outWidth() * s.outChannels;
    for (int64_t k = 0; k < count; k += step) {
        // Undoes the flat index of y, laid out [n][oy][ox][m], fastest coordinate first. With 64
        // output channels, k = 70 is channel 6 of column 1. A step of 7 shares no factor with 64,
        // so the samples pass through every channel.
        const int64_t m = k % s.outChannels, ox = k / s.outChannels % s.outWidth(), oy = k / s.outChannels / s.outWidth() % s.outHeight(),
                      n = k / s.outChannels / s.outWidth() / s.outHeight();
        const double want = expected(n, oy, ox, m);
        largest = std::max(largest, std::abs(want));
        const double difference = std::abs(want - y[static_cast<std::size_t>(k)]);
        if (!(difference <= error)) error = difference;  // an output never written (NaN) counts
    }
    // The floor keeps the division defined when every expected value is zero.
    return error / std::max(largest, 1e-30);
}

// What both kernels' descriptions have in common, from the sizes and the buffers.
template <class Conv>
Conv described(const Sizes& s, const std::vector<float>& x, const std::vector<float>& weights, const std::vector<float>* bias,
               std::vector<float>& y, ConvActivation activation)
{
    // Fills only the fields that both kernels share. The caller must still set channels and sum
    // for WinogradConv, or the kernel size for SingleChannelConv. The description holds pointers
    // into the vectors, so they must outlive it and must not be resized before the kernel has run.
    Conv c;
    c.batch = s.batch;
    c.outChannels = s.outChannels;
    c.height = s.height;
    c.width = s.width;
    c.outHeight = s.outHeight();
    c.outWidth = s.outWidth();
    c.padTop = s.padTop;
    c.padLeft = s.padLeft;
    c.x = x.data();
    c.weights = weights.data();
    c.bias = bias ? bias->data() : nullptr;
    c.y = y.data();
    c.activation = activation;
    // Must match the 0.1 that the tests hand to activated(), or the LeakyRelu cases would fail.
    c.alpha = 0.1f;
    return c;
}

// One row of the table below. The kernel size in `sizes` has to be 3x3, since the test makes nine
// weights for each pair of channels.
struct WinogradCase {
    const char* name;
    Sizes sizes;
    ConvActivation activation;
    bool bias;
    int sum;  // 0: none, 1: a tensor of its own, 2: y itself (summed in place)
    int threads;
    int64_t step;  // every step-th output is checked
};

class WinogradProducts : public ::testing::TestWithParam<WinogradCase> {};

// Runs every instruction set build that the processor supports on the same description, and
// compares each with activated(direct sum + residual).
TEST_P(WinogradProducts, match_the_direct_sums)
{
    const WinogradCase& p = GetParam();
    const Sizes& s = p.sizes;
    const auto x = randomValues(static_cast<std::size_t>(s.batch * s.height * s.width * s.channels), 1);
    const auto w = randomValues(static_cast<std::size_t>(s.outChannels * s.channels * 9), 2, 0.2f);
    const auto bias = randomValues(static_cast<std::size_t>(s.outChannels), 3);
    const auto residual = randomValues(static_cast<std::size_t>(s.batch * s.outHeight() * s.outWidth() * s.outChannels), 4);
    // The kernel takes the packed weights u, while the direct sums keep reading the plain w.
    const std::vector<float> u = packWinogradWeights(w.data(), s.outChannels, s.channels);
    std::vector<float> y = p.sum == 2 ? residual : std::vector<float>(residual.size(), NAN);
    auto c = described<WinogradConv>(s, x, u, p.bias ? &bias : nullptr, y, p.activation);
    c.channels = s.channels;
    // In mode 2 the kernel reads its residual from the same memory it writes the result to, which
    // is why y has to hold the residual beforehand.
    c.sum = p.sum == 1 ? residual.data() : (p.sum == 2 ? y.data() : nullptr);
    ASSERT_TRUE(winogradConvFits(c));
    __builtin_cpu_init();
    // Each build is paired with a processor check, so that code with unsupported instructions is
    // never entered. The first entry needs FMA as well as AVX2.
    const std::vector<std::tuple<const char*, const winograd_isa::Functions*, bool>> builds{
        {"avx2", &winograd_isa::kAvx2, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")},
        {"avx512", &winograd_isa::kAvx512, __builtin_cpu_supports("avx512f")}};
    int ran = 0;
    for (const auto& [isa, stages, available] : builds) {
        if (!available) continue;
        ++ran;
        // The previous build has overwritten y, so it is set up again. In mode 2 the old result
        // would otherwise be added as if it were the residual.
        if (p.sum == 2) std::copy(residual.begin(), residual.end(), y.begin());
        else std::fill(y.begin(), y.end(), NAN);
        winograd_isa::runWith(*stages, c, p.threads);
        const double error = relativeError(s, y, p.step, [&](int64_t n, int64_t oy, int64_t ox, int64_t m) {
            double v = direct(s, x, w, p.bias ? &bias : nullptr, n, oy, ox, m);
            // The residual joins the sum before the activation. It is read from `residual`, not
            // from y, because y already holds the result by now.
            if (p.sum) v += residual[static_cast<std::size_t>(((n * s.outHeight() + oy) * s.outWidth() + ox) * s.outChannels + m)];
            return activated(v, p.activation, 0.1);
        });
        EXPECT_LT(error, 1e-5) << isa;
    }
    // Without any supported build nothing was compared, so the test reports itself as skipped, not
    // passed.
    if (ran == 0) GTEST_SKIP() << "no Avx2 on this processor";
}

// Sizes that are not multiples of the 4x4 tiles leave partial tiles at the bottom and right;
// the pads decide which inputs the edge tiles read as zero. 32 output channels and 16 input
// channels are the smallest steps; 128 x 64 channels are read by all tiles of a block at once,
// and 2 x 48 x 52 of them make two blocks.
INSTANTIATE_TEST_SUITE_P(
    OwnConvolution, WinogradProducts,
    ::testing::Values(
        WinogradCase{"same_padding_partial_tiles", {2, 16, 32, 9, 11, 3, 3, 1, 1, 1, 1}, ConvActivation::None, true, 0, 1, 1},
        WinogradCase{"no_padding", {1, 32, 64, 12, 17, 3, 3, 0, 0, 0, 0}, ConvActivation::Relu, false, 0, 8, 1},
        WinogradCase{"uneven_padding_and_a_residual", {1, 48, 32, 7, 30, 3, 3, 2, 0, 0, 2}, ConvActivation::LeakyRelu, true, 1, 3, 1},
        WinogradCase{"residual_summed_in_place", {3, 32, 32, 20, 21, 3, 3, 1, 1, 1, 1}, ConvActivation::Abs, true, 2, 8, 1},
        WinogradCase{"blocks_of_tiles_on_one_thread", {2, 128, 64, 48, 52, 3, 3, 1, 1, 1, 1}, ConvActivation::Relu, true, 2, 1, 7},
        WinogradCase{"blocks_of_tiles_on_eight_threads", {2, 128, 64, 48, 52, 3, 3, 1, 1, 1, 1}, ConvActivation::Relu, true, 1, 8, 7},
        WinogradCase{"one_tile", {1, 16, 32, 3, 3, 3, 3, 1, 1, 1, 1}, ConvActivation::None, true, 0, 8, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The rows show the rule: input channels in multiples of 16 and output channels in multiples of
// 32. 24 inputs or 48 outputs are refused, and so are zero inputs.
TEST(OwnConvolution, winograd_products_need_channel_counts_in_their_steps)
{
    WinogradConv c;
    // One float is enough because only the fitting check is called and no convolution runs on this
    // buffer.
    std::vector<float> buffer(1);
    c.batch = 1;
    c.height = c.width = c.outHeight = c.outWidth = 8;
    c.x = c.y = buffer.data();
    for (const auto& [channels, outChannels, fits] :
         std::vector<std::tuple<int64_t, int64_t, bool>>{{16, 32, true}, {24, 32, false}, {16, 48, false}, {64, 256, true}, {0, 32, false}}) {
        c.channels = channels;
        c.outChannels = outChannels;
        EXPECT_EQ(winogradConvFits(c), fits) << channels << " -> " << outChannels;
    }
}

// Every case must set `channels` to 1, because the test sizes x and w without a channel factor
// while direct() still multiplies by it.
struct SingleChannelCase {
    const char* name;
    Sizes sizes;
    ConvActivation activation;
    bool bias;
    int threads;
};

class SingleChannelConvolution : public ::testing::TestWithParam<SingleChannelCase> {};

// The weights go to the kernel unpacked, in the same [M][1][kh][kw] order that direct() reads, so
// one vector serves both.
TEST_P(SingleChannelConvolution, matches_the_direct_sums)
{
    const SingleChannelCase& p = GetParam();
    const Sizes& s = p.sizes;
    const auto x = randomValues(static_cast<std::size_t>(s.batch * s.height * s.width), 5);
    const auto w = randomValues(static_cast<std::size_t>(s.outChannels * s.kernelHeight * s.kernelWidth), 6);
    const auto bias = randomValues(static_cast<std::size_t>(s.outChannels), 7);
    std::vector<float> y(static_cast<std::size_t>(s.batch * s.outHeight() * s.outWidth() * s.outChannels), NAN);
    auto c = described<SingleChannelConv>(s, x, w, p.bias ? &bias : nullptr, y, p.activation);
    // Unlike the Winograd products, this kernel takes any of the sizes below, so the height and
    // width of the kernel are part of its description.
    c.kernelHeight = s.kernelHeight;
    c.kernelWidth = s.kernelWidth;
    runSingleChannelConv(c, p.threads);
    // A step of 1 compares every output.
    const double error = relativeError(s, y, 1, [&](int64_t n, int64_t oy, int64_t ox, int64_t m) {
        return activated(direct(s, x, w, p.bias ? &bias : nullptr, n, oy, ox, m), p.activation, 0.1);
    });
    EXPECT_LT(error, 1e-6) << p.name;
}

// Output counts of 20, 7 and 5 are not multiples of eight, so full groups of eight channels leave
// a remainder. The uneven pads turn 9 x 7 into (9 + 2 + 1 - 5 + 1) x (7 + 0 + 2 - 3 + 1) = 8 x 7
// outputs.
INSTANTIATE_TEST_SUITE_P(
    OwnConvolution, SingleChannelConvolution,
    ::testing::Values(SingleChannelCase{"three_by_three_same", {2, 1, 32, 10, 13, 3, 3, 1, 1, 1, 1}, ConvActivation::Relu, true, 8},
                      SingleChannelCase{"five_by_three_uneven_pads", {1, 1, 20, 9, 7, 5, 3, 2, 1, 0, 2}, ConvActivation::LeakyRelu, false, 1},
                      SingleChannelCase{"no_padding", {1, 1, 7, 6, 8, 3, 3, 0, 0, 0, 0}, ConvActivation::Abs, true, 3},
                      SingleChannelCase{"one_by_one", {1, 1, 5, 4, 4, 1, 1, 0, 0, 0, 0}, ConvActivation::None, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uvo::onnx

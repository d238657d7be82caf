#include "platform/onnx/SingleChannelConv.h"

#include "platform/onnx/Kernel.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace uvo::onnx {

namespace {

// The helpers below pass vectors of 16 floats by value; they are always inlined into the one
// function per instruction set that calls them, so no call with the changed ABI remains.
#pragma clang diagnostic ignored "-Wpsabi"

constexpr int kLanes = 16;  // output channels per vector
using Vec = float __attribute__((ext_vector_type(kLanes)));

__attribute__((always_inline)) inline Vec load(const float* p)
{
    Vec v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((always_inline)) inline void store(float* p, Vec v) { __builtin_memcpy(p, &v, sizeof v); }

__attribute__((always_inline)) inline Vec activate(Vec x, ConvActivation a, float alpha)
{
    switch (a) {
    case ConvActivation::None: return x;
    case ConvActivation::Relu: return activated<ConvActivation::Relu>(x, alpha);
    case ConvActivation::LeakyRelu: return activated<ConvActivation::LeakyRelu>(x, alpha);
    case ConvActivation::Abs: return activated<ConvActivation::Abs>(x, alpha);
    }
    return x;
}

// Output rows [r0, r1) of all batch items counted together. `packed` holds the bias, then the
// weights [tap][m], each for M rounded up to whole vectors (zeros beyond M); `rows` has room for
// kernelHeight padded input rows.
__attribute__((always_inline)) inline void outputRows(const SingleChannelConv& c, const float* packed, int64_t mPadded, int64_t r0,
                                                      int64_t r1, float* rows)
{
    const int64_t M = c.outChannels, kh = c.kernelHeight, kw = c.kernelWidth;
    const int64_t paddedWidth = c.outWidth + kw - 1;
    const float* taps = packed + mPadded;
    alignas(64) float tail[kLanes];
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t n = r / c.outHeight, oy = r % c.outHeight;
        // The input rows this output row reads, with the padding's zeros on either side.
        for (int64_t i = 0; i < kh; ++i) {
            float* row = rows + i * paddedWidth;
            std::fill(row, row + paddedWidth, 0.0f);
            const int64_t iy = oy + i - c.padTop;
            if (iy < 0 || iy >= c.height) continue;
            const float* in = c.x + (n * c.height + iy) * c.width;
            for (int64_t ix = std::max<int64_t>(0, -c.padLeft); ix < c.width && ix + c.padLeft < paddedWidth; ++ix) row[ix + c.padLeft] = in[ix];
        }
        float* out = c.y + r * c.outWidth * M;
        for (int64_t m = 0; m < M; m += kLanes) {
            const Vec bias = load(packed + m);
            for (int64_t ox = 0; ox < c.outWidth; ++ox) {
                Vec acc = bias;
                for (int64_t i = 0; i < kh; ++i) {
                    const float* row = rows + i * paddedWidth + ox;
                    const float* t = taps + i * kw * mPadded + m;
                    for (int64_t j = 0; j < kw; ++j) acc += row[j] * load(t + j * mPadded);
                }
                acc = activate(acc, c.activation, c.alpha);
                if (m + kLanes <= M) {
                    store(out + ox * M + m, acc);
                } else {
                    store(tail, acc);
                    std::copy(tail, tail + (M - m), out + ox * M + m);
                }
            }
        }
    }
}

__attribute__((target("avx2,fma,avx512f"))) void outputRowsAvx512(const SingleChannelConv& c, const float* packed, int64_t mPadded,
                                                                   int64_t r0, int64_t r1, float* rows)
{
    outputRows(c, packed, mPadded, r0, r1, rows);
}

__attribute__((target("avx2,fma"))) void outputRowsAvx2(const SingleChannelConv& c, const float* packed, int64_t mPadded, int64_t r0,
                                                        int64_t r1, float* rows)
{
    outputRows(c, packed, mPadded, r0, r1, rows);
}

void outputRowsPortable(const SingleChannelConv& c, const float* packed, int64_t mPadded, int64_t r0, int64_t r1, float* rows)
{
    outputRows(c, packed, mPadded, r0, r1, rows);
}

using RowsFunction = void (*)(const SingleChannelConv&, const float*, int64_t, int64_t, int64_t, float*);

RowsFunction bestRows()
{
    static const RowsFunction best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return &outputRowsAvx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &outputRowsAvx2;
        return &outputRowsPortable;
    }();
    return best;
}

// Output rows per piece of work.
constexpr int64_t kRowsPerPiece = 2;

}  // namespace

void runSingleChannelConv(const SingleChannelConv& c, int threads)
{
    const int64_t M = c.outChannels, kh = c.kernelHeight, kw = c.kernelWidth;
    const int64_t mPadded = (M + kLanes - 1) / kLanes * kLanes;
    // The bias, then per input position [tap] the weights of all output channels side by side.
    std::vector<float> packed(static_cast<std::size_t>((1 + kh * kw) * mPadded), 0.0f);
    for (int64_t m = 0; m < M; ++m) {
        if (c.bias) packed[static_cast<std::size_t>(m)] = c.bias[m];
        for (int64_t k = 0; k < kh * kw; ++k) packed[static_cast<std::size_t>((1 + k) * mPadded + m)] = c.weights[m * kh * kw + k];
    }
    const RowsFunction rows = bestRows();
    const int64_t outRows = c.batch * c.outHeight, pieces = (outRows + kRowsPerPiece - 1) / kRowsPerPiece;
    const auto rowFloats = static_cast<std::size_t>(kh * (c.outWidth + kw - 1));
    RegionFailure failure;
#pragma omp parallel num_threads(std::max(1, threads)) if (threads > 1)
    {
        std::vector<float> buffer;
        failure.guard([&] { buffer.resize(rowFloats); });
#pragma omp for schedule(dynamic, 1)
        for (int64_t k = 0; k < pieces; ++k)
            if (buffer.size() == rowFloats)
                rows(c, packed.data(), mPadded, k * kRowsPerPiece, std::min(outRows, (k + 1) * kRowsPerPiece), buffer.data());
    }
    failure.rethrow();
}

}  // namespace uvo::onnx

#include "platform/onnx/SingleChannelConv.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace uvo::onnx {

void runSingleChannelConv(const SingleChannelConv& c, int threads)
{
    const int64_t M = c.outChannels, kh = c.kernelHeight, kw = c.kernelWidth;
    // [tap][m]: the weights of one input position for all output channels side by side.
    std::vector<float> taps(static_cast<std::size_t>(kh * kw * M));
    for (int64_t m = 0; m < M; ++m)
        for (int64_t k = 0; k < kh * kw; ++k) taps[static_cast<std::size_t>(k * M + m)] = c.weights[m * kh * kw + k];
    const float* tap = taps.data();
    const int64_t rows = c.batch * c.outHeight;
#pragma omp parallel for schedule(dynamic, 4) num_threads(std::max(1, threads)) if (threads > 1)
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t n = r / c.outHeight, oy = r % c.outHeight;
        const float* image = c.x + n * c.height * c.width;
        float* out = c.y + r * c.outWidth * M;
        for (int64_t ox = 0; ox < c.outWidth; ++ox) {
            float* o = out + ox * M;
            for (int64_t m = 0; m < M; ++m) o[m] = c.bias ? c.bias[m] : 0.0f;
            for (int64_t i = 0; i < kh; ++i) {
                const int64_t iy = oy + i - c.padTop;
                if (iy < 0 || iy >= c.height) continue;
                for (int64_t j = 0; j < kw; ++j) {
                    const int64_t ix = ox + j - c.padLeft;
                    if (ix < 0 || ix >= c.width) continue;
                    const float v = image[iy * c.width + ix];
                    const float* t = tap + (i * kw + j) * M;
#pragma omp simd
                    for (int64_t m = 0; m < M; ++m) o[m] += v * t[m];
                }
            }
            switch (c.activation) {
            case ConvActivation::None: break;
            case ConvActivation::Relu:
                for (int64_t m = 0; m < M; ++m) o[m] = std::max(o[m], 0.0f);
                break;
            case ConvActivation::LeakyRelu:
                for (int64_t m = 0; m < M; ++m) o[m] = o[m] < 0.0f ? o[m] * c.alpha : o[m];
                break;
            case ConvActivation::Abs:
                for (int64_t m = 0; m < M; ++m) o[m] = std::abs(o[m]);
                break;
            }
        }
    }
}

}  // namespace uvo::onnx

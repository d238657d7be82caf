#pragma once
// 3x3 convolutions (stride 1, no dilation) as Winograd products F(4x4, 3x3), on channels-last
// tensors as the convolution chains store them:
//
//   const std::vector<float> u = packWinogradWeights(w, outChannels, channels);   // once
//   WinogradConv conv{...};  conv.weights = u.data();
//   if (winogradConvAvailable() && winogradConvFits(conv)) runWinogradConv(conv, threads);
//
// Each 4x4 block of outputs (a tile) is made from the 6x6 inputs around it with 36 products of
// channels instead of 144, about a quarter of the multiplications of the direct sums; results
// differ from those by rounding only. Small weights stay in a core's caches while it carries a
// few tiles at a time from input to output. Larger ones are read once per block of tiles: the
// inputs' transforms, the 36 products and the outputs' transforms then run one after the other,
// each shared out over the team. Work is taken piece by piece from a counter (the calling
// thread's OpenMP team), so a thread the machine leaves unscheduled for a while holds up one
// piece, not a share of the convolution. Blocks are limited in size, so a call needs at most a
// few megabytes beyond its input and output, whatever the input size.
// Safe to call from several threads at once.

#include "platform/onnx/ConvActivation.h"

#include <cstdint>
#include <vector>

namespace uvo::onnx {

struct WinogradConv {
    int64_t batch = 0;
    int64_t channels = 0;     // C, a multiple of kWinogradChannelStep
    int64_t outChannels = 0;  // M, a multiple of kWinogradOutChannelStep
    int64_t height = 0, width = 0;        // of the input, as stored
    int64_t outHeight = 0, outWidth = 0;  // of the output, as stored
    int64_t padTop = 0, padLeft = 0;      // input positions outside the stored input read as zero
    const float* x = nullptr;             // [batch][height][width][C]
    const float* weights = nullptr;       // from packWinogradWeights
    const float* bias = nullptr;          // M values, or nullptr
    const float* sum = nullptr;           // added before the activation, laid out as y (may be y), or nullptr
    float* y = nullptr;                   // [batch][outHeight][outWidth][M]
    ConvActivation activation = ConvActivation::None;
    float alpha = 0.0f;  // LeakyRelu's slope
};

inline constexpr int64_t kWinogradChannelStep = 16;
inline constexpr int64_t kWinogradOutChannelStep = 32;

// w: [M][C][3][3] as ONNX stores convolution weights. The result holds the 36 transformed
// [C][M] matrices, one after the other.
std::vector<float> packWinogradWeights(const float* w, int64_t outChannels, int64_t channels);

// Whether this processor has the vector instructions the products are built for.
bool winogradConvAvailable();
// Whether the sizes suit the products (the weights are not looked at).
bool winogradConvFits(const WinogradConv& conv);

void runWinogradConv(const WinogradConv& conv, int threads);

namespace winograd_isa {
// Tiles [first, first + tiles) of all batch items counted together, worked on as one: their
// transformed inputs v[36][tiles][C] and products prod[36][tiles][M] are in memory together.
struct Block {
    int64_t first = 0, tiles = 0;
};
// The three stages, built once per instruction set; each takes a part of the block, so that
// the threads of a team can share a stage out.
struct Functions {
    void (*transformInputs)(const WinogradConv&, const Block&, int64_t t0, int64_t t1, float* v);
    void (*multiply)(const WinogradConv&, const Block&, int point, int64_t m0, int64_t m1, const float* v, float* prod);
    void (*transformOutputs)(const WinogradConv&, const Block&, int64_t t0, int64_t t1, const float* prod);
};
extern const Functions kAvx512;
extern const Functions kAvx2;
// runWinogradConv with the stages of a given instruction set (the processor must have it).
void runWith(const Functions& stages, const WinogradConv& conv, int threads);
}  // namespace winograd_isa

}  // namespace uvo::onnx

#pragma once
// Convolutions of a single input channel (the first layer of an image network: a spectrogram
// turned into many channels), stride 1, no dilation, written channels-last:
//
//   SingleChannelConv conv{...};
//   runSingleChannelConv(conv, threads);
//
// The library's general convolutions spend most of their time on such a layer setting up sums
// over one channel; here every output position is the sum of a few products per output channel,
// done for all output channels at once. Safe to call from several threads at once.

#include "platform/onnx/ConvActivation.h"

#include <cstdint>

namespace uvo::onnx {

struct SingleChannelConv {
    int64_t batch = 0;
    int64_t outChannels = 0;              // M
    int64_t kernelHeight = 0, kernelWidth = 0;
    int64_t height = 0, width = 0;        // of the input, as stored
    int64_t outHeight = 0, outWidth = 0;  // of the output, as stored
    int64_t padTop = 0, padLeft = 0;      // input positions outside the stored input read as zero
    const float* x = nullptr;             // [batch][height][width]
    const float* weights = nullptr;       // [M][kernelHeight][kernelWidth], as ONNX stores them
    const float* bias = nullptr;          // M values, or nullptr
    float* y = nullptr;                   // [batch][outHeight][outWidth][M]
    ConvActivation activation = ConvActivation::None;
    float alpha = 0.0f;  // LeakyRelu's slope
};

void runSingleChannelConv(const SingleChannelConv& conv, int threads);

}  // namespace uvo::onnx

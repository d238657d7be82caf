#pragma once
// The activation a convolution kernel applies to its results (after the bias and any residual
// sum), where the graph's next node was folded into the convolution.

namespace uvo::onnx {

enum class ConvActivation { None, Relu, LeakyRelu, Abs };

}  // namespace uvo::onnx

#pragma once
// The activation a convolution kernel applies to its results (after the bias and any residual
// sum), where the graph's next node was folded into the convolution.

namespace uvo::onnx {

enum class ConvActivation { None, Relu, LeakyRelu, Abs };

// Activation A of a vector of results (a clang vector of floats). Always inlined, so that it is
// built with the instruction set of the kernel it is used in.
template <ConvActivation A, class Vector>
__attribute__((always_inline)) inline Vector activated(Vector x, float alpha)
{
    if constexpr (A == ConvActivation::Relu) return __builtin_elementwise_max(x, Vector(0.0f));
    if constexpr (A == ConvActivation::LeakyRelu)
        return __builtin_elementwise_max(x, Vector(0.0f)) + alpha * __builtin_elementwise_min(x, Vector(0.0f));
    if constexpr (A == ConvActivation::Abs) return __builtin_elementwise_abs(x);
    return x;
}

}  // namespace uvo::onnx

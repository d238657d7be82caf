// Winograd convolution pieces built for processors with Avx2 and FMA.
#include "platform/onnx/WinogradConv.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace uvo::onnx::winograd_isa {

namespace avx2 {
#define WINOGRAD_VECTOR_WIDTH 8
#define WINOGRAD_WIDE_ROW_TILE 0
#define WINOGRAD_ROW_TILE 3
#include "platform/onnx/WinogradConvImpl.h"
}  // namespace avx2

const Functions kAvx2{&avx2::transformInputs, &avx2::multiply, &avx2::transformOutputs};

}  // namespace uvo::onnx::winograd_isa

// Winograd convolution pieces built for processors with Avx512.
#include "platform/onnx/WinogradConv.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace uvo::onnx::winograd_isa {

namespace avx512 {
#define WINOGRAD_VECTOR_WIDTH 16
#define WINOGRAD_WIDE_ROW_TILE 6
#define WINOGRAD_ROW_TILE 8
#include "platform/onnx/WinogradConvImpl.h"
}  // namespace avx512

const Functions kAvx512{&avx512::transformInputs, &avx512::multiply, &avx512::transformOutputs};

}  // namespace uvo::onnx::winograd_isa

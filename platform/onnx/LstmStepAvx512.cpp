// lstmStep built for processors with Avx512.
#include "platform/onnx/LstmStep.h"

#include <cstdint>

namespace uvo::onnx::lstm_isa {

namespace avx512 {
#define LSTM_VECTOR_WIDTH 16
#define LSTM_COLUMN_VECTORS 4
#define LSTM_ROW_TILE 6
#include "platform/onnx/LstmStepImpl.h"
}  // namespace avx512

void stepAvx512(const LstmStep& s) { avx512::step(s); }

}  // namespace uvo::onnx::lstm_isa

// lstmStep built for processors with Avx2.
#include "platform/onnx/LstmStep.h"

#include <cstdint>

namespace uvo::onnx::lstm_isa {

namespace avx2 {
#define LSTM_VECTOR_WIDTH 8
#define LSTM_COLUMN_VECTORS 2
#define LSTM_ROW_TILE 4
#include "platform/onnx/LstmStepImpl.h"
}  // namespace avx2

void stepAvx2(const LstmStep& s) { avx2::step(s); }

}  // namespace uvo::onnx::lstm_isa

// lstmStep built for any x86-64 processor.
#include "platform/onnx/LstmStep.h"

#include <cstdint>

namespace uvo::onnx::lstm_isa {

namespace portable {
#define LSTM_VECTOR_WIDTH 4
#define LSTM_COLUMN_VECTORS 2
#define LSTM_ROW_TILE 4
#include "platform/onnx/LstmStepImpl.h"
}  // namespace portable

void stepPortable(const LstmStep& s) { portable::step(s); }

}  // namespace uvo::onnx::lstm_isa

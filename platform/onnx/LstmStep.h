#pragma once
// One time step of an LSTM direction for a set of batch rows: the gates are the input projection
// plus the recurrent product of the previous hidden state, then the cell and hidden states are
// updated in place. Rows are independent: a row's result does not depend on which other rows
// share the call, so splitting a batch across threads gives exactly the one-at-a-time values.
//
// The product runs on a copy of R laid out for it (packLstmRecurrence, once per model) with the
// widest vector instructions the processor has.

#include <cstdint>
#include <vector>

namespace uvo::onnx {

struct LstmStep {
    int64_t rows = 0;
    int64_t hidden = 0;              // H; gates are 4H wide, in the order i, o, f, c
    const float* const* x = nullptr;  // per row: input projection with both biases, 4H values
    float* const* h = nullptr;        // per row: hidden state (H), replaced by the new one
    float* const* c = nullptr;        // per row: cell state (H), replaced by the new one
    const float* packedR = nullptr;   // from packLstmRecurrence
    const float* peephole = nullptr;  // 3H values (i, o, f) or nullptr
    float clip = 0.0f;                // 0: no clipping
    bool inputForget = false;
    float* scratch = nullptr;         // rows * 4H floats
};

// R of one direction, [4H][H] as the file stores it, laid out for lstmStep: transposed, in panels
// of kLstmPanel gate columns, each panel's rows contiguous (the last panel may be narrower).
inline constexpr int64_t kLstmPanel = 64;
std::vector<float> packLstmRecurrence(const float* r, int64_t hidden);

void lstmStep(const LstmStep& step);

namespace lstm_isa {
// The same step built for each instruction set; lstmStep picks the best one available.
void stepPortable(const LstmStep& step);
void stepAvx2(const LstmStep& step);
void stepAvx512(const LstmStep& step);
}  // namespace lstm_isa

}  // namespace uvo::onnx

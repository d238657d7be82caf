/*
 * Copies an LSTM recurrence matrix into gate-column panels and forwards each time step to the
 * build for the widest instruction set the processor reports.
 */
#include "platform/onnx/LstmStep.h"

#include <algorithm>

namespace uvo::onnx {

std::vector<float> packLstmRecurrence(const float* r, int64_t hidden)
{
    // R[g][k] -> panel of g, row k: each step then streams through memory in order.
    const int64_t G = 4 * hidden;
    std::vector<float> p(static_cast<std::size_t>(G * hidden));
    for (int64_t g = 0; g < G; ++g) {
        // With hidden 20, G is 80: gate 70 falls in the panel starting at 64, which is 16 wide, so
        // R[70][1] lands at 64 * 20 + 1 * 16 + 6 = 1302.
        const int64_t col0 = g / kLstmPanel * kLstmPanel;
        const int64_t width = std::min(kLstmPanel, G - col0);
        for (int64_t k = 0; k < hidden; ++k) p[static_cast<std::size_t>(col0 * hidden + k * width + (g - col0))] = r[g * hidden + k];
    }
    return p;
}

void lstmStep(const LstmStep& step)
{
    static const auto best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return &lstm_isa::stepAvx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &lstm_isa::stepAvx2;
        return &lstm_isa::stepPortable;
    }();
    best(step);
}

}  // namespace uvo::onnx

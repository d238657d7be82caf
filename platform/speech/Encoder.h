#pragma once
// The audio encoder: two convolutions with GELU, positional embedding, the transformer blocks and
// the final layer norm, for one 30 s window.
//
//   Encoder encoder(model);
//   encoder.encode(melWindow.data(), states);   // mel [nMels][3000] -> states [1500][nAudioState]
//
// One encoder per thread; it keeps its working buffers between calls.

#include "platform/speech/ModelFile.h"

#include <vector>

namespace uvo::speech {

class Encoder {
public:
    explicit Encoder(const WhisperModel& model);

    void encode(const float* mel, std::vector<float>& states);

private:
    const WhisperModel& m_model;
    std::vector<float> m_columns, m_x, m_h, m_q, m_k, m_v, m_attn, m_mlp;
};

// Multi-head scaled dot-product attention without mask: out[nq][d] from q[nq][d], k/v[nk][d]
// (heads are consecutive slices of d). Shared by the encoder; uses the compute pool.
void attentionFull(const float* q, const float* k, const float* v, int nq, int nk, int d, int heads, float* out);

}  // namespace uvo::speech

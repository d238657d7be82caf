#pragma once
// The text decoder with its caches: self-attention keys/values grow with each step; the
// cross-attention keys/values are computed once per window from the encoder states.
//
//   Decoder decoder(model);
//   decoder.setAudio(states);                    // [1500][nTextState] from the Encoder
//   decoder.reset();
//   std::vector<float> logits = decoder.forward({sot, ja, transcribe});   // [3][nVocab]
//   logits = decoder.forward({next});                                        // [1][nVocab]
//
// One decoder per thread.

#include "platform/speech/Decoding.h"
#include "platform/speech/ModelFile.h"

#include <cstdint>
#include <vector>

namespace uvo::speech {

class Decoder final : public TokenModel {
public:
    explicit Decoder(const WhisperModel& model);

    void setAudio(const std::vector<float>& states);

    void reset() override { m_position = 0; }
    // Appends tokens at the current position; fails (empty result) past the text context.
    std::vector<float> forward(const std::vector<int>& tokens) override;
    int vocabSize() const override { return m_model.hparams().nVocab; }
    int contextSize() const override { return m_model.hparams().nTextCtx; }

private:
    // The weights of one layer's products for a pass of n tokens.
    struct LayerProducts {
        compute::WeightView query, key, value, out, crossQuery, crossOut, mlp0, mlp2;
    };

    void selfAttention(const DecoderLayer& l, const LayerProducts& p, size_t layer, int n);
    void crossAttention(const DecoderLayer& l, const LayerProducts& p, size_t layer, int n);
    // Q5_0 matrices regrouped for the step kernel where the processor has it (a copy the size of
    // the decoder's weights, about 110 MB for large-v3-turbo), else the model's own views.
    compute::WeightView forSteps(const compute::WeightView& w);
    bool useStepWeights(int n) const;

    const WhisperModel& m_model;
    std::vector<std::vector<uint8_t>> m_regrouped;  // owns what the step views point into
    std::vector<LayerProducts> m_layers, m_stepLayers;
    compute::WeightView m_vocab, m_stepVocab;
    int m_position = 0;
    int m_audioCtx = 0;
    // Per layer: self keys/values [ctx][d] (f32); cross keys and values transposed, [d][audio]
    // (f16, read once per step: halving them halves the step's memory traffic).
    std::vector<std::vector<float>> m_selfK, m_selfV;
    std::vector<std::vector<uint16_t>> m_crossKt, m_crossVt;
    std::vector<float> m_x, m_h, m_q, m_attn, m_mlp;
    // Cross-attention in key ranges: per (token, head, range) the log-sum-exp of the range's scores
    // and its normalised output, merged per head afterwards.
    std::vector<float> m_partLse, m_partOut;
};

}  // namespace uvo::speech

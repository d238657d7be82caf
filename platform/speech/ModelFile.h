#pragma once
// A Whisper model in the ggml file format, memory-mapped.
//
//   auto model = WhisperModel::load(path);          // Result<std::shared_ptr<const WhisperModel>>
//   if (!model) report(model.error().description);
//   const HyperParams& hp = (*model)->hparams();
//
// The big matrices stay in the mapping in their stored format (f32, f16, q4_0, q4_1, q5_0, q5_1,
// q8_0); small tensors (biases, norms, positional embeddings, convolutions) are expanded to f32 at
// load. Every count, size and offset is checked against the file, so a truncated or hostile file
// gives an error, never a read outside the mapping. Immutable after loading; share freely.

#include "base/Error.h"
#include "platform/compute/Compute.h"
#include "platform/speech/Vocabulary.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace uvo::speech {

inline constexpr uint32_t kGgmlMagic = 0x67676d6c;
inline constexpr int kFftBins = 201;    // n_fft 400 / 2 + 1
inline constexpr int kAudioCtx = 1500;  // encoder positions of one 30 s window

struct HyperParams {
    int32_t nVocab = 0, nAudioCtx = 0, nAudioState = 0, nAudioHead = 0, nAudioLayer = 0, nTextCtx = 0,
            nTextState = 0, nTextHead = 0, nTextLayer = 0, nMels = 0, ftype = 0;
};

struct Linear {
    compute::WeightView w;  // rows = outputs, cols = inputs
    std::vector<float> b;   // empty when the layer has no bias
};

struct Norm {
    std::vector<float> gamma, beta;
};

struct Attention {
    Linear query, key, value, out;
};

struct EncoderLayer {
    Norm attnLn;
    Attention attn;
    Norm mlpLn;
    Linear mlp0, mlp2;
};

struct DecoderLayer {
    Norm attnLn;
    Attention attn;
    Norm crossLn;
    Attention cross;
    Norm mlpLn;
    Linear mlp0, mlp2;
};

struct EncoderWeights {
    std::vector<float> conv1W, conv1B;  // [state][mels·3], [state]
    std::vector<float> conv2W, conv2B;  // [state][state·3], [state]
    std::vector<float> positional;      // [ctx][state]
    std::vector<EncoderLayer> layers;
    Norm lnPost;
};

struct DecoderWeights {
    compute::WeightView tokenEmbedding;  // [vocab][state], also the output projection
    std::vector<float> positional;       // [ctx][state]
    std::vector<DecoderLayer> layers;
    Norm ln;
};

class WhisperModel {
public:
    static Result<std::shared_ptr<const WhisperModel>> load(const QString& path);
    ~WhisperModel();
    WhisperModel(const WhisperModel&) = delete;
    WhisperModel& operator=(const WhisperModel&) = delete;

    const HyperParams& hparams() const { return m_hp; }
    const std::vector<float>& melFilters() const { return m_melFilters; }  // [nMels][201]
    const Vocabulary& vocabulary() const { return *m_vocab; }
    const EncoderWeights& encoder() const { return m_encoder; }
    const DecoderWeights& decoder() const { return m_decoder; }
    bool isMultilingual() const { return m_hp.nVocab >= 51865; }

private:
    WhisperModel() = default;
    friend class ModelReader;

    void* m_map = nullptr;
    size_t m_mapSize = 0;
    HyperParams m_hp;
    std::vector<float> m_melFilters;
    std::unique_ptr<Vocabulary> m_vocab;
    EncoderWeights m_encoder;
    DecoderWeights m_decoder;
};

}  // namespace uvo::speech

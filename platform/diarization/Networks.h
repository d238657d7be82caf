#pragma once
// The two networks of the diarization engine, behind small interfaces so that the engine's stages
// can be driven by the ONNX models (OnnxNetworks.h) or, in tests, by networks with known answers.
//
// Implementations are immutable after loading and safe to call from several threads at once.

#include "base/Error.h"

#include <cstddef>
#include <vector>

namespace uvo::diarization {

// Frame geometry of the segmentation network: one frame every 270 samples, each seeing 991 samples.
struct SegmentationFrames {
    static constexpr int kWindowSamples = 160000;  // 10 s at 16 kHz
    static constexpr int kStep = 270;
    static constexpr int kReceptiveField = 991;

    static constexpr int countFor(int samples)
    {
        return samples < kReceptiveField ? 0 : (samples - kReceptiveField) / kStep + 1;
    }
    // Frame i stands for the kStep samples at the middle of what it sees.
    static constexpr double firstSample(int frame) { return frame * double(kStep) + (kReceptiveField - kStep) / 2.0; }
};
static_assert(SegmentationFrames::countFor(SegmentationFrames::kWindowSamples) == 589);

class SegmentationNetwork {
public:
    virtual ~SegmentationNetwork() = default;
    // `windows` holds count × samplesPerWindow samples. Returns count × frames × 7 powerset scores
    // (log-probabilities) and sets `frames`.
    virtual Result<std::vector<float>> score(const float* windows, int count, int samplesPerWindow,
                                             int& frames) const = 0;
};

class EmbeddingNetwork {
public:
    virtual ~EmbeddingNetwork() = default;
    // `feats` holds frames × 80 normalised filter-bank values. Returns the voice vector.
    virtual Result<std::vector<float>> embed(const float* feats, int frames) const = 0;
};

inline constexpr int kEmbeddingSize = 256;

}  // namespace uvo::diarization

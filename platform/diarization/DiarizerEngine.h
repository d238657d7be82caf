#pragma once
// The speaker-diarization engine: who speaks when in a stretch of 16 kHz mono audio.
//
//   auto models = loadDiarizerModels(segmentationPath, embeddingPath);   // OnnxNetworks.h
//   DiarizerEngine engine(DiarizerConfig{});
//   engine.initialize(*models);
//   auto segments = engine.performCompleteDiarization(samples);   // start/end seconds, speaker
//   auto vector = engine.voiceVector(samples.subspan(first, count)); // 256 values
//
// Stages, one file each: windows of 10 s go through the segmentation network (Networks.h), the
// powerset scores are decoded to three local speakers per window (Powerset.h), each local speaker
// active long enough gets a voice vector from its own frames (Fbank.h + embedding network), the
// local speakers are clustered across windows (SpeakerClustering.h), and each speaker's frames
// become tidy stretches of speech (SpeechRuns.h).
//
// Both operations are const and may run on any thread, also several at once on one engine.

#include "platform/diarization/DiarizerConfig.h"
#include "platform/diarization/Fbank.h"
#include "platform/diarization/Networks.h"

#include "core/Error.h"

#include <QString>

#include <memory>
#include <span>
#include <vector>

namespace uvo::diarization {

struct DiarizerModels {
    std::shared_ptr<const SegmentationNetwork> segmentation;
    std::shared_ptr<const EmbeddingNetwork> embedding;
    double preparationSeconds = 0.0;  // time the loading took
};

struct EngineSegment {
    float start = 0.0f;  // seconds from the start of the samples (plus the given start time)
    float end = 0.0f;
    int speaker = 0;     // the engine's own speaker number, from 0
};

class DiarizerEngine {
public:
    explicit DiarizerEngine(DiarizerConfig config = {});

    void initialize(DiarizerModels models);
    bool isReady() const { return m_models.segmentation && m_models.embedding; }
    const DiarizerConfig& config() const { return m_config; }

    // Segments in time order (speaker number breaks ties). An empty list when nobody speaks.
    Result<std::vector<EngineSegment>> performCompleteDiarization(std::span<const float> samples,
                                                                  int sampleRate = 16000,
                                                                  double atTime = 0.0) const;

    // Voice vector of a contiguous stretch of samples.
    Result<std::vector<float>> voiceVector(std::span<const float> samples) const;

private:
    struct WindowSpeakers;
    Result<void> scoreWindows(std::span<const float> samples, std::vector<WindowSpeakers>& windows) const;
    Result<void> embedLocalSpeakers(std::span<const float> samples, WindowSpeakers& window) const;

    DiarizerConfig m_config;
    DiarizerModels m_models;
    FbankExtractor m_fbank;
};

}  // namespace uvo::diarization

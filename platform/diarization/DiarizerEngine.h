#pragma once
// The speaker-diarization engine: who speaks when in a stretch of 16 kHz mono audio.
//
//   auto models = loadDiarizerModels(segmentationPath, embeddingPath);   // OnnxNetworks.h
//   DiarizerEngine engine(DiarizerConfig{}, threads);
//   engine.initialize(*models);
//   auto segments = engine.performCompleteDiarization(samples);   // start/end seconds, speaker
//   auto vector = engine.voiceVector(samples.subspan(first, count)); // 256 values
//   auto vectors = engine.voiceVectors(slices);                     // the same, side by side
//
// Stages, one file each: windows of 10 s go through the segmentation network (Networks.h), the
// powerset scores are decoded to three local speakers per window (Powerset.h), each local speaker
// active long enough gets a voice vector from its own frames (Fbank.h + embedding network), the
// local speakers are clustered across windows (SpeakerClustering.h), and each speaker's frames
// become tidy stretches of speech (SpeechRuns.h).
//
// The work is spread over the engine's own thread pool: windows, window-local speakers and voice
// vectors are computed side by side, each network call on one thread. The operations are const and
// may be called from any thread (not from one of the engine's own pool threads).

#include "platform/diarization/DiarizerConfig.h"
#include "platform/diarization/Fbank.h"
#include "platform/diarization/Networks.h"

#include "base/Error.h"

#include <QString>
#include <QThreadPool>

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
    // threads <= 0: one per core.
    explicit DiarizerEngine(DiarizerConfig config = {}, int threads = 0);
    ~DiarizerEngine();

    void initialize(DiarizerModels models);
    bool isReady() const { return m_models.segmentation && m_models.embedding; }
    const DiarizerConfig& config() const { return m_config; }

    // Segments in time order (speaker number breaks ties). An empty list when nobody speaks.
    Result<std::vector<EngineSegment>> performCompleteDiarization(std::span<const float> samples,
                                                                  int sampleRate = 16000,
                                                                  double atTime = 0.0) const;

    // Voice vector of a contiguous stretch of samples. A stretch longer than kLongestPiece is
    // taken in equal pieces whose vectors are averaged by length, which keeps the memory of one
    // network call bounded and lets the pieces run side by side.
    Result<std::vector<float>> voiceVector(std::span<const float> samples) const;
    // Voice vectors of several stretches, computed side by side; one result per stretch, in order.
    std::vector<Result<std::vector<float>>> voiceVectors(const std::vector<std::span<const float>>& slices) const;

    static constexpr std::size_t kLongestPiece = 10 * 16000;

private:
    struct WindowSpeakers;
    Result<void> scoreWindows(std::span<const float> samples, std::vector<WindowSpeakers>& windows) const;
    Result<void> embedLocalSpeakers(std::span<const float> samples, WindowSpeakers& window) const;
    std::size_t clusterWindows(std::vector<WindowSpeakers>& windows) const;  // returns the speaker count
    std::vector<EngineSegment> segmentsOf(const std::vector<WindowSpeakers>& windows, double totalSeconds,
                                          double atTime) const;
    Result<std::vector<float>> embedPiece(std::span<const float> samples) const;

    DiarizerConfig m_config;
    DiarizerModels m_models;
    FbankExtractor m_fbank;
    std::unique_ptr<QThreadPool> m_pool;
};

}  // namespace uvo::diarization

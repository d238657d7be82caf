#pragma once
// The real diarization service: decodes a chunk file, lets the engine find the speech segments,
// computes one voice vector per segment and groups the segments into "Person N" speakers.
//
//   auto service = co_await OnDeviceDiarizationService::create(progress);   // loads or fetches models
//   if (!service) return;                                 // the caller keeps its stub
//   auto turns = co_await (*service)->diarize(QUrl::fromLocalFile(chunk));
//
// Creation and diarization are awaited on the GUI thread; the model loading, the decoding and all
// the inference run on a worker thread, so the window stays responsive. A call keeps nothing: labels
// restart at "Person 1" for every chunk. One call at a time per service.

#include "core/services/DiarizationService.h"
#include "core/services/EngineFactory.h"
#include "platform/diarization/DiarizerEngine.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace uvo::diarization {

// One engine segment after the adapter's own steps: its time at timescale 600 and its voice vector.
struct RawSegment {
    MediaTimeRange timeRange;
    std::vector<float> embedding;  // empty when none could be computed
};

// Voice vectors of several slices, one result per slice (DiarizerEngine::voiceVectors).
using VoiceVectorsOf =
    std::function<std::vector<Result<std::vector<float>>>(const std::vector<std::span<const float>>&)>;

// Turns engine segments into raw segments: sample indices by truncation, the end cut at the last
// sample, a vector only for a non-empty slice (a failure gives an empty vector), times rounded to
// the nearest 1/600 s.
std::vector<RawSegment> rawSegments(const std::vector<EngineSegment>& segments, std::span<const float> samples,
                                    const VoiceVectorsOf& voiceVectors);

// Groups the raw segments and pairs them with their labels, in order.
std::vector<SpeakerTurn> labelledTurns(std::vector<RawSegment> segments);

struct OnDeviceDiarizationOptions {
    QString modelFolder;                // empty: the application's diarization model folder
    QUrl repository;                    // empty: the public model repository
    int threads = 0;                    // inference threads; 0: one per core
    bool fetchFresh = false;            // fetch both models even when installed (each replaced once verified)
};

class OnDeviceDiarizationService final : public DiarizationService,
                                         public std::enable_shared_from_this<OnDeviceDiarizationService> {
public:
    static QCoro::Task<Result<std::shared_ptr<OnDeviceDiarizationService>>> create(
        DownloadProgress progress = {}, OnDeviceDiarizationOptions options = {});

    // A service over models loaded already (tools); threads <= 0: one per core.
    static std::shared_ptr<OnDeviceDiarizationService> fromModels(DiarizerModels models, int threads = 0);

    QCoro::Task<Result<std::vector<SpeakerTurn>>> diarize(QUrl audioURL) override;

    // The steps of a call after decoding; blocking.
    Result<std::vector<SpeakerTurn>> diarizeSamples(const std::vector<float>& samples) const;

    const DiarizerModels& models() const { return m_models; }
    const DiarizerEngine& engine() const { return *m_manager; }

private:
    OnDeviceDiarizationService(DiarizerModels models, std::shared_ptr<DiarizerEngine> manager);



    DiarizerModels m_models;
    std::shared_ptr<DiarizerEngine> m_manager;
};

// For the application's engine factory.
QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeOnDeviceDiarizationService(
    DownloadProgress progress, OnDeviceDiarizationOptions options = {});

}  // namespace uvo::diarization

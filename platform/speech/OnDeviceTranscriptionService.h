#pragma once
// The speech service of a run: our Whisper engine behind uvo::TranscriptionService.
//
//   auto service = co_await makeOnDeviceTranscriptionService(models::kSpeechVariant,
//                                                            ComputeUnits::CpuAndNeuralEngine, progress);
//   if (!service) report(service.error().description);
//   auto out = co_await (*service)->transcribe(chunkUrl, range, /*detectLanguage=*/true, "ja");
//
// Creation finds the variant's folder (core/pipeline/ModelLocations.h); when it is missing, the
// default model is fetched into it first. transcribe() decodes a chunk file once and keeps its
// samples for the later windows of the same file. Both are awaited on the GUI thread; decoding the
// chunk file blocks that thread, loading and transcription run on a worker thread.

#include "core/services/EngineFactory.h"
#include "core/services/TranscriptionService.h"
#include "platform/speech/ModelFetch.h"
#include "platform/speech/WhisperEngine.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace uvo::speech {

// Decodes a whole file to 16 kHz mono samples.
using AudioDecoder = std::function<Result<std::vector<float>>(const QString& path)>;
// The media layer's decoder (an error when the program is built without it).
AudioDecoder defaultAudioDecoder();

// The compute choice of each stage: mel spectrogram, audio encoder, text decoder.
struct StageUnits {
    ComputeUnits mel, encoder, decoder;
    friend bool operator==(const StageUnits&, const StageUnits&) = default;
};
// "GPU" (CpuAndGpu) for every stage when asked; otherwise the encoder gets CpuAndGpu only when the
// model is already present, and the other stages CpuAndNeuralEngine.
StageUnits stageUnits(ComputeUnits requested, bool modelPresent);

// How a compute-unit choice maps onto this CPU engine (there is no graphics or neural processor):
//   CpuAndGpu, All        -> every hardware thread, widest kernels (throughput: the encoder's GEMMs)
//   CpuAndNeuralEngine    -> up to 8 threads, widest kernels (the memory-bound decoder gains
//                            nothing from more threads and leaves cores to the rest of the program)
//   CpuOnly               -> up to 4 threads, portable kernels
StageCompute stageCompute(ComputeUnits units);

// The decoding options of every call (the temperature fallback count depends on detection).
DecodingOptions transcriptionOptions(bool detectLanguage, const QString& language);

struct SpeechServiceOptions {
    QUrl repository = kDefaultModelRepository;  // where a missing model is fetched from
    std::optional<ModelSource> source;          // default: defaultSpeechModel(repository)
    AudioDecoder decoder;                       // default: defaultAudioDecoder()
    std::optional<QString> modelFolder;         // default: models::speechModelFolder(variant)
    bool fetchFresh = false;                    // fetch the model even when installed (replaced once verified)
};

class OnDeviceTranscriptionService final : public TranscriptionService {
public:
    OnDeviceTranscriptionService(std::shared_ptr<SpeechRecognizer> engine, AudioDecoder decoder);

    QCoro::Task<Result<TranscriptionOutput>> transcribe(QUrl audioURL, MediaTimeRange timeRange, bool detectLanguage,
                                                        QString language) override;

    // Files decoded so far by this service (for tests of the cache).
    int decodeCount() const { return m_decodeCount; }

private:
    struct CachedSamples {
        QUrl url;
        std::shared_ptr<const std::vector<float>> samples;
    };

    std::shared_ptr<SpeechRecognizer> m_engine;
    AudioDecoder m_decoder;
    std::optional<CachedSamples> m_cachedSamples;
    std::shared_ptr<std::mutex> m_engineLock = std::make_shared<std::mutex>();
    int m_decodeCount = 0;
};

QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> makeOnDeviceTranscriptionService(
    QString variant, ComputeUnits units, DownloadProgress progress, SpeechServiceOptions options = {});

}  // namespace uvo::speech

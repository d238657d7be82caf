#include "platform/engines/ApplicationEngineFactory.h"

#include "platform/diarization/OnDeviceDiarizationService.h"
#include "platform/speech/OnDeviceTranscriptionService.h"

namespace uvo {

namespace {

class ApplicationEngineFactory final : public EngineFactory {
public:
    QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeDiarizer(DownloadProgress progress) override
    {
        auto making = diarization::makeOnDeviceDiarizationService(std::move(progress));
        auto made = co_await making;
        co_return made;
    }

    QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> makeTranscriber(QString variant, ComputeUnits units,
                                                                               DownloadProgress progress) override
    {
        auto making = speech::makeOnDeviceTranscriptionService(std::move(variant), units, std::move(progress));
        auto made = co_await making;
        co_return made;
    }

    QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeDiarizerFromFreshModels(DownloadProgress progress) override
    {
        diarization::OnDeviceDiarizationOptions options;
        options.fetchFresh = true;
        auto making = diarization::makeOnDeviceDiarizationService(std::move(progress), std::move(options));
        auto made = co_await making;
        co_return made;
    }

    QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> makeTranscriberFromFreshModels(
        QString variant, ComputeUnits units, DownloadProgress progress) override
    {
        speech::SpeechServiceOptions options;
        options.fetchFresh = true;
        auto making =
            speech::makeOnDeviceTranscriptionService(std::move(variant), units, std::move(progress), std::move(options));
        auto made = co_await making;
        co_return made;
    }
};

}  // namespace

std::shared_ptr<EngineFactory> makeApplicationEngineFactory() { return std::make_shared<ApplicationEngineFactory>(); }

}  // namespace uvo

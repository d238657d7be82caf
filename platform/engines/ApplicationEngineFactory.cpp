#include "platform/engines/ApplicationEngineFactory.h"

#include "platform/diarization/OnDeviceDiarizationService.h"
#include "platform/speech/OnDeviceTranscriptionService.h"

namespace uvo {

namespace {

class ApplicationEngineFactory final : public EngineFactory {
public:
    QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeDiarizer(DownloadProgress progress) override
    {
        co_return co_await diarization::makeOnDeviceDiarizationService(std::move(progress));
    }

    QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> makeTranscriber(QString variant, ComputeUnits units,
                                                                               DownloadProgress progress) override
    {
        co_return co_await speech::makeOnDeviceTranscriptionService(std::move(variant), units, std::move(progress));
    }
};

}  // namespace

std::shared_ptr<EngineFactory> makeApplicationEngineFactory() { return std::make_shared<ApplicationEngineFactory>(); }

}  // namespace uvo

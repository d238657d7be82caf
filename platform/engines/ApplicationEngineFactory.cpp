/*
 * Creates diarization and transcription services behind the EngineFactory interface. Each override
 * prepares its arguments, awaits the matching make function and returns its result unchanged,
 * errors included. The speech window limit is the only state; it is set at construction and
 * reaches both transcriber paths through speechOptions.
 */
#include "platform/engines/ApplicationEngineFactory.h"

#include "platform/diarization/OnDeviceDiarizationService.h"
#include "platform/speech/OnDeviceTranscriptionService.h"

namespace uvo {

namespace {

class ApplicationEngineFactory final : public EngineFactory {
public:
    explicit ApplicationEngineFactory(int speechWindowTokens) : m_speechWindowTokens(speechWindowTokens) {}

    // The callback is taken by value so that it lives in the coroutine's own frame; a reference
    // could dangle once the coroutine is suspended.
    QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeDiarizer(DownloadProgress progress) override
    {
        auto making = diarization::makeOnDeviceDiarizationService(std::move(progress));
        auto made = co_await making;
        co_return made;
    }

    QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> makeTranscriber(QString variant, ComputeUnits units,
                                                                               DownloadProgress progress) override
    {
        // The member is read here, before the await, and nothing after the await touches the
        // factory.
        auto making = speech::makeOnDeviceTranscriptionService(std::move(variant), units, std::move(progress), speechOptions());
        auto made = co_await making;
        co_return made;
    }

    QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeDiarizerFromFreshModels(DownloadProgress progress) override
    {
        diarization::OnDeviceDiarizationOptions options;
        // This flag is the only difference from the call in makeDiarizer, which leaves the options
        // at their defaults.
        options.fetchFresh = true;
        auto making = diarization::makeOnDeviceDiarizationService(std::move(progress), std::move(options));
        auto made = co_await making;
        co_return made;
    }

    QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> makeTranscriberFromFreshModels(
        QString variant, ComputeUnits units, DownloadProgress progress) override
    {
        // Starting from the shared options keeps the window limit in force for fresh models too.
        speech::SpeechServiceOptions options = speechOptions();
        options.fetchFresh = true;
        auto making =
            speech::makeOnDeviceTranscriptionService(std::move(variant), units, std::move(progress), std::move(options));
        auto made = co_await making;
        co_return made;
    }

private:
    speech::SpeechServiceOptions speechOptions() const
    {
        speech::SpeechServiceOptions options;
        // Passed on as given, without a range check; the default of 0 from
        // makeApplicationEngineFactory arrives here as 0.
        options.windowTokenLimit = m_speechWindowTokens;
        return options;
    }

    int m_speechWindowTokens;
};

}  // namespace

// Each call builds a separate factory. Callers see only the interface, as the class itself is
// local to this source.
std::shared_ptr<EngineFactory> makeApplicationEngineFactory(int speechWindowTokens)
{
    return std::make_shared<ApplicationEngineFactory>(speechWindowTokens);
}

}  // namespace uvo

#pragma once
// An engine factory for tests: records every build, can fail on demand, and hands out the services
// the test put in.

#include "core/services/EngineFactory.h"

#include <QStringList>

#include <memory>

namespace uvo::test {

class FakeEngineFactory : public EngineFactory {
public:
    std::shared_ptr<DiarizationService> diarizer;      // returned by makeDiarizer when set
    std::shared_ptr<TranscriptionService> transcriber;  // returned by makeTranscriber when set
    bool failDiarizer = false;
    bool failTranscriber = false;
    QStringList calls;  // "diarizer", "transcriber:<variant>"
    int freshBuilds = 0;  // builds asked to fetch new copies of the models first (also in `calls`)

    QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeDiarizer(DownloadProgress) override
    {
        calls << QStringLiteral("diarizer");
        if (failDiarizer || !diarizer)
            co_return Error::make(QStringLiteral("test"), 1, QStringLiteral("話者分離モデルを読み込めません"));
        // A copy: QCoro's return_value moves from any lvalue of another type, which would empty the member.
        co_return std::shared_ptr<DiarizationService>(diarizer);
    }

    QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> makeTranscriber(QString variant, ComputeUnits,
                                                                               DownloadProgress) override
    {
        calls << QStringLiteral("transcriber:") + variant;
        if (failTranscriber || !transcriber)
            co_return Error::make(QStringLiteral("test"), 2, QStringLiteral("音声認識モデルを読み込めません"));
        co_return std::shared_ptr<TranscriptionService>(transcriber);
    }

    QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeDiarizerFromFreshModels(DownloadProgress p) override
    {
        ++freshBuilds;
        return makeDiarizer(std::move(p));
    }

    QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> makeTranscriberFromFreshModels(
        QString variant, ComputeUnits units, DownloadProgress p) override
    {
        ++freshBuilds;
        return makeTranscriber(std::move(variant), units, std::move(p));
    }
};

// Creates the three model locations, so that creating a view model starts no re-download.
void createModelPlaceholders();

}  // namespace uvo::test

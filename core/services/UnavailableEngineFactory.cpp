/*
 * Answers both engine requests with an error, whatever the arguments; within the shared domain,
 * code 1 marks the diarizer and code 2 the transcriber.
 */
#include "core/services/EngineFactory.h"

namespace uvo {

QCoro::Task<Result<std::shared_ptr<DiarizationService>>> UnavailableEngineFactory::makeDiarizer(DownloadProgress)
{
    co_return Error::make(QStringLiteral("engine"), 1, QStringLiteral("話者分離エンジンを利用できません。"));
}

QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> UnavailableEngineFactory::makeTranscriber(
    QString, ComputeUnits, DownloadProgress)
{
    co_return Error::make(QStringLiteral("engine"), 2, QStringLiteral("音声認識エンジンを利用できません。"));
}

}  // namespace uvo

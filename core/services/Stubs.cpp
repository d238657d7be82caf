/*
 * Gives both speech services fixed answers without looking at the audio: no lines for a
 * transcription, one constant speaker turn for a diarization.
 */
#include "core/services/DiarizationService.h"
#include "core/services/TranscriptionService.h"

namespace uvo {

QCoro::Task<Result<TranscriptionOutput>> StubTranscriptionService::transcribe(QUrl, MediaTimeRange, bool, QString)
{
    // Filled in even when detectLanguage is false, whatever language was passed.
    co_return TranscriptionOutput{{}, QStringLiteral("ja")};
}

QCoro::Task<Result<std::vector<SpeakerTurn>>> StubDiarizationService::diarize(QUrl)
{
    SpeakerTurn turn;
    turn.speakerID = QStringLiteral("spkA");
    turn.embedding.assign(kStubEmbeddingLength, kStubEmbeddingValue);
    turn.timeRange = MediaTimeRange{MediaTime::zero(), MediaTime::make(kStubDurationValue, kProgramTimescale)};
    co_return std::vector<SpeakerTurn>{turn};
}

}  // namespace uvo

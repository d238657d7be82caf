#pragma once
// Errors of the diarization engine (domain "diarization"). The descriptions are the engine's
// vocabulary; a run shows them after "エラー: ".

#include "base/Error.h"

namespace uvo::diarization {

enum class EngineErrorCode {
    InvalidAudio = 1,
    ProcessingFailed = 2,
    EmbeddingFailed = 3,
    ModelRefused = 4,
    NetworkFailed = 5,
    NotInitialized = 6,
};

inline const QString kInvalidAudioText = QStringLiteral("Invalid audio data provided.");
inline const QString kEmbeddingFailedText = QStringLiteral("Failed to extract speaker embedding from audio.");

inline Error engineError(EngineErrorCode code, QString description)
{
    return Error::make(QStringLiteral("diarization"), static_cast<int>(code), std::move(description));
}

}  // namespace uvo::diarization

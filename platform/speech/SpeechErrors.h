#pragma once
// Error codes of the speech engine (domain "speech"); stable, tests compare them.

#include "base/Error.h"

namespace uvo::speech {

inline const QString kErrorDomain = QStringLiteral("speech");

enum ErrorCode {
    kErrorModelOpen = 1,       // the model file cannot be opened or mapped
    kErrorModelFormat = 2,     // the file is not a usable ggml Whisper model
    kErrorDownload = 3,        // the model could not be fetched
    kErrorDownloadCheck = 4,   // the fetched file has the wrong size or checksum
    kErrorAudio = 5,           // the audio cannot be decoded
    kErrorInput = 6,           // bad arguments to the engine (e.g. unknown language)
};

inline Error speechError(int code, const QString& description)
{
    return Error::make(kErrorDomain, code, description);
}

}  // namespace uvo::speech

#pragma once
// The speech-service interface the run talks to.
//
//   auto result = co_await transcriber->transcribe(chunkUrl, range, /*detectLanguage=*/true, "ja");
//   if (!result) report(result.error().description);
//   for (const TranscribeSegment& line : result->lines) ...;
//   if (result->language) ...;   // only when detection was asked and the engine produced one
//
// Called on the GUI thread, result used there; implementations do their heavy work elsewhere and
// resume on the GUI thread. Services are reference objects held through std::shared_ptr.

#include "base/Error.h"
#include "core/model/MediaTime.h"
#include "core/model/TranscribeSegment.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace uvo {

struct TranscriptionOutput {
    std::vector<TranscribeSegment> lines;  // in engine order, times from the start of the file
    std::optional<QString> language;       // absent: no detection
};

class TranscriptionService {
public:
    virtual ~TranscriptionService() = default;

    // `timeRange` is measured from the start of `audioURL`. With `detectLanguage` false the service
    // transcribes in `language`.
    virtual QCoro::Task<Result<TranscriptionOutput>> transcribe(QUrl audioURL, MediaTimeRange timeRange,
                                                                bool detectLanguage, QString language) = 0;
};

// Never fails; no lines and the language "ja" for every call.
class StubTranscriptionService final : public TranscriptionService {
public:
    QCoro::Task<Result<TranscriptionOutput>> transcribe(QUrl audioURL, MediaTimeRange timeRange,
                                                        bool detectLanguage, QString language) override;
};

}  // namespace uvo

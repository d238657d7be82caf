#pragma once
// The diarization-service interface the run talks to.
//
//   auto turns = co_await diarizer->diarize(chunkUrl);
//   if (!turns) report(turns.error().description);
//   for (const SpeakerTurn& t : *turns) ...;   // labels mean something only within this call
//
// Called on the GUI thread, result used there; implementations do their heavy work elsewhere.

#include "base/Error.h"
#include "core/model/SpeakerTurn.h"

#include <QCoroTask>
#include <QUrl>

#include <vector>

namespace uvo {

class DiarizationService {
public:
    virtual ~DiarizationService() = default;
    virtual QCoro::Task<Result<std::vector<SpeakerTurn>>> diarize(QUrl audioURL) = 0;
};

// Never fails; for every argument (the file need not exist) exactly one turn "spkA" from 0 to 30 s
// with a voice vector of eight values 0.1.
class StubDiarizationService final : public DiarizationService {
public:
    static constexpr float kStubEmbeddingValue = 0.1f;
    static constexpr int kStubEmbeddingLength = 8;
    static constexpr int64_t kStubDurationValue = 18000;  // 30 s at timescale 600

    QCoro::Task<Result<std::vector<SpeakerTurn>>> diarize(QUrl audioURL) override;
};

}  // namespace uvo

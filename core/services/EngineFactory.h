#pragma once
// Builds the real engines on demand. The view model holds the stubs and asks this factory for a
// real engine only while a chunk needs one; building may first fetch the engine's models.
//
//   auto built = co_await factory->makeDiarizer(progress);
//   if (built) viewModel->setDiarizer(*built);
//
// The application injects the factory that builds our own engines; tests inject fakes. Both
// operations are awaited on the GUI thread; an implementation does its loading and downloading
// elsewhere and resumes there.

#include "base/Error.h"
#include "core/services/DiarizationService.h"
#include "core/services/TranscriptionService.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace uvo {

// Compute choices of the three stages of the speech engine (mel, encoder, decoder).
enum class ComputeUnits { CpuOnly, CpuAndGpu, CpuAndNeuralEngine, All };

// Model download progress: bytes received and expected (expected < 0 when unknown).
using DownloadProgress = std::function<void(qint64 received, qint64 expected)>;

class EngineFactory {
public:
    virtual ~EngineFactory() = default;

    virtual QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeDiarizer(DownloadProgress progress) = 0;
    virtual QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> makeTranscriber(
        QString variant, ComputeUnits units, DownloadProgress progress) = 0;

    // The same builds after fetching new copies of the engine's models, also when copies are
    // installed (the model re-download). An installed copy is replaced only once its new copy is
    // downloaded and verified; when that fails, the build fails and the installed copy stays as it
    // was. By default these are the ordinary builds, for factories whose engines fetch nothing.
    virtual QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeDiarizerFromFreshModels(DownloadProgress progress)
    {
        return makeDiarizer(std::move(progress));
    }
    virtual QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> makeTranscriberFromFreshModels(
        QString variant, ComputeUnits units, DownloadProgress progress)
    {
        return makeTranscriber(std::move(variant), units, std::move(progress));
    }
};

// The factory used when none is injected: every build fails with a clear error.
class UnavailableEngineFactory final : public EngineFactory {
public:
    QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeDiarizer(DownloadProgress) override;
    QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> makeTranscriber(QString, ComputeUnits,
                                                                               DownloadProgress) override;
};

}  // namespace uvo

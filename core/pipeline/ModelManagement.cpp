// Building the real engines just before use, putting the stubs back after, and the model re-download.
#include "core/TranscriptionViewModel.h"

#include "core/pipeline/ChunkStep.h"
#include "core/pipeline/ModelLocations.h"
#include "core/pipeline/ProgressTexts.h"

#include <QPointer>
#include <QStringList>

namespace uvo {

using pipeline::viewModelGone;

namespace {

// Awaits an engine build and hands the engine to `adopt` unless the view model went away meanwhile (the
// factory is held so it outlives the view model while it builds); a failed build leaves the stub in place.
template <class Service, class Adopt>
QCoro::Task<Result<void>> adoptEngine(QPointer<TranscriptionViewModel> alive, std::shared_ptr<EngineFactory> engines,
                                      QCoro::Task<Result<std::shared_ptr<Service>>> build, Adopt adopt)
{
    auto built = co_await build;
    if (!alive) co_return viewModelGone();
    if (!built) co_return built.error();
    adopt(std::move(*built));
    engines.reset();
    co_return Result<void>{};
}

}  // namespace

DownloadProgress TranscriptionViewModel::downloadProgressReporter()
{
    QPointer<TranscriptionViewModel> self(this);
    return [self](qint64 received, qint64 expected) {
        if (!self) return;
        self->setModelDownloadFraction(expected > 0 ? static_cast<double>(received) / expected : -1.0);
    };
}

QCoro::Task<Result<void>> TranscriptionViewModel::ensureDiarizer()
{
    if (!std::dynamic_pointer_cast<StubDiarizationService>(m_diarizer)) co_return Result<void>{};
    std::shared_ptr<EngineFactory> engines = m_engines;  // outlives the view model while building
    auto adopted = adoptEngine(this, engines, engines->makeDiarizer(downloadProgressReporter()),
                               [this](auto engine) { m_diarizer = std::move(engine); });
    co_return co_await adopted;
}

QCoro::Task<Result<void>> TranscriptionViewModel::ensureTranscriber()
{
    if (!std::dynamic_pointer_cast<StubTranscriptionService>(m_transcriber)) co_return Result<void>{};
    std::shared_ptr<EngineFactory> engines = m_engines;
    auto adopted = adoptEngine(this, engines,
                               engines->makeTranscriber(models::kSpeechVariant, ComputeUnits::CpuAndNeuralEngine,
                                                        downloadProgressReporter()),
                               [this](auto engine) { m_transcriber = std::move(engine); });
    co_return co_await adopted;
}

void TranscriptionViewModel::putBackDiarizationStub() { m_diarizer = std::make_shared<StubDiarizationService>(); }

void TranscriptionViewModel::putBackTranscriptionStub()
{
    m_transcriber = std::make_shared<StubTranscriptionService>();
}

QCoro::Task<Result<void>> TranscriptionViewModel::buildDiarizerFromFreshModels()
{
    std::shared_ptr<EngineFactory> engines = m_engines;
    auto adopted = adoptEngine(this, engines, engines->makeDiarizerFromFreshModels(downloadProgressReporter()),
                               [this](auto engine) { m_diarizer = std::move(engine); });
    co_return co_await adopted;
}

QCoro::Task<Result<void>> TranscriptionViewModel::buildTranscriberFromFreshModels()
{
    std::shared_ptr<EngineFactory> engines = m_engines;
    auto adopted = adoptEngine(this, engines,
                               engines->makeTranscriberFromFreshModels(models::kSpeechVariant,
                                                                       ComputeUnits::CpuAndNeuralEngine,
                                                                       downloadProgressReporter()),
                               [this](auto engine) { m_transcriber = std::move(engine); });
    co_return co_await adopted;
}

QCoro::Task<> TranscriptionViewModel::redownloadModels()
{
    // Started at creation without being awaited: the window may close (and the view model go) while it
    // waits, so every wait is followed by a check.
    QPointer<TranscriptionViewModel> alive(this);
    setShowModelDownloading(true);
    setShowModelRedownloadFailed(false);
    // Nothing is deleted up front: each engine's fetch puts its new copy in the place of the old one
    // only once the new copy is complete and verified, so a download that fails (no network) leaves
    // the models that worked. The first step keeps its text, since the old copies are on their way out.
    setModelDownloadingMessage(pipeline::progress::tr("モデルを削除中…"));
    QStringList failures;

    setModelDownloadingMessage(pipeline::progress::tr("ダウンロード中(1/2)…"));
    setModelDownloadFraction(-1.0);  // each step's download reports its own size
    // Built even over a real engine left by a failed run: it is released right after anyway, and the
    // re-download is there to fetch the models.
    auto diarizerBuild = buildDiarizerFromFreshModels();
    const Result<void> diarizerBuilt = co_await diarizerBuild;
    if (!alive) co_return;
    if (!diarizerBuilt) failures << diarizerBuilt.error().description;  // the speech model is tried all the same
    putBackDiarizationStub();

    setModelDownloadingMessage(pipeline::progress::tr("ダウンロード中(2/2)…"));
    setModelDownloadFraction(-1.0);
    auto transcriberBuild = buildTranscriberFromFreshModels();
    const Result<void> transcriberBuilt = co_await transcriberBuild;
    if (!alive) co_return;
    if (!transcriberBuilt) failures << transcriberBuilt.error().description;
    putBackTranscriptionStub();

    setShowModelDownloading(false);
    setModelDownloadingMessage(QString());
    if (failures.isEmpty()) {
        setShowModelRedownloadComplete(true);
        co_return;
    }
    // Never the completion alert after a failure: the user would believe the models were fetched.
    m_modelRedownloadFailure = failures.join(QLatin1Char('\n'));
    setShowModelRedownloadFailed(true);
}

}  // namespace uvo

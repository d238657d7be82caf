// Building the real engines just before use, putting the stubs back after, and the model re-download.
#include "core/TranscriptionViewModel.h"

#include "core/pipeline/ChunkStep.h"
#include "core/pipeline/ModelLocations.h"
#include "core/pipeline/ProgressTexts.h"

#include <QCoroTimer>
#include <QPointer>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace uvo {

using pipeline::viewModelGone;

namespace {

// Deletes a folder with everything in it; a missing folder is not an error.
Result<void> removeFolder(const QString& path)
{
    std::error_code ec;
    const std::filesystem::path p(path.toStdString());
    const bool present = std::filesystem::exists(p, ec);
    if (!ec && !present) return {};
    if (!ec) std::filesystem::remove_all(p, ec);
    if (ec) return Error::make(QStringLiteral("models"), ec.value(), QString::fromStdString(ec.message()));
    return {};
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
    QPointer<TranscriptionViewModel> alive(this);
    std::shared_ptr<EngineFactory> engines = m_engines;  // outlives the view model while building
    auto build = engines->makeDiarizer(downloadProgressReporter());  // awaited as a named task (GCC 12)
    auto built = co_await build;
    if (!alive) co_return viewModelGone();
    if (!built) co_return built.error();  // the stub stays in place
    m_diarizer = std::move(*built);
    co_return Result<void>{};
}

QCoro::Task<Result<void>> TranscriptionViewModel::ensureTranscriber()
{
    if (!std::dynamic_pointer_cast<StubTranscriptionService>(m_transcriber)) co_return Result<void>{};
    QPointer<TranscriptionViewModel> alive(this);
    std::shared_ptr<EngineFactory> engines = m_engines;
    auto build = engines->makeTranscriber(models::kSpeechVariant, ComputeUnits::CpuAndNeuralEngine,
                                          downloadProgressReporter());
    auto built = co_await build;
    if (!alive) co_return viewModelGone();
    if (!built) co_return built.error();
    m_transcriber = std::move(*built);
    co_return Result<void>{};
}

void TranscriptionViewModel::putBackDiarizationStub() { m_diarizer = std::make_shared<StubDiarizationService>(); }

void TranscriptionViewModel::putBackTranscriptionStub()
{
    m_transcriber = std::make_shared<StubTranscriptionService>();
}

QCoro::Task<> TranscriptionViewModel::redownloadModels()
{
    // Started at creation without being awaited: the window may close (and the view model go) while it
    // waits, so every wait is followed by a check.
    QPointer<TranscriptionViewModel> alive(this);
    setShowModelDownloading(true);
    setModelDownloadingMessage(pipeline::progress::tr("モデルを削除中…"));

    Result<void> deleted = removeFolder(models::diarizationModelFolder());
    if (deleted) deleted = removeFolder(models::speechModelFolder());
    if (!deleted) {
        setModelDownloadingMessage(pipeline::progress::tr("削除に失敗しました: %1").arg(deleted.error().description));
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(kDeletionFailureDisplayMs));
        co_await pause;
        if (!alive) co_return;
        setShowModelDownloading(false);
        co_return;
    }

    setModelDownloadingMessage(pipeline::progress::tr("ダウンロード中(1/2)…"));
    setModelDownloadFraction(-1.0);  // each step's download reports its own size
    auto diarizerBuild = ensureDiarizer();
    (void)co_await diarizerBuild;  // a failed build does not stop the re-download
    if (!alive) co_return;
    putBackDiarizationStub();

    setModelDownloadingMessage(pipeline::progress::tr("ダウンロード中(2/2)…"));
    setModelDownloadFraction(-1.0);
    auto transcriberBuild = ensureTranscriber();
    (void)co_await transcriberBuild;
    if (!alive) co_return;
    putBackTranscriptionStub();

    setShowModelDownloading(false);
    setModelDownloadingMessage(QString());
    setShowModelRedownloadComplete(true);
}

}  // namespace uvo

/*
 * Builds a diarization service from two model files and runs the blocking part of a diarization
 * call. Creation fetches the models that are missing, loads both on a worker thread and hands them
 * to an engine that is initialised before the service exists. A call then passes decoded samples
 * to the engine for segments, computes voice vectors for their slices and turns the result into
 * labelled speaker turns. The first error ends either path and is returned to the caller.
 */
#include "platform/diarization/OnDeviceDiarizationService.h"

#include "core/pipeline/ModelLocations.h"
#include "platform/diarization/ModelFetch.h"
#include "platform/diarization/OnnxNetworks.h"
#include "platform/diarization/VoiceGrouping.h"

#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace uvo::diarization {

namespace {

constexpr double kSamplesPerSecond = 16000.0;

// Loads the file as the given network and throws the result away; only success or the error
// matters. Since load includes a trial run, a file that parses but does not behave like that
// network fails too.
template <class Network>
Result<void> loadsAs(const QString& file)
{
    auto loaded = Network::load(file, 1);
    if (!loaded) return loaded.error();
    return {};
}

}  // namespace

OnDeviceDiarizationService::OnDeviceDiarizationService(DiarizerModels models, std::shared_ptr<DiarizerEngine> manager)
    : m_models(std::move(models)), m_manager(std::move(manager))
{
}

QCoro::Task<Result<std::shared_ptr<OnDeviceDiarizationService>>> OnDeviceDiarizationService::create(
    DownloadProgress progress, OnDeviceDiarizationOptions options)
{
    const QString folder = options.modelFolder.isEmpty() ? models::diarizationModelFolder() : options.modelFolder;
    const QString segmentationPath = QDir(folder).filePath(models::kSegmentationEntry);
    const QString embeddingPath = QDir(folder).filePath(models::kEmbeddingEntry);
    const int threads = options.threads;

    const bool fresh = options.fetchFresh;
    const auto existing = fresh ? ModelFetcher::Existing::Replace : ModelFetcher::Existing::Refuse;
    // With both entries in place and no fresh fetch asked for, no fetcher is made and the network
    // is not touched.
    if (fresh || !QFileInfo::exists(segmentationPath) || !QFileInfo::exists(embeddingPath)) {
        const ModelFetcher fetcher(options.repository.isEmpty() ? kModelRepositoryBase : options.repository, folder);
        // A download counts only when the file loads as a model of its kind.
        const ModelFetcher::Check checkSegmentation = &loadsAs<OnnxSegmentationNetwork>;
        const ModelFetcher::Check checkEmbedding = &loadsAs<OnnxEmbeddingNetwork>;
        // Every awaited task is a named object first: GCC 12 destroys temporaries of a co_await
        // expression twice.
        if (fresh || !QFileInfo::exists(segmentationPath)) {
            auto fetching = fetcher.fetch(segmentationRemoteModel(), checkSegmentation, progress, existing);
            auto fetched = co_await std::move(fetching);
            if (!fetched) co_return fetched.error();
        }
        // Tested separately from the first model, so only the missing one is downloaded. If this
        // fetch fails, the segmentation model fetched just before stays installed, and a later
        // call without fetchFresh needs only this one.
        if (fresh || !QFileInfo::exists(embeddingPath)) {
            auto fetching = fetcher.fetch(embeddingRemoteModel(), checkEmbedding, progress, existing);
            auto fetched = co_await std::move(fetching);
            if (!fetched) co_return fetched.error();
        }
    }

    // The paths are captured by copy for the worker thread. The thread option plays no part in
    // loading; it goes to the engine in fromModels.
    auto loading = QtConcurrent::run([=] { return loadDiarizerModels(segmentationPath, embeddingPath); });
    Result<DiarizerModels> loaded = co_await loading;
    if (!loaded) co_return loaded.error();

    co_return fromModels(std::move(*loaded), threads);
}

std::shared_ptr<OnDeviceDiarizationService> OnDeviceDiarizationService::fromModels(DiarizerModels models, int threads)
{
    auto manager = std::make_shared<DiarizerEngine>(DiarizerConfig{}, threads);
    // Must come before the models are moved into the service, or the engine would be initialised
    // from emptied ones. The constructor is private, which is why make_shared is not used below.
    manager->initialize(models);
    return std::shared_ptr<OnDeviceDiarizationService>(new OnDeviceDiarizationService(std::move(models), std::move(manager)));
}

Result<std::vector<SpeakerTurn>> OnDeviceDiarizationService::diarizeSamples(const std::vector<float>& samples) const
{
    auto segments = m_manager->performCompleteDiarization(samples, static_cast<int>(kSamplesPerSecond), 0.0);
    if (!segments) return segments.error();
    const DiarizerEngine& engine = *m_manager;
    // The lambda holds the engine by reference, which is enough because rawSegments finishes using
    // it before this call returns.
    return labelledTurns(rawSegments(*segments, samples, [&engine](const std::vector<std::span<const float>>& slices) {
        return engine.voiceVectors(slices);
    }));
}

// Awaits create and converts the pointer to the interface type, so that the factory's callers need
// not know the concrete class.
QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeOnDeviceDiarizationService(
    DownloadProgress progress, OnDeviceDiarizationOptions options)
{
    auto making = OnDeviceDiarizationService::create(std::move(progress), std::move(options));
    auto made = co_await std::move(making);
    if (!made) co_return made.error();
    co_return std::shared_ptr<DiarizationService>(std::move(*made));
}

}  // namespace uvo::diarization

/*
 * Turns a time range of an audio file into timed text lines, and builds the service that does it.
 * The factory settles folder, thread counts and kernels, gets a model path from disk or from a
 * fetch, and loads the engine in a worker job. Each transcribe() call then cuts its range out of
 * the cached samples, runs the engine in another worker job and shifts the resulting times back to
 * file time. The cache is read and written only on the calling thread; the engine is shared
 * between jobs and guarded by the service's lock.
 */
#include "platform/speech/OnDeviceTranscriptionService.h"

#include "core/pipeline/ModelLocations.h"
#include "platform/speech/LogMel.h"
#include "platform/speech/SpeechErrors.h"

#ifdef UVO_HAVE_MEDIA
#include "platform/media/Media.h"
#endif

#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>

namespace uvo::speech {

namespace {

constexpr int kLimitedThreads = 8;
constexpr int kPortableThreads = 4;

// The ggml file in a model folder: ours by name, else the first .bin file there.
QString modelFileIn(const QString& folder, const QString& preferred)
{
    // The preferred name wins even if other .bin files are present. Sorting by name makes the
    // fallback choice repeatable. With no .bin file at all the preferred path is returned anyway,
    // so the failure surfaces when the model is loaded.
    const QDir dir(folder);
    if (QFileInfo(dir.filePath(preferred)).isFile()) return dir.filePath(preferred);
    const QStringList bins = dir.entryList({QStringLiteral("*.bin")}, QDir::Files, QDir::Name);
    return bins.isEmpty() ? dir.filePath(preferred) : dir.filePath(bins.front());
}

// Kept out of the coroutine: GCC 12 may destroy temporaries of a coroutine's full-expressions twice.
TranscriptionOutput linesFrom(const TranscriptionResult& result, double offset, bool detectLanguage)
{
    TranscriptionOutput out;
    for (const Segment& s : result.segments) {
        // The engine's times are 32-bit seconds from the start of its input.
        TranscribeSegment line;
        // Converted per whole segment, because a single token may hold only part of a UTF-8
        // character.
        line.text = QString::fromUtf8(s.text.data(), qsizetype(s.text.size()));
        // The offset is added in double after the narrowing, so a late window loses no further
        // precision: offset 600 and start 1.5 give 601.5.
        line.startTime = offset + double(float(s.start));
        line.endTime = offset + double(float(s.end));
        out.lines.push_back(std::move(line));
    }
    // The language is reported only when the caller asked for detection; otherwise the field keeps
    // its default.
    if (detectLanguage && !result.language.isEmpty()) out.language = result.language;
    return out;
}

// The worker-thread jobs are built outside the coroutines for the same reason.
QFuture<Result<TranscriptionResult>> runEngine(std::shared_ptr<SpeechRecognizer> engine, std::shared_ptr<std::mutex> lock,
                                               std::shared_ptr<const std::vector<float>> input, DecodingOptions options)
{
    // The job owns shares of the engine, lock and samples, so they stay alive even if the service
    // or the awaiting coroutine goes away first.
    return QtConcurrent::run([engine = std::move(engine), lock = std::move(lock), input = std::move(input),
                              options = std::move(options)] {
        // Overlapping calls on one service queue here, since an engine may serve only one thread
        // at a time.
        std::lock_guard guard(*lock);
        return engine->transcribe(*input, options);
    });
}

QFuture<Result<std::shared_ptr<SpeechRecognizer>>> loadEngine(QString modelPath, EngineSettings settings)
{
    // The return type is spelled out because the two returns have different types, an error and a
    // pointer, and both must convert to the Result.
    return QtConcurrent::run([modelPath = std::move(modelPath), settings]() -> Result<std::shared_ptr<SpeechRecognizer>> {
        auto created = WhisperEngine::create(modelPath, settings);
        if (!created) return created.error();
        return std::shared_ptr<SpeechRecognizer>(std::move(*created));
    });
}

}  // namespace

// A build without the media layer still creates a service; the error appears at the first
// transcribe() that has to decode.
AudioDecoder defaultAudioDecoder()
{
#ifdef UVO_HAVE_MEDIA
    return [](const QString& path) { return media::decodeMono16k(path); };
#else
    return [](const QString&) -> Result<std::vector<float>> {
        return speechError(kErrorAudio, QStringLiteral("音声を読み込む機能がありません。"));
    };
#endif
}

StageUnits stageUnits(ComputeUnits requested, bool modelPresent)
{
    // Only CpuAndGpu is told apart from the other requests. All and CpuOnly get the same answer as
    // CpuAndNeuralEngine.
    if (requested == ComputeUnits::CpuAndGpu)
        return {ComputeUnits::CpuAndGpu, ComputeUnits::CpuAndGpu, ComputeUnits::CpuAndGpu};
    if (modelPresent)
        return {ComputeUnits::CpuAndNeuralEngine, ComputeUnits::CpuAndGpu, ComputeUnits::CpuAndNeuralEngine};
    return {ComputeUnits::CpuAndNeuralEngine, ComputeUnits::CpuAndNeuralEngine, ComputeUnits::CpuAndNeuralEngine};
}

StageCompute stageCompute(ComputeUnits units)
{
    // The caps are upper bounds: 16 hardware threads give 16, 8 or 4 depending on the choice,
    // while 2 give 2 for each of them.
    const int hw = compute::hardwareThreads();
    switch (units) {
    case ComputeUnits::CpuAndGpu:
    case ComputeUnits::All: return {hw, compute::detectedIsa()};
    case ComputeUnits::CpuAndNeuralEngine: return {std::min(hw, kLimitedThreads), compute::detectedIsa()};
    case ComputeUnits::CpuOnly: return {std::min(hw, kPortableThreads), compute::Isa::Portable};
    }
    return {std::min(hw, kLimitedThreads), compute::detectedIsa()};
}

DecodingOptions transcriptionOptions(bool detectLanguage, const QString& language)
{
    DecodingOptions o;
    o.task = Task::Transcribe;
    o.detectLanguage = detectLanguage;
    // Left unset when detecting, because the engine lets a language given here win over detection.
    if (!detectLanguage) o.language = language;
    o.temperature = 0.0f;
    o.temperatureIncrementOnFallback = 0.2f;
    // With the 0.2 step above, five fallbacks reach temperature 1.0 and a single one reaches 0.2.
    o.temperatureFallbackCount = detectLanguage ? 5 : 1;
    o.sampleLength = 224;
    o.topK = 5;
    // Keeps special tokens in the text; the engine then also puts the prompt's tokens in front of
    // each window's first segment.
    o.skipSpecialTokens = false;
    o.withoutTimestamps = false;
    o.maxInitialTimestamp.reset();
    // After the first window, the engine starts no further one within the last second of the
    // input.
    o.windowClipTime = 1.0;
    o.promptTokens.clear();
    o.prefixTokens.clear();
    o.suppressBlank = false;
    o.suppressTokens.clear();
    o.compressionRatioThreshold = 2.4;
    o.logProbThreshold = -1.0;
    o.firstTokenLogProbThreshold = -1.5;
    o.noSpeechThreshold = 0.6;
    return o;
}

OnDeviceTranscriptionService::OnDeviceTranscriptionService(std::shared_ptr<SpeechRecognizer> engine, AudioDecoder decoder)
    : m_engine(std::move(engine)), m_decoder(decoder ? std::move(decoder) : defaultAudioDecoder())
{
}

QCoro::Task<Result<TranscriptionOutput>> OnDeviceTranscriptionService::transcribe(QUrl audioURL, MediaTimeRange timeRange,
                                                                                  bool detectLanguage, QString language)
{
    // One file is cached, keyed by URL alone, so windows of the same file should be requested one
    // after another to avoid decoding again. A failed decode counts too, but leaves the previous
    // entry in place.
    if (!m_cachedSamples || m_cachedSamples->url != audioURL) {
        // Decoded here, on the calling thread: the chunk is needed whole before anything else.
        auto decoded = m_decoder(audioURL.toLocalFile());
        ++m_decodeCount;
        if (!decoded) co_return decoded.error();
        m_cachedSamples = CachedSamples{audioURL, std::make_shared<const std::vector<float>>(std::move(*decoded))};
    }
    // This share keeps the samples alive across the co_await below, even if another call replaces
    // the cache meanwhile.
    const std::shared_ptr<const std::vector<float>> samples = m_cachedSamples->samples;

    const double t0 = timeRange.start.seconds();
    const double t1 = timeRange.end().seconds();
    // Must come before the casts: converting NaN or infinity to an integer is undefined.
    if (!std::isfinite(t0) || !std::isfinite(t1)) co_return TranscriptionOutput{};
    // Negative starts do not occur in a run; they are read as the start of the file.
    const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(t0 * kSampleRate));
    // The end is cut to the file's length, so a range wholly past the end gives an empty output,
    // not an error. At 16 kHz, 1.5 s to 4 s selects samples 24000 up to, but not including, 64000.
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(t1 * kSampleRate), int64_t(samples->size()));
    if (last <= first) co_return TranscriptionOutput{};

    std::shared_ptr<const std::vector<float>> input = samples;
    // A range covering the whole file shares the cached vector; only a true part is copied.
    if (first != 0 || last != int64_t(samples->size()))
        input = std::make_shared<const std::vector<float>>(samples->begin() + first, samples->begin() + last);

    const DecodingOptions options = transcriptionOptions(detectLanguage, language);
    QFuture<Result<TranscriptionResult>> running = runEngine(m_engine, m_engineLock, input, options);
    Result<TranscriptionResult> result = co_await running;
    if (!result) co_return result.error();

    // The offset comes from the truncated sample index, not from t0, so the times match the audio
    // the engine really received.
    co_return linesFrom(*result, double(first) / kSampleRate, detectLanguage);
}

QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> makeOnDeviceTranscriptionService(
    QString variant, ComputeUnits units, DownloadProgress progress, SpeechServiceOptions options)
{
    const QString folder = options.modelFolder.value_or(models::speechModelFolder(variant));
    // Tests for the folder, not for a model file inside it. It is read before any fetch, so a run
    // that has to fetch the model gives the encoder CpuAndNeuralEngine, and a later run CpuAndGpu.
    const bool present = QFileInfo::exists(folder);
    const StageUnits su = stageUnits(units, present);
    const EngineSettings settings{stageCompute(su.mel), stageCompute(su.encoder), stageCompute(su.decoder)};
    const ModelSource source = options.source.value_or(defaultSpeechModel(options.repository));

    QString modelPath;
    if (present && !options.fetchFresh) {
        modelPath = modelFileIn(folder, source.fileName);
    } else {
        // Declared before the task that uses it, so it outlives the fetch; both live in the
        // coroutine frame while the download is awaited.
        QNetworkAccessManager network;
        QCoro::Task<Result<QString>> fetching = fetchModel(network, source, folder, progress);
        Result<QString> fetched = co_await fetching;
        if (!fetched) co_return fetched.error();
        modelPath = *fetched;
    }
    QFuture<Result<std::shared_ptr<SpeechRecognizer>>> loading = loadEngine(modelPath, settings);
    Result<std::shared_ptr<SpeechRecognizer>> engine = co_await loading;
    if (!engine) co_return engine.error();
    co_return std::shared_ptr<TranscriptionService>(
        std::make_shared<OnDeviceTranscriptionService>(std::move(*engine), std::move(options.decoder)));
}

}  // namespace uvo::speech

/*
 * Prepares whole pipeline runs and measures the engines inside them. Model files are generated,
 * patched and copied into the folders the engines read, while external command-line tools
 * synthesise the recording. The watching factory passes each build to an inner factory, then
 * returns the result inside a timing wrapper. Factory and wrappers write to one shared log, which
 * remembers the real engines by weak pointers only, so the record itself does not keep an engine
 * alive. Models have to be in place, and the network refused, before the first build.
 */
#include "tests/integration/PipelineFixtures.h"

#include "core/pipeline/ModelLocations.h"
#include "platform/diarization/ModelFetch.h"
#include "platform/speech/ModelFetch.h"
#include "tests/platform/speech/ModelWriter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>

#include <cstdio>
#include <cstring>

namespace uvo::integration {

namespace {

Result<void> copyReplacing(const QString& from, const QString& folder, const QString& name)
{
    const QString to = QDir(folder).filePath(name);
    // QFile::copy does not overwrite, so an existing target is removed first. The conditions
    // short-circuit in order: folder, old file, copy; a failed copy can therefore leave the target
    // absent.
    if (!QDir().mkpath(folder) || (QFile::exists(to) && !QFile::remove(to)) || !QFile::copy(from, to))
        return Error::make(QStringLiteral("fixtures"), 1, QStringLiteral("cannot copy %1 to %2").arg(from, to));
    return {};
}

// Lines of a meeting, said in turn by a low and a high voice.
struct Utterance {
    const char* voice;
    const char* pitch;
    const char* text;
};
// The array order is the order of speech, and an entry's index becomes the number in its WAV name
// and its filter label.
const Utterance kDialogue[] = {
    {"ja", "35", "おはようございます。今日は新しい製品の計画について話しましょう。"},
    {"ja+f4", "80", "はい、よろしくお願いします。まず先月の売り上げを確認します。"},
    {"ja", "35", "売り上げは予定より少し多かったです。来月も同じ調子で進めたいですね。"},
    {"ja+f4", "80", "そうですね。それでは次に、発売の日程を決めましょう。"},
    {"ja", "35", "七月の初めが良いと思います。準備は間に合いますか。"},
    {"ja+f4", "80", "大丈夫です。資料は金曜日までに皆さんに送ります。"},
};
// The pause also follows the last line, so the looped dialogue has a gap at its seam as well.
constexpr double kPauseSeconds = 0.7;

// How far the tiny speech model's token embedding shrinks and its final norm widens (see below).
constexpr float kEmbeddingScale = 0.1f;
constexpr float kFinalNormScale = 30.0f;

}  // namespace

bool EngineLog::allEnginesReleased() const
{
    // An empty list also gives true, so a caller has to check the build counts to know that
    // engines existed at all.
    for (const auto& engine : engines)
        if (!engine.expired()) return false;
    return true;
}

Result<void> placeModels(const ModelFiles& files)
{
    // Both diarization models are stored under this one name and are told apart by folder alone.
    // The first failure returns at once and leaves the earlier copies in place.
    const QString onnx = diarization::kModelFileName;
    if (auto r = copyReplacing(files.segmentation, models::segmentationModelPath(), onnx); !r) return r;
    if (auto r = copyReplacing(files.embedding, models::embeddingModelPath(), onnx); !r) return r;
    return copyReplacing(files.speech, models::speechModelFolder(), speech::kSpeechModelFileName);
}

bool writeTinySpeechModel(const QString& path)
{
    speech::test::ModelSpec spec = speech::test::tinySpec(128, 51866, compute::WeightType::Q5_0);
    spec.hp.ftype = 8;  // q5_0, as the file header of the default model says
    if (!speech::test::writeModel(path, spec)) return false;
    // With random weights the token embedding, which is also the output projection, makes each token
    // predict itself: one word repeated to the end, which the run rightly drops as a hallucination.
    // A much smaller embedding lets position and audio steer the output, and a wider final norm
    // gives the logits back their spread, so the run has varied text to make rows of.
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite)) return false;
    QByteArray bytes = f.readAll();
    // Finds a tensor's data as the bytes directly after the last occurrence of its name. For a
    // missing name lastIndexOf gives -1, so a 17-character name yields 16, which is below 17 and
    // returns null. The second test rejects data running past the end. The pointers stay valid
    // only while `bytes` is not resized.
    const auto dataOf = [&](const QByteArray& name, qsizetype size) -> char* {
        const qsizetype at = bytes.lastIndexOf(name) + name.size();
        return at >= name.size() && at + size <= bytes.size() ? bytes.data() + at : nullptr;
    };
    const speech::HyperParams& hp = spec.hp;
    const size_t blockBytes = compute::rowBytes(compute::WeightType::Q5_0, compute::kBlockValues);
    const size_t embeddingBytes = compute::rowBytes(compute::WeightType::Q5_0, hp.nTextState) * size_t(hp.nVocab);
    char* embedding = dataOf("decoder.token_embedding.weight", qsizetype(embeddingBytes));
    char* gamma = dataOf("decoder.ln.weight", qsizetype(hp.nTextState) * 4);  // f32, unaligned in the file
    if (!embedding || !gamma) return false;
    // A Q5_0 block starts with a half-precision scale that multiplies all its values. Changing
    // those two bytes therefore shrinks the whole block tenfold without touching the packed 5-bit
    // numbers. The memcpy calls avoid unaligned access.
    for (size_t b = 0; b < embeddingBytes; b += blockBytes) {
        uint16_t d;
        std::memcpy(&d, embedding + b, 2);
        d = compute::floatToFp16(compute::fp16ToFloat(d) * kEmbeddingScale);
        std::memcpy(embedding + b, &d, 2);
    }
    for (int i = 0; i < hp.nTextState; ++i) {
        float g;
        std::memcpy(&g, gamma + 4 * i, 4);
        g *= kFinalNormScale;
        std::memcpy(gamma + 4 * i, &g, 4);
    }
    // The patch keeps the length unchanged, so writing from the start replaces the whole file and
    // needs no truncation.
    return f.seek(0) && f.write(bytes) == bytes.size();
}

bool writeLargeSpeechModel(const QString& path)
{
    return speech::test::writeModel(path, speech::test::largeV3TurboSpec(compute::WeightType::Q5_0));
}

bool runTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    // The limit is 300000 ms, five minutes. A program that cannot start also ends here, because
    // the wait returns false. The exit status is tested before the exit code, which means nothing
    // after a crash.
    if (!p.waitForFinished(300000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

QString spokenRecording(const QString& folder, double seconds)
{
    QDir().mkpath(folder);
    const QDir dir(folder);
    // One pass of the dialogue with a pause after each line, then looped to the length asked for.
    QStringList inputs;
    QString graph;
    int n = 0;
    for (const Utterance& u : kDialogue) {
        const QString wav = dir.filePath(QStringLiteral("line%1.wav").arg(n));
        if (!runTool(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QString::fromLatin1(u.voice), QStringLiteral("-p"),
                                                   QString::fromLatin1(u.pitch), QStringLiteral("-w"), wav,
                                                   QString::fromUtf8(u.text)}))
            return {};
        inputs << QStringLiteral("-i") << wav;
        // Input 0 gives "[0:a]aresample=22050,apad=pad_dur=0.7[a0];". The common sample rate lets
        // concat join the pieces. With six lines the graph ends in
        // "[a0][a1][a2][a3][a4][a5]concat=n=6:v=0:a=1[out]".
        graph += QStringLiteral("[%1:a]aresample=22050,apad=pad_dur=%2[a%1];").arg(n).arg(kPauseSeconds);
        ++n;
    }
    for (int i = 0; i < n; ++i) graph += QStringLiteral("[a%1]").arg(i);
    graph += QStringLiteral("concat=n=%1:v=0:a=1[out]").arg(n);
    const QString dialogue = dir.filePath(QStringLiteral("dialogue.wav"));
    // Without -y, ffmpeg would not simply replace files left in the folder by an earlier call.
    const QStringList quiet{QStringLiteral("-y"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                            QStringLiteral("error")};
    if (!runTool(QStringLiteral("ffmpeg"), quiet + inputs + QStringList{QStringLiteral("-filter_complex"), graph,
                                                                       QStringLiteral("-map"), QStringLiteral("[out]"),
                                                                       dialogue}))
        return {};
    const QString out = dir.filePath(QStringLiteral("meeting.m4a"));
    // The loop option has to precede its -i to apply to that input. It repeats without end, so -t
    // is what stops the output at the requested length.
    if (!runTool(QStringLiteral("ffmpeg"),
                 quiet + QStringList{QStringLiteral("-stream_loop"), QStringLiteral("-1"), QStringLiteral("-i"), dialogue,
                                     QStringLiteral("-t"), QString::number(seconds), QStringLiteral("-c:a"),
                                     QStringLiteral("aac"), QStringLiteral("-aac_coder"), QStringLiteral("fast"),
                                     QStringLiteral("-b:a"), QStringLiteral("64k"), out}))
        return {};
    return out;
}

// The proxy is set for the whole application and is not restored here, so it also affects whatever
// runs later in the same process.
void refuseNetwork()
{
    // Port 9 (discard) is closed on a loopback interface that runs no such service.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
}

namespace {

class TimedDiarizer final : public DiarizationService {
public:
    TimedDiarizer(std::shared_ptr<DiarizationService> engine, std::shared_ptr<EngineLog> log)
        : m_engine(std::move(engine)), m_log(std::move(log))
    {
    }

    QCoro::Task<Result<std::vector<SpeakerTurn>>> diarize(QUrl audioURL) override
    {
        // Locals only after the wait: the run may put the stub back (and drop this wrapper) meanwhile.
        std::shared_ptr<DiarizationService> engine = m_engine;
        // These copies are taken before the first suspension and keep the engine and log alive
        // until the call ends, even if the wrapper is destroyed meanwhile.
        std::shared_ptr<EngineLog> log = m_log;
        QElapsedTimer timer;
        timer.start();
        auto call = engine->diarize(audioURL);
        auto turns = co_await call;
        // Time and count are added only once the call has finished, and a call that returns an
        // error counts too.
        log->diarizeSeconds += timer.nsecsElapsed() / 1e9;
        ++log->diarizeCalls;
        co_return turns;
    }

private:
    std::shared_ptr<DiarizationService> m_engine;
    std::shared_ptr<EngineLog> m_log;
};

class TimedTranscriber final : public TranscriptionService {
public:
    TimedTranscriber(std::shared_ptr<TranscriptionService> engine, std::shared_ptr<EngineLog> log)
        : m_engine(std::move(engine)), m_log(std::move(log))
    {
    }

    QCoro::Task<Result<TranscriptionOutput>> transcribe(QUrl audioURL, MediaTimeRange timeRange, bool detectLanguage,
                                                        QString language) override
    {
        std::shared_ptr<TranscriptionService> engine = m_engine;
        std::shared_ptr<EngineLog> log = m_log;
        QElapsedTimer timer;
        timer.start();
        auto call = engine->transcribe(audioURL, timeRange, detectLanguage, language);
        auto output = co_await call;
        // The sum covers all calls of all transcribers sharing this log; dividing it by
        // transcribeCalls gives the mean per call.
        log->transcribeSeconds += timer.nsecsElapsed() / 1e9;
        ++log->transcribeCalls;
        co_return output;
    }

private:
    std::shared_ptr<TranscriptionService> m_engine;
    std::shared_ptr<EngineLog> m_log;
};

}  // namespace

WatchingEngineFactory::WatchingEngineFactory(std::shared_ptr<EngineFactory> inner) : m_inner(std::move(inner)) {}

DownloadProgress WatchingEngineFactory::counted(DownloadProgress progress) const
{
    // The callback captures the log itself rather than the factory, so it stays usable after the
    // factory is gone. Reports are counted even when the caller passed no callback.
    return [log = log, progress = std::move(progress)](qint64 received, qint64 expected) {
        ++log->downloadReports;
        if (progress) progress(received, expected);
    };
}

QCoro::Task<Result<std::shared_ptr<DiarizationService>>> WatchingEngineFactory::makeDiarizer(DownloadProgress progress)
{
    std::shared_ptr<EngineFactory> inner = m_inner;
    std::shared_ptr<EngineLog> log = this->log;
    QElapsedTimer timer;
    timer.start();
    auto build = inner->makeDiarizer(counted(std::move(progress)));
    auto built = co_await build;
    // Failed builds add to the time as well, whereas diarizerBuilds counts successes only.
    log->diarizerBuildSeconds += timer.nsecsElapsed() / 1e9;
    if (!built) {
        ++log->failedBuilds;
        log->lastBuildError = built.error().description;
        co_return built.error();
    }
    ++log->diarizerBuilds;
    // The weak pointer has to be taken before the next line moves the engine out of `built`, which
    // leaves that pointer null. After the move this function holds no reference of its own.
    log->engines.push_back(std::weak_ptr<void>(*built));
    co_return std::shared_ptr<DiarizationService>(std::make_shared<TimedDiarizer>(std::move(*built), log));
}

QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> WatchingEngineFactory::makeTranscriber(
    QString variant, ComputeUnits units, DownloadProgress progress)
{
    std::shared_ptr<EngineFactory> inner = m_inner;
    std::shared_ptr<EngineLog> log = this->log;
    QElapsedTimer timer;
    timer.start();
    auto build = inner->makeTranscriber(std::move(variant), units, counted(std::move(progress)));
    auto built = co_await build;
    log->transcriberBuildSeconds += timer.nsecsElapsed() / 1e9;
    if (!built) {
        // Both kinds of engine share this counter and the error text, which keeps only the latest
        // failure.
        ++log->failedBuilds;
        log->lastBuildError = built.error().description;
        co_return built.error();
    }
    ++log->transcriberBuilds;
    log->engines.push_back(std::weak_ptr<void>(*built));
    // The caller receives the wrapper, never the bare engine, so its calls are timed and dropping
    // the wrapper lets the engine go.
    co_return std::shared_ptr<TranscriptionService>(std::make_shared<TimedTranscriber>(std::move(*built), log));
}

}  // namespace uvo::integration

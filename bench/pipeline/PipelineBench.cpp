// Whole-pipeline benchmark: one run of the view model with the application's real engines.
//
//   pipeline_bench                              a 5-minute spoken meeting, small generated models
//   pipeline_bench --size real --seconds 60     models of the real sizes (random weights), 1 minute
//   pipeline_bench FILE [MODELS] [--chunk-minutes N]
//   pipeline_bench --size real --seconds 600 --tokens 60
//                                               the run twice: each window stopped after 60 tokens at
//                                               its first temperature (a trained model's usual window;
//                                               random weights decode every window to the sample
//                                               limit and retry it at every fallback temperature),
//                                               then windows decoded to the end
//
// MODELS holds segmentation.onnx, embedding.onnx and one ggml .bin file; without it the models are
// generated. They are copied to the model locations of a private home made for this process (the
// user's own folders, settings and models are never touched), so the run finds them and fetches
// nothing. Prints the rows, then wall time per stage with its real-time factor (stage time divided
// by the recording's length), and the peak memory of the process.
#include "core/Folders.h"
#include "core/TranscriptionViewModel.h"
#include "core/services/SpeakerStore.h"
#include "platform/engines/ApplicationEngineFactory.h"
#include "platform/media/Media.h"
#include "tests/integration/PipelineFixtures.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

using namespace uvo;
using namespace uvo::integration;

namespace {

constexpr double kDefaultSeconds = 300.0;

// The home must be in place before the application object fixes its folders.
void usePrivateHome(const QString& home)
{
    for (const auto& [var, sub] : {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CONFIG_HOME", "config"},
                                   std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"TMPDIR", "tmp"}}) {
        const QString path = QDir(home).filePath(QString::fromLatin1(sub));
        QDir().mkpath(path);
        ::setenv(var, path.toLocal8Bit().constData(), 1);
    }
}

std::optional<ModelFiles> modelsFrom(const QString& folder)
{
    const QDir dir(folder);
    const QStringList bins = dir.entryList({QStringLiteral("*.bin")}, QDir::Files, QDir::Name);
    ModelFiles files{dir.filePath(QStringLiteral("segmentation.onnx")), dir.filePath(QStringLiteral("embedding.onnx")),
                     bins.isEmpty() ? QString() : dir.filePath(bins.front())};
    if (!QFileInfo::exists(files.segmentation) || !QFileInfo::exists(files.embedding) || files.speech.isEmpty()) {
        std::fprintf(stderr, "%s needs segmentation.onnx, embedding.onnx and a ggml .bin file\n", qPrintable(folder));
        return std::nullopt;
    }
    return files;
}

std::optional<ModelFiles> generatedModels(const QString& folder, bool realSize)
{
    const QDir onnx(QString::fromUtf8(realSize ? UVO_PIPELINE_BENCH_REAL_ONNX : UVO_PIPELINE_BENCH_SMALL_ONNX));
    ModelFiles files{onnx.filePath(QStringLiteral("segmentation.onnx")), onnx.filePath(QStringLiteral("embedding.onnx")),
                     QDir(folder).filePath(QStringLiteral("speech.bin"))};
    QElapsedTimer timer;
    timer.start();
    if (!(realSize ? writeLargeSpeechModel(files.speech) : writeTinySpeechModel(files.speech))) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(files.speech));
        return std::nullopt;
    }
    std::printf("generated the speech model (%.1f MB) in %.1f s\n", QFileInfo(files.speech).size() / 1e6,
                timer.nsecsElapsed() / 1e9);
    return files;
}

// The stage a progress text belongs to.
QString stageOf(const QString& progress)
{
    if (progress.startsWith(QStringLiteral("音声長さ取得中"))) return QStringLiteral("duration");
    if (progress.startsWith(QStringLiteral("音声分割中"))) return QStringLiteral("export");
    if (progress.startsWith(QStringLiteral("話者分離中"))) return QStringLiteral("diarization (build + call)");
    if (progress.startsWith(QStringLiteral("文字起こし中")) || progress.startsWith(QStringLiteral("言語識別中")))
        return QStringLiteral("transcription (build + calls + text)");
    return {};
}

void printStage(const char* name, double seconds, double media)
{
    std::printf("  %-40s %9.2f s   RTF %.4f\n", name, seconds, seconds / media);
}

double peakMegabytes()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

struct RunResult {
    double wall = 0.0;
    bool completed = false;
};

// One run of the view model over `media`; prints its rows and stages.
RunResult runOnce(const QString& media, double duration, int chunkMinutes, int windowTokens)
{
    auto engines = std::make_shared<WatchingEngineFactory>(makeApplicationEngineFactory(windowTokens));
    TranscriptionViewModel vm(std::make_shared<StubDiarizationService>(), std::make_shared<StubTranscriptionService>(),
                              std::make_shared<JSONSpeakerStore>(QStringLiteral("person.json")), engines);
    vm.setChunkDurationMinutes(chunkMinutes);
    vm.setSelectedURL(QUrl::fromLocalFile(QFileInfo(media).absoluteFilePath()));

    std::vector<std::pair<QString, double>> stages;  // in the order the run enters them
    QElapsedTimer total, stage;
    QString current;
    QObject::connect(&vm, &TranscriptionViewModel::progressTextChanged, [&] {
        if (!current.isEmpty()) {
            auto it = std::find_if(stages.begin(), stages.end(), [&](const auto& s) { return s.first == current; });
            if (it == stages.end()) it = stages.insert(stages.end(), {current, 0.0});
            it->second += stage.nsecsElapsed() / 1e9;
        }
        current = stageOf(vm.progressText());
        stage.start();
        std::fprintf(stderr, "%8.2f s  %s\n", total.nsecsElapsed() / 1e9, qPrintable(vm.progressText()));
    });
    total.start();
    stage.start();
    auto running = vm.runTranscription();
    QCoro::waitFor(running);
    RunResult result{total.nsecsElapsed() / 1e9, vm.progressText() == QStringLiteral("完了")};

    std::printf("\n%zu rows of %s (%.1f s, chunks of %d min):\n", vm.segments().size(), qPrintable(media), duration,
                vm.chunkDurationMinutes());
    for (const SpeakerSegment& r : vm.segments())
        std::printf("  %9.2f %9.2f  %-10s %s\n", r.startTime, r.endTime, qPrintable(r.speakerDisplayName),
                    qPrintable(r.text));
    std::printf("\nresult: %s\n\nstages (wall time):\n", qPrintable(vm.progressText()));
    for (const auto& [name, seconds] : stages) printStage(qPrintable(name), seconds, duration);
    const EngineLog& log = *engines->log;
    std::printf("engines:\n");
    printStage(qPrintable(QStringLiteral("diarization engine builds (%1)").arg(log.diarizerBuilds)), log.diarizerBuildSeconds,
               duration);
    printStage(qPrintable(QStringLiteral("diarization calls (%1)").arg(log.diarizeCalls)), log.diarizeSeconds, duration);
    printStage(qPrintable(QStringLiteral("speech engine builds (%1)").arg(log.transcriberBuilds)),
               log.transcriberBuildSeconds, duration);
    printStage(qPrintable(QStringLiteral("transcription calls (%1)").arg(log.transcribeCalls)), log.transcribeSeconds,
               duration);
    printStage("whole run", result.wall, duration);
    std::printf("peak memory so far (the process): %.0f MB\n", peakMegabytes());
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/uvo-pipeline-bench-XXXXXX"));
    if (!home.isValid()) return 2;
    usePrivateHome(home.path());

    QCoreApplication app(argc, argv);
    setApplicationIdentity();
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("One run of the whole pipeline with the real engines."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("media"), QStringLiteral("Recording to transcribe (default: generated)."));
    parser.addPositionalArgument(QStringLiteral("models"), QStringLiteral("Folder with the three model files (default: generated)."));
    const QCommandLineOption chunkOption(QStringLiteral("chunk-minutes"), QStringLiteral("Chunk length, 3 to 20 minutes."),
                                         QStringLiteral("minutes"), QString::number(settings::kDefaultChunkMinutes));
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("Generated models: small or real."),
                                        QStringLiteral("size"), QStringLiteral("small"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("Length of the generated recording."),
                                           QStringLiteral("seconds"), QString::number(kDefaultSeconds));
    const QCommandLineOption tokensOption(
        QStringLiteral("tokens"),
        QStringLiteral("Also run with each window stopped after N tokens at its first temperature (benchmark only)."),
        QStringLiteral("N"), QStringLiteral("0"));
    parser.addOptions({chunkOption, sizeOption, secondsOption, tokensOption});
    parser.process(app);
    const QStringList args = parser.positionalArguments();

    refuseNetwork();  // every model is in place; a fetch would be a fault worth seeing
    const QString work = QDir(home.path()).filePath(QStringLiteral("work"));
    QDir().mkpath(work);
    QString media = args.value(0);
    if (media.isEmpty()) {
        QElapsedTimer timer;
        timer.start();
        const double seconds = parser.value(secondsOption).toDouble();
        media = spokenRecording(work, seconds);
        if (media.isEmpty()) return 1;
        std::printf("generated a %.0f s spoken meeting in %.1f s\n", seconds, timer.nsecsElapsed() / 1e9);
    }
    const std::optional<ModelFiles> files = args.size() > 1
                                                ? modelsFrom(args[1])
                                                : generatedModels(work, parser.value(sizeOption) == QStringLiteral("real"));
    if (!files) return 1;
    if (auto placed = placeModels(*files); !placed) {
        std::fprintf(stderr, "%s\n", qPrintable(placed.error().description));
        return 1;
    }
    const double duration = media::audioDurationSeconds(QFileInfo(media).absoluteFilePath());
    if (!(duration > 0)) {
        std::fprintf(stderr, "%s: no audio of known length\n", qPrintable(media));
        return 1;
    }

    const int chunkMinutes = parser.value(chunkOption).toInt();
    const int windowTokens = std::max(0, parser.value(tokensOption).toInt());
    // The limited run first: its peak memory is then that of a single run (the second run of a
    // process starts with the heap the first one left to the allocator).
    std::optional<RunResult> limited;
    if (windowTokens > 0) {
        std::printf("--- each window stopped after %d tokens at its first temperature ---\n", windowTokens);
        limited = runOnce(media, duration, chunkMinutes, windowTokens);
        std::printf("\n--- again, windows decoded to the end ---\n");
    }
    const RunResult full = runOnce(media, duration, chunkMinutes, 0);
    std::printf("\nwhole run, windows decoded to the end: %.2f s, RTF %.4f\n", full.wall, full.wall / duration);
    if (limited)
        std::printf("whole run, windows stopped after %d tokens: %.2f s, RTF %.4f\n", windowTokens, limited->wall,
                    limited->wall / duration);
    std::printf("peak memory: %.0f MB\n", peakMegabytes());
    return full.completed && (!limited || limited->completed) ? 0 : 1;
}

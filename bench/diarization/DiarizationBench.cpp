// Diarization benchmark and inspection tool.
//
//   diarization_bench                       20 min of synthetic conversation, real-size models
//   diarization_bench --minutes 5 --threads 8
//   diarization_bench --models DIR --audio FILE    prints the segments and labels of FILE
//
// DIR holds either the two entry folders of the application's model folder or the files
// segmentation.onnx and embedding.onnx. Reports wall time per stage, the real-time factor and the
// peak resident memory.
#include "core/pipeline/ModelLocations.h"
#include "platform/diarization/OnDeviceDiarizationService.h"
#include "platform/diarization/OnnxNetworks.h"
#include "platform/media/Media.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <set>

using namespace uvo;
using namespace uvo::diarization;

namespace {

// Looks for the application's entry folder first and otherwise returns the plain file path without
// checking it, so a folder with neither layout shows up as a load error in main.
QString modelPath(const QString& dir, const QString& entry, const QString& file)
{
    const QString asEntry = QDir(dir).filePath(entry);
    return QFileInfo::exists(asEntry) ? asEntry : QDir(dir).filePath(file);
}

// A conversation of voiced "speakers": harmonic tones with pitch movement and noise, in turns of
// 1.5 to 8 s with short pauses, three speakers taking turns at random.
std::vector<float> conversation(double seconds)
{
    // The fixed seed gives the same conversation for the same length on each run, which keeps
    // timings comparable.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> turn(1.5, 8.0), pause(0.1, 0.8), unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.01);
    const double pitches[] = {110.0, 190.0, 240.0};
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(seconds * 16000));
    // The phase runs on across samples and turns instead of being computed from t, because f0
    // changes with every sample and sin(2πf0t) would then distort the pitch. At 110 Hz it advances
    // about 0.043 rad per sample.
    double phase = 0.0;
    while (out.size() < seconds * 16000) {
        // A draw of 0.5 gives 1.5, cut to speaker 1 (190 Hz). The remainder keeps the index within
        // the table even if the draw rounds up to 1.0. The same speaker may be drawn twice in a
        // row.
        const int who = static_cast<int>(unit(rng) * 3) % 3;
        const auto n = static_cast<std::size_t>(turn(rng) * 16000);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / 16000.0;
            // The pitch swings 8 % either way three times a second, so the 110 Hz speaker moves
            // between about 101 and 119 Hz.
            const double f0 = pitches[who] * (1.0 + 0.08 * std::sin(2 * std::numbers::pi * 3.0 * t));
            phase += 2 * std::numbers::pi * f0 / 16000.0;
            const double syllable = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);
            double v = 0.0;
            // Adding the speaker index to the divisor changes the timbre as well as the pitch:
            // speaker 0 weights the harmonics 1, 1/2 ... 1/8, speaker 2 weights them 1/3, 1/4 ...
            // 1/10.
            for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / (h + who);
            out.push_back(static_cast<float>(0.15 * syllable * v + noise(rng)));
        }
        const auto gap = static_cast<std::size_t>(pause(rng) * 16000);
        for (std::size_t i = 0; i < gap; ++i) out.push_back(static_cast<float>(noise(rng)));
    }
    // The loop finishes its last turn and pause even past the requested length; the cut makes 20
    // minutes exactly 19,200,000 samples.
    out.resize(static_cast<std::size_t>(seconds * 16000));
    return out;
}

constexpr std::size_t kTurnSamples = 3 * 16000;

double peakMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB. It is a high-water mark for the whole process, so a later
    // reading never falls below an earlier one.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString models = QStringLiteral(UVO_DIARIZATION_BENCH_MODELS);
    QString audioFile;
    double minutes = 20.0;
    int threads = 8;
    const QStringList args = app.arguments();
    // Options are read as name and value pairs, hence the step of two.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QStringLiteral("--models")) models = args[i + 1];
        else if (args[i] == QStringLiteral("--audio")) audioFile = args[i + 1];
        else if (args[i] == QStringLiteral("--minutes")) minutes = args[i + 1].toDouble();
        else if (args[i] == QStringLiteral("--threads")) threads = args[i + 1].toInt();
        else {
            std::fprintf(stderr, "usage: diarization_bench [--models DIR] [--audio FILE] [--minutes M] [--threads N]\n");
            return 2;
        }
    }

    QElapsedTimer timer;
    timer.start();
    auto loaded = loadDiarizerModels(modelPath(models, models::kSegmentationEntry, QStringLiteral("segmentation.onnx")),
                                     modelPath(models, models::kEmbeddingEntry, QStringLiteral("embedding.onnx")));
    if (!loaded) {
        std::fprintf(stderr, "%s\n", qPrintable(loaded.error().description));
        return 1;
    }
    std::printf("models loaded in %.2f s\n", loaded->preparationSeconds);

    std::vector<float> samples;
    if (!audioFile.isEmpty()) {
        auto decoded = media::decodeMono16k(audioFile);
        if (!decoded) {
            std::fprintf(stderr, "%s\n", qPrintable(decoded.error().description));
            return 1;
        }
        samples = std::move(*decoded);
    } else {
        samples = conversation(minutes * 60.0);
    }
    const double audioSeconds = static_cast<double>(samples.size()) / 16000.0;

    // The models are moved out of the load result here, so anything needed from it, such as the
    // preparation time, has to be read before this line.
    const auto service = OnDeviceDiarizationService::fromModels(std::move(*loaded), threads);
    const DiarizerEngine& engine = service->engine();
    // Restarting here keeps model loading and the making or decoding of the audio out of the
    // engine time.
    timer.restart();
    auto segments = engine.performCompleteDiarization(samples);
    if (!segments) {
        std::fprintf(stderr, "%s\n", qPrintable(segments.error().description));
        return 1;
    }
    const double engineSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    std::printf("peak after the engine: %.0f MB\n", peakMegabytes());
    // The callback below runs the engine's voiceVectors, so the time of those vectors counts
    // towards vectorSeconds and not engineSeconds.
    timer.restart();
    // The service's own steps after the engine, timed on their own.
    const auto turns = labelledTurns(rawSegments(*segments, samples, [&](const std::vector<std::span<const float>>& slices) {
        return engine.voiceVectors(slices);
    }));
    const double vectorSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;

    if (!audioFile.isEmpty())
        for (const SpeakerTurn& t : turns)
            std::printf("%9.3f %9.3f  %s%s\n", t.timeRange.start.seconds(), t.timeRange.end().seconds(),
                        qPrintable(t.speakerID), t.embedding.empty() ? "  (no voice vector)" : "");

    // Random weights rarely change speaker, so the segments above are few and long. A conversation
    // has many short turns; time the voice vectors of the whole audio cut into 3 s turns as well.
    double turnSeconds = 0.0;
    if (audioFile.isEmpty()) {
        std::vector<std::span<const float>> turnSlices;
        const std::span<const float> all(samples);
        // Only whole 3 s slices are taken: 20 minutes give 400, and 10 s give 3 with the last
        // second left out. The slices are views into samples, which must stay unchanged while they
        // are in use.
        for (std::size_t first = 0; first + kTurnSamples <= all.size(); first += kTurnSamples)
            turnSlices.push_back(all.subspan(first, kTurnSamples));
        timer.restart();
        const auto vectors = engine.voiceVectors(turnSlices);
        turnSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        std::printf("voice vectors of %zu turns of 3 s: %.2f s\n", vectors.size(), turnSeconds);
    }

    // Model loading and the extra pass over 3 s turns are left out of this total. Dividing it by
    // the audio length gives the real-time factor: 30 s for 1200 s of audio is 0.025.
    const double total = engineSeconds + vectorSeconds;
    double speech = 0.0;
    std::set<QString> labels;
    for (const SpeakerTurn& t : turns) {
        // Durations are simply added, so stretches where turns overlap count once per turn.
        speech += t.timeRange.duration.seconds();
        labels.insert(t.speakerID);
    }
    std::printf("audio %.1f s, %zu segments (%.1f s of speech), %zu labels, %d threads\n", audioSeconds, turns.size(),
                speech, labels.size(), threads);
    std::printf("engine (segmentation, window vectors, clustering) %.2f s; segment vectors and grouping %.2f s\n",
                engineSeconds, vectorSeconds);
    std::printf("total %.2f s = %.4f x real time (target < 0.05); peak memory %.0f MB\n", total, total / audioSeconds,
                peakMegabytes());
    // turnSeconds stays 0 when a file was given, which skips this line. Otherwise it takes the
    // place of vectorSeconds, while the engine time stays as measured.
    if (turnSeconds > 0.0)
        std::printf("with 3 s turns instead: %.2f s = %.4f x real time\n", engineSeconds + turnSeconds,
                    (engineSeconds + turnSeconds) / audioSeconds);
    return 0;
}

// Cuts a generated recording into the run's 20-minute chunks (each but the last one minute longer),
// decodes every chunk to 16 kHz mono as the engines do, and reports the time per hour of audio and
// the peak resident memory. The source is never decoded whole, as in a run.
#include "core/pipeline/ChunkPlan.h"
#include "platform/media/Media.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>

namespace {

long peakResidentKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 3600.0;
    constexpr double kChunkLength = 20 * 60.0;

    QTemporaryDir dir;
    const QString source = QDir(dir.path()).filePath("hour.flac");
    // A wandering tone, different per channel, with pauses: it keeps the encoder busier than silence
    // while the lossless source stays small.
    const QString audio =
        QString("aevalsrc=exprs='0.3*sin(2*PI*(300+100*sin(t/3))*t)*gt(sin(t),-0.5)|"
                "0.3*sin(2*PI*(500+80*sin(t/5))*t)*gt(sin(t/2),-0.5)':s=44100:d=%1")
            .arg(seconds);
    QProcess gen;
    gen.start("ffmpeg", {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", audio, "-c:a", "flac", source});
    if (!gen.waitForFinished(-1) || gen.exitCode() != 0) {
        std::fprintf(stderr, "could not generate the source: %s\n", gen.readAllStandardError().constData());
        return 1;
    }
    std::printf("source: %.0f s stereo 44.1 kHz FLAC, %.1f MB\n", seconds, QFile(source).size() / 1e6);

    const double duration = uvo::media::audioDurationSeconds(source);
    const auto starts = uvo::pipeline::chunkStarts(duration, kChunkLength);
    double exportMs = 0, decodeMs = 0, exported = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
        const QString chunk = QDir(dir.path()).filePath(QString("chunk_%1.m4a").arg(i));
        const double end = uvo::pipeline::exportEnd(starts, i, kChunkLength, duration);
        QElapsedTimer t;
        t.start();
        auto e = uvo::media::exportAudioRange(source, starts[i], end - starts[i], chunk);
        exportMs += t.elapsed();
        if (!e) {
            std::fprintf(stderr, "export failed: %s\n", qPrintable(e.error().description));
            return 1;
        }
        t.restart();
        auto x = uvo::media::decodeMono16k(chunk);
        decodeMs += t.elapsed();
        if (!x) {
            std::fprintf(stderr, "decode failed: %s\n", qPrintable(x.error().description));
            return 1;
        }
        exported += end - starts[i];
        QFile::remove(chunk);
    }
    const double hours = duration / 3600.0;
    std::printf("chunks: %zu, %.0f s exported (overlaps included)\n", starts.size(), exported);
    std::printf("chunk export: %.1f s per hour of source (%.0fx real time)\n", exportMs / 1000.0 / hours,
                duration / (exportMs / 1000.0));
    std::printf("chunk decode to 16 kHz mono: %.1f s per hour of source (%.0fx real time)\n", decodeMs / 1000.0 / hours,
                duration / (decodeMs / 1000.0));
    std::printf("peak resident memory: %.1f MB\n", peakResidentKiB() / 1024.0);
    return 0;
}

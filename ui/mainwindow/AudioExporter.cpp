#include "ui/mainwindow/AudioExporter.h"

#include "core/Folders.h"

#include "platform/media/Media.h"

#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <QtConcurrent>

#include <cmath>

namespace uvo::AudioExporter {

namespace {
// Reported when the encoder claims success but left no output (status "failed").
constexpr int kStatusFailed = 4;

// The audio stream's duration can fall a little short of its last decoded frame; the export is cut
// at the end of the audio anyway, so asking for a little more loses nothing.
constexpr double kDurationMarginSeconds = 1.0;

Result<QUrl> extractBlocking(const QString& sourcePath)
{
    const double duration = media::audioDurationSeconds(sourcePath);
    if (!std::isfinite(duration)) return makeError(ExportError::noAudioTrack);
    const QUrl out = makeTemporaryURL();
    const QString outPath = out.toLocalFile();
    // The encoder would create the file readable by everyone; made first, it keeps mode 0600.
    if (!createPrivateFile(outPath)) return makeError(ExportError::sessionUnavailable);
    if (auto written = media::exportAudioRange(sourcePath, 0.0, duration + kDurationMarginSeconds, outPath);
        !written)
        return written.error();
    if (QFileInfo(outPath).size() <= 0) return makeError(ExportError::exportFailed, kStatusFailed);
    return out;
}
}  // namespace

Error makeError(ExportError kind, int status)
{
    switch (kind) {
    case ExportError::exportFailed:
        return Error::make(kErrorDomain, 0, QStringLiteral("エクスポート失敗 (status: %1)").arg(status));
    case ExportError::noAudioTrack:
        return Error::make(kErrorDomain, 1, QStringLiteral("音声トラックが見つかりません"));
    case ExportError::sessionUnavailable:
        break;
    }
    return Error::make(kErrorDomain, 2, QStringLiteral("エクスポートセッションの初期化に失敗しました"));
}

QUrl makeTemporaryURL()
{
    return QUrl::fromLocalFile(QDir(temporaryFolder())
                                   .filePath(QStringLiteral("qovanta_playback_") +
                                             QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                                             QStringLiteral(".m4a")));
}

QCoro::Task<Result<QUrl>> extractPlaybackAudio(QUrl source)
{
    const QString path = source.toLocalFile();
    QFuture<Result<QUrl>> extraction = QtConcurrent::run(extractBlocking, path);
    co_return co_await extraction;
}

}  // namespace uvo::AudioExporter

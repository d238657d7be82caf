#pragma once
// Extracts the audio of a media file into a new temporary .m4a for row playback.
//
//   auto made = co_await AudioExporter::extractPlaybackAudio(source);   // GUI thread
//   if (made) tempAudioStore.adopt(*made);
//
// The encoding runs on a worker thread; the coroutine resumes on the thread that awaited it. A
// failed extraction leaves whatever it wrote in the temporary folder (the store never sees it).

#include "base/Error.h"

#include <QCoroTask>
#include <QUrl>

namespace uvo::AudioExporter {

inline const QString kErrorDomain = QStringLiteral("playback");

enum class ExportError { exportFailed, noAudioTrack, sessionUnavailable };

// `status` is the outcome code of the export (see Media.h's callers); only exportFailed shows it.
Error makeError(ExportError kind, int status = 0);

// <temp>/qovanta_playback_<UUID>.m4a (a new UUID each call), in the user's private temporary
// folder; the extraction writes it with mode 0600.
QUrl makeTemporaryURL();

QCoro::Task<Result<QUrl>> extractPlaybackAudio(QUrl source);

}  // namespace uvo::AudioExporter

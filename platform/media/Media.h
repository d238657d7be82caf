#pragma once
// The media layer (FFmpeg): what the program needs of an audio or video file.
//
//   double d = media::audioDurationSeconds(path);               // NaN when unknown
//   auto r = media::exportAudioRange(path, 0.0, 60.0, outM4a);   // AAC in an .m4a
//   auto samples = media::decodeMono16k(chunkPath);              // 16 kHz mono float
//
// Every function is blocking and thread-safe (no shared state): call it off the GUI thread, e.g.
// through QtConcurrent::run. Errors carry a description a user can read after "エラー: ".

#include "core/Error.h"

#include <QString>

#include <vector>

namespace uvo::media {

inline constexpr int kEngineSampleRate = 16000;

// The audio stream's own duration in seconds (not the container's); NaN when unknown or no audio.
double audioDurationSeconds(const QString& path);

// Re-encodes [startSeconds, startSeconds + durationSeconds) of the source's audio to AAC in an .m4a
// file at `outputPath` (cut at the end of the audio).
Result<void> exportAudioRange(const QString& sourcePath, double startSeconds, double durationSeconds,
                              const QString& outputPath);

// Decodes the whole file to 16 kHz mono 32-bit float (downmixed and resampled).
Result<std::vector<float>> decodeMono16k(const QString& path);

}  // namespace uvo::media

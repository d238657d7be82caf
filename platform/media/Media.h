#pragma once
// The media layer (FFmpeg): what the program needs of an audio or video file.
//
//   double d = media::audioDurationSeconds(path);               // NaN when unknown
//   auto r = media::exportAudioRange(path, 0.0, 60.0, outM4a);   // AAC in an .m4a
//   auto samples = media::decodeMono16k(chunkPath);              // 16 kHz mono float
//
// Every function is blocking and thread-safe (no shared state): call it off the GUI thread, e.g.
// through QtConcurrent::run. Errors carry a description a user can read after "エラー: ".
//
// Accepted sources: MPEG-4 and QuickTime movies, MPEG program streams, MP3, WAV, AIFF and FLAC. Times
// are seconds on the file's timeline, from the start of the file (where its first audio or video
// stream starts), as a player counts them: in a movie whose sound starts 2 s after its picture, the
// first sound is at 2 s. Corrupt, truncated, empty or audio-less files give an error, never a crash;
// so do float sources holding NaN or infinity (NonFinite), which never reach a caller's samples or an
// exported file.

#include "base/Error.h"

#include <QString>

#include <vector>

namespace uvo::media {

inline constexpr int kEngineSampleRate = 16000;

// Codes of the errors of the "media" domain.
enum class MediaErrorCode {
    OpenFailed = 1,    // not a file we can read as media
    NoAudio = 2,       // no audio stream
    Unsupported = 3,   // no decoder or encoder for it
    DecodeFailed = 4,  // read or decode error inside the file
    Empty = 5,         // not a single sample (or none in the range)
    WriteFailed = 6,   // the output file could not be written
    NonFinite = 7,     // a float source holds NaN or infinity
};

// Where the audio stream ends on the file's timeline, in seconds (its own end, not the container's:
// the audio's start plus its duration). When the file states no duration (a FLAC written to a pipe),
// the audio is decoded once to measure it. A file that cannot be opened, has no audio, or whose audio
// yields no decodable sample is an error.
Result<double> loadAudioDuration(const QString& path);

// The same, with NaN for every error.
double audioDurationSeconds(const QString& path);

// Re-encodes [startSeconds, startSeconds + durationSeconds) of the file's timeline to AAC in an .m4a
// file at `outputPath` (cut at the end of the audio). A range that begins before the audio does gets
// that stretch as leading silence, so a time t in the output is startSeconds + t in the source. Keeps
// the source's sample rate when AAC allows it, and its channels up to two (more are mixed down to
// stereo). A failed export deletes what it wrote at `outputPath`.
Result<void> exportAudioRange(const QString& sourcePath, double startSeconds, double durationSeconds,
                              const QString& outputPath);

// Decodes the whole file to 16 kHz mono 32-bit float: the channels are mixed down with the standard
// coefficients, scaled so the mix cannot exceed full scale (stereo becomes the mean of its two
// channels), then resampled.
Result<std::vector<float>> decodeMono16k(const QString& path);

}  // namespace uvo::media

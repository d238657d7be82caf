#include "platform/media/FFmpegSupport.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace uvo::media {

namespace {

// Where the audio ends on the file's timeline, found by decoding it all: for a stream whose container
// states no length (a FLAC written to a pipe has none in its header; a WAV whose header says 0 bytes
// is read as one written to a pipe too). Audio that yields no sample is an error. Frames without a timestamp
// follow the one before them, so this is the count of samples when the file has no timestamps at all.
Result<double> measureByDecoding(detail::AudioInput& in)
{
    double end = in.audioStartSeconds();
    double next = end;  // where a frame without a timestamp begins
    int64_t samples = 0;
    auto decoded = detail::decodeFrames(in, [&](AVFrame* frame) -> Result<bool> {
        const double rate = frame->sample_rate > 0 ? frame->sample_rate : in.decoder->sample_rate;
        const double t0 =
            frame->best_effort_timestamp != AV_NOPTS_VALUE ? in.secondsOf(frame->best_effort_timestamp) : next;
        next = t0 + frame->nb_samples / rate;
        end = std::max(end, next);
        samples += frame->nb_samples;
        return true;
    });
    if (!decoded) return decoded.error();
    // Nothing to measure means nothing to transcribe: say so rather than end the run with an empty
    // transcript as if it had worked.
    if (samples == 0 || !std::isfinite(end))
        return detail::mediaError(MediaErrorCode::Empty, QStringLiteral("音声データがありません"), in.path);
    return end;
}

}  // namespace

Result<double> loadAudioDuration(const QString& path)
{
    auto in = detail::openAudioInput(path);
    if (!in) return in.error();
    // The audio stream's own end: a movie's container often runs longer or shorter than its sound.
    // It is where the sound ends on the file's timeline, so a sound that starts late counts from the
    // start of the file.
    const AVStream* st = in->stream;
    if (st->duration == AV_NOPTS_VALUE || st->duration < 0) return measureByDecoding(*in);
    return in->audioStartSeconds() + static_cast<double>(st->duration) * av_q2d(st->time_base);
}

double audioDurationSeconds(const QString& path)
{
    auto d = loadAudioDuration(path);
    return d ? *d : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace uvo::media

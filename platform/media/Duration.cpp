#include "platform/media/FFmpegSupport.h"

#include <cmath>
#include <limits>

namespace uvo::media {

Result<double> loadAudioDuration(const QString& path)
{
    auto in = detail::openAudioInput(path);
    if (!in) return in.error();
    // The stream's own length: a movie's container often runs longer or shorter than its sound.
    const AVStream* st = in->stream;
    if (st->duration == AV_NOPTS_VALUE || st->duration < 0 || st->time_base.den == 0)
        return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(st->duration) * av_q2d(st->time_base);
}

double audioDurationSeconds(const QString& path)
{
    auto d = loadAudioDuration(path);
    return d ? *d : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace uvo::media

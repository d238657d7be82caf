/*
 * Decodes a file's audio into one in-memory vector of 16 kHz mono floats. decodeFrames passes each
 * decoded frame to the resampler, whose sink appends to the vector, and a final flush delivers
 * what is left. An error at any step discards the samples gathered so far.
 */
#include "platform/media/FFmpegSupport.h"
#include "platform/media/Resampler.h"

#include <cmath>

namespace uvo::media {

namespace {
// Reserving the expected length up front avoids the vector's doubling peak; beyond this the stated
// length of a hostile file is not trusted for an allocation.
constexpr double kMaxReserveSeconds = 4.0 * 3600.0;
}  // namespace

Result<std::vector<float>> decodeMono16k(const QString& path)
{
    auto in = detail::openAudioInput(path);
    if (!in) return in.error();

    std::vector<float> samples;
    const AVStream* st = in->stream;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        // Only a capacity hint: 480000 ticks at 1/48000 give 10 s, so 160000 + 16000 floats are
        // reserved, one second of headroom.
        const double seconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
        if (std::isfinite(seconds) && seconds < kMaxReserveSeconds)
            samples.reserve(static_cast<size_t>(seconds * kEngineSampleRate) + kEngineSampleRate);
    }

    const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    detail::Resampler resampler(mono, kEngineSampleRate, AV_SAMPLE_FMT_FLT, /*normalizeMix=*/true, path);
    const detail::Resampler::Sink append = [&](uint8_t* const* planes, int count) -> Result<void> {
        // Mono output has a single plane, so count is also the number of floats to copy.
        const auto* p = reinterpret_cast<const float*>(planes[0]);
        samples.insert(samples.end(), p, p + count);
        return {};
    };

    auto decoded = detail::decodeFrames(*in, [&](AVFrame* frame) -> Result<bool> {
        if (auto c = resampler.convert(frame, 0, frame->nb_samples, append); !c) return c.error();
        return true;
    });
    if (!decoded) return decoded.error();
    // Has to come before the empty check, since flush can still append samples.
    if (auto f = resampler.flush(append); !f) return f.error();

    if (samples.empty())
        return detail::mediaError(MediaErrorCode::Empty, QStringLiteral("音声データがありません"), path);
    return samples;
}

}  // namespace uvo::media

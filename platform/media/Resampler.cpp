/*
 * Feeds decoded audio frames through libswresample and hands the converted blocks to a sink given
 * by the caller. convert() reuses or sets up the converter for the frame's format, finds the
 * requested samples and passes them to run(), which sizes the output buffer, converts, checks the
 * floats and calls the sink. flush() drains what the converter still holds and then drops it, so a
 * later convert() builds a new one. Both paths share one output buffer that later blocks
 * overwrite, so a sink must use or copy the samples before it returns.
 */
#include "platform/media/Resampler.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include <cmath>
#include <vector>

namespace uvo::media::detail {

namespace {
bool allFinite(const float* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) return false;
    return true;
}
}  // namespace

Resampler::Resampler(const AVChannelLayout& outLayout, int outRate, AVSampleFormat outFormat, bool normalizeMix,
                     QString path)
    : m_outRate(outRate), m_outFormat(outFormat), m_normalizeMix(normalizeMix), m_path(std::move(path))
{
    av_channel_layout_copy(&m_outLayout, &outLayout);
}

Resampler::~Resampler()
{
    // The samples are one allocation that m_out[0] points to, so it has to go before the array of
    // plane pointers that holds its address.
    if (m_out) av_freep(&m_out[0]);
    av_freep(&m_out);
    av_channel_layout_uninit(&m_outLayout);
    av_channel_layout_uninit(&m_inLayout);
}

Result<void> Resampler::configureFor(const AVFrame* frame)
{
    // A missing or invalid layout is replaced with FFmpeg's default for the channel count, so 2
    // channels become stereo; a count of 0 or less is taken as mono.
    AVChannelLayout inLayout{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0 ||
        !av_channel_layout_check(&frame->ch_layout))
        av_channel_layout_default(&inLayout, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1);
    else
        av_channel_layout_copy(&inLayout, &frame->ch_layout);

    // Without a live converter nothing counts as the same, so a flush or a failed setup forces a
    // rebuild even when the format fields still match.
    const bool same = m_swr && m_inRate == frame->sample_rate && m_inFormat == frame->format &&
                      av_channel_layout_compare(&m_inLayout, &inLayout) == 0;
    if (same) {
        av_channel_layout_uninit(&inLayout);
        return {};
    }
    av_channel_layout_uninit(&m_inLayout);
    m_inLayout = inLayout;  // takes over the copy
    m_inRate = frame->sample_rate;
    m_inFormat = frame->format;

    SwrContext* swr = nullptr;
    int r = swr_alloc_set_opts2(&swr, &m_outLayout, m_outFormat, m_outRate, &m_inLayout,
                                static_cast<AVSampleFormat>(m_inFormat), m_inRate, 0, nullptr);
    // The option has to be set before swr_init, which builds the mixing matrix. A limit of 1.0
    // scales the mix down so that summed channels stay within full scale.
    if (r >= 0 && m_normalizeMix) r = av_opt_set_double(swr, "rematrix_maxval", 1.0, 0);
    if (r >= 0) r = swr_init(swr);
    if (r < 0) {
        swr_free(&swr);
        m_swr.reset();
        return mediaError(MediaErrorCode::Unsupported, QStringLiteral("音声を変換できません"), m_path, r);
    }
    m_swr.reset(swr);
    return {};
}

Result<void> Resampler::ensureCapacity(int samples)
{
    // The buffer grows but does not shrink. Old samples are not carried over, because the callers
    // ask for room before they convert into it.
    if (samples <= m_outCapacity) return {};
    if (m_out) av_freep(&m_out[0]);
    av_freep(&m_out);
    const int r = av_samples_alloc_array_and_samples(&m_out, nullptr, m_outLayout.nb_channels, samples, m_outFormat, 0);
    if (r < 0) {
        m_outCapacity = 0;
        return mediaError(MediaErrorCode::DecodeFailed, QStringLiteral("メモリが足りません"), m_path, r);
    }
    m_outCapacity = samples;
    return {};
}

Result<void> Resampler::requireFinite(int samples) const
{
    // Only float sources can hold NaN or infinity (or sums beyond the float range); integer
    // formats are skipped.
    const bool packed = m_outFormat == AV_SAMPLE_FMT_FLT;
    if (!packed && m_outFormat != AV_SAMPLE_FMT_FLTP) return {};
    // 1024 stereo samples are one plane of 2048 floats when packed, or two planes of 1024 when
    // planar.
    const int channels = m_outLayout.nb_channels;
    const int planes = packed ? 1 : channels;
    const size_t perPlane = static_cast<size_t>(samples) * (packed ? channels : 1);
    for (int c = 0; c < planes; ++c)
        if (!allFinite(reinterpret_cast<const float*>(m_out[c]), perPlane))
            return mediaError(MediaErrorCode::NonFinite,
                              QStringLiteral("音声に数値として扱えないサンプル（NaN または無限大）が含まれています"),
                              m_path);
    return {};
}

Result<void> Resampler::run(const uint8_t** in, int inSamples, const Sink& sink)
{
    // This is an upper bound that includes samples the converter already holds, so one swr_convert
    // call has room for its whole output.
    const int needed = swr_get_out_samples(m_swr.get(), inSamples);
    if (needed < 0) return mediaError(MediaErrorCode::Unsupported, QStringLiteral("音声を変換できません"), m_path, needed);
    if (auto c = ensureCapacity(needed); !c) return c;
    const int got = swr_convert(m_swr.get(), m_out, m_outCapacity, in, inSamples);
    if (got < 0) return mediaError(MediaErrorCode::Unsupported, QStringLiteral("音声を変換できません"), m_path, got);
    // Zero is normal: a rate conversion can hold back a short input until more arrives, and the
    // sink is then not called.
    if (got <= 0) return {};
    if (auto f = requireFinite(got); !f) return f;
    return sink(m_out, got);
}

Result<void> Resampler::convert(const AVFrame* frame, int offset, int count, const Sink& sink)
{
    if (count <= 0) return {};
    // A change of input format ends the old converter: its tail comes out before the new one starts.
    if (m_swr && (m_inRate != frame->sample_rate || m_inFormat != frame->format ||
                  m_inLayout.nb_channels != frame->ch_layout.nb_channels)) {
        if (auto f = flush(sink); !f) return f;
    }
    if (auto c = configureFor(frame); !c) return c;

    // The offset counts samples per channel. For offset 100 in 16-bit stereo, planar data starts
    // 200 bytes into each plane and packed data 400 bytes into the single plane. The caller must
    // keep offset + count within the frame.
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const int bytes = av_get_bytes_per_sample(format);
    const int channels = frame->ch_layout.nb_channels;
    const uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
    const bool planar = av_sample_fmt_is_planar(format);
    if (planar && channels > AV_NUM_DATA_POINTERS) {
        // Beyond eight planes FFmpeg keeps them in extended_data only.
        std::vector<const uint8_t*> many(channels);
        for (int c = 0; c < channels; ++c) many[c] = frame->extended_data[c] + static_cast<size_t>(offset) * bytes;
        return run(many.data(), count, sink);
    }
    if (planar)
        for (int c = 0; c < channels; ++c) planes[c] = frame->extended_data[c] + static_cast<size_t>(offset) * bytes;
    else
        planes[0] = frame->extended_data[0] + static_cast<size_t>(offset) * bytes * channels;
    return run(planes, count, sink);
}

Result<void> Resampler::flush(const Sink& sink)
{
    if (!m_swr) return {};
    if (auto c = ensureCapacity(kFlushBlock); !c) return c;
    for (;;) {
        // Null input asks for the delayed samples, at most m_outCapacity per call, until 0 comes
        // back.
        const int got = swr_convert(m_swr.get(), m_out, m_outCapacity, nullptr, 0);
        if (got < 0) return mediaError(MediaErrorCode::Unsupported, QStringLiteral("音声を変換できません"), m_path, got);
        if (got == 0) break;
        if (auto f = requireFinite(got); !f) return f;
        if (auto s = sink(m_out, got); !s) return s;
    }
    m_swr.reset();
    return {};
}

}  // namespace uvo::media::detail

#pragma once
// Converts decoded frames of any layout, rate and sample format to one fixed output format. The
// converter is set up from the first frame and set up again (after flushing) when the input format
// changes mid-stream, which some MPEG and MP3 files do.
//
//   Resampler r(mono, 16000, AV_SAMPLE_FMT_FLT, /*normalizeMix=*/true, path);
//   r.convert(frame, 0, frame->nb_samples, sink);   // sink(const uint8_t* const* planes, int samples)
//   r.flush(sink);                                  // the converter's delayed tail
//
// Every converted sample must be a finite number: a float source holding NaN or infinity ends the
// conversion with a NonFinite error, so no engine and no encoder ever sees such a value.
//
// Internal to platform/media; one per call.

#include "platform/media/FFmpegSupport.h"

#include <functional>

namespace uvo::media::detail {

class Resampler {
public:
    using Sink = std::function<Result<void>(uint8_t* const* planes, int samples)>;

    Resampler(const AVChannelLayout& outLayout, int outRate, AVSampleFormat outFormat, bool normalizeMix,
              QString path);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Converts `count` samples of `frame` starting at sample `offset`.
    Result<void> convert(const AVFrame* frame, int offset, int count, const Sink& sink);
    Result<void> flush(const Sink& sink);

private:
    Result<void> configureFor(const AVFrame* frame);
    Result<void> run(const uint8_t** in, int inSamples, const Sink& sink);
    Result<void> ensureCapacity(int samples);
    Result<void> requireFinite(int samples) const;

    static constexpr int kFlushBlock = 4096;

    AVChannelLayout m_outLayout{};
    int m_outRate;
    AVSampleFormat m_outFormat;
    bool m_normalizeMix;
    QString m_path;

    SwrPtr m_swr;
    AVChannelLayout m_inLayout{};
    int m_inRate = 0;
    int m_inFormat = -1;
    uint8_t** m_out = nullptr;  // av_samples buffer of m_outCapacity samples
    int m_outCapacity = 0;
};

}  // namespace uvo::media::detail

// Cutting a time range of a source's audio into an AAC .m4a file.
#include "platform/media/FFmpegSupport.h"
#include "platform/media/Resampler.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace uvo::media {

namespace {

using detail::mediaError;

constexpr int kMaxOutputChannels = 2;
constexpr int64_t kBitRatePerChannel = 96000;
// Decoding starts this long before the range so that codecs with overlapping frames (AAC, MP3) have
// settled by the first kept sample.
constexpr double kPrerollSeconds = 0.5;

// MP3 seeks land only roughly where asked (table of contents, bit-rate guess) and then report the
// target as the position, so for MP3 we read forward without decoding instead.
bool seeksExactly(const AVFormatContext* fmt) { return std::strcmp(fmt->iformat->name, "mp3") != 0; }

// The source's rate when AAC supports it, else the nearest supported rate above it (or the highest).
int chooseSampleRate(const AVCodec* encoder, int sourceRate)
{
    const int* rates = encoder->supported_samplerates;
    if (!rates) return sourceRate;
    int best = 0, highest = 0;
    for (const int* r = rates; *r; ++r) {
        if (*r == sourceRate) return sourceRate;
        highest = std::max(highest, *r);
        if (*r > sourceRate && (best == 0 || *r < best)) best = *r;
    }
    return best ? best : highest;
}

// The encoder, its output stream and the FIFO that cuts the resampled audio into encoder frames.
class AacWriter {
public:
    AacWriter(QString outputPath, bool& created) : m_path(std::move(outputPath)), m_created(created) {}
    ~AacWriter() { av_channel_layout_uninit(&m_layout); }

    Result<void> open(int channels, int sourceRate)
    {
        const AVCodec* aac = avcodec_find_encoder_by_name("aac");
        if (!aac) return mediaError(MediaErrorCode::Unsupported, QStringLiteral("AAC エンコーダーを利用できません"), m_path);
        av_channel_layout_default(&m_layout, channels);

        const QByteArray url = detail::fileUrl(m_path);
        AVFormatContext* oc = nullptr;
        int r = avformat_alloc_output_context2(&oc, nullptr, "ipod", url.constData());
        if (r < 0 || !oc) return fail(r);
        m_out.reset(oc);

        m_encoder.reset(avcodec_alloc_context3(aac));
        if (!m_encoder) return fail(AVERROR(ENOMEM));
        m_encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_copy(&m_encoder->ch_layout, &m_layout);
        m_encoder->sample_rate = chooseSampleRate(aac, sourceRate);
        m_encoder->bit_rate = kBitRatePerChannel * channels;
        m_encoder->time_base = AVRational{1, m_encoder->sample_rate};
        if (m_out->oformat->flags & AVFMT_GLOBALHEADER) m_encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((r = avcodec_open2(m_encoder.get(), aac, nullptr)) < 0) return fail(r);

        m_stream = avformat_new_stream(m_out.get(), nullptr);
        if (!m_stream) return fail(AVERROR(ENOMEM));
        if ((r = avcodec_parameters_from_context(m_stream->codecpar, m_encoder.get())) < 0) return fail(r);
        m_stream->time_base = m_encoder->time_base;

        if ((r = avio_open(&m_out->pb, url.constData(), AVIO_FLAG_WRITE)) < 0) return fail(r);
        m_created = true;
        if ((r = avformat_write_header(m_out.get(), nullptr)) < 0) return fail(r);

        m_fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, m_encoder->frame_size * 4));
        m_packet.reset(av_packet_alloc());
        if (!m_fifo || !m_packet) return fail(AVERROR(ENOMEM));
        return {};
    }

    const AVChannelLayout& layout() const { return m_layout; }
    int sampleRate() const { return m_encoder->sample_rate; }
    int64_t samplesTaken() const { return m_nextPts + av_audio_fifo_size(m_fifo.get()); }

    // Takes resampled planar audio and encodes every whole frame it completes.
    Result<void> push(uint8_t* const* planes, int count)
    {
        if (av_audio_fifo_write(m_fifo.get(), reinterpret_cast<void**>(const_cast<uint8_t**>(planes)), count) < count)
            return fail(AVERROR(ENOMEM));
        while (av_audio_fifo_size(m_fifo.get()) >= m_encoder->frame_size)
            if (auto e = encodeFromFifo(m_encoder->frame_size); !e) return e;
        return {};
    }

    // Adds `count` samples of silence.
    Result<void> pushSilence(int64_t count)
    {
        const int channels = m_layout.nb_channels;
        const std::vector<float> zeros(static_cast<size_t>(kSilenceBlock), 0.0f);
        std::vector<uint8_t*> planes(static_cast<size_t>(channels),
                                     reinterpret_cast<uint8_t*>(const_cast<float*>(zeros.data())));
        while (count > 0) {
            const int n = static_cast<int>(std::min<int64_t>(count, kSilenceBlock));
            if (auto e = push(planes.data(), n); !e) return e;
            count -= n;
        }
        return {};
    }

    // Encodes the last partial frame, drains the encoder and closes the file.
    Result<void> finish()
    {
        if (const int rest = av_audio_fifo_size(m_fifo.get()); rest > 0)
            if (auto e = encodeFromFifo(rest); !e) return e;
        if (auto e = send(nullptr); !e) return e;
        int r = av_write_trailer(m_out.get());
        if (r < 0) return fail(r);
        if ((r = avio_closep(&m_out->pb)) < 0) return fail(r);
        return {};
    }

private:
    static constexpr int kSilenceBlock = 4096;

    Result<void> fail(int averror)
    {
        return mediaError(MediaErrorCode::WriteFailed, QStringLiteral("音声ファイルを書き出せません"), m_path, averror);
    }

    Result<void> encodeFromFifo(int count)
    {
        detail::FramePtr frame(av_frame_alloc());
        if (!frame) return fail(AVERROR(ENOMEM));
        frame->nb_samples = count;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = m_encoder->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &m_layout);
        if (int r = av_frame_get_buffer(frame.get(), 0); r < 0) return fail(r);
        if (av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void**>(frame->data), count) < count)
            return fail(AVERROR(EIO));
        frame->pts = m_nextPts;
        m_nextPts += count;
        return send(frame.get());
    }

    Result<void> send(AVFrame* frame)
    {
        int r = avcodec_send_frame(m_encoder.get(), frame);
        if (r < 0) return fail(r);
        for (;;) {
            r = avcodec_receive_packet(m_encoder.get(), m_packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r < 0) return fail(r);
            av_packet_rescale_ts(m_packet.get(), m_encoder->time_base, m_stream->time_base);
            m_packet->stream_index = m_stream->index;
            r = av_interleaved_write_frame(m_out.get(), m_packet.get());  // takes the packet's data
            if (r < 0) return fail(r);
        }
    }

    QString m_path;
    bool& m_created;
    AVChannelLayout m_layout{};
    detail::OutputPtr m_out;
    detail::CodecPtr m_encoder;
    AVStream* m_stream = nullptr;
    detail::FifoPtr m_fifo;
    detail::PacketPtr m_packet;
    int64_t m_nextPts = 0;
};

}  // namespace

namespace {

// The export proper; `created` turns true once the output file exists.
Result<void> writeRange(const QString& sourcePath, double startSeconds, double durationSeconds,
                        const QString& outputPath, bool& created)
{
    if (!std::isfinite(startSeconds) || !(durationSeconds > 0.0))
        return mediaError(MediaErrorCode::Empty, QStringLiteral("書き出す範囲に音声がありません"), sourcePath);
    const double start = std::max(0.0, startSeconds);
    const double end = startSeconds + durationSeconds;  // may be +inf: to the end of the audio

    auto in = detail::openAudioInput(sourcePath);
    if (!in) return in.error();

    AacWriter writer(outputPath, created);
    if (auto o = writer.open(std::min(in->decoder->ch_layout.nb_channels, kMaxOutputChannels), in->decoder->sample_rate);
        !o)
        return o;

    const double decodeFrom = start - kPrerollSeconds;
    bool seeked = false;
    if (decodeFrom > 0.0 && seeksExactly(in->format.get())) {
        const int64_t target = in->timestampOf(decodeFrom);
        // Lands at or before the target; when it fails we simply read forward from the start.
        seeked = avformat_seek_file(in->format.get(), in->stream->index, INT64_MIN, target, target, 0) >= 0;
        if (seeked) avcodec_flush_buffers(in->decoder.get());
    }

    detail::Resampler resampler(writer.layout(), writer.sampleRate(), AV_SAMPLE_FMT_FLTP, /*normalizeMix=*/true,
                                sourcePath);
    const detail::Resampler::Sink toEncoder = [&](uint8_t* const* planes, int count) {
        return writer.push(planes, count);
    };
    // Times are on the file's timeline. Where the range begins before the sound does (a movie whose
    // audio starts late), the file keeps that stretch as silence, so that a time in the exported file
    // plus the range's start is the time in the source.
    auto padTo = [&](double seconds) -> Result<void> {
        const int64_t missing = std::llround((seconds - start) * writer.sampleRate()) - writer.samplesTaken();
        return missing > 0 ? writer.pushSilence(missing) : Result<void>{};
    };

    // Where the next frame begins when the decoder gives no timestamp.
    double expected = seeked ? decodeFrom : in->audioStartSeconds();
    bool anyFrame = false, kept = false;
    auto decoded = detail::decodeFrames(
        *in,
        [&](AVFrame* frame) -> Result<bool> {
            const double t0 = frame->best_effort_timestamp != AV_NOPTS_VALUE ? in->secondsOf(frame->best_effort_timestamp)
                                                                              : expected;
            const int n = frame->nb_samples;
            const double rate = frame->sample_rate > 0 ? frame->sample_rate : in->decoder->sample_rate;
            anyFrame = true;
            expected = t0 + n / rate;
            if (t0 >= end) return false;
            const auto clampToFrame = [n](double s) {
                return static_cast<int>(std::clamp<double>(std::llround(s), 0.0, static_cast<double>(n)));
            };
            const int from = clampToFrame((start - t0) * rate);
            const int to = std::isfinite(end) ? clampToFrame((end - t0) * rate) : n;
            if (to > from) {
                if (!kept)
                    if (auto p = padTo(t0 + from / rate); !p) return p.error();
                kept = true;
                if (auto c = resampler.convert(frame, from, to - from, toEncoder); !c) return c.error();
            }
            return expected < end;
        },
        decodeFrom);
    if (!decoded) return decoded;
    if (auto f = resampler.flush(toEncoder); !f) return f;
    // A range that lies wholly before the sound is silence from end to end.
    if (!kept && anyFrame && std::isfinite(end) && expected >= end)
        if (auto p = padTo(end); !p) return p;

    if (writer.samplesTaken() == 0)
        return mediaError(MediaErrorCode::Empty, QStringLiteral("書き出す範囲に音声がありません"), sourcePath);
    return writer.finish();
}

}  // namespace

Result<void> exportAudioRange(const QString& sourcePath, double startSeconds, double durationSeconds,
                              const QString& outputPath)
{
    bool created = false;
    Result<void> written = writeRange(sourcePath, startSeconds, durationSeconds, outputPath, created);
    // The writer has closed the file by now. A partial file is of no use (and a chunk file left in
    // the temporary folder would stay for good).
    if (!written && created) QFile::remove(outputPath);
    return written;
}

}  // namespace uvo::media

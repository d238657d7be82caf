#include "platform/media/FFmpegSupport.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace uvo::media::detail {

namespace {

// Demuxers for the accepted source types and our own chunk files. Anything else (playlists, image
// sequences, network descriptions, …) is refused before FFmpeg interprets it.
constexpr const char* kAcceptedDemuxers = "mov,mp4,m4a,mpeg,mpegts,mp3,wav,aiff,flac";

// A source whose packets keep failing is broken, not merely glitched.
constexpr int kMaxConsecutiveDecodeFailures = 32;

void quietLibraries()
{
    // The program keeps no log; FFmpeg's own console chatter would only confuse.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Sound that starts this much after the picture does not share its timeline: the header is damaged
// or made up, and taking it at its word would make every cut and playback copy begin with that much
// silence. Real movies whose sound starts late are late by seconds.
constexpr double kMaxAudioOffsetSeconds = 3600.0;

// The file's start in the audio stream's time base: the earliest start among its audio and video
// streams (cover art and data tracks do not count), or the audio's own start when none says.
int64_t fileOrigin(const AVFormatContext* fmt, const AVStream* audio)
{
    const int64_t audioStart = audio->start_time != AV_NOPTS_VALUE ? audio->start_time : 0;
    int64_t origin = audioStart;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO) continue;
        if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) || st->start_time == AV_NOPTS_VALUE) continue;
        if (st->time_base.num <= 0 || st->time_base.den <= 0) continue;
        const int64_t start = av_rescale_q(st->start_time, st->time_base, audio->time_base);
        origin = std::min(origin, start);
    }
    const double offset = (static_cast<double>(audioStart) - static_cast<double>(origin)) * av_q2d(audio->time_base);
    return std::isfinite(offset) && offset <= kMaxAudioOffsetSeconds ? origin : audioStart;
}

}  // namespace

QString describeAv(int averror)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(averror, buf, sizeof buf) < 0) return QStringLiteral("error %1").arg(averror);
    return QString::fromUtf8(buf);
}

Error mediaError(MediaErrorCode code, const QString& what, const QString& path, int averror)
{
    QString d = what + QStringLiteral("（") + QFileInfo(path).fileName() + QStringLiteral("）");
    if (averror < 0) d += QStringLiteral(": ") + describeAv(averror);
    return Error::make(QStringLiteral("media"), static_cast<int>(code), d);
}

QByteArray fileUrl(const QString& path)
{
    return QByteArrayLiteral("file:") + QFileInfo(path).absoluteFilePath().toUtf8();
}

double AudioInput::secondsOf(int64_t ts) const { return static_cast<double>(ts - origin) * av_q2d(stream->time_base); }

int64_t AudioInput::timestampOf(double seconds) const
{
    return origin + static_cast<int64_t>(std::llround(seconds / av_q2d(stream->time_base)));
}

double AudioInput::audioStartSeconds() const
{
    return stream->start_time != AV_NOPTS_VALUE ? secondsOf(stream->start_time) : 0.0;
}

Result<AudioInput> openAudioInput(const QString& path)
{
    quietLibraries();
    AudioInput in;
    in.path = path;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kAcceptedDemuxers, 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* raw = nullptr;
    const QByteArray url = fileUrl(path);
    int r = avformat_open_input(&raw, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) return mediaError(MediaErrorCode::OpenFailed, QStringLiteral("メディアファイルを開けません"), path, r);
    in.format.reset(raw);

    r = avformat_find_stream_info(in.format.get(), nullptr);
    if (r < 0) return mediaError(MediaErrorCode::OpenFailed, QStringLiteral("メディアファイルを読み取れません"), path, r);

    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(in.format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index == AVERROR_STREAM_NOT_FOUND)
        return mediaError(MediaErrorCode::NoAudio, QStringLiteral("音声トラックがありません"), path);
    if (index < 0 || !codec)
        return mediaError(MediaErrorCode::Unsupported, QStringLiteral("この音声形式には対応していません"), path,
                          index < 0 ? index : 0);
    in.stream = in.format->streams[index];
    if (in.stream->time_base.num <= 0 || in.stream->time_base.den <= 0)
        return mediaError(MediaErrorCode::Unsupported, QStringLiteral("音声の形式が不明です"), path);
    in.origin = fileOrigin(in.format.get(), in.stream);
    for (unsigned i = 0; i < in.format->nb_streams; ++i)
        if (static_cast<int>(i) != index) in.format->streams[i]->discard = AVDISCARD_ALL;

    in.decoder.reset(avcodec_alloc_context3(codec));
    if (!in.decoder) return mediaError(MediaErrorCode::Unsupported, QStringLiteral("音声デコーダーを用意できません"), path);
    r = avcodec_parameters_to_context(in.decoder.get(), in.stream->codecpar);
    if (r >= 0) {
        in.decoder->pkt_timebase = in.stream->time_base;
        r = avcodec_open2(in.decoder.get(), codec, nullptr);
    }
    if (r < 0) return mediaError(MediaErrorCode::Unsupported, QStringLiteral("音声デコーダーを開けません"), path, r);
    if (in.decoder->sample_rate <= 0 || in.decoder->ch_layout.nb_channels <= 0)
        return mediaError(MediaErrorCode::Unsupported, QStringLiteral("音声の形式が不明です"), path);
    return in;
}

Result<void> decodeFrames(AudioInput& in, const std::function<Result<bool>(AVFrame*)>& onFrame,
                          double skipBeforeSeconds)
{
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) return mediaError(MediaErrorCode::DecodeFailed, QStringLiteral("メモリが足りません"), in.path);

    int consecutiveFailures = 0;
    auto failedPacket = [&]() -> Result<void> {
        if (++consecutiveFailures >= kMaxConsecutiveDecodeFailures)
            return mediaError(MediaErrorCode::DecodeFailed, QStringLiteral("音声データが壊れています"), in.path);
        return {};
    };
    // Hands every frame the decoder has ready to `onFrame`; false when it asked to stop.
    auto drain = [&]() -> Result<bool> {
        for (;;) {
            const int r = avcodec_receive_frame(in.decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r == AVERROR_INVALIDDATA) {
                if (auto f = failedPacket(); !f) return f.error();
                continue;
            }
            if (r < 0) return mediaError(MediaErrorCode::DecodeFailed, QStringLiteral("音声を復号できません"), in.path, r);
            consecutiveFailures = 0;
            auto go = onFrame(frame.get());
            av_frame_unref(frame.get());
            if (!go) return go.error();
            if (!*go) return false;
        }
    };

    for (;;) {
        const int r = av_read_frame(in.format.get(), packet.get());
        if (r == AVERROR_EOF || (r < 0 && avio_feof(in.format->pb))) break;
        if (r < 0) return mediaError(MediaErrorCode::DecodeFailed, QStringLiteral("音声データを読み取れません"), in.path, r);
        if (packet->stream_index != in.stream->index) {
            av_packet_unref(packet.get());
            continue;
        }
        if (skipBeforeSeconds > 0.0) {
            const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (ts != AV_NOPTS_VALUE && in.secondsOf(ts + packet->duration) < skipBeforeSeconds) {
                av_packet_unref(packet.get());
                continue;
            }
        }
        const int sent = avcodec_send_packet(in.decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent == AVERROR_INVALIDDATA) {
            if (auto f = failedPacket(); !f) return f.error();
            continue;
        }
        if (sent < 0 && sent != AVERROR(EAGAIN))
            return mediaError(MediaErrorCode::DecodeFailed, QStringLiteral("音声を復号できません"), in.path, sent);
        auto go = drain();
        if (!go) return go.error();
        if (!*go) return {};
    }

    avcodec_send_packet(in.decoder.get(), nullptr);  // flush the decoder's delayed frames
    auto go = drain();
    if (!go) return go.error();
    return {};
}

}  // namespace uvo::media::detail

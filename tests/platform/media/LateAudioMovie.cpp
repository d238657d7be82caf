/*
 * Encodes a synthetic movie directly with FFmpeg's libraries, giving the first audio frame a
 * timestamp later than the first picture. writeMovie() opens both encoders, writes the header,
 * then alternates picture and sound frames by time through encode(). Finally both encoders are
 * drained before the trailer is written. Frames carry times in their encoder's units, and encode()
 * converts them to the units of the stream.
 */
#include "tests/platform/media/LateAudioMovie.h"

#include "tests/platform/media/MediaFixtures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <QDir>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace uvo::fixtures {

namespace {

constexpr int kFrameRate = 25;
constexpr int kPictureSize = 32;
constexpr int kSampleRate = 48000;
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.8;

// Owns the codec context but not the stream, which belongs to the output context and goes away
// with it.
struct Encoder {
    AVCodecContext* ctx = nullptr;
    AVStream* stream = nullptr;
    ~Encoder() { avcodec_free_context(&ctx); }
};

bool openEncoder(Encoder& e, AVFormatContext* out, const char* codecName, bool audio)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(codecName);
    if (!codec) return false;
    e.ctx = avcodec_alloc_context3(codec);
    if (audio) {
        e.ctx->sample_fmt = std::strcmp(codecName, "aac") == 0 ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
        e.ctx->sample_rate = kSampleRate;
        const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        av_channel_layout_copy(&e.ctx->ch_layout, &mono);
        e.ctx->bit_rate = 96000;
        e.ctx->time_base = AVRational{1, kSampleRate};
    } else {
        e.ctx->width = kPictureSize;
        e.ctx->height = kPictureSize;
        e.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        e.ctx->time_base = AVRational{1, kFrameRate};
        e.ctx->framerate = AVRational{kFrameRate, 1};
        e.ctx->gop_size = kFrameRate;
        e.ctx->bit_rate = 64000;
    }
    // Such containers keep the codec's setup data in their header rather than in the packets. The
    // flag has an effect only if it is set before the encoder is opened.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) e.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(e.ctx, codec, nullptr) < 0) return false;
    // The stream is made after opening because the parameters copied into it include what the
    // encoder fills in while it opens.
    e.stream = avformat_new_stream(out, nullptr);
    if (!e.stream || avcodec_parameters_from_context(e.stream->codecpar, e.ctx) < 0) return false;
    // This is a wish: avformat_write_header() may pick another unit, which is why encode()
    // rescales.
    e.stream->time_base = e.ctx->time_base;
    return true;
}

// Sends one frame (or the end, for nullptr) and writes every packet the encoder hands back.
bool encode(Encoder& e, AVFormatContext* out, AVFrame* frame)
{
    if (avcodec_send_frame(e.ctx, frame) < 0) return false;
    AVPacket* packet = av_packet_alloc();
    bool ok = true;
    for (;;) {
        const int r = avcodec_receive_packet(e.ctx, packet);
        // EAGAIN means that the encoder wants more input, EOF that it is drained. Both end the
        // loop as success.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) {
            ok = false;
            break;
        }
        // With a stream unit of 1/90000 s, for example, sample 96000 at 48 kHz becomes 180000,
        // both being 2 s.
        av_packet_rescale_ts(packet, e.ctx->time_base, e.stream->time_base);
        packet->stream_index = e.stream->index;
        // The call takes over the packet's data and leaves the packet blank, so the next round can
        // reuse it.
        if (av_interleaved_write_frame(out, packet) < 0) {
            ok = false;
            break;
        }
    }
    av_packet_free(&packet);
    return ok;
}

bool writeMovie(const QString& path, const LateAudioMovie& m)
{
    const bool mp4 = std::strcmp(m.format, "mp4") == 0;
    const QByteArray file = path.toUtf8();
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, m.format, file.constData()) < 0 || !out) return false;
    // Declared before the encoders, so it is destroyed after them on every return path. It closes
    // the file, if one was opened, before freeing the context that holds the handle.
    struct OutputFree {
        AVFormatContext* c;
        ~OutputFree()
        {
            if (c->pb) avio_closep(&c->pb);
            avformat_free_context(c);
        }
    } freeOut{out};

    Encoder video, audio;
    if (!openEncoder(video, out, mp4 ? "mpeg4" : "mpeg1video", false)) return false;
    if (!openEncoder(audio, out, mp4 ? "aac" : "mp2", true)) return false;
    if (avio_open(&out->pb, file.constData(), AVIO_FLAG_WRITE) < 0) return false;
    if (avformat_write_header(out, nullptr) < 0) return false;

    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = picture->height = kPictureSize;
    av_frame_get_buffer(picture, 0);
    AVFrame* sound = av_frame_alloc();
    sound->format = audio.ctx->sample_fmt;
    sound->sample_rate = kSampleRate;
    av_channel_layout_copy(&sound->ch_layout, &audio.ctx->ch_layout);
    // The encoder sets its frame size when it is opened, and sound is sent in frames of exactly
    // that size. The sound may therefore end up to a frame after `seconds`.
    sound->nb_samples = audio.ctx->frame_size;
    av_frame_get_buffer(sound, 0);

    const int64_t pictures = std::llround((m.pictureSeconds < 0 ? m.seconds : m.pictureSeconds) * kFrameRate);
    const int64_t firstSample = std::llround(m.audioStart * kSampleRate);
    const int64_t lastSample = std::llround(m.seconds * kSampleRate);
    int64_t nextPicture = 0, nextSample = firstSample;
    bool ok = true;
    while (ok && (nextPicture < pictures || nextSample < lastSample)) {
        const double pictureTime = static_cast<double>(nextPicture) / kFrameRate;
        const double soundTime = static_cast<double>(nextSample) / kSampleRate;
        // The stream that is behind goes next, and a tie goes to the picture. With sound from 2.0
        // s, pictures 0 to 50 come before the first sound frame. Once one stream is finished, the
        // other runs on alone.
        if (nextPicture < pictures && (nextSample >= lastSample || pictureTime <= soundTime)) {
            // The encoder may still hold a reference to the frame just sent, so the buffer must be
            // made private before it is overwritten.
            av_frame_make_writable(picture);
            for (int plane = 0; plane < 3; ++plane)
                for (int y = 0; y < (plane ? kPictureSize / 2 : kPictureSize); ++y)
                    std::memset(picture->data[plane] + y * picture->linesize[plane], plane ? 128 : 16 + int(nextPicture % 200),
                                plane ? kPictureSize / 2 : kPictureSize);
            picture->pts = nextPicture++;
            ok = encode(video, out, picture);
        } else {
            av_frame_make_writable(sound);
            for (int i = 0; i < sound->nb_samples; ++i) {
                // Time counts from the start of the file, not of the sound, so `toneAt` keeps its
                // place whatever `audioStart` is.
                const double t = static_cast<double>(nextSample + i) / kSampleRate;
                const bool inTone = t >= m.toneAt && t < m.toneAt + m.toneLength;
                const double v = inTone ? kToneAmplitude * std::sin(2.0 * M_PI * kToneHz * t) : 0.0;
                if (sound->format == AV_SAMPLE_FMT_FLTP)
                    reinterpret_cast<float*>(sound->data[0])[i] = static_cast<float>(v);
                else
                    reinterpret_cast<int16_t*>(sound->data[0])[i] = static_cast<int16_t>(std::lround(v * 32767.0));
            }
            // The first timestamp is `firstSample` rather than 0, and this is what makes the sound
            // start late.
            sound->pts = nextSample;
            nextSample += sound->nb_samples;
            ok = encode(audio, out, sound);
        }
    }
    // A null frame makes an encoder give up the packets it held back. They have to be written
    // before the trailer.
    ok = ok && encode(video, out, nullptr) && encode(audio, out, nullptr);
    av_frame_free(&picture);
    av_frame_free(&sound);
    return ok && av_write_trailer(out) >= 0;
}

}  // namespace

QString writeLateAudioMovie(const QString& name, const LateAudioMovie& movie)
{
    const QString path = QDir(folder()).filePath(name);
    if (!writeMovie(path, movie)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(name));
        return {};
    }
    return path;
}

}  // namespace uvo::fixtures

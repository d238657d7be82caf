#pragma once
// What the media functions share: owning handles for the FFmpeg objects, error values with a readable
// description, opening a file's audio stream and running its decoder.
//
//   auto in = detail::openAudioInput(path);
//   if (!in) return in.error();
//   auto done = detail::decodeFrames(*in, [&](AVFrame* f) -> Result<bool> { ...; return true; });
//
// Internal to platform/media; each object belongs to the one call that made it.

#include "base/Error.h"
#include "platform/media/Media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include <QString>

#include <functional>
#include <memory>

namespace uvo::media::detail {

struct InputCloser { void operator()(AVFormatContext* c) const { avformat_close_input(&c); } };
struct OutputCloser {
    void operator()(AVFormatContext* c) const
    {
        if (c && c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct CodecCloser { void operator()(AVCodecContext* c) const { avcodec_free_context(&c); } };
struct PacketFree { void operator()(AVPacket* p) const { av_packet_free(&p); } };
struct FrameFree { void operator()(AVFrame* f) const { av_frame_free(&f); } };
struct SwrFree { void operator()(SwrContext* s) const { swr_free(&s); } };
struct FifoFree { void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); } };

using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoFree>;

// FFmpeg's own text for an error code.
QString describeAv(int averror);

// An error of the media domain: `what` (a sentence for the user) naming the file, plus FFmpeg's
// reason when there is one.
Error mediaError(MediaErrorCode code, const QString& what, const QString& path, int averror = 0);

// The path as FFmpeg should open it: always through the plain file protocol, so that a name that looks
// like a URL ("http:…") is never taken for one.
QByteArray fileUrl(const QString& path);

// An opened source with its best audio stream and that stream's decoder.
//
// Times are on the file's timeline: seconds from the start of the file, which is where its earliest
// audio or video stream starts. A movie's sound may start later than its picture (an MP4 edit list, an
// MPEG program stream whose audio packets begin after the video's); then the audio's first sample lies
// at `audioStartSeconds()` > 0, and a transcript time read off the audio must include that offset.
struct AudioInput {
    QString path;
    InputPtr format;
    AVStream* stream = nullptr;
    CodecPtr decoder;
    int64_t origin = 0;  // the file's start, in the audio stream's time base

    // Seconds on the file's timeline for a timestamp in the audio stream's time base.
    double secondsOf(int64_t ts) const;
    // The timestamp in the audio stream's time base for seconds on the file's timeline.
    int64_t timestampOf(double seconds) const;
    // Where the audio stream starts on the file's timeline (0 when it does not say).
    double audioStartSeconds() const;
};

// Opens only the container types the program accepts (MPEG-4/QuickTime, MPEG, MP3, WAV, AIFF, FLAC).
Result<AudioInput> openAudioInput(const QString& path);

// Reads the stream's packets from the current position and decodes them. `onFrame` returns false to
// stop early. Packets that end before `skipBeforeSeconds` are not decoded at all (a cheap way past the
// part of a file before a range). Isolated undecodable packets are skipped as players do; a run of them,
// or a read error, is an error.
Result<void> decodeFrames(AudioInput& in, const std::function<Result<bool>(AVFrame*)>& onFrame,
                          double skipBeforeSeconds = -1.0);

}  // namespace uvo::media::detail

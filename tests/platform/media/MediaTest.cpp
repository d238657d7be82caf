// The media layer against files generated with the ffmpeg tool: every accepted type, exact ranges,
// channel mixing, and bad input that must give an error rather than a crash.
#include "platform/media/Media.h"
#include "tests/platform/media/LateAudioMovie.h"
#include "tests/platform/media/MediaFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cmath>

using namespace uvo;
using namespace uvo::fixtures;

namespace {

// Container options for each accepted source type, with a 25 fps video track for the movie types.
struct SourceType {
    // Also chooses the container, since ffmpeg goes by the output name. The mpg entry names its
    // format explicitly as well.
    const char* extension;
    QStringList codecArgs;
    bool withVideo;
};

const std::vector<SourceType>& sourceTypes()
{
    static const std::vector<SourceType> types = {
        {"mp4", {"-c:v", "mpeg4", "-c:a", "aac"}, true},
        {"mov", {"-c:v", "mpeg4", "-c:a", "aac"}, true},
        {"mpg", {"-c:v", "mpeg1video", "-c:a", "mp2", "-f", "mpeg"}, true},
        {"mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, false},
        {"wav", {"-c:a", "pcm_s16le"}, false},
        {"aiff", {"-c:a", "pcm_s16be"}, false},
        {"flac", {"-c:a", "flac"}, false},
        {"m4a", {"-c:a", "aac"}, false},
    };
    return types;
}

// `audio` is a lavfi audio source; the movie types get a small test picture as long as the audio.
QString makeSource(const SourceType& type, const QString& stem, const QString& audio, double seconds)
{
    QStringList args{"-f", "lavfi", "-i", audio};
    if (type.withVideo)
        args << "-f" << "lavfi" << "-i"
             << QStringLiteral("testsrc=size=32x32:rate=25:duration=%1").arg(seconds);
    // The codec options must follow all inputs, because ffmpeg applies options to the next file
    // named, which is now the output.
    args += type.codecArgs;
    return generate(stem + "." + type.extension, args);
}

QString stereoTone(double seconds)
{
    return QStringLiteral("aevalsrc=exprs='0.4*sin(2*PI*440*t)|0.4*sin(2*PI*440*t)':s=44100:d=%1").arg(seconds);
}

// Silence with a 1 kHz burst from 12.0 to 12.5 s: the burst's position shows where a cut landed.
QString burstAt12(double seconds)
{
    // The quotes keep the commas of the expression from being read as separators between filters.
    return QStringLiteral("aevalsrc=exprs='if(between(t,12,12.5),0.8*sin(2*PI*1000*t),0)':s=44100:d=%1").arg(seconds);
}

// Returns the bare values without keys. When ffprobe fails the result is empty, so a comparison
// with an expected value fails too.
QString probe(const QString& path, const QString& entries)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-show_entries", entries, "-of", "default=noprint_wrappers=1:nokey=1", path});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString outPath(const QString& name) { return QDir(folder()).filePath(name); }

}  // namespace

TEST(MediaTest, every_accepted_type_reports_its_audio_duration_and_decodes_to_16k_mono)
{
    for (const SourceType& type : sourceTypes()) {
        SCOPED_TRACE(type.extension);
        const QString src = makeSource(type, "tone", stereoTone(5.0), 5.0);
        ASSERT_FALSE(src.isEmpty());

        auto d = media::loadAudioDuration(src);
        ASSERT_TRUE(d.ok()) << qPrintable(d.error().description);
        // The tolerance leaves room for codecs that work in whole frames: 1152 samples at 44100 Hz
        // are about 26 ms.
        EXPECT_NEAR(*d, 5.0, 0.06);
        // Both ways of asking for the duration must agree on the same file.
        EXPECT_NEAR(media::audioDurationSeconds(src), *d, 1e-12);

        auto x = media::decodeMono16k(src);
        ASSERT_TRUE(x.ok()) << qPrintable(x.error().description);
        EXPECT_NEAR(static_cast<double>(x->size()) / media::kEngineSampleRate, 5.0, 0.08);
        // The 440 Hz tone survives the resampling, at the amplitude of each channel (0.4).
        const double p440 = tonePower(*x, media::kEngineSampleRate, 440.0, 8000, 48000);
        EXPECT_NEAR(p440, 0.4 * 0.4 / 4.0, 0.01);
        // A frequency that was not played shows that the power above comes from the tone and not
        // from noise spread over the spectrum.
        EXPECT_LT(tonePower(*x, media::kEngineSampleRate, 1000.0, 8000, 48000), p440 / 1000.0);
    }
}

TEST(MediaTest, a_movie_reports_the_duration_of_its_audio_not_of_the_container)
{
    // The picture lasts 6 s and the sound 4 s, so an answer near 6 would have come from the
    // container or the video stream.
    const QString src = generate("long-picture.mp4",
                                 {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=25:duration=6", "-f", "lavfi", "-i",
                                  stereoTone(4.0), "-c:v", "mpeg4", "-c:a", "aac"});
    ASSERT_FALSE(src.isEmpty());
    auto d = media::loadAudioDuration(src);
    ASSERT_TRUE(d.ok());
    EXPECT_NEAR(*d, 4.0, 0.05);
}

TEST(MediaTest, channels_are_mixed_to_their_mean)
{
    struct Case { const char* name; const char* exprs; double expectedRms; };
    // The expected values tell a mean from a sum. One channel at 0.5 beside silence averages to a
    // sine of 0.25, with an RMS of about 0.177, where a sum would give 0.354. Opposite channels
    // cancel out.
    const Case cases[] = {
        {"left-only", "0.5*sin(2*PI*440*t)|0", 0.25 / std::sqrt(2.0)},
        {"same", "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t)", 0.5 / std::sqrt(2.0)},
        {"opposite", "0.5*sin(2*PI*440*t)|-0.5*sin(2*PI*440*t)", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString src = generate(QString("mix-%1.wav").arg(c.name),
                                     {"-f", "lavfi", "-i", QString("aevalsrc=exprs='%1':s=48000:d=2").arg(c.exprs)});
        auto x = media::decodeMono16k(src);
        ASSERT_TRUE(x.ok());
        EXPECT_NEAR(rms(*x), c.expectedRms, 0.005);
    }
}

TEST(MediaTest, export_cuts_the_exact_range_of_every_type_into_aac_m4a)
{
    for (const SourceType& type : sourceTypes()) {
        SCOPED_TRACE(type.extension);
        const QString src = makeSource(type, "burst", burstAt12(20.0), 20.0);
        ASSERT_FALSE(src.isEmpty());

        struct Range { double start, duration, expectedLength; double burstAt; };  // burstAt < 0: none
        // The source lasts 20 s with its burst at 12 s. A cut from 10 finds it at 2, and a cut
        // from 11.5 finds it at 0.5 and is shortened to 8.5 s although 60 were asked for. The cut
        // from 0 to 5 ends before the burst.
        for (const Range r : {Range{10.0, 4.0, 4.0, 2.0}, Range{11.5, 60.0, 8.5, 0.5}, Range{0.0, 5.0, 5.0, -1.0}}) {
            SCOPED_TRACE(r.start);
            const QString out = outPath(QString("cut-%1-%2.m4a").arg(type.extension).arg(r.start));
            auto e = media::exportAudioRange(src, r.start, r.duration, out);
            ASSERT_TRUE(e.ok()) << qPrintable(e.error().description);

            EXPECT_EQ(probe(out, "stream=codec_name"), "aac");
            EXPECT_TRUE(probe(out, "format=format_name").startsWith("mov,mp4,m4a"));
            // The length is checked twice, once as the file states it and once below by the
            // samples that decode, since the two could differ.
            EXPECT_NEAR(media::audioDurationSeconds(out), r.expectedLength, 0.05);

            auto x = media::decodeMono16k(out);
            ASSERT_TRUE(x.ok()) << qPrintable(x.error().description);
            EXPECT_NEAR(static_cast<double>(x->size()) / media::kEngineSampleRate, r.expectedLength, 0.05);
            // The threshold lies well below the burst's peak of 0.8, which a 1 kHz sine passes
            // within its first quarter of a millisecond, yet high enough to ignore faint coding
            // noise before it.
            const long onset = firstAbove(*x, 0.3f);
            if (r.burstAt < 0) {
                EXPECT_EQ(onset, -1);
            } else {
                // firstAbove() returns -1 when it finds nothing, so a lost burst is reported as
                // such and not as a wrong position.
                ASSERT_GE(onset, 0);
                EXPECT_NEAR(static_cast<double>(onset) / media::kEngineSampleRate, r.burstAt, 0.025);
            }
        }
    }
}

TEST(MediaTest, export_keeps_mono_mono_and_stereo_stereo)
{
    // The mono source uses 22050 Hz so that a fixed output rate of 44100 or 48000 would show up in
    // the check below.
    const QString mono = generate("mono.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=2"});
    const QString stereo = generate("stereo.flac", {"-f", "lavfi", "-i", stereoTone(2.0)});
    ASSERT_TRUE(media::exportAudioRange(mono, 0.0, 2.0, outPath("mono.m4a")).ok());
    ASSERT_TRUE(media::exportAudioRange(stereo, 0.0, 2.0, outPath("stereo.m4a")).ok());
    EXPECT_EQ(probe(outPath("mono.m4a"), "stream=channels"), "1");
    EXPECT_EQ(probe(outPath("mono.m4a"), "stream=sample_rate"), "22050");
    EXPECT_EQ(probe(outPath("stereo.m4a"), "stream=channels"), "2");
}

TEST(MediaTest, export_errors_name_the_problem)
{
    const QString src = generate("short.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=3"});
    struct Case { const char* name; double start, duration; QString out; media::MediaErrorCode code; };
    // The source lasts 3 s, so a range from 10 s holds nothing, just like a range of zero length.
    // The last target lies in a folder that nobody creates, so the source is fine and the writing
    // fails.
    const Case cases[] = {
        {"past the end", 10.0, 5.0, outPath("past.m4a"), media::MediaErrorCode::Empty},
        {"empty range", 1.0, 0.0, outPath("none.m4a"), media::MediaErrorCode::Empty},
        {"unwritable", 0.0, 1.0, QDir(folder()).filePath("no-such-folder/x.m4a"), media::MediaErrorCode::WriteFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = media::exportAudioRange(src, c.start, c.duration, c.out);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().domain, "media");
        EXPECT_EQ(e.error().code, static_cast<int>(c.code));
        EXPECT_FALSE(e.error().description.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(c.out)) << "a failed export leaves no file behind";
    }
}

TEST(MediaTest, a_failed_export_deletes_what_it_had_written)
{
    // AAC whose packets turn to noise after the first second: the export has written the first second
    // when the decoder gives up.
    const QString whole = generate("to-garble.m4a", {"-f", "lavfi", "-i", stereoTone(20.0), "-c:a", "aac", "-movflags",
                                                     "+faststart"});  // the index first: it survives
    QFile wf(whole);
    ASSERT_TRUE(wf.open(QIODevice::ReadOnly));
    QByteArray bytes = wf.readAll();
    // The tag marks the start of the coded audio. With the index in front of it, everything
    // overwritten further on is sound data.
    const qsizetype mdat = bytes.indexOf("mdat");
    ASSERT_GT(mdat, 0);
    QRandomGenerator rng(3);
    // The 20000 bytes after the tag stay intact, so decoding begins normally. The fixed seed gives
    // the same noise on every run.
    for (qsizetype i = mdat + 20000; i < bytes.size(); ++i) bytes[i] = static_cast<char>(rng.bounded(256));
    const QString garbled = writeBytes("garbled-after-1s.m4a", bytes);

    struct Case { const char* name; QString source; double start, duration; media::MediaErrorCode code; };
    // The first case fails midway through decoding, the second before there is a sample to write,
    // as the source ends at 20 s and the range starts at 30. Neither may leave an output file.
    const Case cases[] = {
        {"audio turns to noise", garbled, 0.0, 20.0, media::MediaErrorCode::DecodeFailed},
        {"range past the end", whole, 30.0, 5.0, media::MediaErrorCode::Empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The replacement works on the finished name: "partial-audio-turns-to-noise.m4a".
        const QString out = outPath(QString("partial-%1.m4a").arg(c.name).replace(' ', '-'));
        auto e = media::exportAudioRange(c.source, c.start, c.duration, out);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().code, static_cast<int>(c.code)) << qPrintable(e.error().description);
        EXPECT_FALSE(QFileInfo::exists(out));
    }
}

namespace {

// The start of a file's first audio stream as ffprobe reports it.
double probedAudioStart(const QString& path)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=start_time", "-of",
                        "default=noprint_wrappers=1:nokey=1", path});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toDouble();
}

}  // namespace

TEST(MediaTest, a_movie_whose_sound_starts_late_keeps_the_files_times)
{
    // Picture from 0 to 8 s, sound from 2 s with a tone at 3 s of the file.
    const LateAudioMovie movie{"mp4", 8.0, 2.0, 3.0};
    struct Range { double start, duration; double toneAt; double length; };  // toneAt < 0: no tone
    // Each tone position is 3 s minus the start of the cut. Where a cut begins before the sound,
    // the gap must come out as silence: from 1.0 the tone lies at 2.0, and if the gap were dropped
    // it would lie at 1.0.
    const Range ranges[] = {
        {0.0, 8.0, 3.0, 8.0},    // a whole-file cut (a run's only chunk, a playback copy)
        {1.0, 3.0, 2.0, 3.0},    // begins 1 s before the sound
        {2.5, 60.0, 0.5, 5.5},   // inside the sound, cut at its end
        {0.0, 1.5, -1.0, 1.5},   // wholly before the sound: silence
    };
    for (const char* format : {"mp4", "mpeg"}) {
        SCOPED_TRACE(format);
        LateAudioMovie m = movie;
        m.format = format;
        const QString src = writeLateAudioMovie(QString("late-sound.%1").arg(format), m);
        ASSERT_FALSE(src.isEmpty());
        // What a player (and ffprobe) sees: the sound starts about 2 s in. An MP4's AAC priming
        // puts its stated start a few milliseconds early, as the camera's files do.
        EXPECT_NEAR(probedAudioStart(src) - (std::string(format) == "mpeg" ? 0.5 : 0.0), 2.0, 0.05);

        auto d = media::loadAudioDuration(src);
        ASSERT_TRUE(d.ok()) << qPrintable(d.error().description);
        // A program stream states only an estimate (its last audio timestamp).
        EXPECT_NEAR(*d, 8.0, std::string(format) == "mpeg" ? 0.1 : 0.05) << "the sound ends 8 s into the file";

        for (const Range& r : ranges) {
            SCOPED_TRACE(r.start);
            const QString out = outPath(QString("late-%1-%2.m4a").arg(format).arg(r.start));
            auto e = media::exportAudioRange(src, r.start, r.duration, out);
            ASSERT_TRUE(e.ok()) << qPrintable(e.error().description);
            auto x = media::decodeMono16k(out);
            ASSERT_TRUE(x.ok()) << qPrintable(x.error().description);
            // The length includes the silence before the sound, so the cut from 0 to 1.5 gives 1.5
            // s although the source has no sound there.
            EXPECT_NEAR(static_cast<double>(x->size()) / media::kEngineSampleRate, r.length, 0.05);
            const long onset = firstAbove(*x, 0.3f);
            if (r.toneAt < 0) {
                EXPECT_EQ(onset, -1);
            } else {
                ASSERT_GE(onset, 0);
                EXPECT_NEAR(static_cast<double>(onset) / media::kEngineSampleRate, r.toneAt, 0.025);
            }
        }
    }
}

TEST(MediaTest, sound_said_to_start_hours_after_the_picture_keeps_its_own_timeline)
{
    // A header whose sound would begin an hour after a one-second picture is not believed: a
    // playback copy would otherwise start with an hour of silence.
    struct Case { double audioStart; double duration; double toneInCut; };
    // The sound lasts 2 s in both cases, with the tone 1 s after it begins. On the file's timeline
    // the first case is 4 s long with the tone at 3 s. The second counts from the sound itself,
    // giving 2 s with the tone at 1 s.
    const Case cases[] = {
        {2.0, 4.0, 3.0},        // late by seconds: on the file's timeline
        {3601.0, 2.0, 1.0},     // late by over an hour: from the sound's own start
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audioStart);
        LateAudioMovie m{"mp4", c.audioStart + 2.0, c.audioStart, c.audioStart + 1.0};
        // The picture ends after 1 s, long before the sound. Even the case that starts after an
        // hour encodes just 25 pictures and 2 s of sound, so the file stays small.
        m.pictureSeconds = 1.0;
        const QString src = writeLateAudioMovie(QString("sound-at-%1.mp4").arg(c.audioStart), m);
        ASSERT_FALSE(src.isEmpty());
        auto d = media::loadAudioDuration(src);
        ASSERT_TRUE(d.ok());
        EXPECT_NEAR(*d, c.duration, 0.05);
        const QString out = outPath(QString("sound-at-%1.m4a").arg(c.audioStart));
        // The cut uses the duration just reported, so a duration and an export that followed
        // different timelines would disagree in the tone's position.
        ASSERT_TRUE(media::exportAudioRange(src, 0.0, *d, out).ok());
        auto x = media::decodeMono16k(out);
        ASSERT_TRUE(x.ok());
        // If no tone is found, the -1 becomes a time just below 0, far from both expected
        // positions.
        EXPECT_NEAR(static_cast<double>(firstAbove(*x, 0.3f)) / media::kEngineSampleRate, c.toneInCut, 0.025);
    }
}

namespace {

// Runs ffmpeg writing to its standard output, as a recorder piping into a file does: the writer can
// never go back to fill in the length.
QString generatePiped(const QString& name, const QStringList& args)
{
    QProcess p;
    p.start("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error"} + args + QStringList{"pipe:1"});
    // The tool's whole output is held in memory until it ends and is then stored as a file under
    // the fixture's name.
    if (!p.waitForFinished(120000) || p.exitCode() != 0) return {};
    return writeBytes(name, p.readAllStandardOutput());
}

}  // namespace

TEST(MediaTest, a_file_that_states_no_duration_is_measured_by_decoding)
{
    // The format has to be named with "-f", as a pipe has no extension to tell it from.
    const QString flac30 = generatePiped("piped-30s.flac", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=30",
                                                             "-c:a", "flac", "-f", "flac"});
    const QString flacStereo = generatePiped("piped-stereo.flac", {"-f", "lavfi", "-i", stereoTone(5.5), "-c:a", "flac",
                                                                   "-f", "flac"});
    QFile f(flac30);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    ASSERT_GT(bytes.size(), 8192);
    // The header alone: no frame follows it.
    const QString headerOnly = writeBytes("piped-header-only.flac", bytes.left(bytes.indexOf("\xff\xf8", 4) > 0
                                                                                   ? bytes.indexOf("\xff\xf8", 4)
                                                                                   : 42));
    // If the file did state a duration, the cases below would pass without anything being measured
    // by decoding.
    ASSERT_TRUE(probe(flac30, "stream=duration") == "N/A") << "the fixture states no duration";

    // seconds < 0: an error; 0: as long as what decodes.
    struct Case { const char* name; QString path; double seconds; };
    // The file cut to a third has no exact length to expect, as the cut falls somewhere inside a
    // frame. Its duration is compared with what decodes and must exceed 5 s, which rules out
    // agreement on next to nothing.
    const Case cases[] = {
        {"FLAC to a pipe, 30 s", flac30, 30.0},
        {"stereo FLAC to a pipe, 5.5 s", flacStereo, 5.5},
        {"the same cut after a third", writeBytes("piped-cut.flac", bytes.left(bytes.size() / 3)), 0.0},
        {"its header alone", headerOnly, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = media::loadAudioDuration(c.path);
        if (c.seconds < 0) {
            ASSERT_FALSE(d.ok());
            EXPECT_EQ(d.error().code, static_cast<int>(media::MediaErrorCode::Empty));
            EXPECT_FALSE(d.error().description.isEmpty());
        } else {
            ASSERT_TRUE(d.ok()) << qPrintable(d.error().description);
            auto x = media::decodeMono16k(c.path);
            ASSERT_TRUE(x.ok());
            // The measured duration is held against the decoder's own output, so both must stop at
            // the same place even in a damaged file.
            EXPECT_NEAR(*d, static_cast<double>(x->size()) / media::kEngineSampleRate, 0.01);
            if (c.seconds > 0) EXPECT_NEAR(*d, c.seconds, 0.01);
            if (c.seconds == 0) EXPECT_GT(*d, 5.0);
        }
    }
}

TEST(MediaTest, bad_input_is_a_clear_error_for_every_operation)
{
    QByteArray noise(64 * 1024, '\0');
    // A fixed seed keeps the noise the same from run to run, and with it the error that is
    // expected.
    QRandomGenerator rng(7);
    for (char& b : noise) b = static_cast<char>(rng.bounded(256));

    // A WAV header that announces no samples at all.
    QByteArray emptyWav("RIFF");
    auto le32 = [](QByteArray& a, quint32 v) { for (int i = 0; i < 4; ++i) a.append(char((v >> (8 * i)) & 0xff)); };
    auto le16 = [](QByteArray& a, quint16 v) { a.append(char(v & 0xff)); a.append(char(v >> 8)); };
    // A complete header for 16-bit mono PCM at 16000 Hz: 32000 bytes per second and 2 bytes per
    // sample. Every field is consistent, and the data chunk's length of 0 is what leaves the file
    // without sound.
    le32(emptyWav, 36); emptyWav += "WAVEfmt "; le32(emptyWav, 16); le16(emptyWav, 1); le16(emptyWav, 1);
    le32(emptyWav, 16000); le32(emptyWav, 32000); le16(emptyWav, 2); le16(emptyWav, 16); emptyWav += "data";
    le32(emptyWav, 0);

    const QString videoOnly = generate("video-only.mp4", {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=25:duration=1",
                                                          "-c:v", "mpeg4"});
    // An MPEG-4 file whose index sits at the end, cut in half: the index is gone.
    const QString whole = generate("whole.mp4", {"-f", "lavfi", "-i", stereoTone(3.0), "-c:a", "aac"});
    QFile wf(whole);
    ASSERT_TRUE(wf.open(QIODevice::ReadOnly));
    const QByteArray wholeBytes = wf.readAll();
    // The playlist below points to this working file, so its refusal concerns the playlist itself
    // and not what it refers to.
    const QString wav = generate("for-playlist.wav", {"-f", "lavfi", "-i", "sine=duration=1"});

    using C = media::MediaErrorCode;
    struct Case { QString name; QString path; C code; bool durationFails; };
    // The codes separate three situations: a source that cannot be opened as media, one that opens
    // but has no audio stream, and one with an audio stream but no samples. A name shaped like a
    // web address is treated like a missing file.
    const Case cases[] = {
        {"text", writeBytes("notes.txt", "これは音声ではありません\n"), C::OpenFailed, true},
        {"zero bytes", writeBytes("zero.wav", {}), C::OpenFailed, true},
        {"noise", writeBytes("noise.mp3", noise), C::OpenFailed, true},
        {"missing", QDir(folder()).filePath("missing.wav"), C::OpenFailed, true},
        {"url-like name", "http://127.0.0.1:9/a.wav", C::OpenFailed, true},
        {"video only", videoOnly, C::NoAudio, true},
        {"truncated index", writeBytes("truncated.mp4", wholeBytes.left(wholeBytes.size() / 2)), C::OpenFailed, true},
        {"playlist", writeBytes("list.m3u8", "#EXTM3U\n#EXTINF:1,\n" + wav.toUtf8() + "\n"), C::OpenFailed, true},
        // It states no length, and measuring it finds nothing to transcribe.
        {"no samples", writeBytes("empty.wav", emptyWav), C::Empty, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        auto d = media::loadAudioDuration(c.path);
        EXPECT_EQ(!d.ok(), c.durationFails);
        if (!d.ok()) {
            EXPECT_EQ(d.error().code, static_cast<int>(c.code));
        }

        // Decoding and exporting must fail with the same code as the duration query, so one cause
        // is reported alike whichever call comes first.
        auto x = media::decodeMono16k(c.path);
        ASSERT_FALSE(x.ok());
        EXPECT_EQ(x.error().domain, "media");
        EXPECT_EQ(x.error().code, static_cast<int>(c.code));
        EXPECT_FALSE(x.error().description.isEmpty());

        auto e = media::exportAudioRange(c.path, 0.0, 1.0, outPath("bad.m4a"));
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().code, static_cast<int>(c.code));
    }
}

TEST(MediaTest, damaged_or_cut_files_never_crash_and_never_yield_more_than_they_hold)
{
    for (const SourceType& type : sourceTypes()) {
        SCOPED_TRACE(type.extension);
        const QString src = makeSource(type, "damage", stereoTone(6.0), 6.0);
        QFile f(src);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();

        // A copy is altered, because the cut and header variants below still need the undamaged
        // bytes.
        QByteArray garbled = bytes;
        QRandomGenerator rng(11);
        // Overwrites at most 2048 bytes from a third of the way in, and the second bound keeps a
        // shorter file from being overrun.
        for (qsizetype i = bytes.size() / 3; i < bytes.size() / 3 + 2048 && i < bytes.size(); ++i)
            garbled[i] = static_cast<char>(rng.bounded(256));
        // Three kinds of damage: an end that is missing, a stretch of noise inside, and nothing
        // but the first 64 bytes. What they hit depends on the container, so the same cut may cost
        // one type its index and another merely some sound.
        for (const auto& [label, data] : {std::pair{"cut", bytes.left(bytes.size() * 2 / 3)},
                                          std::pair{"garbled", garbled}, std::pair{"header", bytes.left(64)}}) {
            SCOPED_TRACE(label);
            const QString path = writeBytes(QString("damaged-%1.%2").arg(label).arg(type.extension), data);
            (void)media::audioDurationSeconds(path);
            // Success and failure are both accepted, since some types can be decoded up to the
            // damage. A failure must still come with a description.
            auto x = media::decodeMono16k(path);
            if (x.ok()) {
                // The source holds 6 s, and 1600 extra samples allow 0.1 s of codec padding: 97600
                // at most. A damaged length field must not turn into more sound than that.
                EXPECT_LE(x->size(), 6u * 16000u + 1600u);
            } else {
                EXPECT_FALSE(x.error().description.isEmpty());
            }
            // The range starts at 1 s, so the export has to reach into a file that may end or
            // break before it. As above, an error is fine if it says something.
            auto e = media::exportAudioRange(path, 1.0, 3.0, outPath("damaged.m4a"));
            if (!e.ok()) {
                EXPECT_FALSE(e.error().description.isEmpty());
            }
        }
    }
}

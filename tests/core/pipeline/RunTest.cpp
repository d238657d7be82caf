// The run driver with fake engines over generated silent sources: progress texts, chunk files, engine
// builds and put-backs, error exits, cancel, speaker matching and the line pool.
#include "core/pipeline/ChunkStep.h"
#include "core/dictionary/CustomDictionaryStore.h"
#include "core/dictionary/DictionaryFile.h"
#include "platform/media/Media.h"
#include "tests/core/pipeline/PipelineFakes.h"
#include "tests/platform/media/MediaFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QtEndian>
#include <QTimer>

#include <gtest/gtest.h>

using namespace uvo;
using namespace uvo::test;

namespace {

// Silence at 8 kHz: cheap to encode, so chunk exports of minutes take a moment.
QString silence(int seconds)
{
    // The length is part of the name, so sources of different lengths never share a file.
    return fixtures::generate(QString("silence-%1.wav").arg(seconds),
                              {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", QString::number(seconds)});
}

// 400 s of AAC silence whose packets turn to noise `seconds` in: the decoder gives up there, so
// the export of the chunk that reaches it fails after writing part of its file.
QString garbledAfter(int seconds)
{
    // `+faststart` puts the index ahead of the sound data. Everything from a point inside "mdat"
    // to the end of the file can then be overwritten while the headers stay readable, so the file
    // opens and fails only during decoding.
    const QString whole = fixtures::generate("to-garble-400s.m4a", {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t",
                                                                     "400", "-c:a", "aac", "-movflags", "+faststart"});
    QFile f(whole);
    // An empty path makes the caller fall back to plain silence. That run succeeds, so the case
    // fails on its expected error text instead of passing unnoticed.
    if (!f.open(QIODevice::ReadOnly)) return {};
    QByteArray bytes = f.readAll();
    const qsizetype mdat = bytes.indexOf("mdat");
    if (mdat < 0) return {};
    // Silence gives packets of nearly equal size, so a share of the bytes stands for the same
    // share of the time: 320 s of 400 starts the noise 80% into the data. The product comes before
    // the division, since `seconds / 400` alone would be 0 in whole numbers. `seconds` must be
    // above 0, or the "mdat" tag itself is overwritten.
    const qsizetype from = mdat + (bytes.size() - mdat) * seconds / 400;
    // A fixed seed gives the same noise in every run. The generator relies on the wrap-around of
    // unsigned 32-bit arithmetic, and the top byte is taken because the low bits of such a
    // sequence repeat after a short period.
    quint32 noise = 12345;
    for (qsizetype i = from; i < bytes.size(); ++i) {
        noise = noise * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(noise >> 24);
    }
    return fixtures::writeBytes(QString("garbled-at-%1s.m4a").arg(seconds), bytes);
}

// One turn at 10–12 s of every chunk, and one line over whatever range is asked.
void oneTurnPerChunk(RunHarness& h)
{
    // Turn times count from the start of the chunk, not of the source; the run adds the chunk's
    // start when it makes the rows.
    h.diarizer->respond = [](const QUrl&, size_t) { return Result<std::vector<SpeakerTurn>>({turn("Person 1", 10, 12)}); };
    // With one window per chunk, `n` is also the chunk's index, so "line1" in a row shows that it
    // came from the second chunk.
    h.transcriber->respond = [](const TranscribeCall& c, size_t n) {
        return output({line(QString("line%1").arg(n), c.range.start.seconds(), c.range.end().seconds())}, QString("ja"));
    };
}

// Checked after success, error and cancel alike, since each way out of a run has to clear all
// three flags.
bool flagsCleared(const TranscriptionViewModel& vm)
{
    return !vm.isProcessing() && !vm.isRunning() && !vm.isRequestCancel();
}

}  // namespace

TEST(RunTest, a_three_chunk_run_reports_each_step_and_deletes_every_chunk_file)
{
    RunHarness h;
    oneTurnPerChunk(h);
    // Chunk i starts at i × 180 s and reaches 60 s into the next one, so 400 s need three chunks.
    const QString source = silence(400);  // 3-minute chunks: 0–240, 180–420 (cut at 400), 360–400
    std::vector<double> chunkDurations;
    std::vector<size_t> rowsSeenDuringRun;
    // The earlier answer is copied before it is replaced. Calling `h.diarizer->respond` from
    // inside the new lambda would call the lambda itself without end.
    auto respond = h.diarizer->respond;
    h.diarizer->respond = [&](const QUrl& url, size_t n) {
        // The length has to be measured while the engine is being asked, because the run deletes
        // the chunk file afterwards.
        chunkDurations.push_back(media::audioDurationSeconds(url.toLocalFile()));
        rowsSeenDuringRun.push_back(h.vm->segments().size());
        if (n == 0) h.vm->setSelectedURL(QUrl::fromLocalFile(silence(10)));  // does not change the run's file
        return respond(url, n);
    };
    h.run(source);

    // The whole list is compared, so an extra, missing or repeated text fails too. The
    // identification text does not appear because each chunk has a single window.
    const QStringList expected{
        "音声長さ取得中...",
        "音声分割中... (チャンク1/3)", "話者分離中... (チャンク1/3)", "文字起こし中... (チャンク1/3, 1/1)",
        "音声分割中... (チャンク2/3)", "話者分離中... (チャンク2/3)", "文字起こし中... (チャンク2/3, 1/1)",
        "音声分割中... (チャンク3/3)", "話者分離中... (チャンク3/3)", "文字起こし中... (チャンク3/3, 1/1)",
        "完了"};
    EXPECT_EQ(h.progress, expected);

    ASSERT_EQ(h.diarizer->calls.size(), 3u);
    // The file name carries the chunk's index from 0, while the progress texts count from 1.
    // Without a match `captured(1)` is empty and the comparison below fails.
    const QRegularExpression name("/chunk_(\\d)_[0-9A-F-]{36}\\.m4a$");
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(h.diarizer->fileExisted[i]);
        EXPECT_EQ(name.match(h.diarizer->calls[i].toLocalFile()).captured(1), QString::number(i));
        // Both engines work on the same exported file, so it must outlive the diarization and go
        // only after the last window.
        EXPECT_EQ(h.transcriber->calls[i].url, h.diarizer->calls[i]);
    }
    ASSERT_EQ(chunkDurations.size(), 3u);
    // The lengths follow from the spans: 240 − 0, 400 − 180 and 400 − 360. The tolerance leaves
    // room for the encoder's whole packets.
    EXPECT_NEAR(chunkDurations[0], 240.0, 0.05);
    EXPECT_NEAR(chunkDurations[1], 220.0, 0.05);
    EXPECT_NEAR(chunkDurations[2], 40.0, 0.05);
    // Chunks 2 and 3 still see an empty table although earlier chunks have their lines: the rows
    // appear only when the run is complete.
    EXPECT_EQ(rowsSeenDuringRun, (std::vector<size_t>{0, 0, 0}));
    EXPECT_TRUE(RunHarness::chunkFiles().isEmpty());

    // Each chunk built both engines and put the stubs back.
    EXPECT_EQ(h.factory->calls.count("diarizer"), 3);
    EXPECT_EQ(h.factory->calls.count("transcriber:large-v3-v20240930_626MB"), 3);
    // The cast gives null for any other engine, so these two lines fail if a fake is still in its
    // field.
    EXPECT_TRUE(std::dynamic_pointer_cast<StubDiarizationService>(h.vm->diarizer()));
    EXPECT_TRUE(std::dynamic_pointer_cast<StubTranscriptionService>(h.vm->transcriber()));

    const auto& rows = h.vm->segments();
    ASSERT_EQ(rows.size(), 3u);
    // Chunk start plus the turn's 10 s: 0 + 10, 180 + 10 and 360 + 10.
    const double starts[] = {10, 190, 370};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(rows[i].startTime, starts[i]);
        EXPECT_DOUBLE_EQ(rows[i].endTime, starts[i] + 2);
        // Only part of the text is compared, since the text layer may add punctuation to a
        // Japanese line.
        EXPECT_TRUE(rows[i].text.contains(QString("line%1").arg(i))) << qPrintable(rows[i].text);
        EXPECT_EQ(rows[i].speakerDisplayName, "Person 1");
    }
    EXPECT_TRUE(flagsCleared(*h.vm));
}

TEST(RunTest, every_failure_ends_the_run_with_its_description_and_no_chunk_file)
{
    // The two flags say which engine is left in its field after the error. An engine that fails
    // while working is not replaced by its stub, whereas one that could not be built never got
    // into the field.
    struct Case {
        const char* name;
        std::function<void(RunHarness&)> arrange;
        QString description;
        bool diarizerStaysReal, transcriberStaysReal;
        QString source = {};  // the 400 s of silence unless set
    };
    // One call per engine and chunk makes `n == 1` the second chunk. The garbled source breaks at
    // 320 s: chunk 1 (0–240 s) exports whole, and chunk 2 (from 180 s) fails about 140 s into its
    // file, before its engines are built, so both stubs are in place.
    const Case cases[] = {
        {"diarization fails in chunk 2",
         [](RunHarness& h) {
             // `ok` is held by value in the new lambda because `arrange` has returned long before
             // the run calls it.
             auto ok = h.diarizer->respond;
             h.diarizer->respond = [ok](const QUrl& u, size_t n) {
                 return n == 1 ? Result<std::vector<SpeakerTurn>>(failure("話者分離に失敗")) : ok(u, n);
             };
         },
         "話者分離に失敗", true, false},
        {"transcription fails in chunk 2",
         [](RunHarness& h) {
             auto ok = h.transcriber->respond;
             h.transcriber->respond = [ok](const TranscribeCall& c, size_t n) {
                 return n == 1 ? Result<TranscriptionOutput>(failure("文字起こしに失敗")) : ok(c, n);
             };
         },
         "文字起こしに失敗", false, true},
        {"diarization engine cannot be built", [](RunHarness& h) { h.factory->failDiarizer = true; },
         "話者分離モデルを読み込めません", false, false},
        {"speech engine cannot be built", [](RunHarness& h) { h.factory->failTranscriber = true; },
         "音声認識モデルを読み込めません", false, false},
        {"export fails half way through chunk 2: its partial file goes too", [](RunHarness&) {},
         "音声を復号できません（garbled-at-320s.m4a）: Operation not permitted", false, false, garbledAfter(320)},
    };
    const QString source = silence(400);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunHarness h;
        oneTurnPerChunk(h);
        c.arrange(h);
        // A start value that is not empty: if no error text ever appears, the check for an empty
        // list fails instead of passing by default.
        QStringList filesAtError{"not reported"};
        // Lists the folder at the moment the error text is set. Looking only after the run could
        // not tell whether the file went before or after the message.
        QObject::connect(h.vm.get(), &TranscriptionViewModel::progressTextChanged, [&] {
            if (h.vm->progressText().startsWith("エラー: ")) filesAtError = RunHarness::chunkFiles();
        });
        h.run(c.source.isEmpty() ? source : c.source);
        EXPECT_EQ(h.vm->progressText(), "エラー: " + c.description);
        EXPECT_TRUE(filesAtError.isEmpty()) << "the chunk file goes before the error is shown: "
                                            << qPrintable(filesAtError.join(","));
        // Chunk 1 had already produced its line in the cases that fail in chunk 2, and that row
        // must not appear either.
        EXPECT_TRUE(h.vm->segments().empty());
        EXPECT_TRUE(flagsCleared(*h.vm));
        EXPECT_TRUE(RunHarness::chunkFiles().isEmpty()) << qPrintable(RunHarness::chunkFiles().join(","));
        // A null cast means that the field holds something other than the stub, so the negation
        // reads as "the real engine stayed".
        EXPECT_EQ(!std::dynamic_pointer_cast<StubDiarizationService>(h.vm->diarizer()), c.diarizerStaysReal);
        EXPECT_EQ(!std::dynamic_pointer_cast<StubTranscriptionService>(h.vm->transcriber()), c.transcriberStaysReal);
    }
}

TEST(RunTest, an_unreadable_source_and_an_empty_one_are_errors)
{
    RunHarness h;
    h.run(fixtures::writeBytes("not-media.mp3", "ID3 but not really"));
    EXPECT_TRUE(h.vm->progressText().startsWith("エラー: ")) << qPrintable(h.vm->progressText());
    // The prefix "エラー: " is five characters long, so a longer text proves that a description
    // follows it. The wording itself is left open here.
    EXPECT_GT(h.vm->progressText().size(), 5);
    EXPECT_TRUE(h.diarizer->calls.empty());
    EXPECT_TRUE(flagsCleared(*h.vm));

    // A WAV without samples states no length; measuring it finds no audio, which is said as an error
    // instead of a "完了" over an empty table.
    RunHarness e;
    e.run(fixtures::generate("zero.wav", {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0"}));
    // Exactly two texts: the run stops at the measurement, before any chunk is announced.
    EXPECT_EQ(e.progress, (QStringList{"音声長さ取得中...", "エラー: 音声データがありません（zero.wav）"}));
    EXPECT_TRUE(e.vm->segments().empty());
    EXPECT_TRUE(e.diarizer->calls.empty());
    EXPECT_TRUE(flagsCleared(*e.vm));
}

TEST(RunTest, a_tail_too_short_for_one_unit_is_no_chunk_and_loses_no_row)
{
    // 8 kHz makes the lengths exact: 180.0005 s is 1,440,004 samples.
    struct Case { const char* seconds; QStringList progress; size_t rows; };
    // Set against the 1/1200 s named below, the first tail of 0.0005 s is 0.6 of a unit and makes
    // no chunk. The second, 0.00125 s or ten samples, is 1.5 units and leaves one whole unit, so a
    // second chunk is exported and diarized. It has no turns, hence no transcription text for it
    // and still one row.
    const Case cases[] = {
        {"180.0005", {"音声長さ取得中...", "音声分割中... (チャンク1/1)", "話者分離中... (チャンク1/1)",
                      "文字起こし中... (チャンク1/1, 1/1)", "完了"}, 1},
        {"180.00125", {"音声長さ取得中...", "音声分割中... (チャンク1/2)", "話者分離中... (チャンク1/2)",
                       "文字起こし中... (チャンク1/2, 1/1)", "音声分割中... (チャンク2/2)", "話者分離中... (チャンク2/2)",
                       "完了"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const QString source = fixtures::generate(QString("tail-%1.wav").arg(c.seconds),
                                                  {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", c.seconds});
        // Checks the source before relying on it: one sample lasts 0.000125 s, so a file even a
        // single sample off would fail here rather than shift the chunk count.
        ASSERT_NEAR(media::audioDurationSeconds(source), QString(c.seconds).toDouble(), 1e-9);
        RunHarness h;
        // A turn inside the first chunk only: the second one's 1/1200 s holds none.
        h.diarizer->respond = [](const QUrl&, size_t n) {
            return Result<std::vector<SpeakerTurn>>(n == 0 ? std::vector<SpeakerTurn>{turn("Person 1", 10, 12)}
                                                           : std::vector<SpeakerTurn>{});
        };
        h.transcriber->respond = [](const TranscribeCall& call, size_t) {
            return output({line("こんにちは", call.range.start.seconds(), call.range.end().seconds())}, QString("ja"));
        };
        h.vm->setChunkDurationMinutes(3);
        h.run(source);
        EXPECT_EQ(h.progress, c.progress);
        EXPECT_EQ(h.vm->segments().size(), c.rows);
        EXPECT_TRUE(RunHarness::chunkFiles().isEmpty());
    }
}

TEST(RunTest, a_source_that_states_no_duration_is_measured_and_transcribed)
{
    // FLAC written to a pipe: the encoder can never go back to put the length into the header.
    auto piped = [](int seconds) {
        QProcess ffmpeg;
        // The output goes to standard output and is saved as an ordinary file afterwards. The run
        // can therefore seek in it, but its header still lacks the total length.
        ffmpeg.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                QString("sine=frequency=440:sample_rate=8000:duration=%1").arg(seconds), "-c:a", "flac",
                                "-f", "flac", "pipe:1"});
        // Waits up to two minutes; QProcess buffers the output meanwhile, so it can be read in one
        // piece after the end.
        ffmpeg.waitForFinished(120000);
        return fixtures::writeBytes(QString("piped-%1s.flac").arg(seconds), ffmpeg.readAllStandardOutput());
    };
    struct Case { int seconds; QStringList progress; std::vector<double> chunkLengths; };
    const Case cases[] = {
        {30,
         {"音声長さ取得中...", "音声分割中... (チャンク1/1)", "話者分離中... (チャンク1/1)",
          "文字起こし中... (チャンク1/1, 1/1)", "完了"},
         {30.0}},
        {200,
         {"音声長さ取得中...", "音声分割中... (チャンク1/2)", "話者分離中... (チャンク1/2)",
          "文字起こし中... (チャンク1/2, 1/1)", "音声分割中... (チャンク2/2)", "話者分離中... (チャンク2/2)",
          "文字起こし中... (チャンク2/2, 1/1)", "完了"},
         {200.0, 20.0}},  // 0–240 s cut at the end of the sound, and 180–200 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        RunHarness h;
        oneTurnPerChunk(h);
        std::vector<double> chunkLengths;
        auto respond = h.diarizer->respond;
        // As in the three-chunk test, the file is measured inside the call, while it still exists.
        h.diarizer->respond = [&](const QUrl& url, size_t n) {
            chunkLengths.push_back(media::audioDurationSeconds(url.toLocalFile()));
            return respond(url, n);
        };
        h.vm->setChunkDurationMinutes(3);
        h.run(piped(c.seconds));
        EXPECT_EQ(h.progress, c.progress);
        EXPECT_EQ(h.vm->segments().size(), c.chunkLengths.size());  // one row per chunk
        ASSERT_EQ(chunkLengths.size(), c.chunkLengths.size());
        for (size_t i = 0; i < chunkLengths.size(); ++i) EXPECT_NEAR(chunkLengths[i], c.chunkLengths[i], 0.05);
    }
}

TEST(RunTest, a_header_claiming_an_absurd_length_is_an_error_before_any_chunk)
{
    // One second of FLAC whose stream header claims 2^36 − 1 samples at 1 Hz (over 2,000 years).
    QFile file(fixtures::generate("one-second.flac", {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "1"}));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    ASSERT_TRUE(bytes.startsWith("fLaC"));
    // 8 bytes are the "fLaC" mark and the header of the first metadata block; the next 10 hold the
    // block and frame size limits. The four fields named here then fill exactly 64 bits, stored
    // big-endian.
    const int at = 8 + 10;  // sample rate (20 bits), channels, bits per sample, total samples (36 bits)
    quint64 fields = qFromBigEndian<quint64>(bytes.constData() + at);
    // Bits 44 and up are the sample rate, set to 1 Hz. The mask keeps the 8 bits of channels and
    // sample size as they were, and the low 36 bits are all set to one. The claimed length is
    // therefore 68,719,476,735 s.
    fields = (quint64{1} << 44) | (fields & (quint64{0xFF} << 36)) | ((quint64{1} << 36) - 1);
    qToBigEndian(fields, bytes.data() + at);
    // Makes sure that the reader believes the forged header, about 6.9e10 s. Otherwise the run
    // below would be an ordinary one-second run and prove nothing about the limit.
    ASSERT_GT(media::audioDurationSeconds(fixtures::writeBytes("absurd.flac", bytes)), 6e10);

    RunHarness h;
    h.run(fixtures::folder() + "/absurd.flac");
    EXPECT_EQ(h.vm->progressText(), "エラー: 音声の長さが扱える範囲を超えています");
    EXPECT_TRUE(h.diarizer->calls.empty());
    EXPECT_TRUE(h.vm->segments().empty());
    EXPECT_TRUE(flagsCleared(*h.vm));
}

TEST(RunTest, without_a_chosen_file_nothing_happens)
{
    RunHarness h;
    // Set beforehand so that the check below shows the run clearing the request, not merely
    // finding it off.
    h.vm->setIsRequestCancel(true);
    QCoro::waitFor(h.vm->runTranscription());
    // Leaving early is silent: neither an error nor "完了" is reported, and no engine is built.
    EXPECT_TRUE(h.progress.isEmpty());
    EXPECT_FALSE(h.vm->isRunning());
    EXPECT_FALSE(h.vm->isRequestCancel());
    EXPECT_TRUE(h.factory->calls.isEmpty());
}

TEST(RunTest, a_cancel_keeps_the_rows_made_and_still_walks_the_remaining_chunks)
{
    RunHarness h;
    h.diarizer->respond = [](const QUrl&, size_t) {
        std::vector<SpeakerTurn> turns;
        // Alternating speakers give five windows in each chunk, so the request made in the third
        // window leaves two of chunk 1 undone.
        for (int k = 0; k < 5; ++k) turns.push_back(turn(k % 2 ? "B" : "A", 10.0 * k, 10.0 * k + 5));
        return Result<std::vector<SpeakerTurn>>(turns);
    };
    h.transcriber->respond = [&](const TranscribeCall& c, size_t n) {
        // The request arrives while the call is still being answered. That answer is kept, which
        // makes three rows, and windows 4 and 5 are never sent.
        if (n == 2) h.vm->setIsRequestCancel(true);  // while the third window is transcribed
        return output({line("会議の議題です", c.range.start.seconds(), c.range.end().seconds())}, QString("ja"));
    };
    h.run(silence(400));
    EXPECT_EQ(h.transcriber->calls.size(), 3u);
    // The cancel stops only the transcription: chunks 2 and 3 are still exported and diarized,
    // which gives three diarizer calls against three transcriber calls from chunk 1 alone.
    EXPECT_EQ(h.diarizer->calls.size(), 3u);
    for (const char* text : {"音声分割中... (チャンク2/3)", "話者分離中... (チャンク2/3)", "音声分割中... (チャンク3/3)",
                             "話者分離中... (チャンク3/3)"})
        EXPECT_TRUE(h.progress.contains(text)) << text;
    // A cancelled run ends like a complete one, with "完了" and its rows shown, not with an error.
    EXPECT_EQ(h.progress.last(), "完了");
    EXPECT_EQ(h.vm->segments().size(), 3u);
    EXPECT_TRUE(flagsCleared(*h.vm));
    EXPECT_TRUE(RunHarness::chunkFiles().isEmpty());
}

TEST(RunTest, windows_match_the_registry_and_the_speakers_kept_from_earlier_chunks)
{
    RunHarness h;
    // The two vectors are at right angles, so neither voice can be taken for the other.
    const std::vector<float> voice1{1, 0, 0}, voice2{0, 1, 0};
    h.vm->setKnownProfiles({SpeakerProfile{"REG-1", "山田", voice1}});
    h.diarizer->respond = [&](const QUrl&, size_t n) {
        // Chunk 1: a registered voice and a new one. Chunk 2: the new voice under another label.
        if (n == 0) return Result<std::vector<SpeakerTurn>>({turn("Person 1", 10, 12, voice1), turn("Person 2", 20, 22, voice2)});
        // "Person 1" was the registered voice in chunk 1, but here the label comes with voice2.
        // Matching by label would give this row to the wrong speaker; only the embedding leads to
        // "Person 2".
        return Result<std::vector<SpeakerTurn>>({turn("Person 1", 100, 102, voice2)});
    };
    h.transcriber->respond = [](const TranscribeCall& c, size_t) {
        return output({line("会議の議題です", c.range.start.seconds(), c.range.end().seconds())}, QString("ja"));
    };
    h.run(silence(200));
    const auto& rows = h.vm->segments();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].speakerID, "REG-1");
    EXPECT_EQ(rows[0].speakerDisplayName, "山田");
    EXPECT_EQ(rows[1].speakerID, "Person 2");
    EXPECT_EQ(rows[2].speakerID, "Person 2");  // matched to the kept row, not its own label
    // Chunk 2 starts at 180 s, so the turn at 100 s becomes 280 s. That is past the end of the 200
    // s source, which does not matter because the fakes never read the sound.
    EXPECT_DOUBLE_EQ(rows[2].startTime, 280.0);
    EXPECT_EQ(rows[2].embedding, voice2);
}

TEST(RunTest, the_turns_of_a_window_share_its_lines_from_the_last_turn_back)
{
    RunHarness h;
    h.diarizer->respond = [](const QUrl&, size_t) {
        // Two turns of the same speaker with a half-second gap make one window, but each turn
        // still gets its own row.
        return Result<std::vector<SpeakerTurn>>({turn("A", 0, 4, {1, 0}), turn("A", 4.5, 8, {0, 1})});
    };
    h.transcriber->respond = [](const TranscribeCall&, size_t) {
        // "bravo" at 3–6 s touches both turns. The last turn chooses first and takes it along with
        // "charlie", so only "alpha" is left for the first turn and no line appears twice.
        return output({line("alpha", 0, 2), line("bravo", 3, 6), line("charlie", 6, 8)}, QString("en"));
    };
    h.run(silence(20));
    ASSERT_EQ(h.transcriber->calls.size(), 1u);  // one call per window, never per turn
    const auto& rows = h.vm->segments();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "alpha");
    EXPECT_EQ(rows[1].text, "bravo charlie");
    EXPECT_EQ(rows[0].embedding, (std::vector<float>{1, 0}));
    EXPECT_EQ(rows[1].embedding, (std::vector<float>{1, 0}));  // the window's first turn
}

TEST(RunTest, a_chunk_without_turns_builds_no_speech_engine)
{
    RunHarness h;
    h.run(silence(20));
    // The fake diarizer finds no turns unless told otherwise, so there are no windows. The exact
    // list shows that the speech engine is not even built, and the run still ends normally.
    EXPECT_EQ(h.factory->calls, QStringList{"diarizer"});
    EXPECT_TRUE(std::dynamic_pointer_cast<StubTranscriptionService>(h.vm->transcriber()));
    EXPECT_EQ(h.progress.last(), "完了");
}

TEST(RunTest, a_view_model_destroyed_mid_run_stops_the_run_quietly)
{
    // Gone while the duration loads, and while the first chunk is exported.
    for (const char* text : {"音声長さ取得中...", "音声分割中... (チャンク1/3)"}) {
        SCOPED_TRACE(text);
        RunHarness g;
        oneTurnPerChunk(g);
        g.vm->setSelectedURL(QUrl::fromLocalFile(silence(400)));
        // The reset is put off to the next turn of the event loop. Destroying the view model right
        // here would delete the sender while its signal is still being delivered. `text` is
        // captured by value, `g` by reference since it outlives the wait.
        QObject::connect(g.vm.get(), &TranscriptionViewModel::progressTextChanged, [&g, text] {
            if (g.vm->progressText() == text) QTimer::singleShot(0, [&g] { g.vm.reset(); });
        });
        auto task = g.vm->runTranscription();
        // Waiting runs the event loop, which fires the timer while the run is suspended. The run
        // must then reach its end without its view model, or this wait would never return.
        QCoro::waitFor(std::move(task));
        // Shows that the awaited text really came and the reset took place; without it the checks
        // below would say nothing about a lost view model.
        EXPECT_FALSE(g.vm);
        EXPECT_TRUE(g.diarizer->calls.empty());
        EXPECT_TRUE(RunHarness::chunkFiles().isEmpty());
    }
}

// Real Japanese lines through the whole text layer: the engine's marks stay, each sentence is one row,
// and a replacement holding a sentence end repeats nothing.
TEST(RunTest, japanese_lines_keep_their_marks_and_divide_into_rows_that_cover_the_turn_once)
{
    RunHarness h;
    // The harness switches the division off, so it has to be turned on here to get one row per
    // sentence.
    h.vm->setDevideTranscription(true);
    // The run loads the store: a missing file would empty it.
    const std::vector<DictionaryEntry> entries = {DictionaryEntry{QUuid::createUuid(), "ヤフー", "Yahoo!"}};
    QDir().mkpath(QFileInfo(CustomDictionaryStore::filePath()).absolutePath());
    QFile file(CustomDictionaryStore::filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(DictionaryFile::encode(entries));
    file.close();
    // Keeps the entries in memory equal to those just written to the file.
    CustomDictionaryStore::shared().setEntries(entries);
    h.diarizer->respond = [](const QUrl&, size_t) { return Result<std::vector<SpeakerTurn>>({turn("Person 1", 10, 16)}); };
    h.transcriber->respond = [](const TranscribeCall&, size_t) {
        // Three lines hold four sentences: the last one divides after "！？" and again after "…。".
        // All of them lie inside the single turn at 10–16 s.
        return output({line("皆さん、こんにちは。", 10, 12), line("ヤフーで検索しました。", 12, 14), line("本当！？えっと…。", 14, 16)},
                      QString("ja"));
    };
    h.run(silence(20));
    // The store is shared by the whole process, so the entry would otherwise change the texts of
    // later tests.
    CustomDictionaryStore::shared().setEntries({});
    const auto& rows = h.vm->segments();
    ASSERT_EQ(rows.size(), 4u);
    const char* texts[] = {"皆さん、こんにちは。", "Yahoo!で検索しました。", "本当！？", "えっと…。"};
    // The raw text keeps "ヤフー" while the shown text has "Yahoo!". The "!" brought in by the
    // dictionary must not open another row, which is why there are four rows and not five.
    const char* raws[] = {"皆さん、こんにちは。", "ヤフーで検索しました。", "本当！？", "えっと…。"};
    for (size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(rows[j].text, QString::fromUtf8(texts[j]));
        EXPECT_EQ(rows[j].rawText, QString::fromUtf8(raws[j]));
        // The turn's 6 s are divided evenly among the four rows, 1.5 s each: 10, 11.5, 13 and
        // 14.5. The engine's own line times are not used, so the second row starts at 11.5
        // although its line starts at 12.
        EXPECT_DOUBLE_EQ(rows[j].startTime, 10 + 1.5 * static_cast<double>(j));
    }
}

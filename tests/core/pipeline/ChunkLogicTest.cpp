// The pure rules of a run: chunk plan, windows, speaker match, lead-in, line pool, rows, overlap
// filter and the fold of empty rows.
#include "core/pipeline/ChunkPlan.h"
#include "core/pipeline/ChunkWindows.h"
#include "core/pipeline/TranscriptRows.h"
#include "core/pipeline/TurnText.h"
#include "tests/core/pipeline/PipelineFakes.h"
#include "core/Folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace uvo;
using namespace uvo::pipeline;
using uvo::test::line;
using uvo::test::turn;

// A chunk starts at every multiple of the length that lies strictly below the duration, so 2400 s
// in 1200 s chunks gives two starts, not a third at 2400. Zero, negative and NaN durations give an
// empty plan.
TEST(ChunkPlanTest, starts_and_export_ends_follow_the_duration)
{
    struct Case { double duration, length; std::vector<double> starts, ends; };
    const Case cases[] = {
        {2500, 1200, {0, 1200, 2400}, {1260, 2460, 2500}},
        {2400, 1200, {0, 1200}, {1260, 2400}},
        {1201, 1200, {0, 1200}, {1201, 1201}},
        {600, 180, {0, 180, 360, 540}, {240, 420, 600, 600}},
        {100, 1200, {0}, {100}},
        {0, 1200, {}, {}},
        {-3, 1200, {}, {}},
        {std::nan(""), 1200, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        const auto starts = chunkStarts(c.duration, c.length);
        EXPECT_EQ(starts, c.starts);
        // The export runs 60 s past the next start and is capped at the duration. With 600 s in
        // 180 s chunks, chunk 1 ends at 360 + 60 = 420, while chunk 3 would reach 780 and is cut
        // to 600.
        for (size_t i = 0; i < starts.size(); ++i) EXPECT_DOUBLE_EQ(exportEnd(starts, i, c.length, c.duration), c.ends[i]);
    }
}

// A chunk is dropped when its rounded start and end fall on the same unit, since such a range
// holds no audio. 180.0005 s is 108000.3 units and rounds to 108000, the start of the second
// chunk, so only the first remains.
TEST(ChunkPlanTest, a_last_chunk_that_rounds_to_nothing_is_left_out)
{
    // Ranges in units of 1/600 s; both bounds are rounded to the nearest unit.
    struct Case { double duration, length; std::vector<std::pair<int64_t, int64_t>> ranges; };
    // The same rounding moves the end of an earlier chunk too: at 180.00125 s the first chunk is
    // capped at the duration, 108000.75 units, and so ends at 108001 like the second.
    const Case cases[] = {
        {180.0005, 180, {{0, 108000}}},                      // tail of 0.3 units: rounds onto its start
        {180.00083, 180, {{0, 108000}}},                     // 0.498 units
        {180.00125, 180, {{0, 108001}, {108000, 108001}}},  // 0.75 units: one unit of audio
        {180.0, 180, {{0, 108000}}},
        {2500, 1200, {{0, 756000}, {720000, 1476000}, {1440000, 1500000}}},
        {1201, 1200, {{0, 720600}, {720000, 720600}}},
        {0, 180, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        const auto ranges = chunkRanges(c.duration, c.length);
        // The loop below indexes the expected ranges by position, so a wrong count has to stop the
        // test here.
        ASSERT_EQ(ranges.size(), c.ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i) {
            // The bounds are compared as exact fractions of 600, with no tolerance, while the
            // chunk's start stays in plain seconds as index times length.
            EXPECT_EQ(ranges[i].from, MediaTime::make(c.ranges[i].first, 600));
            EXPECT_EQ(ranges[i].to, MediaTime::make(c.ranges[i].second, 600));
            EXPECT_DOUBLE_EQ(ranges[i].start, c.length * static_cast<double>(i));
        }
    }
}

// Clean-up deletes by name, so the match has to cover the whole file name: text before "chunk_",
// text after ".m4a", a leading zero in the index or a lower-case UUID each keep a file. The entry
// must also be a regular file.
TEST(ChunkPlanTest, only_chunk_files_of_our_own_pattern_are_cleaned_up)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString uuid = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
    struct Case { QString name; bool removed; };
    const Case cases[] = {
        {"chunk_0_" + uuid + ".m4a", true},
        {"chunk_12_" + uuid + ".m4a", true},
        {QFileInfo(chunkFilePath(7)).fileName(), true},  // exactly what a run names its files
        {"chunk_0_" + uuid.toLower() + ".m4a", false},  // we write upper case only
        {"chunk_01_" + uuid + ".m4a", false},
        {"chunk_x_" + uuid + ".m4a", false},
        {"chunk_0_" + uuid + ".m4a.part", false},
        {"chunk_0_" + uuid + ".wav", false},
        {"chunk_0_notes.m4a", false},
        {"qovanta_playback_" + uuid + ".m4a", false},
        {"my chunk_0_" + uuid + ".m4a", false},
    };
    for (const Case& c : cases) {
        // Each file object is destroyed at the end of its pass, which closes the file before the
        // clean-up tries to remove it.
        QFile f(dir.filePath(c.name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("audio");
    }
    // A folder and a link that look like chunk files are not what a run writes.
    ASSERT_TRUE(QDir(dir.path()).mkdir("chunk_3_" + uuid + ".m4a"));
    // The link's target has a name outside the pattern, so it can disappear only if the clean-up
    // follows the link.
    QFile target(dir.filePath("keep-me.m4a"));
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.close();
    ASSERT_TRUE(QFile::link(target.fileName(), dir.filePath("chunk_4_" + uuid + ".m4a")));

    int expected = 0;
    // A bool adds as 0 or 1, so the three cases marked true make the expected count 3. The folder
    // and the link are not in the table and would push the returned count above it.
    for (const Case& c : cases) expected += c.removed;
    EXPECT_EQ(removeLeftoverChunkFiles(dir.path()), expected);
    for (const Case& c : cases) EXPECT_EQ(QFileInfo::exists(dir.filePath(c.name)), !c.removed) << qPrintable(c.name);
    EXPECT_TRUE(QFileInfo(dir.filePath("chunk_3_" + uuid + ".m4a")).isDir());
    // The link itself is tested here, because an existence check follows a link and would report
    // on its target instead.
    EXPECT_TRUE(QFileInfo(dir.filePath("chunk_4_" + uuid + ".m4a")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(target.fileName()));

    // Without a folder: the program's own temporary folder, where the run writes its chunks.
    const QString left = chunkFilePath(0);
    // The clean-up counts files on disk, so the path must be turned into a real file first.
    QFile l(left);
    ASSERT_TRUE(l.open(QIODevice::WriteOnly));
    l.close();
    EXPECT_TRUE(isChunkFileName(QFileInfo(left).fileName()));
    EXPECT_EQ(QFileInfo(left).absolutePath(), QFileInfo(temporaryFolder()).absoluteFilePath());
    // This folder is shared with other runs and tests, whose leftovers may be removed in the same
    // call, so the count has only a lower bound.
    EXPECT_GE(removeLeftoverChunkFiles(), 1);
    EXPECT_FALSE(QFileInfo::exists(left));
}

// The limit is inclusive: kMaxChunkCount full chunks of 180 s pass, and one second more needs
// another chunk and is refused. NaN and zero pass because they plan no chunks, while infinity has
// no finite plan.
TEST(ChunkPlanTest, a_duration_needing_more_chunks_than_any_recording_is_refused)
{
    struct Case { double duration, length; bool refused; };
    // The claimed 68719476735 s would need about 57 million chunks of 1200 s, and a plan from
    // chunkStarts holds one entry for each, so the check has to work from the duration alone.
    const Case cases[] = {
        {2500, 1200, false},
        {kMaxChunkCount * 180.0, 180, false},
        {kMaxChunkCount * 180.0 + 1, 180, true},
        {68719476735.0, 1200, true},  // a FLAC header claiming 2^36 − 1 samples at 1 Hz
        {std::numeric_limits<double>::infinity(), 180, true},
        {std::nan(""), 180, false},  // no chunk at all: the run just ends
        {0, 180, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        EXPECT_EQ(exceedsChunkLimit(c.duration, c.length), c.refused);
    }
}

// Two calls with the same index must give different paths, so a new run does not write over a
// chunk file that an earlier one left behind.
TEST(ChunkPlanTest, chunk_files_are_named_by_index_and_a_fresh_upper_case_uuid)
{
    const QString a = chunkFilePath(0), b = chunkFilePath(0), c = chunkFilePath(12);
    // The leading slash and the closing $ tie the pattern to the complete file name, and the match
    // is case-sensitive, which is what the clean-up relies on to recognise these files.
    const QRegularExpression name("/chunk_(\\d+)_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.m4a$");
    EXPECT_TRUE(name.match(a).hasMatch()) << qPrintable(a);
    EXPECT_EQ(name.match(c).captured(1), "12");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.startsWith(uvo::temporaryFolder()));
}

// A turn is compared with the latest window only. It joins when the label is the same, the gap
// since that window's end is small enough, and the span from the window's start to the turn's end
// is at most 30 s.
TEST(WindowTest, turns_of_one_speaker_merge_within_the_gap_and_span_limits)
{
    struct Case { const char* name; std::vector<SpeakerTurn> turns; std::vector<std::pair<double, double>> windows; };
    // In the span case the gap is only 1 s, but 31 − 0 exceeds 30. The inner turn has a negative
    // gap, which counts as small, and the window's end is assigned rather than maximised, so it
    // falls from 10 to 4. The turn of B touches A without a gap, so the label alone parts them.
    const Case cases[] = {
        {"gap 1.0 joins, gap 1.6 does not", {turn("A", 0, 5), turn("A", 6, 10), turn("A", 11.6, 12)}, {{0, 10}, {11.6, 12}}},
        {"span 31 stays apart", {turn("A", 0, 20), turn("A", 21, 31)}, {{0, 20}, {21, 31}}},
        {"span of exactly 30 joins", {turn("A", 0, 20), turn("A", 20.5, 30)}, {{0, 30}}},
        {"an inner turn shortens the window", {turn("A", 0, 10), turn("A", 2, 4)}, {{0, 4}}},
        {"alternating labels stay apart", {turn("A", 0, 2), turn("B", 2, 4), turn("A", 4, 6)}, {{0, 2}, {2, 4}, {4, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty second argument is the cancel callback, so merging works without one.
        const auto windows = mergeTurns(c.turns, {});
        ASSERT_EQ(windows.size(), c.windows.size());
        for (size_t k = 0; k < windows.size(); ++k) {
            EXPECT_NEAR(windows[k].timeRange.start.seconds(), c.windows[k].first, 1e-9);
            // A range stores a start and a duration, so its end is a computed sum. Values such as
            // 11.6 also have no exact binary form, hence the small tolerance.
            EXPECT_NEAR(windows[k].timeRange.end().seconds(), c.windows[k].second, 1e-9);
        }
    }
}

TEST(WindowTest, a_window_keeps_its_first_turns_label_and_voice_and_all_its_turns)
{
    const auto windows = mergeTurns({turn("A", 0, 5, {1, 0}), turn("A", 6, 10, {0, 1})}, {});
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].speakerID, "A");
    // The voices of joined turns are neither averaged nor replaced: the second turn's {0, 1}
    // leaves no trace in the window's embedding.
    EXPECT_EQ(windows[0].embedding, (std::vector<float>{1, 0}));
    EXPECT_EQ(windows[0].originalItems.size(), 2u);
}

TEST(WindowTest, a_cancel_stops_merging_before_the_next_turn)
{
    int asked = 0;
    // The callback is asked once before each turn. It answers false for A and B and true before C,
    // so C is never added, and the two windows built so far are still returned.
    const auto windows = mergeTurns({turn("A", 0, 1), turn("B", 2, 3), turn("C", 4, 5)}, [&] { return ++asked > 2; });
    EXPECT_EQ(windows.size(), 2u);
}

TEST(MatchTest, the_best_cosine_matches_from_three_quarters_on)
{
    // Sixteen ones have the norm 4 and nine ones the norm 3, both exact in floating point. That
    // lets a case sit precisely on the threshold and prove that 0.75 itself is accepted.
    const std::vector<float> ones(16, 1.0f);
    std::vector<float> exactly(16, 0.0f), below(16, 0.0f), other(16, 0.0f);
    for (int i = 0; i < 9; ++i) exactly[i] = below[i] = 1.0f;  // cosine 9 / (4 · 3) = 0.75
    // The cosine becomes 8.99 / (4 · √9.0001), about 0.749.
    below[9] = -0.01f;                                          // just under 0.75
    other[15] = 1.0f;                                           // cosine 0.25
    const SpeakerProfile pExact{"exact", "Exact", exactly}, pBelow{"below", "Below", below}, pOther{"other", "Other", other};
    const SpeakerProfile pTwin{"twin", "Twin", exactly}, pShort{"short", "Short", {1, 1}}, pZero{"zero", "Zero", std::vector<float>(16, 0.0f)};

    struct Case { const char* name; std::vector<float> voice; std::vector<SpeakerProfile> profiles; const char* expected; };
    // For equal scores the earlier profile stays, so a later one must be strictly better to
    // replace it. A zero vector has the norm 0 and no defined cosine, and vectors of different
    // length cannot be compared, so both count as no match.
    const Case cases[] = {
        {"exactly 0.75 matches", ones, {pOther, pExact}, "exact"},
        {"just below does not", ones, {pOther, pBelow}, nullptr},
        {"first of equal ones wins", ones, {pExact, pTwin}, "exact"},
        {"other lengths never match", ones, {pShort}, nullptr},
        {"a zero vector never matches", ones, {pZero}, nullptr},
        {"an empty voice never matches", {}, {pExact}, nullptr},
        {"no profiles", ones, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto match = bestMatchingProfile(c.voice, c.profiles);
        if (c.expected) {
            // The optional is dereferenced on the next line, so an absent match must end the test
            // first.
            ASSERT_TRUE(match.has_value());
            EXPECT_EQ(match->id, c.expected);
        } else {
            EXPECT_FALSE(match.has_value());
        }
    }
}

// Order matters because bestMatchingProfile prefers the first of equal scores, so registered
// speakers win a tie against speakers first met in this run.
TEST(MatchTest, candidates_are_the_registry_then_each_new_speaker_of_the_kept_rows_once)
{
    const std::vector<SpeakerProfile> known{{"REG", "登録者", {1, 0}}};
    const std::vector<SpeakerSegment> kept{
        SpeakerSegment::make("REG", "登録者", 0, 1, "a", "a", {0, 1}),
        SpeakerSegment::make("Person 1", "Person 1", 1, 2, "b", "b", {0.5f, 0.5f}),
        SpeakerSegment::make("Person 1", "別名", 2, 3, "c", "c", {9, 9}),
    };
    // An ID already in the list is skipped. The kept row of REG therefore does not replace the
    // registered voice {1, 0} with {0, 1}, and the second row of Person 1 adds neither its other
    // name nor {9, 9}.
    const auto candidates = matchCandidates(known, kept);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], known[0]);
    EXPECT_EQ(candidates[1], (SpeakerProfile{"Person 1", "Person 1", {0.5f, 0.5f}}));
}

// Window times count from the chunk's start, but row times count from the recording's start, so cs
// is added before the two are compared. Only the start of the range moves; its end stays at the
// window's end.
TEST(LeadInTest, a_window_after_a_gap_is_heard_from_half_a_second_earlier)
{
    const auto rowEnding = [](double end) { return SpeakerSegment::make("A", "A", 0, end, "x", "x", {}); };
    // The range is given as start and duration, so this window runs from 12 to 15 s.
    const MergedChunk at12{"A", {}, {MediaTime::fromSeconds(12.0), MediaTime::fromSeconds(3.0)}, {}};
    const MergedChunk at03{"A", {}, {MediaTime::fromSeconds(0.3), MediaTime::fromSeconds(2.0)}, {}};
    struct Case { const char* name; double cs; std::vector<SpeakerSegment> chunkRows, kept; const MergedChunk* w; double from, to; };
    // With cs 180 the window at 12 s begins at 192 in the recording. A kept row ending at 191
    // leaves a gap and gives 11.5; a chunk row ending at 195 leaves none, and the kept row ending
    // at 100 is then not consulted. At 0.3 s the lead-in would reach −0.2 and is held at 0.
    const Case cases[] = {
        {"first window of a run", 0, {}, {}, &at12, 12.0, 15.0},
        {"row ends before the window", 0, {rowEnding(11.0)}, {}, &at12, 11.5, 15.0},
        {"row ends at the window", 0, {rowEnding(12.0)}, {}, &at12, 12.0, 15.0},
        {"not before zero", 0, {rowEnding(0.1)}, {}, &at03, 0.0, 2.3},
        {"kept rows when the chunk has none", 180, {}, {rowEnding(191.0)}, &at12, 11.5, 15.0},
        {"chunk rows before kept rows", 180, {rowEnding(195.0)}, {rowEnding(100.0)}, &at12, 12.0, 15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MediaTimeRange r = transcriptionRange(c.cs, c.chunkRows, c.kept, *c.w);
        EXPECT_NEAR(r.start.seconds(), c.from, 1e-9);
        EXPECT_NEAR(r.end().seconds(), c.to, 1e-9);
    }
}

TEST(TurnTextTest, weighted_length_counts_wide_scalars_one_and_the_rest_half)
{
    struct Case { QString text; double w; };
    // The unit is the Unicode scalar, not the UTF-16 unit: the microphone takes two units but
    // weighs 1.0. In the last text two kanji give 2 and the blank, two letters and full stop give
    // 4 · 0.5, so 4 in all.
    for (const Case& c : {Case{"", 0}, Case{"abc", 1.5}, Case{"あいう", 3}, Case{"Ａ1", 1.5}, Case{QString::fromUtf8("é"), 0.5},
                          Case{QString::fromUtf8("🎤"), 1.0}, Case{QString::fromUtf8("東京 OK."), 4.0}})
        EXPECT_DOUBLE_EQ(weightedLength(c.text), c.w) << qPrintable(c.text);
}

// Each line is joined on its own, so an empty result means that it was filtered out. A bracketed
// note removes the whole line, including the words around it.
TEST(TurnTextTest, notes_and_lines_too_fast_to_be_speech_are_left_out)
{
    const QString kana20 = QString::fromUtf8("あいうえおかきくけこさしすせそたちつてと");
    const QString kana40 = kana20 + QString::fromUtf8("なにぬねのはひふへほまみむめもやゆよらり");
    struct Case { const char* name; TranscribeSegment line; bool kept; };
    // A line terminator between the brackets prevents the note from being recognised, but a lone
    // surrogate does not. Speed counts only for middling lengths: 20 kana in 0.5 s are dropped,
    // yet 9 kana in no time and 40 in 0.5 s are kept. A negative duration is not judged as too
    // fast.
    const Case cases[] = {
        {"bracketed note", line(QString::fromUtf8("[音楽]"), 0, 5), false},
        {"note inside text", line(QString::fromUtf8("はい[拍手]どうも"), 0, 5), false},
        {"brackets across a line feed", line(QString::fromUtf8("はい[拍\n手]どうも"), 0, 5), true},
        {"brackets across a carriage return", line(QString::fromUtf8("はい[拍\r手]どうも"), 0, 5), true},
        {"brackets across a next-line", line(QString::fromUtf8("はい[拍\u0085手]どうも"), 0, 5), true},
        {"brackets across a line separator", line(QString::fromUtf8("はい[拍\u2028手]どうも"), 0, 5), true},
        {"brackets across a paragraph separator", line(QString::fromUtf8("はい[拍\u2029手]どうも"), 0, 5), true},
        {"note around a lone surrogate", line(QString::fromUtf8("はい[拍") + QChar(0xD800) + QString::fromUtf8("手]どうも"), 0, 5), false},
        {"20 kana in 0.5 s", line(kana20, 0, 0.5), false},
        {"20 kana in 1.0 s", line(kana20, 0, 1.0), true},
        {"40 kana in 0.5 s", line(kana40, 0, 0.5), true},
        {"9 kana in no time", line(kana20.left(9), 1, 1), true},
        {"10 kana in no time", line(kana20.left(10), 1, 1), false},
        {"ends before it starts", line(kana20, 2, 1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!joinTurnLines({c.line}, true).isEmpty(), c.kept);
    }
}

// The flag alone picks the separator: true puts nothing between the lines, false puts one blank.
TEST(TurnTextTest, japanese_lines_join_directly_and_others_with_a_blank)
{
    const std::vector<TranscribeSegment> lines{line(QString::fromUtf8("今日は"), 0, 2), line(QString::fromUtf8("晴れ"), 2, 4)};
    EXPECT_EQ(joinTurnLines(lines, true), QString::fromUtf8("今日は晴れ"));
    const std::vector<TranscribeSegment> english{line("Good", 0, 2), line("morning", 2, 4)};
    EXPECT_EQ(joinTurnLines(english, false), "Good morning");
}

// Turns have to be served from last to first, and the lines taken must leave the pool before the
// next turn asks. Otherwise a line across a boundary would be spoken twice.
TEST(TurnTextTest, a_line_over_two_turns_goes_to_the_later_turn_only)
{
    std::vector<TranscribeSegment> pool{line("a", 0, 2), line("b", 3, 6), line("c", 6, 8)};
    // Turns 0–4 and 4–8, taken from the last.
    const auto later = linesOfTurn(pool, 4, 8);
    ASSERT_EQ(later.size(), 2u);
    // Line "b" runs from 3 to 6 and so overlaps both turns. Without this removal the query for 0–4
    // would return it again beside "a".
    removeTakenLines(pool, later);
    const auto earlier = linesOfTurn(pool, 0, 4);
    ASSERT_EQ(earlier.size(), 1u);
    EXPECT_EQ(earlier[0].text, "a");
}

TEST(RowsTest, sentences_share_the_turns_time_and_carry_their_own_raw_text)
{
    // Divides the raw text at "|" and pairs each part with its corrected form.
    const auto split = [](const TurnText& t) {
        const QStringList raw = t.rawText.split('|', Qt::SkipEmptyParts);
        const QStringList corrected = t.text.split('|', Qt::SkipEmptyParts);
        std::vector<text::CorrectedSentence> out;
        // value(j) gives an empty string past the end of the list, so a raw sentence without a
        // corrected partner still makes a pair.
        for (qsizetype j = 0; j < raw.size(); ++j) out.push_back({corrected.value(j), raw[j]});
        return out;
    };
    const WindowSpeaker speaker{"ID", "名前"};
    // The turn's 6 s are divided evenly among the three sentences, whatever their length, and the
    // chunk's start is added: 1200 + 10 + 2 · j gives 1210, 1212 and 1214. The first member of
    // TurnText is the corrected text, the second the raw one.
    const auto rows = rowsOfTurn(TurnText{"一|二|三", "壱|弐|参", {}}, 10, 16, 1200, speaker, {0.5f}, true, split);
    ASSERT_EQ(rows.size(), 3u);
    const double bounds[][2] = {{1210, 1212}, {1212, 1214}, {1214, 1216}};
    const char* texts[] = {"一", "二", "三"};
    const char* raws[] = {"壱", "弐", "参"};
    for (size_t j = 0; j < 3; ++j) {
        EXPECT_DOUBLE_EQ(rows[j].startTime, bounds[j][0]);
        EXPECT_DOUBLE_EQ(rows[j].endTime, bounds[j][1]);
        EXPECT_EQ(rows[j].text, QString::fromUtf8(texts[j]));
        EXPECT_EQ(rows[j].rawText, QString::fromUtf8(raws[j]));
        EXPECT_EQ(rows[j].speakerID, "ID");
        EXPECT_EQ(rows[j].speakerDisplayName, QString::fromUtf8("名前"));
        EXPECT_EQ(rows[j].embedding, std::vector<float>{0.5f});
    }
    // Rows of one turn share speaker and voice, so the id is what tells them apart.
    EXPECT_NE(rows[0].id, rows[1].id);
    // With division switched on, an empty text yields no sentences and so no rows, in contrast to
    // the undivided call below.
    EXPECT_TRUE(rowsOfTurn(TurnText{}, 10, 16, 0, speaker, {}, true, split).empty());

    const auto undivided = rowsOfTurn(TurnText{}, 10, 16, 1200, speaker, {}, false, split);
    ASSERT_EQ(undivided.size(), 1u);  // an empty text still makes its row; the end of the run folds it
    EXPECT_DOUBLE_EQ(undivided[0].startTime, 1210);
    EXPECT_DOUBLE_EQ(undivided[0].endTime, 1216);
}

// A row must end no later than 30 s past the next chunk's start, half of the 60 s overlap; one
// that ends later is left to the next chunk. After the first chunk, a row must also reach beyond
// the latest end kept so far.
TEST(OverlapTest, rows_survive_by_the_limit_and_the_latest_kept_end)
{
    const auto ending = [](double start, double end) { return SpeakerSegment::make("A", "A", start, end, "x", "x", {}); };
    struct Case { const char* name; ChunkBounds chunk; double latest; std::vector<SpeakerSegment> rows; std::vector<double> keptEnds; };
    // For chunk 1 the limit is 1200 + 1200 + 30 = 2430: the row ending at 2430 stays and the one
    // at 2431 goes. The row ending at 1225 goes because 1228 is already covered. In the third case
    // the kept row raises the latest end to 1210, which then drops the row ending at 1205.
    const Case cases[] = {
        {"second chunk", {1, 3, 1200, 1200}, 1228,
         {ending(1200, 1225), ending(1201, 1229), ending(2400, 2430), ending(2401, 2431)}, {1229, 2430}},
        {"first chunk keeps a row inside an earlier one", {0, 3, 0, 1200}, 0, {ending(0, 10), ending(2, 5), ending(1200, 1231)}, {10, 5}},
        {"later chunk drops it", {1, 3, 1200, 1200}, 0, {ending(1200, 1210), ending(1202, 1205)}, {1210}},
        {"last chunk has no limit", {2, 3, 2400, 1200}, 2430, {ending(2420, 2429), ending(2425, 9999)}, {9999}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptRows kept;
        // The latest end is state carried from chunk to chunk, so each case sets it as the
        // preceding chunks would have left it.
        kept.latestEnd = c.latest;
        keepSurvivingRows(c.rows, c.chunk, kept);
        std::vector<double> ends;
        for (const auto& r : kept.rows) ends.push_back(r.endTime);
        EXPECT_EQ(ends, c.keptEnds);
    }
}

// Folding keeps the time of rows without text by giving it to a neighbour, and it does so across
// speakers, since each row built here has its own speaker ID.
TEST(FoldTest, empty_rows_fold_into_their_neighbours)
{
    struct R { const char* text; double start, end; };
    struct Case { const char* name; std::vector<R> rows; std::vector<R> expected; bool firstIsNew; };
    // Blanks, tabs and the ideographic space count as empty, but a line feed does not. The row
    // before takes over the empty row's end even if that is earlier, so 0–10 followed by an empty
    // 2–5 becomes 0–5. If no row has text, a single empty row spans the whole time.
    const Case cases[] = {
        {"inner empty row extends the one before", {{"x", 0, 5}, {"", 5, 7}, {"y", 7, 9}}, {{"x", 0, 7}, {"y", 7, 9}}, false},
        {"leading empty rows are taken over", {{"", 0, 2}, {" ", 2, 4}, {"z", 4, 6}}, {{"z", 0, 6}}, true},
        {"an earlier end is assigned", {{"x", 0, 10}, {"", 2, 5}}, {{"x", 0, 5}}, false},
        {"all empty", {{"", 0, 2}, {"\t", 2, 3}, {"\u3000", 3, 4}}, {{"", 0, 4}}, false},
        {"a line break is text", {{"x", 0, 1}, {"\n", 1, 2}}, {{"x", 0, 1}, {"\n", 1, 2}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SpeakerSegment> rows;
        for (const R& r : c.rows)
            rows.push_back(SpeakerSegment::make(QString("S%1").arg(rows.size()), "N", r.start, r.end, QString::fromUtf8(r.text),
                                                "raw", {1.0f}));
        const auto folded = foldEmptyRows(rows);
        // The count is checked first because the expected rows are read by index below.
        ASSERT_EQ(folded.size(), c.expected.size());
        for (size_t k = 0; k < folded.size(); ++k) {
            EXPECT_EQ(folded[k].text, QString::fromUtf8(c.expected[k].text));
            EXPECT_DOUBLE_EQ(folded[k].startTime, c.expected[k].start);
            EXPECT_DOUBLE_EQ(folded[k].endTime, c.expected[k].end);
        }
        // When leading empty rows are absorbed, the result takes the start of the first and the
        // speaker of the first row with text, here S2, under a fresh id that belongs to neither
        // source row.
        if (c.firstIsNew) {
            EXPECT_EQ(folded[0].speakerID, rows.back().speakerID);
            EXPECT_NE(folded[0].id, rows.front().id);
            EXPECT_NE(folded[0].id, rows.back().id);
        }
    }
}

// Rows that start together must keep their incoming order, or sentences of overlapping turns could
// swap places.
TEST(FoldTest, sorting_by_start_is_stable)
{
    std::vector<SpeakerSegment> rows{SpeakerSegment::make("b", "b", 5, 6, "", "", {}), SpeakerSegment::make("a1", "a", 1, 2, "", "", {}),
                                     SpeakerSegment::make("a2", "a", 1, 3, "", "", {})};
    sortByStartTime(rows);
    EXPECT_EQ(rows[0].speakerID, "a1");
    EXPECT_EQ(rows[1].speakerID, "a2");
    EXPECT_EQ(rows[2].speakerID, "b");
}

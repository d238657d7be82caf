/*
 * Checks the value semantics of speaker rows and profiles, the arithmetic of media times, and the
 * fixed answers of the two stub services. The row tests start from one sample, copy it and alter a
 * single aspect, so a failure points at that aspect. Hashes are tested along with equality because
 * unordered containers rely on the two agreeing. The stub tests run each coroutine to its end with
 * a blocking wait.
 */
#include "core/model/MediaTime.h"
#include "core/model/SpeakerProfile.h"
#include "core/model/SpeakerSegment.h"
#include "core/services/DiarizationService.h"
#include "core/services/TranscriptionService.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <unordered_set>

using namespace uvo;

namespace {
SpeakerSegment sampleRow()
{
    return SpeakerSegment::make("Person 1", "Person 1", 0.0, 2.5, "こんにちは。", "こんにちは。", {0.5f, -0.25f});
}
}  // namespace

TEST(SpeakerSegmentTest, rows_differing_only_in_id_are_unequal)
{
    SpeakerSegment a = sampleRow();
    SpeakerSegment b = a;
    b.id = QUuid::createUuid();
    EXPECT_NE(a, b);
}

TEST(SpeakerSegmentTest, negative_zero_times_are_equal_and_hash_equally)
{
    SpeakerSegment a = sampleRow();
    SpeakerSegment b = a;
    // The two zeros compare equal although their bits differ, so a hash over the raw bytes would
    // give equal rows different hashes and the set lookup below could miss.
    a.startTime = 0.0;
    b.startTime = -0.0;
    a.embedding = {0.0f};
    b.embedding = {-0.0f};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<SpeakerSegment>{}(a), std::hash<SpeakerSegment>{}(b));
    std::unordered_set<SpeakerSegment> set{a};
    EXPECT_TRUE(set.contains(b));
}

TEST(SpeakerSegmentTest, embedding_prefix_is_unequal)
{
    SpeakerSegment a = sampleRow();
    SpeakerSegment b = a;
    b.embedding.pop_back();
    EXPECT_NE(a, b);
    // Hashing permits collisions, so this asks for more than correctness does: the dropped last
    // element has to influence the hash.
    EXPECT_NE(std::hash<SpeakerSegment>{}(a), std::hash<SpeakerSegment>{}(b));
}

TEST(SpeakerProfileTest, equality_covers_all_fields)
{
    SpeakerProfile a{"A", "名前", {1.0f}};
    EXPECT_EQ(a, (SpeakerProfile{"A", "名前", {1.0f}}));
    EXPECT_NE(a, (SpeakerProfile{"B", "名前", {1.0f}}));
    EXPECT_NE(a, (SpeakerProfile{"A", "別", {1.0f}}));
    EXPECT_NE(a, (SpeakerProfile{"A", "名前", {1.0f, 0.0f}}));
    EXPECT_EQ(std::hash<SpeakerProfile>{}(SpeakerProfile{"A", "x", {0.0f}}),
              std::hash<SpeakerProfile>{}(SpeakerProfile{"A", "x", {-0.0f}}));
}

TEST(MediaTimeTest, seconds_and_ranges)
{
    // At 600 units a second, 30.0 s is stored as 30 * 600 = 18000, and the end is start plus
    // duration, 30.0 + 5.5 = 35.5. Equality compares the time itself: 1/2 and 300/600 are both
    // half a second.
    const MediaTimeRange r{MediaTime::fromSeconds(30.0), MediaTime::fromSeconds(5.5)};
    EXPECT_EQ(r.start.value, 18000);
    EXPECT_EQ(r.start.timescale, kProgramTimescale);
    EXPECT_DOUBLE_EQ(r.end().seconds(), 35.5);
    EXPECT_EQ(MediaTime::make(1, 2), MediaTime::make(300, 600));
    EXPECT_TRUE(std::isnan(MediaTime::invalid().seconds()));
}

TEST(StubServicesTest, diarization_stub_returns_one_thirty_second_turn_for_any_file)
{
    StubDiarizationService stub;
    for (const char* path : {"/does/not/exist.m4a", ""}) {
        auto result = QCoro::waitFor(stub.diarize(QUrl::fromLocalFile(QString::fromLatin1(path))));
        ASSERT_TRUE(result.ok());
        ASSERT_EQ(result->size(), 1u);
        const SpeakerTurn& t = result->front();
        EXPECT_EQ(t.speakerID, "spkA");
        EXPECT_EQ(t.embedding, std::vector<float>(8, 0.1f));
        EXPECT_EQ(t.timeRange.start.seconds(), 0.0);
        EXPECT_EQ(t.timeRange.duration.value, 18000);
        EXPECT_EQ(t.timeRange.duration.timescale, 600);
    }
}

TEST(StubServicesTest, transcription_stub_returns_no_lines_and_japanese)
{
    StubTranscriptionService stub;
    auto result = QCoro::waitFor(stub.transcribe(QUrl(), MediaTimeRange{}, true, "en"));
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->lines.empty());
    EXPECT_EQ(result->language, std::optional<QString>("ja"));
}

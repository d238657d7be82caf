// The run language: the vote over the first five reports, the restart, and the Japanese test.
#include "core/pipeline/RunLanguage.h"
#include "tests/core/pipeline/PipelineFakes.h"
#include "tests/platform/media/MediaFixtures.h"

#include <gtest/gtest.h>

using namespace uvo;
using namespace uvo::pipeline;
using namespace uvo::test;
using Next = RunLanguage::Next;

namespace {

// Feeds the reports one by one to the same RunLanguage and returns its answer to each, so the last
// element belongs to the last report. The reports stay in the object: a second call on it
// continues the count instead of starting a new vote.
std::vector<Next> feed(RunLanguage& lang, const std::vector<std::optional<QString>>& reports, int chunk = 0,
                       bool single = true)
{
    std::vector<Next> out;
    for (const auto& r : reports) out.push_back(lang.afterResult(r, chunk, single));
    return out;
}

}  // namespace

TEST(RunLanguageTest, the_fifth_report_of_the_first_chunk_decides)
{
    struct Case { const char* name; std::vector<std::optional<QString>> reports; QString fixed; bool restart; };
    // An empty `fixed` means that no language was settled. Three of five is enough: ja, ja, en,
    // ja, en gives ja, and the restart is due because two windows were reported as something else.
    // With ja, en, ko, en, ja the best count is two, so detection goes on. The last case makes six
    // calls but only four reports, one short of a vote.
    const Case cases[] = {
        {"unanimous", {"ja", "ja", "ja", "ja", "ja"}, "ja", false},
        {"majority of three", {"ja", "ja", "en", "ja", "en"}, "ja", true},
        {"majority of four", {"en", "en", "ja", "en", "en"}, "en", true},
        {"no majority", {"ja", "en", "ko", "en", "ja"}, "", false},
        {"four reports", {"ja", "ja", "ja", "ja"}, "", false},
        {"silent calls do not count", {"ja", std::nullopt, "ja", "ja", std::nullopt, "ja"}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunLanguage lang;
        const auto steps = feed(lang, c.reports);
        EXPECT_EQ(lang.runLanguage(), c.fixed);
        EXPECT_EQ(lang.detectionFlag(), c.fixed.isEmpty());
        EXPECT_EQ(steps.back() == Next::Restart, c.restart);
        // No step before the last may ask for anything but to go on. The bound is written as `k +
        // 1 <` because `size() - 1` would wrap around for an empty list.
        for (size_t k = 0; k + 1 < steps.size(); ++k) EXPECT_EQ(steps[k], Next::GoOn);
    }
}

TEST(RunLanguageTest, no_vote_outside_the_first_chunk_or_with_the_setting_off)
{
    RunLanguage later;
    // Chunks count from 0, so this is the second one. The same five reports fix "ja" in chunk 0.
    feed(later, {"ja", "ja", "ja", "ja", "ja"}, /*chunk=*/1);
    EXPECT_TRUE(later.runLanguage().isEmpty());
    RunLanguage off;
    feed(off, {"ja", "ja", "ja", "ja", "ja"}, 0, /*single=*/false);
    EXPECT_TRUE(off.runLanguage().isEmpty());
    EXPECT_EQ(off.detections().size(), 5);  // still collected
    // Five reports, ten windows and nothing fixed would still show the text, so only the setting,
    // passed as the last argument, turns it off here.
    EXPECT_FALSE(off.showsIdentificationText(0, 10, false));
}

TEST(RunLanguageTest, identification_text_lasts_while_at_most_five_reports_and_six_windows)
{
    RunLanguage lang;
    // The arguments are the chunk, its window count and the single-language setting. Six windows
    // is the smallest count that shows the text.
    EXPECT_TRUE(lang.showsIdentificationText(0, 6, true));
    EXPECT_FALSE(lang.showsIdentificationText(0, 5, true));
    EXPECT_FALSE(lang.showsIdentificationText(1, 6, true));
    feed(lang, {"ja", "en", "ko", "en", "ja"});
    EXPECT_TRUE(lang.showsIdentificationText(0, 6, true));  // five reports, nothing fixed
    // This is the sixth report for the same object, which takes it past the limit of five.
    feed(lang, {"ja"});
    EXPECT_FALSE(lang.showsIdentificationText(0, 6, true));
}

TEST(RunLanguageTest, a_window_is_japanese_by_its_report_or_the_fixed_language)
{
    RunLanguage identifying;
    // Nothing is fixed yet, so the window's own report decides, and a window without a report is
    // not Japanese.
    EXPECT_TRUE(identifying.isJapanese(QString("ja")));
    EXPECT_FALSE(identifying.isJapanese(QString("en")));
    EXPECT_FALSE(identifying.isJapanese(std::nullopt));
    RunLanguage fixedJa, fixedEn;
    feed(fixedJa, {"ja", "ja", "ja", "ja", "ja"});
    feed(fixedEn, {"en", "en", "en", "en", "en"});
    // Once a language is fixed the calls bring no report, so the answer has to come from the fixed
    // language.
    EXPECT_TRUE(fixedJa.isJapanese(std::nullopt));
    EXPECT_FALSE(fixedEn.isJapanese(std::nullopt));
}

namespace {

// Seven windows (alternating speakers) in a single chunk; every call answers with one line for its
// window and the scripted language.
struct SevenWindows : RunHarness {
    // 20 s fit into one 3-minute chunk, and the last turn ends at 2 × 6 + 1.5 = 13.5 s, inside the
    // sound.
    QString source = fixtures::generate("silence-20.wav", {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "20"});

    explicit SevenWindows(std::vector<QString> languages)
    {
        // The labels must alternate: turns of one speaker half a second apart can share a window,
        // and the run would then make fewer than seven calls.
        diarizer->respond = [](const QUrl&, size_t) {
            std::vector<SpeakerTurn> turns;
            for (int k = 0; k < 7; ++k) turns.push_back(turn(k % 2 ? "B" : "A", 2.0 * k, 2.0 * k + 1.5));
            return Result<std::vector<SpeakerTurn>>(turns);
        };
        // The list is captured by value because the lambda is called long after the constructor's
        // argument is gone. `n` counts the calls of the whole run, repeated windows included. A
        // call with detection off gets no language back, and calls past the end of the list report
        // "ja".
        transcriber->respond = [languages](const TranscribeCall& c, size_t n) {
            std::optional<QString> lang;
            if (c.detectLanguage) lang = n < languages.size() ? languages[n] : QString("ja");
            return output({line(QString("w%1").arg(c.range.start.seconds()), c.range.start.seconds(), c.range.end().seconds())},
                          lang);
        };
    }
};

}  // namespace

TEST(RunLanguageTest, a_unanimous_first_five_fixes_the_language_for_the_later_calls)
{
    SevenWindows h({"ja", "ja", "ja", "ja", "ja"});
    h.run(h.source);
    ASSERT_EQ(h.transcriber->calls.size(), 7u);
    // The fifth answer settles the vote, so calls 0 to 4 detect with an empty language and calls 5
    // and 6 are told "ja". There is no restart, hence exactly seven calls.
    for (size_t n = 0; n < 7; ++n) {
        EXPECT_EQ(h.transcriber->calls[n].detectLanguage, n < 5) << n;
        EXPECT_EQ(h.transcriber->calls[n].language, n < 5 ? "" : "ja") << n;
    }
    EXPECT_EQ(h.progress.count("言語識別中..."), 5);
    EXPECT_EQ(h.vm->segments().size(), 7u);
}

TEST(RunLanguageTest, a_majority_restarts_the_first_chunk_in_the_fixed_language)
{
    SevenWindows h({"ja", "ja", "en", "ja", "en"});
    h.run(h.source);
    ASSERT_EQ(h.transcriber->calls.size(), 12u);  // five, then all seven again
    for (size_t n = 5; n < 12; ++n) {
        EXPECT_FALSE(h.transcriber->calls[n].detectLanguage);
        EXPECT_EQ(h.transcriber->calls[n].language, "ja");
    }
    // The restart goes back to the first window rather than on to the sixth.
    EXPECT_EQ(h.transcriber->calls[5].range, h.transcriber->calls[0].range);
    // Window 1's text shows again after the restart.
    EXPECT_EQ(h.progress.count("文字起こし中... (チャンク1/1, 1/7)"), 1);
    EXPECT_EQ(h.progress.count("言語識別中..."), 5);
    EXPECT_EQ(h.vm->segments().size(), 7u);  // the dropped rows are not doubled
}

TEST(RunLanguageTest, with_single_language_off_each_window_keeps_its_own_language)
{
    SevenWindows h({"ja", "en", "ja", "en", "ja", "en", "ja"});
    h.vm->setSingleLanguageTranscription(false);
    // Replaces the answer set by the constructor, so the languages come from the parity of `n`
    // here. Each window gets two lines, which must end up joined in one row.
    h.transcriber->respond = [](const TranscribeCall& c, size_t n) {
        const double end = c.range.end().seconds();
        return output({line("A", end - 1.0, end - 0.5), line("B", end - 0.5, end)},
                      n % 2 ? QString("en") : QString("ja"));
    };
    h.run(h.source);
    ASSERT_EQ(h.transcriber->calls.size(), 7u);
    for (const auto& c : h.transcriber->calls) EXPECT_TRUE(c.detectLanguage);
    EXPECT_EQ(h.progress.count("言語識別中..."), 0);
    const auto& rows = h.vm->segments();
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[1].text, "A B");  // English: joined with a blank, no punctuation or dictionary
    EXPECT_EQ(rows[1].rawText, rows[1].text);
    // Window 1 is reported as Japanese, so its two lines are joined without a blank.
    EXPECT_FALSE(rows[0].text.contains(' '));
}

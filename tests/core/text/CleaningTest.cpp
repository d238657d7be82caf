/*
 * Checks the text filters that run on transcribed text: removal of special tokens, the mark-free
 * comparison form, the verdict that a text is a hallucination, and the search for near
 * repetitions. The cases sit on both sides of each limit, so a change of a threshold shows up as
 * one failing row. The repetition tests share the three constants below, and the expected values
 * hold only for those numbers.
 */
#include "core/text/TextProcessing.h"

#include <gtest/gtest.h>

using namespace uvo;

namespace {

// The arguments the run passes.
constexpr int kMinRepeat = 5;
constexpr int kMaxUnit = 10;
constexpr double kMinSimilarity = 0.8;

}  // namespace

TEST(Cleaning, special_tokens_disappear_and_blanks_are_trimmed)
{
    struct Case {
        QString in, out;
    };
    // A token needs text between its bars, and that text may not hold a bar itself. Removing a
    // token from the middle leaves the blanks on both sides of it, hence the double blanks.
    const Case cases[] = {
        {"<|ja|><|transcribe|> こんにちは <|0.00|>", "こんにちは"},
        {"<|endoftext|><|0.00|>", ""},
        {"a <| b |> c", "a  c"},
        {"<|x||> lone <| and |> stay", "<|x||> lone  stay"},
        {"a <| b", "a <| b"},
        {"\t\u3000text\n", "text\n"},  // line breaks are not blanks
        {"<||>", "<||>"},
    };
    for (const Case& c : cases) EXPECT_EQ(text::stripSpecialTokens(c.in), c.out) << c.in.toStdString();
}

TEST(Cleaning, comparison_form_drops_white_space_and_the_comparison_marks)
{
    EXPECT_EQ(text::comparisonForm(QStringLiteral("はい、 はい。\nはい，1,2.3\u3000!？…")), QStringLiteral("はいはいはい123!？…"));
}

TEST(Cleaning, hallucination_rules)
{
    // Five repeats of an eleven-character unit: enough repeats, but one character over kMaxUnit,
    // so the text must be kept.
    QString elevenRepeated;
    for (int i = 0; i < 5; ++i) elevenRepeated += QStringLiteral("あいうえおかきくけこさ");
    struct Case {
        QString text;
        bool discarded;
    };
    const Case cases[] = {
        {"", true},
        {" \t\u3000", true},
        {"。", true},
        {"…!?", true},
        {"――", true},
        {" さようなら ", true},
        {"ご視聴ありがとうございました。", true},
        {"さようなら！", false},
        {"それではさようなら", false},
        {"あ", true},
        {QString::fromUtf8("か\u3099"), true},  // one character of two scalars
        {"あい", false},
        {"ははははは", true},
        {"はははは", false},
        {"はい、はい、はい、はい、はい", true},
        {"あああxあああ", false},
        {elevenRepeated, false},
        {"今日はいい天気ですね", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text::isHallucination(c.text, kMinRepeat, kMaxUnit), c.discarded) << c.text.toStdString();
}

TEST(Cleaning, fuzzy_repetition_compares_each_chunk_with_the_first)
{
    struct Case {
        QString text;
        bool repeated;
    };
    // The limit is inclusive: 4 of 5 equal characters give 0.8 and pass, 3 of 4 give 0.75 and
    // fail.
    const Case cases[] = {
        {"あいうえおあいうえかあいうえきあいうえくあいうえけ", true},  // five-character units, one changed: 0.8
        {"あいうえあいうかあいうきあいうくあいうけ", false},            // four-character units, one changed: 0.75
        {"ははははは", true},
        {"はははほは", false},  // unit length 1 is the exact test
        {"短い", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text::hasFuzzyRepetition(c.text, kMinRepeat, kMaxUnit, kMinSimilarity), c.repeated) << c.text.toStdString();
}

TEST(Cleaning, similarity_ratio)
{
    struct Case {
        QString a, b;
        double ratio;
    };
    const Case cases[] = {
        {"", "", 1.0},
        {"あ", "", 0.0},
        {"", "あ", 0.0},
        {"あいう", "あいう", 1.0},
        {"abcd", "abxd", 0.75},
        {"abc", "xyz", 0.0},
        {QString::fromUtf8("が"), QString::fromUtf8("か\u3099"), 1.0},  // canonically equivalent
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(text::similarityRatio(c.a, c.b), c.ratio) << c.a.toStdString();
}


/*
 * Checks that a turn is divided into sentences by its raw text and that the dictionary's
 * replacements are carried into those sentences afterwards. The replacements are computed once
 * from the raw text and then handed to the sentence or row functions, so that corrected and raw
 * sentences stay paired one to one. Joining the sentences again must give back the whole raw text
 * and the whole corrected text.
 */
#include "core/pipeline/TranscriptRows.h"
#include "core/text/TextProcessing.h"

#include <gtest/gtest.h>

using namespace uvo;

namespace {

using Pairs = std::vector<std::pair<QString, QString>>;

struct Sentence {
    QString text, rawText;
};

// Blanks between sentences are trimmed off; everything else of the text is in exactly one sentence.
QString withoutBlanks(QString s)
{
    // Both the ASCII and the ideographic blank go, since the blank between two sentences belongs
    // to neither and would make the joined text differ from the input.
    s.remove(u' ');
    s.remove(u'\u3000');
    return s;
}

}  // namespace

// A replacement that holds a sentence end must not make the corrected text divide differently from
// the raw text: every part of the turn is in one sentence, once, before and after the dictionary.
TEST(CorrectedSentences, replacements_never_duplicate_or_lose_text)
{
    struct Case {
        const char* name;
        QString raw;
        Pairs dictionary;
        std::vector<Sentence> sentences;
    };
    // A sentence end that lies inside a replaced range no longer divides: "はい。そうです。いいえ" has two
    // raw ends, but "はい。そう" is replaced as one piece, so two sentences come out and not three.
    const Case cases[] = {
        {"exclamation mark", "ヤフーで検索しました。", {{"ヤフー", "Yahoo!"}},
         {{"Yahoo!で検索しました。", "ヤフーで検索しました。"}}},
        {"full stop", "モーニングムスメが好きです。はい。", {{"モーニングムスメ", "モーニング娘。"}},
         {{"モーニング娘。が好きです。", "モーニングムスメが好きです。"}, {"はい。", "はい。"}}},
        {"question mark", "ナゼナニを読みました。それだけです。", {{"ナゼナニ", "Why?"}},
         {{"Why?を読みました。", "ナゼナニを読みました。"}, {"それだけです。", "それだけです。"}}},
        {"full-width exclamation mark at the end", "ヤッホー", {{"ヤッホー", "ヤッホー！"}}, {{"ヤッホー！", "ヤッホー"}}},
        {"replacement across a sentence end", "はい。そうです。いいえ", {{"はい。そう", "了解"}},
         {{"了解です。", "はい。そうです。"}, {"いいえ", "いいえ"}}},
        {"two replacements in two sentences", "ヤフーです。ヤフーでした。", {{"ヤフー", "Yahoo!"}},
         {{"Yahoo!です。", "ヤフーです。"}, {"Yahoo!でした。", "ヤフーでした。"}}},
        {"no dictionary", "はい。 いいえ", {}, {{"はい。", "はい。"}, {"いいえ", "いいえ"}}},
        {"empty", "", {{"ヤフー", "Yahoo!"}}, {}},
    };
    for (const Case& c : cases) {
        const auto replacements = text::customDictionaryReplacements(c.raw, c.dictionary);
        const auto sentences = text::correctedSentences(c.raw, replacements);
        // This has to stop the test, because the loop below reads c.sentences with the index of
        // the actual result.
        ASSERT_EQ(sentences.size(), c.sentences.size()) << c.name;
        QString texts, raws;
        for (size_t j = 0; j < sentences.size(); ++j) {
            EXPECT_EQ(sentences[j].text, c.sentences[j].text) << c.name;
            EXPECT_EQ(sentences[j].rawText, c.sentences[j].rawText) << c.name;
            texts += sentences[j].text;
            raws += sentences[j].rawText;
        }
        EXPECT_EQ(withoutBlanks(texts), withoutBlanks(text::applyCustomDictionary(c.raw, c.dictionary))) << c.name;
        EXPECT_EQ(withoutBlanks(raws), withoutBlanks(c.raw)) << c.name;
    }
}

// The rows of a turn as the run makes them.
TEST(CorrectedSentences, rows_of_a_turn_cover_it_once)
{
    const QString raw = QStringLiteral("ヤフーで検索しました。モーニングムスメの曲です。");
    const Pairs dictionary = {{"ヤフー", "Yahoo!"}, {"モーニングムスメ", "モーニング娘。"}};
    auto replacements = text::customDictionaryReplacements(raw, dictionary);
    pipeline::TurnText turn{text::applyReplacements(raw, replacements), raw, replacements};
    EXPECT_EQ(turn.text, QStringLiteral("Yahoo!で検索しました。モーニング娘。の曲です。"));

    const auto rows = pipeline::rowsOfTurn(turn, 0, 4, 0, {"A", "A"}, {}, true, pipeline::sentencesOfTurn);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, QStringLiteral("Yahoo!で検索しました。"));
    EXPECT_EQ(rows[0].rawText, QStringLiteral("ヤフーで検索しました。"));
    EXPECT_EQ(rows[1].text, QStringLiteral("モーニング娘。の曲です。"));
    EXPECT_EQ(rows[1].rawText, QStringLiteral("モーニングムスメの曲です。"));
    // The rows share the time from 0 to 4 evenly, so the second of two starts at 2.0, although its
    // raw text is longer than the first (13 characters against 11).
    EXPECT_DOUBLE_EQ(rows[1].startTime, 2.0);
}

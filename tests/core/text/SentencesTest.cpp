#include "core/text/TextProcessing.h"

#include <gtest/gtest.h>

using namespace uvo;

TEST(Sentences, division)
{
    struct Case {
        QString text;
        QStringList sentences;
    };
    const Case cases[] = {
        {"", {}},
        {"Hello world. How are you?  Fine", {"Hello world.", "How are you?", "Fine"}},
        {"e.g. this", {"e.g.", "this"}},
        {"3.5 km", {"3.5 km"}},
        {"First line\nsecond line", {"First line", "second line"}},
        {"Stop!", {"Stop!"}},
        {"One.\r\nTwo\rThree", {"One.", "Two", "Three"}},
        {"こんにちは。元気ですか？はい", {"こんにちは。", "元気ですか？", "はい"}},
        {"えっと…。はい", {"えっと…。", "はい"}},  // a run of terminators ends one sentence
        {"本当！？", {"本当！？"}},
        {"「はい。」と言った。", {"「はい。」と言った。"}},
        {"OK！ Go", {"OK！", "Go"}},
        {"\u3000 はい。 \u3000 。いいえ", {"はい。 \u3000 。", "いいえ"}},  // a mark alone joins its sentence
        {"一行目\n二行目。", {"一行目\n二行目。"}},  // line breaks stay inside Japanese sentences
        {"\u3000\t", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(text::splitSentences(c.text), c.sentences) << c.text.toStdString();
}

// No sentence is a mark alone: each would become a transcript row of its own.
TEST(Sentences, marks_stay_with_the_sentence_they_end)
{
    struct Case {
        QString text;
        QStringList sentences;
    };
    const Case cases[] = {
        {"皆さん、こんにちは。今日は新しい、プロジェクトについてお話しします。まず、スケジュールを確認しましょう。",
         {"皆さん、こんにちは。", "今日は新しい、プロジェクトについてお話しします。", "まず、スケジュールを確認しましょう。"}},
        {"元気ですか？はい、元気です。", {"元気ですか？", "はい、元気です。"}},
        {"本当に？信じられない！", {"本当に？", "信じられない！"}},
        {"えっと…。はい", {"えっと…。", "はい"}},
        {"本当！？", {"本当！？"}},
        {"はい。。。", {"はい。。。"}},
        {"はい。。。そうです", {"はい。。。", "そうです"}},
        {"本当！？」と言った。はい", {"本当！？」と言った。", "はい"}},
        {"はい。、そう", {"はい。", "、そう"}},
        {"。いいえ", {"。いいえ"}},                  // a mark before the first sentence goes with it
        {"。", {"。"}},                              // a text of marks alone stays whole
        {"はい。\n。いいえ", {"はい。\n。", "いいえ"}},  // line breaks stay inside Japanese sentences
        {"Wait ! ! Go", {"Wait ! !", "Go"}},
        {"Wait !\n! Go", {"Wait !", "! Go"}},        // never across a line
        {"Really?! Yes", {"Really?!", "Yes"}},
    };
    for (const Case& c : cases) EXPECT_EQ(text::splitSentences(c.text), c.sentences) << c.text.toStdString();
}

TEST(Sentences, spans_stand_where_the_sentences_are)
{
    const QString texts[] = {"", "One.\r\nTwo\rThree", "\u3000 はい。 \u3000 。いいえ", "a. b! c? ", "本当！？」と言った。はい"};
    for (const QString& t : texts) {
        const auto spans = text::sentenceSpans(t);
        const QStringList sentences = text::splitSentences(t);
        ASSERT_EQ(spans.size(), static_cast<size_t>(sentences.size())) << t.toStdString();
        qsizetype end = 0;
        for (size_t j = 0; j < spans.size(); ++j) {
            EXPECT_GE(spans[j].start, end);
            EXPECT_EQ(t.mid(spans[j].start, spans[j].end - spans[j].start), sentences[static_cast<qsizetype>(j)]);
            end = spans[j].end;
        }
    }
}

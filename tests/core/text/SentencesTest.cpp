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
        {"えっと…。はい", {"えっと…", "。", "はい"}},
        {"本当！？", {"本当！", "？"}},
        {"「はい。」と言った。", {"「はい。」と言った。"}},
        {"OK！ Go", {"OK！", "Go"}},
        {"\u3000 はい。 \u3000 。いいえ", {"はい。", "。", "いいえ"}},
        {"一行目\n二行目。", {"一行目\n二行目。"}},  // line breaks stay inside Japanese sentences
        {"\u3000\t", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(text::splitSentences(c.text), c.sentences) << c.text.toStdString();
}

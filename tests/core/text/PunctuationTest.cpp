/*
 * Checks how punctuation is added to Japanese text, first by rules on word tokens and then by a
 * language model. The rules add commas and full stops while keeping the marks already present. The
 * model is asked only when it is available and the text's display width lies within a range, and
 * its answer is used only if it differs from the text in marks alone; otherwise the input comes
 * back unchanged. A fake model records what it was asked, so the tests can check the request as
 * well as the result.
 */
#include "core/text/TextProcessing.h"
#include "platform/japanese/Japanese.h"

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace uvo;

TEST(Punctuation, comma_and_full_stop_from_word_tokens)
{
    struct Case {
        QString text, punctuated;
    };
    // The form of the last word decides the closing mark: the polite past "行きました" gets "。", while
    // the plain "食べる" gets "、". Text that already ends in a mark gets no further one.
    const Case cases[] = {
        {"", ""},
        {" \u3000 ", "。"},                                          // no word token at all
        {"、、 ", "、、"},                                            // marks alone are kept as they are
        {"昨日東京に行きました", "昨日東京に行きました。"},            // a polite past verb ends the sentence
        {"雨が降っていたので帰りました", "雨が降っていたので、帰りました。"},
        {"しかし寒かった", "しかし、寒かった、"},                      // a final verb or adjective keeps its "、"
        {"いい天気", "いい、天気。"},
        {"パンを食べる", "パンを食べる、"},
        {"ここに来てください", "ここに来てください。"},
        {"学生でした", "学生でした。"},
        {"今日は 天気 です", "今日は天気です。"},              // blanks between tokens disappear
        {"はい、わかりました。ありがとう", "はい、わかりました。ありがとう。"},  // the engine's marks stay
        {"元気ですか？はい…", "元気ですか？はい…"},
        {"「はい」と言った", "「はい」と言った、"},                            // brackets and symbols stay
        {"3.5キロで50％です", "3.5キロで50％です。"},
    };
    for (const Case& c : cases) EXPECT_EQ(text::addJapanesePunctuation(c.text), c.punctuated) << c.text.toStdString();
}

// What the speech engine wrote stays, and the rules add no mark next to one it wrote.
TEST(Punctuation, marks_of_the_text_are_kept_and_never_doubled)
{
    struct Case {
        QString text, punctuated;
    };
    // The rules still work inside a text that has marks of its own: in the first row only the "、"
    // after the adjective "新しい" is new.
    const Case cases[] = {
        {"皆さん、こんにちは。今日は新しいプロジェクトについてお話しします。まず、スケジュールを確認しましょう。",
         "皆さん、こんにちは。今日は新しい、プロジェクトについてお話しします。まず、スケジュールを確認しましょう。"},
        {"元気ですか？はい、元気です。", "元気ですか？はい、元気です。"},
        {"本当に？信じられない！", "本当に？信じられない！"},
        {"昨日行きました。", "昨日行きました。"},           // no "。。"
        {"わかりました？", "わかりました？"},               // no "。？", and no "。" after it
        {"食べて、寝た", "食べて、寝た、"},                // no "、、"; a final verb keeps its "、"
        {"しかし、寒かった…", "しかし、寒かった…"},
        {"えっと…。はい", "えっと…。はい。"},
        {"本当！？", "本当！？"},
        {"はい!そう?", "はい!そう?"},
        {"はい。。。", "はい。。。"},
        {"えっ‥そう｡はい､", "えっ‥そう｡はい､"},         // half-width forms
        {"そうですね，はい．", "そうですね，はい．"},     // full-width forms
    };
    for (const Case& c : cases) EXPECT_EQ(text::addJapanesePunctuation(c.text), c.punctuated) << c.text.toStdString();
}

TEST(Punctuation, latin_words_stay_apart_and_dots_inside_names_stay)
{
    struct Case {
        QString text, punctuated;
    };
    // A blank survives only between two Latin words, where dropping it would join them. A dot
    // counts as part of the name when a letter or digit follows directly, as in "Node.js".
    const Case cases[] = {
        {"Google Meetで話しましょう", "Google Meetで話しましょう、"},
        {"So we decided to go", "So we decided to go。"},
        {"Node.jsを使います", "Node.jsを使います、"},
        {"example.comに送りました", "example.comに送りました。"},
        {"U.S.A.", "U.S.A."},
        {"U.S.A.に行きました", "U.S.A.に行きました。"},
        {"iPhone 15で撮りました", "iPhone 15で撮りました。"},
        {"Ver.2です", "Ver.2です。"},
        {"Google\u3000Meet", "Google Meet。"},             // one blank, whatever blank it was
        {"Google   Meet", "Google Meet。"},
        {"OpenAI の ChatGPT", "OpenAIのChatGPT。"},        // blanks beside Japanese words still go
        {"3.5キロ", "3.5キロ。"},
        {"Hello. World", "Hello. World。"},                  // a "." before a blank is a mark
    };
    for (const Case& c : cases) EXPECT_EQ(text::addJapanesePunctuation(c.text), c.punctuated) << c.text.toStdString();
}

TEST(Punctuation, display_width_counts_wide_scalars_twice)
{
    struct Case {
        QString text;
        int width;
    };
    // Width is counted per scalar: 25 kanji give 50, and one ASCII letter more gives 51.
    // Half-width katakana count once, and so does a kanji beyond U+FFFF.
    const Case cases[] = {
        {"", 0},
        {QString(25, QChar(u'漢')) + "a", 51},
        {QString(25, QChar(u'漢')), 50},
        {"ｶ", 1},
        {"カ", 2},
        {QString::fromUtf8("𠮷"), 1},  // beyond U+FFFF
        {"ａ", 2},
        {"한", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(text::displayWidth(c.text), c.width) << c.text.toStdString();
}

TEST(Punctuation, missing_dictionary_is_reported_and_the_text_stays)
{
    japanese::setDictionaryDirectory(QStringLiteral("/nonexistent/dictionary"));
    EXPECT_FALSE(text::openTextLayer());
    EXPECT_EQ(text::addJapanesePunctuation(QStringLiteral("昨日行きました")), QStringLiteral("昨日行きました"));
    // The default directory must be back before the next check, which also shows that an earlier
    // failure to open does not last.
    japanese::setDictionaryDirectory({});
    EXPECT_TRUE(text::openTextLayer());
}

namespace {

// Stands in for a real model: it returns the preset answer and keeps the number of calls and the
// last request. An answer without a value plays a failed model, while an empty string plays one
// that replied with nothing.
class FakeLanguageModel final : public text::LanguageModel {
public:
    bool available = true;
    std::optional<QString> answer;
    int calls = 0;
    QString instructions, prompt;

    bool isAvailable() const override { return available; }
    QCoro::Task<std::optional<QString>> respond(QString i, QString p) override
    {
        ++calls;
        instructions = i;
        prompt = p;
        // Nothing is awaited before this, so the task finishes without needing any outside event.
        co_return answer;
    }
};

// 34 characters, width 68: within the range sent to the model.
const QString kPlain = QStringLiteral("今日はとても良い天気なので公園に散歩に行きましたそして友達に会いました");

QString complete(const QString& text, text::LanguageModel& model)
{
    // Waiting here until the task is done keeps the caller's model alive for as long as the
    // coroutine uses the reference.
    return QCoro::waitFor(text::completePunctuationWithLanguageModel(text, model));
}

}  // namespace

TEST(Punctuation, model_answer_is_accepted_only_when_it_changes_marks_alone)
{
    const QString marked = QStringLiteral("今日はとても良い天気なので、公園に散歩に行きました。そして友達に会いました。");
    // One character is exchanged for another, so the length stays the same and only a comparison
    // of the characters themselves can reject the answer.
    QString oneKanaChanged = marked;
    oneKanaChanged.replace(QStringLiteral("会い"), QStringLiteral("合い"));
    struct Case {
        std::optional<QString> answer;
        QString result;
    };
    // White space around an answer is trimmed, including the paragraph separator U+2029. A
    // question or a remark placed before the correct text makes the whole answer unusable; it is
    // not cut out.
    const Case cases[] = {
        {marked + "\n", marked},
        {" \u3000" + marked + "\u2029", marked},
        {oneKanaChanged, kPlain},
        {"どのようなテキストを補完しますか？" + marked, kPlain},
        {"句読点のみを補完しました: " + marked, kPlain},
        {QString(), kPlain},
        {std::nullopt, kPlain},  // the model failed
    };
    for (const Case& c : cases) {
        FakeLanguageModel model;
        model.answer = c.answer;
        EXPECT_EQ(complete(kPlain, model), c.result) << c.answer.value_or("(failure)").toStdString();
        // A rejected or failed answer is not asked for again.
        EXPECT_EQ(model.calls, 1);
        EXPECT_EQ(model.prompt, kPlain);
        EXPECT_EQ(model.instructions, QStringLiteral("以下のテキストを文の内容は一切変更せず、句読点（、と。）のみを補完してください。"));
    }
}

TEST(Punctuation, model_is_asked_only_for_widths_51_to_119_and_when_available)
{
    struct Case {
        QString text;
        bool available;
        int calls;
    };
    // Both limits are tested from each side: 25 kanji are 50 wide and 60 are 120, both outside,
    // while one ASCII letter added to 25 or 59 kanji gives 51 and 119, both inside.
    const Case cases[] = {
        {QString(25, QChar(u'漢')), true, 0},
        {QString(25, QChar(u'漢')) + "a", true, 1},
        {QString(59, QChar(u'漢')) + "a", true, 1},
        {QString(60, QChar(u'漢')), true, 0},
        {kPlain, false, 0},
    };
    for (const Case& c : cases) {
        FakeLanguageModel model;
        model.available = c.available;
        // The answer adds only a mark and would be accepted, so an unchanged result shows that the
        // model was not used.
        model.answer = c.text + "。";
        const QString result = complete(c.text, model);
        EXPECT_EQ(model.calls, c.calls) << c.text.toStdString();
        EXPECT_EQ(result, c.calls ? c.text + "。" : c.text);
    }
}

TEST(Punctuation, empty_answer_is_rejected_even_for_a_text_of_marks)
{
    // Without its marks this text is empty, just like the trimmed answer, so comparing the two
    // without marks would find them equal. The empty answer needs a check of its own, or the text
    // would be lost.
    const QString marks(30, QChar(u'、'));
    FakeLanguageModel model;
    model.answer = QStringLiteral(" \n");
    EXPECT_EQ(complete(marks, model), marks);
}

TEST(Punctuation, default_model_is_unavailable)
{
    // With the default model the completion has to hand the text back as it is, even at a length
    // that would be sent to an available one.
    EXPECT_FALSE(text::defaultLanguageModel().isAvailable());
    EXPECT_EQ(QCoro::waitFor(text::completePunctuationWithLanguageModel(kPlain)), kPlain);
}

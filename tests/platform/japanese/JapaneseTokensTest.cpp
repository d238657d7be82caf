/*
 * Feeds texts to the tokenizer's free functions and compares the surfaces, readings, ranges,
 * punctuation flags and classes that come back with expected ones. morphemes() gives the small
 * units, words() joins them into larger ones, and katakanaReading() turns a whole text into one
 * string. The results of the first two have to be checked for success before they are
 * dereferenced. The dictionary folder is state that outlives a test: one test points it at
 * unusable folders and sets it back at its end, and tests run after it rely on that.
 */
#include "platform/japanese/Japanese.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace uvo;
using japanese::LexicalClass;

namespace {

// Reduces tokens to their texts, so one comparison of two lists covers the number, the order and
// the borders of the tokens.
QStringList surfaces(const std::vector<japanese::Token>& tokens)
{
    QStringList out;
    for (const auto& t : tokens) out << t.surface;
    return out;
}

}  // namespace

TEST(JapaneseTokens, dictionary_opens)
{
    auto ok = japanese::open();
    ASSERT_TRUE(ok) << ok.error().description.toStdString();
}

TEST(JapaneseTokens, words_join_auxiliaries_and_particles_to_their_predicate)
{
    struct Case {
        QString text;
        QStringList words;
    };
    // A noun followed by a form of だ or です is joined with it into one predicate (学生でしたか), while は
    // after a noun stays apart, and so does the ね behind it (本, は, ね). Marks in a row are split
    // singly, and the blanks around の yield no word.
    const Case cases[] = {
        {"昨日、東京に行きました。", {"昨日", "、", "東京", "に", "行きました", "。"}},
        {"雨が降っていたので帰りました", {"雨", "が", "降っていたので", "帰りました"}},
        {"ここに来てください", {"ここ", "に", "来てください"}},
        {"学生でしたか", {"学生でしたか"}},
        {"雨だからね", {"雨だからね"}},
        {"本はね", {"本", "は", "ね"}},
        {"しかし寒かった", {"しかし", "寒かった"}},
        {"本当に食べられなかったね", {"本当に", "食べられなかったね"}},
        {"「はい」と言った！？", {"「", "はい", "」", "と", "言った", "！", "？"}},
        {"OpenAI の ChatGPT", {"OpenAI", "の", "ChatGPT"}},
    };
    for (const Case& c : cases) {
        auto words = japanese::words(c.text);
        // The next line dereferences the result, so a failure has to end the test here instead of
        // merely being recorded.
        ASSERT_TRUE(words) << words.error().description.toStdString();
        EXPECT_EQ(surfaces(*words), c.words) << c.text.toStdString();
    }
}

TEST(JapaneseTokens, word_class_is_that_of_its_first_morpheme)
{
    auto words = japanese::words(QStringLiteral("しかし寒かったので東京へ行きました"));
    ASSERT_TRUE(words);
    std::vector<LexicalClass> classes;
    for (const auto& w : *words) classes.push_back(w.lexicalClass);
    // The surfaces are checked as well because the classes below are matched by position. 寒かったので,
    // for example, counts as an adjective although it ends in a particle.
    EXPECT_EQ(surfaces(*words), (QStringList{"しかし", "寒かったので", "東京", "へ", "行きました"}));
    EXPECT_EQ(classes, (std::vector{LexicalClass::Conjunction, LexicalClass::Adjective, LexicalClass::Other,
                                    LexicalClass::Other, LexicalClass::Verb}));
}

TEST(JapaneseTokens, morphemes_keep_marks_ranges_and_readings)
{
    const QString text = QStringLiteral("東京は、 iPhone 15で…");
    auto tokens = japanese::morphemes(text);
    ASSERT_TRUE(tokens);
    QStringList readings;
    for (const auto& t : *tokens) {
        // Ranges count UTF-16 units of the text as passed in, skipped blanks included: iPhone
        // starts at 5 and 15 at 12.
        EXPECT_EQ(text.mid(t.start, t.length), t.surface);
        readings << t.reading;
    }
    EXPECT_EQ(surfaces(*tokens), (QStringList{"東京", "は", "、", "iPhone", "15", "で", "…"}));
    // Dictionary readings in katakana; ASCII letters and words without a reading keep their surface.
    EXPECT_EQ(readings, (QStringList{"トウキョウ", "ハ", "、", "iPhone", "15", "デ", "…"}));
    std::vector<bool> punctuation;
    for (const auto& t : *tokens) punctuation.push_back(t.isPunctuation);
    EXPECT_EQ(punctuation, (std::vector<bool>{false, false, true, false, false, false, true}));
}

TEST(JapaneseTokens, marks_are_words_of_their_own_and_content_marks_stay)
{
    struct Case {
        QString text;
        QStringList words;
    };
    // A mark splits words even inside a number, so 3.5 becomes three words. It also keeps です from
    // joining what stands before it: after "そう!" the です is a word of its own, unlike the one in
    // 学生でした.
    const Case cases[] = {
        {"はい?そう!です", {"はい", "?", "そう", "!", "です"}},
        {"3.5キロと1,000円。", {"3", ".", "5", "キロ", "と", "1", ",", "000", "円", "。"}},
        {"えっ‥そう｡はい､ 　", {"えっ", "‥", "そう", "｡", "はい", "､"}},  // blanks are no words
        {"50％です", {"50", "％", "です"}},
        {"「はい」です", {"「", "はい", "」", "です"}},
        {"ジョン・スミス", {"ジョン", "・", "スミス"}},
    };
    for (const Case& c : cases) {
        auto words = japanese::words(c.text);
        ASSERT_TRUE(words);
        EXPECT_EQ(surfaces(*words), c.words) << c.text.toStdString();
    }
}

TEST(JapaneseTokens, which_tokens_are_punctuation)
{
    struct Case {
        QString text;
        QStringList punctuation;  // the surfaces of the punctuation tokens, in order
    };
    // A mark with letters or digits on both sides is content, as in 3.5 or example.com. In "Hello.
    // World" a blank follows the period, so that one is punctuation.
    const Case cases[] = {
        {"Node.jsを使います", {}},
        {"example.com", {}},
        {"U.S.A.", {"."}},  // only the last "." is not between letters
        {"3.5と1,000", {}},
        {"Hello. World, yes", {".", ","}},
        {"えっと…。本当！？", {"…", "。", "！", "？"}},
    };
    for (const Case& c : cases) {
        auto tokens = japanese::morphemes(c.text);
        ASSERT_TRUE(tokens);
        QStringList punctuation;
        for (const auto& t : *tokens)
            if (t.isPunctuation) punctuation << t.surface;
        EXPECT_EQ(punctuation, c.punctuation) << c.text.toStdString();
    }
}

TEST(JapaneseTokens, readings_are_always_katakana)
{
    struct Case {
        QString text;
        // The member `surfaces` does not get in the way of the helper function of the same name,
        // because the loop reaches it through `c.`.
        QStringList surfaces, readings;
    };
    const Case cases[] = {
        // An unknown run of hiragana is read as its katakana and gives up the particle it swallowed.
        {"ぱいそんを使う", {"ぱいそん", "を", "使う"}, {"パイソン", "ヲ", "ツカウ"}},
        {"ぱいそんが好き", {"ぱいそん", "が", "好き"}, {"パイソン", "ガ", "スキ"}},
        {"ぱいそん", {"ぱいそん"}, {"パイソン"}},
        {"東京タワー", {"東京", "タワー"}, {"トウキョウ", "タワー"}},
        {"iPhoneで", {"iPhone", "で"}, {"iPhone", "デ"}},  // ASCII letters keep their surface
        {"15個", {"15", "個"}, {"15", "コ"}},
    };
    for (const Case& c : cases) {
        auto tokens = japanese::morphemes(c.text);
        ASSERT_TRUE(tokens);
        QStringList readings;
        for (const auto& t : *tokens) {
            EXPECT_EQ(c.text.mid(t.start, t.length), t.surface);
            readings << t.reading;
        }
        EXPECT_EQ(surfaces(*tokens), c.surfaces) << c.text.toStdString();
        EXPECT_EQ(readings, c.readings) << c.text.toStdString();
    }
    // The reading of a whole text is the readings of its tokens in a row: パイソン, ヲ, ツカウ.
    EXPECT_EQ(japanese::katakanaReading(QStringLiteral("ぱいそんを使う")), QStringLiteral("パイソンヲツカウ"));
}

TEST(JapaneseTokens, decomposed_text_is_read_as_composed_and_keeps_its_own_ranges)
{
    // U+3099 is the combining voiced sound mark, so the first two units together are one ガ. The
    // text has 11 units where its composed form has 10, and ranges taken from the composed form
    // would be off by one after the first character.
    const QString text = QString::fromUtf8("カ\u3099ッコウにいきました");
    auto tokens = japanese::morphemes(text);
    ASSERT_TRUE(tokens);
    // front() on an empty vector is undefined, hence the assertion first.
    ASSERT_FALSE(tokens->empty());
    EXPECT_EQ(tokens->front().surface, QString::fromUtf8("カ\u3099ッコウ"));
    // The text has no blanks, so its tokens must lie end to end: each starts where the one before
    // it ended, and the last ends at the text's size.
    qsizetype end = 0;
    for (const auto& t : *tokens) {
        EXPECT_EQ(t.start, end);
        end = t.start + t.length;
    }
    EXPECT_EQ(end, text.size());
}

TEST(JapaneseTokens, katakana_reading_of_a_whole_text)
{
    struct Case {
        QString text, reading;
    };
    // Blanks belong to no token, yet the reading keeps them: both blanks of "Open AI 社" come back.
    // An empty text gives an empty reading.
    const Case cases[] = {
        {"東京タワー", "トウキョウタワー"},
        {"ひらがな", "ヒラガナ"},
        {"Open AI 社", "Open AI シャ"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(japanese::katakanaReading(c.text), c.reading) << c.text.toStdString();
}

TEST(JapaneseTokens, hostile_text_never_crashes)
{
    QString longText;
    for (int i = 0; i < 10000; ++i) longText += QStringLiteral("今日は晴れ。");
    // The three NULs lead their text because, taken as a C string, it would look empty.
    const QString texts[] = {
        QString::fromUtf8("\xff\xfe\xc3\x28 abc \xe3\x81"),  // invalid UTF-8, decoded with replacement characters
        QString(QChar(0xD800)) + QStringLiteral("あ") + QChar(0xDC00),  // lone surrogates
        QString(3, QChar(0)) + QStringLiteral("東京"),
        longText,
    };
    for (const QString& text : texts) {
        auto tokens = japanese::morphemes(text);
        ASSERT_TRUE(tokens);
        for (const auto& t : *tokens) {
            // How these texts are split is left open. Ranges must merely stay inside the text,
            // since start and length serve to cut it.
            ASSERT_GE(t.start, 0);
            ASSERT_LE(t.start + t.length, text.size());
        }
        EXPECT_TRUE(japanese::words(text));
    }
}

TEST(JapaneseTokens, long_texts_are_tokenized_whole_and_alike)
{
    // Runs of one character class without any break are cut, but every unit stays in some token.
    for (QChar unit : {QChar(u'a'), QChar(u'ア')}) {
        const QString run(100000, unit);
        auto tokens = japanese::morphemes(run);
        ASSERT_TRUE(tokens);
        QString joined;
        for (const auto& t : *tokens) joined += t.surface;
        // Equality with the run shows that nothing is lost, doubled or reordered where it was cut.
        EXPECT_EQ(joined, run);
    }
    // Sentences are tokenized as they would be one by one.
    const QString sentence = QStringLiteral("昨日は雨が降っていたので、家で本を読みました。");
    auto one = japanese::morphemes(sentence);
    ASSERT_TRUE(one);
    QString text;
    for (int i = 0; i < 500; ++i) text += sentence;
    auto many = japanese::morphemes(text);
    ASSERT_TRUE(many);
    // The sizes must agree before the loop, which maps token i back to the single sentence by
    // remainder and quotient.
    ASSERT_EQ(many->size(), one->size() * 500);
    for (size_t i = 0; i < many->size(); ++i) {
        EXPECT_EQ((*many)[i].surface, (*one)[i % one->size()].surface);
        // With n tokens in a sentence, token 2n+1 must match token 1 shifted by two sentences,
        // which is 2 * 23 = 46 units.
        EXPECT_EQ((*many)[i].start, (*one)[i % one->size()].start + static_cast<qsizetype>(i / one->size()) * sentence.size());
    }
}

TEST(JapaneseTokens, missing_or_broken_dictionary_is_a_clear_error_and_texts_stay)
{
    QTemporaryDir broken;
    ASSERT_TRUE(broken.isValid());
    // The folder gets a genuine dicrc, so what makes it unusable is the content of sys.dic, not a
    // missing settings file.
    QFile::copy(japanese::dictionaryCandidates().front() + "/dicrc", broken.filePath("dicrc"));
    QFile sys(broken.filePath("sys.dic"));
    ASSERT_TRUE(sys.open(QIODevice::WriteOnly));
    sys.write(QByteArray(4096, '\x5a'));
    // QFile buffers its writes, so the file has to be closed before the dictionary is opened from
    // it.
    sys.close();

    for (const QString& folder : {QStringLiteral("/nonexistent/ipadic-utf8"), broken.path()}) {
        japanese::setDictionaryDirectory(folder);
        auto ok = japanese::open();
        ASSERT_FALSE(ok) << folder.toStdString();
        EXPECT_EQ(ok.error().domain, QStringLiteral("japanese"));
        EXPECT_TRUE(ok.error().description.contains(folder)) << ok.error().description.toStdString();
        EXPECT_FALSE(japanese::morphemes(QStringLiteral("東京")));
        EXPECT_FALSE(japanese::words(QStringLiteral("東京")));
        // Unlike the other calls, katakanaReading() reports no error and hands the text back
        // unchanged.
        EXPECT_EQ(japanese::katakanaReading(QStringLiteral("東京")), QStringLiteral("東京"));
    }
    japanese::setDictionaryDirectory({});
    EXPECT_TRUE(japanese::open());
}

TEST(JapaneseTokens, taggers_work_from_several_threads)
{
    std::vector<std::thread> threads;
    // The threads just count failures, and the assertion runs on the main thread once they are
    // done. The counter is atomic because all four may raise it at once.
    std::atomic<int> failures = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto words = japanese::words(QStringLiteral("昨日、東京に行きました。"));
                // Six words are expected, as in the first table: 昨日, 、, 東京, に, 行きました and 。.
                if (!words || words->size() != 6) ++failures;
            }
        });
    }
    // Joining comes before the count is read and before the vector goes away, because destroying a
    // joinable std::thread ends the process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

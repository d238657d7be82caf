/*
 * Checks the custom dictionary from the matching of readings up to the view model that corrects
 * finished rows again. Text is cut into word tokens, the readings of neighbouring tokens are
 * joined into windows, and a window that equals or nearly equals an entry's reading is replaced.
 * The first tests pass the dictionary as an argument; the fixture's tests go through the shared
 * store and its file, which outlive a single test and therefore need resetting. A randomized test
 * at the end compares the fuzzy matching with the plain edit distance.
 */
#include "tests/support/ViewModels.h"
#include "core/TranscriptionViewModel.h"
#include "core/dictionary/CustomDictionaryStore.h"
#include "core/dictionary/DictionaryFile.h"
#include "core/pipeline/TranscriptRows.h"
#include "core/text/TextProcessing.h"
#include "platform/japanese/Japanese.h"
#include "tests/support/FakeEngineFactory.h"
#include "tests/support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <random>

using namespace uvo;

namespace {

using Pairs = std::vector<std::pair<QString, QString>>;

struct Case {
    const char* name;
    QString text;
    Pairs dictionary;
    QString result;
};

}  // namespace

// ASCII words are tokens of their own whose reading is their surface, so they spell out the window
// rules exactly; the Japanese rows show the same rules on dictionary readings.
TEST(DictionaryReplacement, windows_exact_and_fuzzy_matches)
{
    // The search takes the longest window first and goes on to shorter ones while their distance
    // falls. For "aaaa bbbb cc" and "aaaabbbbx", three tokens are at distance 2 and two tokens at
    // distance 1, so "cc" stays. For "aaaaaaaa b x" and "aaaaaaax", three and two tokens are both
    // at distance 2; the tie ends the search before the single token at distance 1 is tried, and
    // the whole text is replaced. In "abcdefgは" the window ending in the particle may not match
    // fuzzily, but "abcdefg" alone is at distance 2 from the nine-character reading, which leaves
    // "は" behind.
    const Case cases[] = {
        {"empty text", "", {{"ア", "亜"}}, ""},
        {"empty dictionary", "東京に行きました", {}, "東京に行きました"},
        {"reading of a kanji word", "東京に行きました", {{"トウキョウ", "TOKYO"}}, "TOKYOに行きました"},
        {"reading over several tokens", "山田さんと田中さん", {{"タナカサン", "田中様"}}, "山田さんと田中様"},
        {"written form with the text between tokens", "Open AI の発表", {{"OpenAI", "オープンAI"}}, "オープンAI の発表"},
        {"first of two equal readings", "東京に", {{"トウキョウ", "一"}, {"トウキョウ", "二"}}, "一に"},
        {"longer windows first", "aa bb cc dd ee ff", {{"aabb", "X"}, {"aabbcc", "Y"}}, "Y dd ee ff"},
        {"at most five tokens", "aaa b c d e fff", {{"aaabcdefff", "Z"}}, "aaa b c d e fff"},
        {"five tokens", "aa bb cc dd ee ff", {{"aabbccddee", "Z"}}, "Z ff"},
        {"a match moves past its window", "aa bb cc dd", {{"aabbcc", "X"}, {"ccdd", "Y"}}, "X dd"},
        {"ASCII token keeps its surface as reading", "Tokyo", {{"トウキョウ", "東京"}}, "Tokyo"},
        {"ASCII reading matches it", "Tokyo", {{"Tokyo", "東京"}}, "東京"},
        {"five characters only exactly", "abcdx", {{"abcde", "R"}}, "abcdx"},
        {"six characters at distance one", "クベルネティスを使う", {{"クベルネテス", "Kubernetes"}}, "Kubernetesを使う"},
        {"six characters not at distance two", "abcdxy", {{"abcdef", "R"}}, "abcdxy"},
        {"eight characters at distance two", "abcdefxy", {{"abcdefgh", "R"}}, "R"},
        {"eight characters not at distance three", "abcdexyz", {{"abcdefgh", "R"}}, "abcdexyz"},
        {"smallest distance, then store order", "abcdefgh", {{"abcdefxy", "two"}, {"abcdefgx", "one"}, {"abcdefgy", "also one"}}, "one"},
        {"particle at a window end: no fuzzy pair", "abcdefgは", {{"abcdefgxハ", "R"}}, "Rは"},
        {"particle at a window end: exact still", "abcdefgは", {{"abcdefgハ", "R"}}, "R"},
        {"shorter window with smaller distance wins", "aaaa bbbb cc", {{"aaaabbbbx", "Z"}}, "Z cc"},
        {"equal distance stops the search", "aaaaaaaa b x", {{"aaaaaaax", "Z"}}, "Z"},
        {"exact match at one token beats a fuzzy candidate", "aaaa bbbb cccc", {{"aaaabbbbccxx", "Z"}, {"aaaa", "E"}}, "E bbbb cccc"},
        {"fuzzy candidate alone", "aaaa bbbb cccc", {{"aaaabbbbccxx", "Z"}}, "Z"},
        {"canonically equivalent reading", "学校へ", {{QString::fromUtf8("カ\u3099ッコウ"), "School"}}, "Schoolへ"},
        {"canonically equivalent text", QString::fromUtf8("カ\u3099ッコウへ"), {{"ガッコウ", "学校"}}, "学校へ"},
        // Readings are katakana also where MeCab knows no word: the hiragana surface is read as katakana.
        {"unknown hiragana word", "ぱいそんを使う", {{"パイソン", "Python"}}, "Pythonを使う"},
        {"unknown hiragana word alone", "ぱいそん", {{"パイソン", "Python"}}, "Python"},
        {"hiragana of a known word", "とうきょうに行く", {{"トウキョウ", "東京"}}, "東京に行く"},
        {"hiragana reading fuzzily", "くべるねてすを使う", {{"クベルネテス", "Kubernetes"}}, "Kubernetesを使う"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text::applyCustomDictionary(c.text, c.dictionary), c.result) << c.name;
}

TEST(DictionaryReplacement, helper_predicates)
{
    EXPECT_TRUE(text::containsASCIILetter(QStringLiteral("東京Z")));
    // Full-width letters and digits do not count as ASCII, even though they look like Latin text.
    EXPECT_FALSE(text::containsASCIILetter(QStringLiteral("１２３ＡＢＣ 12")));
    EXPECT_FALSE(text::containsASCIILetter({}));

    // One hiragana character or one of the listed Japanese marks counts. The lists probe the
    // edges: "ゖ" is in and "ゟ" is out, and the full-width "！" is in while the ASCII "!" is not.
    for (const char* particle : {"は", "ゖ", "、", "。", "「", "」", "『", "』", "・", "，", "．", "！", "？", "…", "―"})
        EXPECT_TRUE(text::isParticleToken(QString::fromUtf8(particle))) << particle;
    EXPECT_TRUE(text::isParticleToken(QString::fromUtf8("か\u3099")));  // one character
    for (const char* other : {"", "はい", "ア", "a", "!", "ゟ"})
        EXPECT_FALSE(text::isParticleToken(QString::fromUtf8(other))) << other;

    struct Distance {
        QString a, b;
        int d;
    };
    // Distances count characters, not scalars, so the composed and the decomposed "が" are equal.
    // "トウキョウ" becomes "トーキョー" by two substitutions, each "ウ" to "ー".
    const Distance distances[] = {
        {"", "", 0}, {"", "abc", 3}, {"abc", "", 3}, {"kitten", "sitting", 3},
        {"トウキョウ", "トーキョー", 2}, {QString::fromUtf8("が"), QString::fromUtf8("か\u3099"), 0},
    };
    for (const Distance& c : distances) EXPECT_EQ(text::levenshteinDistance(c.a, c.b), c.d) << c.a.toStdString();
}

TEST(DictionaryReplacement, missing_dictionary_leaves_the_text)
{
    // The directory is a setting for the whole process. It must be put back at the end, or later
    // tests would run without a dictionary; the check in between is an EXPECT so that a failure
    // still reaches the reset.
    japanese::setDictionaryDirectory(QStringLiteral("/nonexistent/dictionary"));
    EXPECT_EQ(text::applyCustomDictionary(QStringLiteral("東京"), {{"トウキョウ", "TOKYO"}}), QStringLiteral("東京"));
    japanese::setDictionaryDirectory({});
}

namespace {

// Gives each test fresh user folders, model placeholders and an empty shared store. The store is a
// single object for the process, so entries set by one test would otherwise still be there in the
// next. Tests fill it with setEntries before they correct any text.
class ReapplyDictionaryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::resetUserFolders();
        test::createModelPlaceholders();
        CustomDictionaryStore::shared().setEntries({});
    }
    std::unique_ptr<TranscriptionViewModel> makeViewModel()
    {
        return test::makeViewModel(std::make_shared<test::FakeEngineFactory>());
    }
    static DictionaryEntry entry(const QString& reading, const QString& replacement)
    {
        // The id is new on every call, so two entries with the same reading and replacement are
        // still different entries.
        return DictionaryEntry{QUuid::createUuid(), reading, replacement};
    }
};

}  // namespace

TEST_F(ReapplyDictionaryTest, shared_store_is_read_by_the_one_argument_form)
{
    CustomDictionaryStore::shared().setEntries({entry("トウキョウ", "TOKYO")});
    EXPECT_EQ(text::applyCustomDictionary(QStringLiteral("東京です")), QStringLiteral("TOKYOです"));
}

TEST_F(ReapplyDictionaryTest, every_row_is_corrected_from_its_raw_text)
{
    auto vm = makeViewModel();
    // The text of these rows deliberately does not follow from their raw text. A correction that
    // started from the shown text would leave "old" and "stale" standing, whereas starting from
    // the raw text gives "東京 is big" and an empty row.
    const auto english = SpeakerSegment::make("Person 1", "A", 0, 1, "old", "Tokyo is big", {});
    const auto edited = SpeakerSegment::make("Person 1", "A", 1, 2, "東京", "東京タワー", {});
    const auto empty = SpeakerSegment::make("Person 2", "B", 2, 3, "stale", "", {});
    vm->setSegments({english, edited, empty});

    // The file holds something else: its list arrives only later, so the entries in memory are used.
    QDir().mkpath(QFileInfo(CustomDictionaryStore::filePath()).absolutePath());
    QFile file(CustomDictionaryStore::filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The file has to exist, because reapplying with no file at all empties the dictionary, as a
    // later test shows. Its content differs from the store's so that the result tells which of the
    // two was used.
    file.write(DictionaryFile::encode({entry("ナニカ", "何か")}));
    file.close();
    CustomDictionaryStore::shared().setEntries({entry("Tokyo", "東京"), entry("トウキョウタワー", "東京タワー(TOKYO)")});

    QSignalSpy changed(vm.get(), &TranscriptionViewModel::segmentChanged);
    QSignalSpy willChange(vm.get(), &TranscriptionViewModel::objectWillChange);
    vm->reapplyDictionary();

    ASSERT_EQ(vm->segments().size(), 3u);
    EXPECT_EQ(vm->segments()[0].text, QStringLiteral("東京 is big"));
    EXPECT_EQ(vm->segments()[1].text, QStringLiteral("東京タワー(TOKYO)"));
    EXPECT_EQ(vm->segments()[2].text, QString());
    // Only the text may change: with the old text put back into a copy, the row must equal the
    // original in everything that its comparison covers.
    SpeakerSegment unchangedRest = vm->segments()[0];
    unchangedRest.text = english.text;
    EXPECT_EQ(unchangedRest, english);
    // Each of the three rows is announced once, including the one whose text becomes empty.
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(willChange.count(), 3);
}

// Replacements holding a sentence end once gave rows that repeated text in every export.
TEST_F(ReapplyDictionaryTest, rows_of_replacements_with_sentence_ends_never_repeat_in_the_exports)
{
    const std::vector<DictionaryEntry> entries = {entry("ヤフー", "Yahoo!"), entry("モーニングムスメ", "モーニング娘。"),
                                                  entry("ナゼナニ", "Why?")};
    QDir().mkpath(QFileInfo(CustomDictionaryStore::filePath()).absolutePath());
    QFile file(CustomDictionaryStore::filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(DictionaryFile::encode(entries));
    file.close();
    CustomDictionaryStore::shared().setEntries(entries);
    const QString raw = QStringLiteral("ヤフーで検索しました。モーニングムスメが好きです。ナゼナニを読みました。");
    // This form takes no dictionary and reads the shared store, so the entries must be set before
    // it is called.
    auto replacements = text::customDictionaryReplacements(raw);
    pipeline::TurnText turn{text::applyReplacements(raw, replacements), raw, replacements};
    const QString expected = QStringLiteral("Yahoo!で検索しました。モーニング娘。が好きです。Why?を読みました。");
    ASSERT_EQ(turn.text, expected);

    auto vm = makeViewModel();
    vm->setSegments(pipeline::rowsOfTurn(turn, 0, 6, 0, {"Person 1", "A"}, {}, true, pipeline::sentencesOfTurn));
    // The first pass checks the rows as they were built and then reapplies the dictionary at its
    // end, so the second pass checks the same expectations on the corrected rows. Both must agree,
    // since the raw text and the entries have not changed.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "as the run made them" : "after reapplyDictionary");
        QString texts, raws;
        for (const SpeakerSegment& row : vm->segments()) {
            texts += row.text;
            raws += row.rawText;
        }
        EXPECT_EQ(vm->segments().size(), 3u);
        EXPECT_EQ(texts, expected);
        EXPECT_EQ(raws, raw);
        EXPECT_EQ(vm->makePlainText(),
                  QStringLiteral("A: Yahoo!で検索しました。\nA: モーニング娘。が好きです。\nA: Why?を読みました。"));
        // Each phrase occurs once in the raw text, so a count of 2 would mean that a row repeats
        // part of its neighbour.
        EXPECT_EQ(vm->makeSRT().count(QStringLiteral("で検索しました。")), 1);
        EXPECT_EQ(vm->makeCSV().count(QStringLiteral("が好きです。")), 1);
        vm->reapplyDictionary();
    }
}

TEST_F(ReapplyDictionaryTest, missing_file_empties_the_dictionary_at_once)
{
    auto vm = makeViewModel();
    vm->setSegments({SpeakerSegment::make("Person 1", "A", 0, 1, "TOKYO", "東京", {})});
    // No file is written here, unlike in the two tests above. The entry in memory would turn "東京"
    // into "TOKYO", so getting the raw text back proves that the missing file won over the store.
    CustomDictionaryStore::shared().setEntries({entry("トウキョウ", "TOKYO")});
    vm->reapplyDictionary();
    EXPECT_EQ(vm->segments()[0].text, QStringLiteral("東京"));
}

TEST(DictionaryReplacement, fuzzy_eligibility_agrees_with_the_edit_distance)
{
    // One ASCII word is one token read as itself, so it is replaced exactly when its distance to the
    // reading is within the reading's tolerance.
    std::mt19937 rng(7);
    // Just three letters are used, which makes words at a small distance from each other common
    // enough to test both outcomes.
    auto word = [&](int length) {
        QString w;
        for (int i = 0; i < length; ++i) w += QChar(u'a' + static_cast<int>(rng() % 3));
        return w;
    };
    for (int round = 0; round < 400; ++round) {
        const QString text = word(5 + static_cast<int>(rng() % 6));
        // Readings start at six characters because shorter ones, such as the five-character case
        // above, match only exactly and would need another tolerance.
        const QString reading = word(6 + static_cast<int>(rng() % 5));
        const int d = text::levenshteinDistance(text, reading);
        // Readings of 6 or 7 characters tolerate one edit, those of 8 or more tolerate two. A
        // distance of 2 is therefore a match for a reading of 8 characters but not for one of 7.
        const bool expected = d <= (reading.size() >= 8 ? 2 : 1);
        // The generated words hold only a, b and c, so the result can equal "R" only if the whole
        // word was replaced.
        EXPECT_EQ(text::applyCustomDictionary(text, {{reading, "R"}}) == QStringLiteral("R"), expected)
            << text.toStdString() << " / " << reading.toStdString() << " d=" << d;
    }
}

/*
 * Checks the Unicode helpers that count characters, compare them by key, trim text and match
 * patterns. Characters here are grapheme clusters, not UTF-16 units, so one character may span
 * several code points. Escapes spell out sequences that would look alike in an editor.
 */
#include "platform/japanese/Unicode.h"

#include <gtest/gtest.h>

using namespace uvo;

TEST(Unicode, characters_are_grapheme_clusters)
{
    struct Case {
        QString text;
        qsizetype count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\r\n", 1},
        {QString::fromUtf8("か\u3099"), 1},                 // kana with combining sound mark
        {QString::fromUtf8("👍🏽👨‍👩‍👧"), 2},                  // modifier and ZWJ sequences
        {QString::fromUtf8("e\u0301x"), 2},
        {QString(QChar(0xD800)) + QStringLiteral("a"), 2},  // a lone surrogate is a character of its own
    };
    for (const Case& c : cases) EXPECT_EQ(unicode::characterCount(c.text), c.count) << c.text.toStdString();
}

TEST(Unicode, keys_equal_exactly_for_canonically_equivalent_characters)
{
    unicode::CharacterKeys keys;
    EXPECT_EQ(keys.of(QString::fromUtf8("がっこう")), keys.of(QString::fromUtf8("か\u3099っこう")));
    EXPECT_EQ(keys.of(QString::fromUtf8("\u00C5")), keys.of(QString::fromUtf8("A\u030A")));
    EXPECT_EQ(keys.of(QString::fromUtf8("\u212B")), keys.of(QString::fromUtf8("\u00C5")));  // Angstrom sign
    EXPECT_NE(keys.of(QStringLiteral("ｶ")), keys.of(QStringLiteral("カ")));                // only compatibility-equal
    // The two marks sit above and below the letter, so their order carries no meaning and
    // canonical ordering makes both spellings equal.
    EXPECT_EQ(keys.of(QString::fromUtf8("e\u0301\u0323")), keys.of(QString::fromUtf8("e\u0323\u0301")));
    EXPECT_EQ(keys.of(QString::fromUtf8("e\u0301\u0323")).size(), 1u);
}

TEST(Unicode, trimming_rules)
{
    const QString text = QString::fromUtf8("\t\u3000 \n a b \n\u00A0\u2028");
    // trimBlanks() stops at the first line break, so the blank behind that break stays.
    EXPECT_EQ(unicode::trimBlanks(text), QString::fromUtf8("\n a b \n\u00A0\u2028"));
    EXPECT_EQ(unicode::trimBlanksAndLineBreaks(text), QStringLiteral("a b"));
}

TEST(Unicode, patterns_compile_once_and_match)
{
    const unicode::Pattern tokens(u"<\\|[^|]+\\|>");
    ASSERT_TRUE(tokens.isValid());
    // The replacement is inserted literally: "$0" does not stand for the matched text.
    EXPECT_EQ(tokens.replaceAll(QStringLiteral("<|ja|>あ<|0.00|>い"), QStringLiteral("$0")), QStringLiteral("$0あ$0い"));
    EXPECT_TRUE(unicode::Pattern(u"^[a]*$").matchesWhole({}));
    // The pattern matches empty positions between a mark and a blank, here before units 2 and 5.
    EXPECT_EQ(unicode::Pattern(u"(?<=[.!?])(?=\\s)").matchStarts(QStringLiteral("A. B! C")), (std::vector<qsizetype>{2, 5}));
    const unicode::Pattern broken(u"([");
    // A pattern that does not compile can still be used: it matches nothing and replaces nothing.
    EXPECT_FALSE(broken.isValid());
    EXPECT_FALSE(broken.matchesAnywhere(QStringLiteral("[")));
    EXPECT_EQ(broken.replaceAll(QStringLiteral("x"), {}), QStringLiteral("x"));
}

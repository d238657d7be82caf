#include "core/text/TextProcessing.h"

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace uvo;

namespace {

QString longJapanese()
{
    QString t;
    while (t.size() < 100000) t += QStringLiteral("今日はクベルネティスの話をしました。えっと、");
    return t;
}

}  // namespace

// Every text function on texts that a broken decoder, a hostile file or a runaway engine could hand
// over: nothing crashes, and what must come back whole does.
TEST(HostileInput, every_text_function_survives)
{
    const std::vector<std::pair<QString, QString>> dictionary = {
        {"クベルネテス", "Kubernetes"}, {QString(QChar(0xD800)), "x"}, {"", "empty"}, {QString(200, QChar(u'ア')), "long"}};
    const QString texts[] = {
        QString::fromUtf8("\xff\xfe\xc3\x28 abc \xe3\x81"),                 // invalid UTF-8, decoded with U+FFFD
        QString(QChar(0xDC00)) + QStringLiteral("あ") + QChar(0xD800),       // lone surrogates
        QString(4, QChar(0)) + QStringLiteral("東京。") + QString(2, QChar(0)),
        QString::fromUtf8("か\u3099\u3099\u3099。e\u0301\u0301!"),            // stacked combining marks
        QString(100000, QChar(u'a')),                                       // one enormous ASCII token
        longJapanese(),
    };
    for (const QString& t : texts) {
        SCOPED_TRACE(t.left(20).toStdString());
        text::isHallucination(text::stripSpecialTokens(t), 5, 10);
        text::hasFuzzyRepetition(t, 5, 10, 0.8);
        text::comparisonForm(t);
        EXPECT_GE(text::displayWidth(t), 0);
        EXPECT_FALSE(text::addJapanesePunctuation(t).isEmpty());
        text::splitSentences(t);
        EXPECT_FALSE(text::applyCustomDictionary(t, dictionary).isEmpty());
        EXPECT_EQ(QCoro::waitFor(text::completePunctuationWithLanguageModel(t)), t);
    }
    EXPECT_EQ(text::applyCustomDictionary(longJapanese(), dictionary).count(QStringLiteral("Kubernetes")),
              longJapanese().count(QStringLiteral("クベルネティス")));
    EXPECT_EQ(text::splitSentences(longJapanese()).size(), longJapanese().count(u'。') + 1);
}

TEST(HostileInput, out_of_range_arguments_are_harmless)
{
    EXPECT_FALSE(text::isHallucination(QStringLiteral("あい"), 0, 0));
    EXPECT_FALSE(text::hasFuzzyRepetition({}, 0, 10, 0.8));
    EXPECT_FALSE(text::hasFuzzyRepetition(QStringLiteral("ははははは"), 5, -3, 0.8));
}

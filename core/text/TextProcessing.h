#pragma once
// Pure text functions the run applies to every turn's text: cleaning, Japanese punctuation,
// sentence division and the custom-dictionary replacement.
//
//   QString t = text::stripSpecialTokens(line);
//   if (text::isHallucination(t, kMinRepeat, kMaxUnit)) t.clear();
//   t = text::addJapanesePunctuation(t);
//   QString corrected = text::applyCustomDictionary(t);          // reads the shared dictionary store
//   for (const QString& s : text::splitSentences(corrected)) ...
//
// Characters are extended grapheme clusters compared under canonical equivalence. All functions are
// pure, never fail, and are safe to call from any thread except `applyCustomDictionary` (it reads the
// shared dictionary store, a GUI-thread object) and `completePunctuationWithLanguageModel` (GUI thread).

#include <QCoroTask>

#include <optional>
#include <QString>
#include <QStringList>

namespace uvo::text {

// --- cleaning ---------------------------------------------------------------------------------
QString stripSpecialTokens(const QString& text);
QString comparisonForm(const QString& text);
bool isHallucination(const QString& text, int minRepeat, int maxUnit);
double similarityRatio(const QString& a, const QString& b);
bool hasFuzzyRepetition(const QString& text, int minRepeat, int maxUnit, double minSimilarity);

// --- Japanese punctuation ---------------------------------------------------------------------
QString addJapanesePunctuation(const QString& text);
int displayWidth(const QString& text);

// The on-device language model that may complete the punctuation.
class LanguageModel {
public:
    virtual ~LanguageModel() = default;
    virtual bool isAvailable() const = 0;
    // One response to `prompt` under the fixed instructions; an error when the model fails.
    virtual QCoro::Task<std::optional<QString>> respond(QString instructions, QString prompt) = 0;
};
// The platform's default model: this platform has none, so it always reports unavailable.
LanguageModel& defaultLanguageModel();
QCoro::Task<QString> completePunctuationWithLanguageModel(QString text, LanguageModel& model = defaultLanguageModel());

// --- sentence division ------------------------------------------------------------------------
QStringList splitSentences(const QString& text);
QStringList splitJapaneseSentences(const QString& text);
QStringList splitLatinSentences(const QString& text);

// --- custom dictionary ------------------------------------------------------------------------
QString applyCustomDictionary(const QString& text);
bool containsASCIILetter(const QString& text);
bool isParticleToken(const QString& text);
int levenshteinDistance(const QString& a, const QString& b);

}  // namespace uvo::text

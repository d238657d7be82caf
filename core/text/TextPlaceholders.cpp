// Placeholders until the text layer lands: every function returns its input or the neutral answer.
#include "core/text/TextProcessing.h"

namespace uvo::text {

QString stripSpecialTokens(const QString& text) { return text.trimmed(); }
QString comparisonForm(const QString& text) { return text; }
bool isHallucination(const QString&, int, int) { return false; }
// All or nothing: equal strings, two empty ones included, give 1.0 and everything else 0.0, so a
// threshold above 0 accepts exact equality alone.
double similarityRatio(const QString& a, const QString& b) { return a == b ? 1.0 : 0.0; }
bool hasFuzzyRepetition(const QString&, int, int, double) { return false; }
QString addJapanesePunctuation(const QString& text) { return text; }
// Counts UTF-16 units: "あ" gives 1, and a character stored as a surrogate pair gives 2.
int displayWidth(const QString& text) { return static_cast<int>(text.size()); }

namespace {
class NoLanguageModel final : public LanguageModel {
public:
    bool isAvailable() const override { return false; }
    QCoro::Task<std::optional<QString>> respond(QString, QString) override { co_return std::nullopt; }
};
}  // namespace

LanguageModel& defaultLanguageModel()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold it.
    static NoLanguageModel model;
    return model;
}
QCoro::Task<QString> completePunctuationWithLanguageModel(QString text, LanguageModel&) { co_return text; }
// Empty text gives an empty list, not a list holding one empty string; the Japanese and Latin
// splitters inherit this.
QStringList splitSentences(const QString& text) { return text.isEmpty() ? QStringList{} : QStringList{text}; }
QStringList splitJapaneseSentences(const QString& text) { return splitSentences(text); }
QStringList splitLatinSentences(const QString& text) { return splitSentences(text); }
QString applyCustomDictionary(const QString& text) { return text; }
bool containsASCIILetter(const QString&) { return false; }
bool isParticleToken(const QString&) { return false; }
// Reports only whether the texts differ: "abc" against "xyz" gives 1.
int levenshteinDistance(const QString& a, const QString& b) { return a == b ? 0 : 1; }

}  // namespace uvo::text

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
// Characters are extended grapheme clusters compared under canonical equivalence. The text functions
// are pure, never fail, and are safe to call from any thread except `applyCustomDictionary(text)` (it reads
// the shared dictionary store, a GUI-thread object) and `completePunctuationWithLanguageModel` (GUI
// thread).
//
// Word tokens come from the Japanese word layer (MeCab). Call `openTextLayer()` once at start-up: a
// missing Japanese dictionary is reported there, and punctuation and dictionary replacement then
// leave every text as it was.

#include "base/Error.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace uvo::text {

// Loads the Japanese dictionary the word tokens come from; the error says what is missing.
Result<void> openTextLayer();

// --- cleaning ---------------------------------------------------------------------------------
// Without the engine's "<|...|>" tokens, blanks trimmed.
QString stripSpecialTokens(const QString& text);
// Without white space and without "、。，,." (what the repetition tests compare).
QString comparisonForm(const QString& text);
// A closing phrase, marks only, one character, or one unit of up to `maxUnit` characters repeated
// at least `minRepeat` times in a row.
bool isHallucination(const QString& text, int minRepeat, int maxUnit);
// 2 × longest common subsequence / (sum of lengths); 1.0 for two empty texts.
double similarityRatio(const QString& a, const QString& b);
// As the repetition rule of `isHallucination`, each chunk at least `minSimilarity` like the first.
bool hasFuzzyRepetition(const QString& text, int minRepeat, int maxUnit, double minSimilarity);

// --- Japanese punctuation ---------------------------------------------------------------------
// The word tokens joined, "。" after polite endings, "、" after conjunctions, verbs and adjectives,
// "。" at the end unless a mark is there. Marks and blanks of the text are not kept.
QString addJapanesePunctuation(const QString& text);
// 2 per East Asian wide scalar, 1 per other scalar.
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
// Trimmed sentences without empty ones; the Japanese splitter when any CJK or full-width character
// occurs, else the Latin one.
QStringList splitSentences(const QString& text);
QStringList splitJapaneseSentences(const QString& text);
QStringList splitLatinSentences(const QString& text);

// --- custom dictionary ------------------------------------------------------------------------
// With the shared store's current entries (GUI thread).
QString applyCustomDictionary(const QString& text);
// With the given (reading, replacement) pairs in store order; any thread.
QString applyCustomDictionary(const QString& text, const std::vector<std::pair<QString, QString>>& dictionary);

// The (reading, replacement) pairs prepared once for many texts, as when every row of a transcript
// is corrected again. One object belongs to one thread at a time.
class DictionaryMatcher {
public:
    explicit DictionaryMatcher(const std::vector<std::pair<QString, QString>>& dictionary);
    ~DictionaryMatcher();
    DictionaryMatcher(const DictionaryMatcher&) = delete;
    DictionaryMatcher& operator=(const DictionaryMatcher&) = delete;
    QString apply(const QString& text);
    // Characters of several code points numbered so far (they are remembered for the object's life).
    qsizetype rememberedCharacters() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

bool containsASCIILetter(const QString& text);
// One character: a hiragana letter or one of "、。「」『』・，．！？…―".
bool isParticleToken(const QString& text);
// In characters; insertion, deletion and substitution cost 1.
int levenshteinDistance(const QString& a, const QString& b);

}  // namespace uvo::text

#pragma once
// Pure text functions the run applies to every turn's text: cleaning, Japanese punctuation,
// sentence division and the custom-dictionary replacement.
//
//   QString t = text::stripSpecialTokens(line);
//   if (text::isHallucination(t, kMinRepeat, kMaxUnit)) t.clear();
//   t = text::addJapanesePunctuation(t);
//   auto replacements = text::customDictionaryReplacements(t);   // reads the shared dictionary store
//   QString corrected = text::applyReplacements(t, replacements);
//   for (const text::CorrectedSentence& s : text::correctedSentences(t, replacements)) ...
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
// "。" at the end unless a mark is there. The sentence and clause marks of the text are kept, and no
// mark is added right before one or after one at the end. Blanks go, except one between two Latin
// words or numbers ("Google Meet").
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
// A range [start, end) of a text in UTF-16 units.
struct TextSpan {
    qsizetype start = 0;
    qsizetype end = 0;
    bool operator==(const TextSpan&) const = default;
};

// Trimmed sentences without empty ones; the Japanese splitter when any CJK or full-width character
// occurs, else the Latin one. A run of terminators ("！？", "。。。") stays with the sentence it ends,
// and a sentence of marks alone joins its neighbour, so no sentence is a mark alone unless the whole
// text is.
QStringList splitSentences(const QString& text);
QStringList splitJapaneseSentences(const QString& text);
QStringList splitLatinSentences(const QString& text);
// The same sentences as ranges of the text, in order and not overlapping.
std::vector<TextSpan> sentenceSpans(const QString& text);
std::vector<TextSpan> japaneseSentenceSpans(const QString& text);
std::vector<TextSpan> latinSentenceSpans(const QString& text);

// --- custom dictionary ------------------------------------------------------------------------
// One replacement the dictionary decided: the range [start, end) of the text (UTF-16 units) becomes
// `replacement`. A text's replacements stand in text order and do not overlap.
struct Replacement {
    qsizetype start = 0;
    qsizetype end = 0;
    QString replacement;
};

// With the shared store's current entries (GUI thread).
QString applyCustomDictionary(const QString& text);
std::vector<Replacement> customDictionaryReplacements(const QString& text);
// With the given (reading, replacement) pairs in store order; any thread.
QString applyCustomDictionary(const QString& text, const std::vector<std::pair<QString, QString>>& dictionary);
std::vector<Replacement> customDictionaryReplacements(const QString& text,
                                                      const std::vector<std::pair<QString, QString>>& dictionary);
// The text with the replacements made.
QString applyReplacements(const QString& text, const std::vector<Replacement>& replacements);

// One sentence of a corrected text: as it reads after the dictionary, and before it.
struct CorrectedSentence {
    QString text;
    QString rawText;
};
// `rawText` divided into sentences (`sentenceSpans`), each with the replacements that fall in it
// made. Sentences that a replacement would cut join into one, so the sentences' texts cover the
// corrected text, and their raw texts `rawText`, exactly once each, whatever marks a replacement
// holds ("Yahoo!", "モーニング娘。").
std::vector<CorrectedSentence> correctedSentences(const QString& rawText, const std::vector<Replacement>& replacements);

// The (reading, replacement) pairs prepared once for many texts, as when every row of a transcript
// is corrected again. One object belongs to one thread at a time.
class DictionaryMatcher {
public:
    explicit DictionaryMatcher(const std::vector<std::pair<QString, QString>>& dictionary);
    ~DictionaryMatcher();
    DictionaryMatcher(const DictionaryMatcher&) = delete;
    DictionaryMatcher& operator=(const DictionaryMatcher&) = delete;
    QString apply(const QString& text);
    std::vector<Replacement> replacementsIn(const QString& text);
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

// Japanese punctuation: "、" and "。" from word tokens and their lexical classes, and the optional
// completion by an on-device language model that may change nothing but punctuation.
#include "core/text/TextProcessing.h"

#include "platform/japanese/Japanese.h"
#include "platform/japanese/Unicode.h"

#include <array>
#include <string_view>

namespace uvo::text {

namespace {

constexpr char16_t kComma = u'、';
constexpr char16_t kFullStop = u'。';

// Endings that close a sentence, tested in this order.
constexpr std::array<std::u16string_view, 3> kSentenceEndings = {u"ました", u"でした", u"ください"};

// Only texts of this display width are sent to the language model: shorter ones rarely need more
// marks, longer ones are too often rewritten.
constexpr int kMinModelWidth = 51;
constexpr int kMaxModelWidth = 119;

constexpr std::u16string_view kModelInstructions = u"以下のテキストを文の内容は一切変更せず、句読点（、と。）のみを補完してください。";
constexpr std::array<std::u16string_view, 3> kRefusalPhrases = {u"どのようなテキストを", u"句読点だけを補完", u"句読点のみを補完"};
// Marks the model may add or change without the answer counting as a different text.
constexpr std::u32string_view kIgnoredMarks = U"、。，．・！？!?,.";

bool endsWithCharacters(const std::u32string& text, std::u32string_view ending)
{
    return text.size() >= ending.size() && std::u32string_view(text).substr(text.size() - ending.size()) == ending;
}

bool lastCharacterIs(const QString& text, char16_t mark)
{
    if (text.isEmpty() || text.back() != QChar(mark)) return false;
    const std::vector<qsizetype> b = unicode::characterBoundaries(text);
    return b.size() >= 2 && b[b.size() - 2] == text.size() - 1;
}

std::u32string withoutIgnoredMarks(const std::u32string& chars)
{
    std::u32string out;
    for (char32_t c : chars)
        if (kIgnoredMarks.find(c) == std::u32string_view::npos) out.push_back(c);
    return out;
}

bool isLatinLetterOrDigit(QChar c) { return c.isDigit() || (c.isLetter() && c.script() == QChar::Script_Latin); }

bool isLatinMark(QChar c) { return c == u'.' || c == u',' || c == u'!' || c == u'?'; }

// Two Latin words (or numbers) that the text set apart stay apart: "Google Meet", "iPhone 15", and
// so does a Latin word after a Latin mark ("Hello. World").
bool keepsBlankBetween(const japanese::Token& before, const japanese::Token& after)
{
    if (after.start <= before.start + before.length || before.surface.isEmpty() || after.surface.isEmpty()) return false;
    const QChar last = before.surface.back();
    return (isLatinLetterOrDigit(last) || isLatinMark(last)) && isLatinLetterOrDigit(after.surface.front());
}

class NoLanguageModel final : public LanguageModel {
public:
    bool isAvailable() const override { return false; }
    QCoro::Task<std::optional<QString>> respond(QString, QString) override { co_return std::nullopt; }
};

bool isWide(char32_t c)
{
    static constexpr std::array<std::pair<char32_t, char32_t>, 10> kWideRanges = {{
        {0x1100, 0x115F}, {0x2E80, 0x4DBF}, {0x4E00, 0xA4CF}, {0xA960, 0xA97F}, {0xAC00, 0xD7FF},
        {0xF900, 0xFAFF}, {0xFE10, 0xFE1F}, {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
    }};
    for (auto [lo, hi] : kWideRanges)
        if (c >= lo && c <= hi) return true;
    return false;
}

}  // namespace

Result<void> openTextLayer() { return japanese::open(); }

QString addJapanesePunctuation(const QString& text)
{
    if (text.isEmpty()) return text;
    auto words = japanese::words(text);
    if (!words) return text;

    unicode::CharacterKeys keys;
    std::array<std::u32string, kSentenceEndings.size()> endings;
    for (size_t i = 0; i < endings.size(); ++i) endings[i] = keys.of(kSentenceEndings[i]);

    QString out;
    out.reserve(text.size() + text.size() / 4 + 1);
    const std::vector<japanese::Token>& tokens = *words;
    bool markAdded = false;  // after the previous token
    for (size_t i = 0; i < tokens.size(); ++i) {
        const japanese::Token& word = tokens[i];
        if (i > 0 && !markAdded && keepsBlankBetween(tokens[i - 1], word)) out += u' ';
        out += word.surface;
        markAdded = false;
        // A mark of the speech engine is kept as it is, and the rules add none right before it.
        if (word.isPunctuation) continue;
        if (i + 1 < tokens.size() && tokens[i + 1].isPunctuation) continue;
        const std::u32string chars = keys.of(word.surface);
        bool closes = false;
        for (const std::u32string& ending : endings) closes = closes || endsWithCharacters(chars, ending);
        if (closes)
            out += kFullStop;
        else if (word.lexicalClass != japanese::LexicalClass::Other)  // conjunction, verb, adjective
            out += kComma;
        markAdded = closes || word.lexicalClass != japanese::LexicalClass::Other;
    }
    const bool endsWithKeptMark = !tokens.empty() && tokens.back().isPunctuation;
    if (!endsWithKeptMark && !lastCharacterIs(out, kFullStop) && !lastCharacterIs(out, kComma)) out += kFullStop;
    return out;
}

int displayWidth(const QString& text)
{
    int width = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        width += isWide(c) ? 2 : 1;
    }
    return width;
}

LanguageModel& defaultLanguageModel()
{
    static NoLanguageModel model;
    return model;
}

QCoro::Task<QString> completePunctuationWithLanguageModel(QString text, LanguageModel& model)
{
    const int width = displayWidth(text);
    if (width < kMinModelWidth || width > kMaxModelWidth) co_return text;
    if (!model.isAvailable()) co_return text;

    const std::optional<QString> answer = co_await model.respond(QString::fromUtf16(kModelInstructions.data(), kModelInstructions.size()), text);
    if (!answer) co_return text;

    const QString trimmed = unicode::trimBlanksAndLineBreaks(*answer);
    const QString composed = unicode::nfc(trimmed);
    for (std::u16string_view phrase : kRefusalPhrases)
        if (composed.contains(QStringView(phrase))) co_return text;

    unicode::CharacterKeys keys;
    if (!trimmed.isEmpty() && withoutIgnoredMarks(keys.of(text)) == withoutIgnoredMarks(keys.of(trimmed))) co_return trimmed;
    co_return text;
}

}  // namespace uvo::text

// Division of a turn's text into sentences: a character walk for Japanese, cuts after ".", "!" and
// "?" for Latin-script text.
#include "core/text/TextProcessing.h"

#include "platform/japanese/Unicode.h"

#include <string_view>

namespace uvo::text {

namespace {

constexpr std::u32string_view kSentenceTerminators = U"。？！…!?";
constexpr std::u32string_view kClosingBrackets = U"」』》）)";

const unicode::Pattern& japaneseScriptPattern()
{
    static const unicode::Pattern p(u"[\\u3000-\\u9FFF\\uF900-\\uFAFF\\uFF00-\\uFFEF]");
    return p;
}

const unicode::Pattern& latinCutPattern()
{
    static const unicode::Pattern p(u"(?<=[.!?])(?=\\s)");
    return p;
}

bool isOneOf(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

void addTrimmed(QStringList& out, QStringView sentence)
{
    QString trimmed = unicode::trimBlanks(sentence);
    if (!trimmed.isEmpty()) out.push_back(std::move(trimmed));
}

}  // namespace

QStringList splitSentences(const QString& text)
{
    return japaneseScriptPattern().matchesAnywhere(text) ? splitJapaneseSentences(text) : splitLatinSentences(text);
}

QStringList splitJapaneseSentences(const QString& text)
{
    QStringList out;
    unicode::CharacterKeys keys;
    std::vector<qsizetype> bounds;
    const std::u32string chars = keys.of(text, bounds);
    qsizetype sentenceStart = 0;
    for (size_t i = 0; i < chars.size(); ++i) {
        if (!isOneOf(kSentenceTerminators, chars[i])) continue;
        // A mark inside a quotation does not end the sentence around it.
        if (i + 1 < chars.size() && isOneOf(kClosingBrackets, chars[i + 1])) {
            ++i;
            continue;
        }
        addTrimmed(out, QStringView(text).sliced(sentenceStart, bounds[i + 1] - sentenceStart));
        sentenceStart = bounds[i + 1];
    }
    addTrimmed(out, QStringView(text).sliced(sentenceStart));
    return out;
}

QStringList splitLatinSentences(const QString& text)
{
    const unicode::Pattern& cut = latinCutPattern();
    if (!cut.isValid()) return {text};
    QString unified = text;
    unified.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');

    QStringList out;
    qsizetype pieceStart = 0;
    auto addPiece = [&](qsizetype end) {
        const QStringView piece = QStringView(unified).sliced(pieceStart, end - pieceStart);
        for (QStringView part : piece.split(u'\n', Qt::SkipEmptyParts)) addTrimmed(out, part);
        pieceStart = end;
    };
    for (qsizetype position : cut.matchStarts(unified)) addPiece(position);
    addPiece(unified.size());
    return out;
}

}  // namespace uvo::text

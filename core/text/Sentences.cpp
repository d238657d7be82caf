// Division of a turn's text into sentences: a character walk for Japanese, cuts after ".", "!" and
// "?" for Latin-script text. Both work on ranges of the text, so that a sentence can be traced back to
// where it stands (the dictionary's replacements are mapped onto the sentences that way).
#include "core/text/TextProcessing.h"

#include "platform/japanese/Unicode.h"

#include <string_view>

namespace uvo::text {

namespace {

constexpr std::u32string_view kSentenceTerminators = U"。？！…!?";
constexpr std::u32string_view kClosingBrackets = U"」』》）)";
// What a sentence made of nothing else is, so that it joins a neighbour instead of being a row of
// its own: the sentence and clause marks and the closing brackets.
constexpr std::u16string_view kMarks = u"、。，．,.！？!?…‥｡､」』》）)";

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

// The range [start, end) of `text` without the blanks at both ends, added when it is not empty.
void addTrimmed(std::vector<TextSpan>& out, const QString& text, qsizetype start, qsizetype end)
{
    while (start < end && unicode::isBlank(text[start].unicode())) ++start;
    while (end > start && unicode::isBlank(text[end - 1].unicode())) --end;
    if (end > start) out.push_back(TextSpan{start, end});
}

bool isMarksOnly(const QString& text, const TextSpan& span)
{
    for (qsizetype i = span.start; i < span.end; ++i) {
        const QChar c = text[i];
        if (kMarks.find(c.unicode()) == std::u16string_view::npos && !unicode::isBlank(c.unicode()) &&
            !unicode::isLineBreak(c.unicode()))
            return false;
    }
    return true;
}

bool holdsLineBreak(const QString& text, qsizetype start, qsizetype end)
{
    for (qsizetype i = start; i < end; ++i)
        if (unicode::isLineBreak(text[i].unicode())) return true;
    return false;
}

// A sentence of marks alone ("。" after "えっと…", a "？" after "本当！") goes with the sentence
// before it, or with the one after it when it comes first; never across a line break.
std::vector<TextSpan> withMarksJoined(const QString& text, std::vector<TextSpan> spans)
{
    std::vector<TextSpan> out;
    out.reserve(spans.size());
    bool pendingMarks = false;  // out.back() is marks alone waiting for the sentence after it
    for (const TextSpan& span : spans) {
        const bool marks = isMarksOnly(text, span);
        if (!out.empty() && !holdsLineBreak(text, out.back().end, span.start) && (marks || pendingMarks)) {
            out.back().end = span.end;
            pendingMarks = pendingMarks && marks;
            continue;
        }
        out.push_back(span);
        pendingMarks = marks;
    }
    return out;
}

QStringList textsOf(const QString& text, const std::vector<TextSpan>& spans)
{
    QStringList out;
    out.reserve(static_cast<qsizetype>(spans.size()));
    for (const TextSpan& s : spans) out.push_back(text.mid(s.start, s.end - s.start));
    return out;
}

}  // namespace

std::vector<TextSpan> sentenceSpans(const QString& text)
{
    return japaneseScriptPattern().matchesAnywhere(text) ? japaneseSentenceSpans(text) : latinSentenceSpans(text);
}

std::vector<TextSpan> japaneseSentenceSpans(const QString& text)
{
    std::vector<TextSpan> out;
    unicode::CharacterKeys keys;
    std::vector<qsizetype> bounds;
    const std::u32string chars = keys.of(text, bounds);
    qsizetype sentenceStart = 0;
    for (size_t i = 0; i < chars.size(); ++i) {
        if (!isOneOf(kSentenceTerminators, chars[i])) continue;
        // A run of terminators ("！？", "。。。") ends one sentence.
        while (i + 1 < chars.size() && isOneOf(kSentenceTerminators, chars[i + 1])) ++i;
        // A mark inside a quotation does not end the sentence around it.
        if (i + 1 < chars.size() && isOneOf(kClosingBrackets, chars[i + 1])) {
            ++i;
            continue;
        }
        addTrimmed(out, text, sentenceStart, bounds[i + 1]);
        sentenceStart = bounds[i + 1];
    }
    addTrimmed(out, text, sentenceStart, text.size());
    return withMarksJoined(text, std::move(out));
}

std::vector<TextSpan> latinSentenceSpans(const QString& text)
{
    const unicode::Pattern& cut = latinCutPattern();
    if (!cut.isValid()) return {TextSpan{0, text.size()}};

    // A lone "\r" and "\r\n" end a line as "\n" does; the cut pattern sees all three as white space,
    // so the text is cut where it stands, without rewriting its line ends.
    std::vector<TextSpan> out;
    qsizetype pieceStart = 0;
    auto addPiece = [&](qsizetype end) {
        qsizetype partStart = pieceStart;
        for (qsizetype i = pieceStart; i < end; ++i) {
            if (text[i] != u'\n' && text[i] != u'\r') continue;
            addTrimmed(out, text, partStart, i);
            partStart = i + 1;
        }
        addTrimmed(out, text, partStart, end);
        pieceStart = end;
    };
    for (qsizetype position : cut.matchStarts(text)) addPiece(position);
    addPiece(text.size());
    return withMarksJoined(text, std::move(out));
}

QStringList splitSentences(const QString& text) { return textsOf(text, sentenceSpans(text)); }

QStringList splitJapaneseSentences(const QString& text) { return textsOf(text, japaneseSentenceSpans(text)); }

QStringList splitLatinSentences(const QString& text)
{
    if (!latinCutPattern().isValid()) return {text};
    return textsOf(text, latinSentenceSpans(text));
}

}  // namespace uvo::text

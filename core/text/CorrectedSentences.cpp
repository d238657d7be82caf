// The sentences of a text corrected by the custom dictionary. The raw text is divided, not the
// corrected one: a replacement may hold a sentence end ("Yahoo!", "モーニング娘。") and would then
// give the corrected text more sentences than the raw text, so that pairing them by position gives
// rows that repeat text. Dividing once and carrying each replacement into its own sentence keeps
// every piece of the turn in exactly one row.
#include "core/text/TextProcessing.h"

#include <algorithm>

namespace uvo::text {

std::vector<CorrectedSentence> correctedSentences(const QString& rawText, const std::vector<Replacement>& replacements)
{
    std::vector<TextSpan> spans = sentenceSpans(rawText);
    if (spans.empty()) return {};

    // A replacement in the blanks trimmed off at either end still belongs to the text.
    for (const Replacement& r : replacements) {
        spans.front().start = std::min(spans.front().start, r.start);
        spans.back().end = std::max(spans.back().end, r.end);
    }
    // Sentences a replacement reaches across (or into the blanks between) become one.
    std::vector<TextSpan> joined;
    joined.reserve(spans.size());
    size_t next = 0;  // the first replacement that may still reach past joined.back()
    for (const TextSpan& span : spans) {
        if (!joined.empty()) {
            while (next < replacements.size() && replacements[next].end <= joined.back().end) ++next;
            const bool cut = next < replacements.size() && replacements[next].start < span.start;
            if (cut) {
                joined.back().end = span.end;
                continue;
            }
        }
        joined.push_back(span);
    }

    std::vector<CorrectedSentence> out;
    out.reserve(joined.size());
    size_t r = 0;
    for (const TextSpan& span : joined) {
        CorrectedSentence sentence;
        sentence.rawText = rawText.mid(span.start, span.end - span.start);
        qsizetype at = span.start;
        for (; r < replacements.size() && replacements[r].start < span.end; ++r) {
            const Replacement& rep = replacements[r];
            sentence.text += QStringView(rawText).sliced(at, rep.start - at);
            sentence.text += rep.replacement;
            at = rep.end;
        }
        sentence.text += QStringView(rawText).sliced(at, span.end - at);
        out.push_back(std::move(sentence));
    }
    return out;
}

}  // namespace uvo::text

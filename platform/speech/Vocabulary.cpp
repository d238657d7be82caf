/*
 * Maps token ids to text and language codes to ids and back. The constructor computes where each
 * special token sits from the vocabulary size alone, and the lookups then compare ids against
 * those positions. Nothing changes after construction.
 */
#include "platform/speech/Vocabulary.h"

#include <cstdio>

namespace uvo::speech {

const std::vector<const char*>& Vocabulary::languageCodes()
{
    // The position in this list is the token's offset from languageBegin, so entries must not be
    // reordered: "ja" at index 7 is token 50266.
    static const std::vector<const char*> codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
    return codes;
}

Vocabulary::Vocabulary(std::vector<std::string> tokens, int nVocab) : m_tokens(std::move(tokens)), m_nVocab(nVocab)
{
    // 51766 is the ids before the languages (50259) plus the six single tokens and 1501 timestamps
    // after them. For nVocab 51865 that leaves 99 languages, translate at 50358, timestamps from
    // 50364, and the last timestamp at 51864.
    SpecialTokens& s = m_special;
    s.languageCount = nVocab - 51766;
    const int afterLanguages = s.languageBegin + s.languageCount;
    s.translate = afterLanguages;
    s.transcribe = afterLanguages + 1;
    s.startOfLm = afterLanguages + 2;
    s.startOfPrev = afterLanguages + 3;
    s.noSpeech = afterLanguages + 4;
    s.noTimestamps = afterLanguages + 5;
    s.timestampBegin = afterLanguages + 6;
}

std::string Vocabulary::text(int token) const
{
    const SpecialTokens& s = m_special;
    // An id below eot with no stored string falls through all the tests and gives empty text.
    if (token >= 0 && token < s.eot && size_t(token) < m_tokens.size()) return m_tokens[size_t(token)];
    if (token == s.eot) return "<|endoftext|>";
    if (token == s.sot) return "<|startoftranscript|>";
    if (token >= s.languageBegin && token < s.languageBegin + s.languageCount)
        return "<|" + languageCode(token).toStdString() + "|>";
    if (token == s.translate) return "<|translate|>";
    if (token == s.transcribe) return "<|transcribe|>";
    if (token == s.startOfLm) return "<|startoflm|>";
    if (token == s.startOfPrev) return "<|startofprev|>";
    if (token == s.noSpeech) return "<|nospeech|>";
    if (token == s.noTimestamps) return "<|notimestamps|>";
    if (isTimestamp(token)) {
        char buf[32];
        // With timestamps from 50364, token 50414 is 50 steps of 0.02 s and prints as <|1.00|>.
        std::snprintf(buf, sizeof buf, "<|%.2f|>", (token - s.timestampBegin) * SpecialTokens::kTimestampSeconds);
        return buf;
    }
    return {};
}

std::string Vocabulary::decode(const std::vector<int>& tokens, bool skipSpecial) const
{
    std::string out;
    for (int t : tokens) {
        if (skipSpecial && isSpecial(t)) continue;
        // Bytes are joined as they are; a character split over two tokens becomes whole only here,
        // so convert to QString after joining, not per token.
        out += text(t);
    }
    return out;
}

int Vocabulary::languageToken(const QString& code) const
{
    const auto& codes = languageCodes();
    // Stops at the model's own language count, so a code listed here but absent from a smaller
    // model gives -1.
    for (int i = 0; i < m_special.languageCount && size_t(i) < codes.size(); ++i)
        if (code == QLatin1String(codes[size_t(i)])) return m_special.languageBegin + i;
    return -1;
}

QString Vocabulary::languageCode(int token) const
{
    const int i = token - m_special.languageBegin;
    if (i < 0 || i >= m_special.languageCount || size_t(i) >= languageCodes().size()) return {};
    return QString::fromLatin1(languageCodes()[size_t(i)]);
}

}  // namespace uvo::speech

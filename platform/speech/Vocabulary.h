#pragma once
// Whisper's tokens: the byte strings stored in the model file, and the special tokens numbered after
// them (end of text, start of transcript, the languages, the tasks, no-speech, no-timestamps and the
// 1501 timestamps of 0.02 s).
//
//   const Vocabulary& v = model.vocabulary();
//   int ja = v.languageToken("ja");                      // -1 when the model has no such language
//   std::string text = v.decode(tokens, /*skipSpecial=*/false);
//
// Immutable after loading; safe to share between threads.

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace uvo::speech {

struct SpecialTokens {
    int eot = 50257;
    int sot = 50258;
    int languageBegin = 50259;
    int languageCount = 0;
    int translate = 0;
    int transcribe = 0;
    int startOfLm = 0;
    int startOfPrev = 0;
    int noSpeech = 0;
    int noTimestamps = 0;
    int timestampBegin = 0;
    static constexpr int kTimestampCount = 1501;
    static constexpr double kTimestampSeconds = 0.02;
};

class Vocabulary {
public:
    // The regular tokens are ids [0, tokens.size()); the special tokens follow from 50257 up to nVocab.
    // The number of languages is nVocab − 51766 (99 for the first models, 100 from the third).
    Vocabulary(std::vector<std::string> tokens, int nVocab);

    int size() const { return m_nVocab; }
    const SpecialTokens& special() const { return m_special; }

    bool isTimestamp(int token) const { return token >= m_special.timestampBegin && token < m_nVocab; }
    // Every token from end-of-text on (timestamps included).
    bool isSpecial(int token) const { return token >= m_special.eot; }

    // The raw bytes of a token, or "<|…|>" for a special token.
    std::string text(int token) const;
    std::string decode(const std::vector<int>& tokens, bool skipSpecial) const;

    int languageToken(const QString& code) const;
    // The language code of a language token, empty for any other token.
    QString languageCode(int token) const;

    // The language codes in token order (the first `count`).
    static const std::vector<const char*>& languageCodes();

private:
    std::vector<std::string> m_tokens;
    int m_nVocab = 0;
    SpecialTokens m_special;
};

}  // namespace uvo::speech

#pragma once
// Japanese word layer over MeCab with the IPA dictionary (mecab-ipadic-utf8): word tokens, their
// katakana readings and lexical classes.
//
//   if (auto ok = japanese::open(); !ok) showError(ok.error().description);   // at start-up
//   auto tokens = japanese::morphemes(text);          // every dictionary unit, marks included
//   if (tokens) for (const japanese::Token& t : *tokens) use(t.surface, t.reading, t.start);
//   auto words = japanese::words(text);               // auxiliaries joined to their verb, marks kept
//   QString reading = japanese::katakanaReading(QStringLiteral("東京タワー"));   // "トウキョウタワー"
//
// The dictionary folder is looked up at run time among the usual install places of mecab-ipadic-utf8
// (the system's default MeCab dictionary is never used: it may be another dictionary or encoding).
// A missing or unreadable dictionary is an `Error` from `open()` and from every tokenizing call;
// nothing crashes and callers keep their text as it was.
//
// Thread safety: all functions may be called from any thread at the same time. The dictionary is
// loaded once per process; each thread gets its own tagger on first use.

#include "base/Error.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace uvo::japanese {

// The lexical classes the text layer distinguishes; every other part of speech is `Other`.
enum class LexicalClass { Other, Verb, Adjective, Conjunction };

struct Token {
    QString surface;        // the token as written
    qsizetype start = 0;    // position in the given text, UTF-16 units
    qsizetype length = 0;   // UTF-16 units; the token is text.mid(start, length)
    // The katakana reading: the surface itself when the token holds an ASCII letter; else the
    // dictionary's reading, or the surface when the dictionary has none (unknown words, numbers),
    // with any hiragana turned into katakana.
    QString reading;
    LexicalClass lexicalClass = LexicalClass::Other;  // of the token's first morpheme
    // Sentence punctuation or a blank: made only of "、。，．,.！？!?…‥｡､", blanks and line breaks. A
    // "," between digits belongs to the number, and a "." between Latin letters or digits to the
    // number or name ("3.5", "Node.js", "U.S.A"); neither is punctuation then. Brackets, quotes, "・"
    // and symbols such as "％" are not punctuation: they carry content.
    bool isPunctuation = false;
};

// Loads the dictionary if it is not loaded yet. The error names the folders that were tried.
Result<void> open();

// The folders searched for the dictionary, in order.
QStringList dictionaryCandidates();

// Use this dictionary folder instead of the run-time search (packaging and tests). Taggers made
// for an earlier folder are replaced on their next use.
void setDictionaryDirectory(const QString& folder);

// The dictionary's units in text order, punctuation and symbols included; blanks and line breaks
// between them are not tokens (except the ideographic space). An empty text gives no tokens.
Result<std::vector<Token>> morphemes(const QString& text);

// Word tokens in text order: a word with the auxiliaries after it is one token ("学生でした"), and a
// verb, adjective or auxiliary also takes its dependent verbs and its conjunctive and final
// particles ("行きました", "降っていたので", "来てください"). Sentence and clause marks are tokens of
// their own (`isPunctuation`), so the marks the speech engine wrote are kept; blanks are not tokens.
// Particles after nouns, and symbols, stay tokens of their own. A token's lexical class is that of
// its first morpheme.
Result<std::vector<Token>> words(const QString& text);

// The reading of a whole text, as the dictionary entry editor proposes it: the text between tokens
// is kept as it is; a token holding a non-ASCII scalar becomes its reading; an ASCII token stays.
// Without a dictionary, the text itself.
QString katakanaReading(const QString& text);

}  // namespace uvo::japanese

// MeCab behind the Japanese word layer. One dictionary model per process, one tagger and lattice per
// thread (a MeCab tagger is not safe to share between threads; the model is).
#include "platform/japanese/Japanese.h"

#include "platform/japanese/Unicode.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <mecab.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace uvo::japanese {

namespace {

Q_LOGGING_CATEGORY(lcJapanese, "uvo.japanese")

constexpr auto kDomain = "japanese";
enum ErrorCode { kDictionaryMissing = 1, kDictionaryUnreadable = 2, kTaggerFailed = 3 };

bool isDictionaryFolder(const QString& folder)
{
    const QDir dir(folder);
    return QFileInfo(dir.filePath(QStringLiteral("sys.dic"))).isFile() &&
           QFileInfo(dir.filePath(QStringLiteral("dicrc"))).isFile();
}

// The dictionary model of the process. A failure is kept so that a missing dictionary costs one
// look-up, not one per call; choosing another folder starts over.
class Dictionary {
public:
    static Dictionary& instance()
    {
        static Dictionary d;
        return d;
    }

    Result<std::shared_ptr<MeCab::Model>> model()
    {
        std::lock_guard lock(m_mutex);
        if (m_model) return m_model;
        if (m_error) return *m_error;
        auto loaded = load();
        if (!loaded) {
            m_error = loaded.error();
            qCCritical(lcJapanese).noquote() << m_error->description;
            return *m_error;
        }
        m_model = std::move(loaded.value());
        return m_model;
    }

    void setFolder(const QString& folder)
    {
        std::lock_guard lock(m_mutex);
        m_folder = folder;
        m_model.reset();
        m_error.reset();
    }

private:
    Result<std::shared_ptr<MeCab::Model>> load() const
    {
        QString folder = m_folder;
        const QStringList tried = folder.isEmpty() ? dictionaryCandidates() : QStringList{folder};
        if (folder.isEmpty()) {
            for (const QString& candidate : tried) {
                if (isDictionaryFolder(candidate)) {
                    folder = candidate;
                    break;
                }
            }
        }
        if (folder.isEmpty() || !isDictionaryFolder(folder)) {
            return Error::make(QString::fromLatin1(kDomain), kDictionaryMissing,
                               QStringLiteral("日本語辞書 (mecab-ipadic-utf8) が見つかりません。探した場所: %1")
                                   .arg(tried.join(QStringLiteral(", "))));
        }
        // Both the resource file and the folder are given, so no system mecabrc (and its default
        // dictionary) is ever read.
        const QByteArray dicdir = QFile::encodeName(folder);
        const QByteArray rcfile = QFile::encodeName(QDir(folder).filePath(QStringLiteral("dicrc")));
        const char* argv[] = {"mecab", "-r", rcfile.constData(), "-d", dicdir.constData()};
        std::shared_ptr<MeCab::Model> model(MeCab::createModel(5, const_cast<char**>(argv)));
        if (!model) {
            return Error::make(QString::fromLatin1(kDomain), kDictionaryUnreadable,
                               QStringLiteral("日本語辞書を読み込めません (%1): %2")
                                   .arg(folder, QString::fromLocal8Bit(MeCab::getLastError())));
        }
        const MeCab::DictionaryInfo* info = model->dictionary_info();
        const QByteArray charset = info && info->charset ? QByteArray(info->charset).toLower() : QByteArray();
        if (charset != "utf-8" && charset != "utf8") {
            return Error::make(QString::fromLatin1(kDomain), kDictionaryUnreadable,
                               QStringLiteral("日本語辞書の文字コードが UTF-8 ではありません (%1): %2")
                                   .arg(folder, QString::fromLatin1(charset)));
        }
        return model;
    }

    std::mutex m_mutex;
    QString m_folder;
    std::shared_ptr<MeCab::Model> m_model;
    std::optional<Error> m_error;
};

// This thread's tagger for the current model; replaced when the model changes.
struct ThreadTagger {
    std::shared_ptr<MeCab::Model> model;  // declared first: outlives the tagger and lattice
    std::unique_ptr<MeCab::Tagger> tagger;
    std::unique_ptr<MeCab::Lattice> lattice;
};

Result<ThreadTagger*> threadTagger()
{
    auto model = Dictionary::instance().model();
    if (!model) return model.error();
    thread_local ThreadTagger local;
    if (local.model != model.value()) {
        local.lattice.reset();
        local.tagger.reset();
        local.model = model.value();
        local.tagger.reset(local.model->createTagger());
        local.lattice.reset(local.model->createLattice());
        if (!local.tagger || !local.lattice) {
            local = ThreadTagger{};
            return Error::make(QString::fromLatin1(kDomain), kTaggerFailed,
                               QStringLiteral("日本語の形態素解析を開始できません。"));
        }
    }
    return &local;
}

// The text as UTF-8 for MeCab, with the UTF-16 offset of every byte position. Lone surrogates
// become U+FFFD and NUL becomes a space, so MeCab always sees valid text. A text that is not in
// canonical composition is given to MeCab composed, character by character, so that "カ" with a
// combining sound mark is read as "ガ"; every byte of such a character maps to the character's start,
// which moves a token edge inside it to the character's edge.
struct Utf8Text {
    std::string bytes;
    std::vector<qsizetype> unitAt;  // bytes.size() + 1 entries

    explicit Utf8Text(QStringView text)
    {
        bytes.reserve(static_cast<size_t>(text.size()) * 3);
        unitAt.reserve(static_cast<size_t>(text.size()) * 3 + 1);
        if (unicode::nfc(text) == text) {
            appendCodePoints(text, 0, false);
        } else {
            const std::vector<qsizetype> b = unicode::characterBoundaries(text);
            for (size_t i = 1; i < b.size(); ++i)
                appendCodePoints(unicode::nfc(text.sliced(b[i - 1], b[i] - b[i - 1])), b[i - 1], true);
        }
        unitAt.push_back(text.size());
    }

private:
    // The code points of `text`, each byte mapped to `base` plus the offset of its code point, or to
    // `base` alone when the text stands for one character.
    void appendCodePoints(QStringView text, qsizetype base, bool oneCharacter)
    {
        for (qsizetype i = 0; i < text.size(); ++i) {
            const qsizetype unit = oneCharacter ? base : base + i;
            char32_t c = text[i].unicode();
            if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                c = QChar::surrogateToUcs4(text[i], text[i + 1]);
                ++i;
            } else if (QChar::isSurrogate(c)) {
                c = 0xFFFD;
            }
            if (c == 0) c = U' ';
            append(c, unit);
        }
    }

    void append(char32_t c, qsizetype unit)
    {
        char buf[4];
        int n = 0;
        if (c < 0x80) {
            buf[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            buf[n++] = static_cast<char>(0xC0 | (c >> 6));
            buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            buf[n++] = static_cast<char>(0xE0 | (c >> 12));
            buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            buf[n++] = static_cast<char>(0xF0 | (c >> 18));
            buf[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        for (int k = 0; k < n; ++k) {
            bytes.push_back(buf[k]);
            unitAt.push_back(unit);
        }
    }
};

bool holdsASCIILetter(QStringView s)
{
    for (QChar c : s)
        if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) return true;
    return false;
}

bool holdsNonASCII(QStringView s)
{
    for (QChar c : s)
        if (c.unicode() > 0x7F) return true;
    return false;
}

// One MeCab node with the parts of its feature the layer reads (IPA dictionary layout:
// part of speech, subclass 1–3, conjugation type and form, base form, reading, pronunciation).
struct Morpheme {
    Token token;
    bool isSymbol = false;  // the dictionary's 記号, or no letter or digit in it (MeCab files ASCII marks as nouns)
    QString partOfSpeech;
    QString subclass;
    QString dictionaryReading;  // empty when the dictionary has none
};

bool holdsLetterOrDigit(QStringView s)
{
    for (QChar c : s)
        if (c.isLetterOrNumber() || c.isMark()) return true;
    return false;
}

// The sentence and clause marks, in their full- and half-width forms; every other mark carries
// content (brackets, "・", "％").
bool isClauseOrSentenceMark(QChar c)
{
    static constexpr std::u16string_view kMarks = u"、。，．,.！？!?…‥｡､";
    return kMarks.find(c.unicode()) != std::u16string_view::npos;
}

bool isSentenceMark(QChar c) { return isClauseOrSentenceMark(c) || c.isSpace(); }

bool isLatinLetterOrDigit(QChar c) { return c.isDigit() || (c.isLetter() && c.script() == QChar::Script_Latin); }

bool isPunctuationAt(const QString& text, qsizetype start, qsizetype length)
{
    for (qsizetype i = start; i < start + length; ++i)
        if (!isSentenceMark(text[i])) return false;
    if (length != 1 || start == 0 || start + 1 >= text.size()) return true;
    const QChar only = text[start], before = text[start - 1], after = text[start + 1];
    // "3.5" and "1,000" are numbers; "Node.js", "example.com" and "U.S.A." are names.
    if ((only == u',' || only == u'，') && before.isDigit() && after.isDigit()) return false;
    if ((only == u'.' || only == u'．') && isLatinLetterOrDigit(before) && isLatinLetterOrDigit(after)) return false;
    return true;
}

bool isBlankOnly(QStringView s)
{
    for (QChar c : s)
        if (!c.isSpace()) return false;
    return true;
}

bool isHiraganaLetter(QChar c) { return c.unicode() >= 0x3041 && c.unicode() <= 0x3096; }

// Readings are compared with katakana dictionary readings, so hiragana in them is turned into
// katakana (the iteration marks "ゝゞ" included).
bool isConvertibleHiragana(char16_t u) { return (u >= 0x3041 && u <= 0x3096) || u == 0x309D || u == 0x309E; }

QString toKatakana(const QString& s)
{
    // Dictionary readings are katakana already: share them instead of copying.
    const auto first = std::find_if(s.cbegin(), s.cend(), [](QChar c) { return isConvertibleHiragana(c.unicode()); });
    if (first == s.cend()) return s;
    QString out = s;
    for (qsizetype i = first - s.cbegin(); i < out.size(); ++i) {
        const char16_t u = out[i].unicode();
        if (isConvertibleHiragana(u)) out[i] = QChar(static_cast<char16_t>(u + 0x60));
    }
    return out;
}

// The case and binding particles that MeCab's unknown-word grouping swallows at the end of a run of
// hiragana it does not know ("ぱいそんを" is one unknown word).
bool isTrailingParticle(QChar c)
{
    static constexpr std::u16string_view kParticles = u"をがはでにへともの";
    return kParticles.find(c.unicode()) != std::u16string_view::npos;
}

LexicalClass classOf(const QString& partOfSpeech)
{
    if (partOfSpeech == u"動詞") return LexicalClass::Verb;
    if (partOfSpeech == u"形容詞") return LexicalClass::Adjective;
    if (partOfSpeech == u"接続詞") return LexicalClass::Conjunction;
    return LexicalClass::Other;
}

// MeCab's unknown-word grouping rescans a run of one character class from every position in it, so
// its time grows with the square of the longest run (100,000 "a" take over ten seconds). Texts are handed to
// it in pieces of at most this many UTF-16 units, cut after a sentence mark or blank where one
// exists; transcript turns are far shorter and are never cut.
constexpr qsizetype kMaxPiece = 1024;

// Where the pieces of a long text end; the last one is text.size().
std::vector<qsizetype> pieceEnds(QStringView text)
{
    std::vector<qsizetype> ends;
    if (text.size() <= kMaxPiece) {
        ends.push_back(text.size());
        return ends;
    }
    const std::vector<qsizetype> characters = unicode::characterBoundaries(text);
    qsizetype start = 0;
    size_t c = 0;  // index into `characters`
    while (text.size() - start > kMaxPiece) {
        const qsizetype limit = start + kMaxPiece;
        qsizetype cut = -1;
        for (qsizetype i = limit; i > start + kMaxPiece / 2; --i) {
            if (isSentenceMark(text[i - 1])) {
                cut = i;
                break;
            }
        }
        while (c + 1 < characters.size() && characters[c + 1] <= limit) ++c;
        if (cut < 0 || !std::binary_search(characters.begin(), characters.end(), cut))
            cut = characters[c] > start ? characters[c] : limit;  // one character longer than a piece: cut it
        ends.push_back(cut);
        start = cut;
    }
    ends.push_back(text.size());
    return ends;
}

// The fields that follow from the surface and the dictionary's entry.
void finish(const QString& text, Morpheme& m)
{
    m.isSymbol = m.partOfSpeech == u"記号" || !holdsLetterOrDigit(m.token.surface);
    m.token.isPunctuation = isPunctuationAt(text, m.token.start, m.token.length);
    if (holdsASCIILetter(m.token.surface))
        m.token.reading = m.token.surface;
    else
        m.token.reading = toKatakana(m.dictionaryReading.isEmpty() ? m.token.surface : m.dictionaryReading);
}

// An unknown run of at least three hiragana ending in a particle loses that particle to a token of
// its own, so that the word before it can match a dictionary reading ("ぱいそん" + "を").
std::optional<Morpheme> splitTrailingParticle(Morpheme& word)
{
    const QString& s = word.token.surface;
    if (s.size() < 3 || !isTrailingParticle(s.back())) return std::nullopt;
    for (QChar c : s)
        if (!isHiraganaLetter(c)) return std::nullopt;
    Morpheme particle;
    particle.token.start = word.token.start + s.size() - 1;
    particle.token.length = 1;
    particle.token.surface = s.right(1);
    particle.partOfSpeech = QStringLiteral("助詞");
    particle.subclass = QStringLiteral("格助詞");
    particle.dictionaryReading = toKatakana(particle.token.surface);
    word.token.length -= 1;
    word.token.surface.chop(1);
    return particle;
}

Result<void> analysePiece(ThreadTagger& t, const QString& text, qsizetype offset, qsizetype length, std::vector<Morpheme>& out)
{
    const Utf8Text utf8(QStringView(text).sliced(offset, length));
    t.lattice->set_sentence(utf8.bytes.data(), utf8.bytes.size());
    if (!t.tagger->parse(t.lattice.get())) {
        const QString what = QString::fromUtf8(t.lattice->what() ? t.lattice->what() : "");
        t.lattice->clear();
        return Error::make(QString::fromLatin1(kDomain), kTaggerFailed,
                           QStringLiteral("日本語の形態素解析に失敗しました: %1").arg(what));
    }
    const char* sentence = t.lattice->sentence();
    for (const MeCab::Node* node = t.lattice->bos_node(); node; node = node->next) {
        if (node->stat == MECAB_BOS_NODE || node->stat == MECAB_EOS_NODE || node->length == 0) continue;
        const size_t begin = static_cast<size_t>(node->surface - sentence);
        const size_t end = begin + node->length;
        if (end > utf8.bytes.size()) break;
        Morpheme m;
        m.token.start = offset + utf8.unitAt[begin];
        m.token.length = offset + utf8.unitAt[end] - m.token.start;
        if (m.token.length <= 0) continue;
        m.token.surface = text.mid(m.token.start, m.token.length);
        const QStringList feature = QString::fromUtf8(node->feature).split(u',');
        m.partOfSpeech = feature.value(0);
        m.subclass = feature.value(1);
        const QString reading = feature.value(7);
        if (reading != u"*") m.dictionaryReading = reading;
        m.token.lexicalClass = classOf(m.partOfSpeech);
        if (node->stat == MECAB_UNK_NODE) {
            std::optional<Morpheme> particle = splitTrailingParticle(m);
            finish(text, m);
            out.push_back(std::move(m));
            if (particle) {
                finish(text, *particle);
                out.push_back(std::move(*particle));
            }
            continue;
        }
        finish(text, m);
        out.push_back(std::move(m));
    }
    t.lattice->clear();
    return {};
}

Result<std::vector<Morpheme>> analyse(const QString& text)
{
    std::vector<Morpheme> out;
    if (text.isEmpty()) return out;
    auto tagger = threadTagger();
    if (!tagger) return tagger.error();
    qsizetype start = 0;
    for (qsizetype end : pieceEnds(text)) {
        if (auto ok = analysePiece(*tagger.value(), text, start, end - start, out); !ok) return ok.error();
        start = end;
    }
    return out;
}

// Auxiliaries (です, ます, た, ない) belong to the word before them, whatever it is.
bool isAuxiliary(const Morpheme& m) { return m.partOfSpeech == u"助動詞"; }

// Morphemes that continue a verb, adjective or auxiliary chain rather than starting a word:
// dependent and suffix verbs and adjectives (いる, しまう, くださる, られる), and the conjunctive and
// final particles (て, ので, が, か, ね).
bool continuesPredicate(const Morpheme& m)
{
    if (m.partOfSpeech == u"動詞" || m.partOfSpeech == u"形容詞")
        return m.subclass == u"非自立" || m.subclass == u"接尾";
    if (m.partOfSpeech == u"助詞")
        return m.subclass == u"接続助詞" || m.subclass == u"終助詞" || m.subclass == u"副助詞／並立助詞／終助詞";
    return false;
}

bool isPredicateHead(const Morpheme& m)
{
    return m.partOfSpeech == u"動詞" || m.partOfSpeech == u"形容詞" || isAuxiliary(m);
}

}  // namespace

QStringList dictionaryCandidates()
{
    return {
        QStringLiteral("/var/lib/mecab/dic/ipadic-utf8"),
        QStringLiteral("/usr/lib/x86_64-linux-gnu/mecab/dic/ipadic-utf8"),
        QStringLiteral("/usr/lib/aarch64-linux-gnu/mecab/dic/ipadic-utf8"),
        QStringLiteral("/usr/lib/mecab/dic/ipadic-utf8"),
        QStringLiteral("/usr/local/lib/mecab/dic/ipadic-utf8"),
        QStringLiteral("/usr/share/mecab/dic/ipadic-utf8"),
    };
}

void setDictionaryDirectory(const QString& folder) { Dictionary::instance().setFolder(folder); }

Result<void> open()
{
    auto tagger = threadTagger();
    if (!tagger) return tagger.error();
    return {};
}

Result<std::vector<Token>> morphemes(const QString& text)
{
    auto analysed = analyse(text);
    if (!analysed) return analysed.error();
    std::vector<Token> out;
    out.reserve(analysed->size());
    for (Morpheme& m : *analysed) out.push_back(std::move(m.token));
    return out;
}

Result<std::vector<Token>> words(const QString& text)
{
    auto analysed = analyse(text);
    if (!analysed) return analysed.error();
    std::vector<Token> out;
    bool openPredicate = false;  // the last word ends in a verb, adjective or auxiliary and may grow
    bool afterSymbol = false;    // the last word is a symbol: nothing joins it
    qsizetype lastEnd = -1;
    for (Morpheme& m : *analysed) {
        if (m.token.isPunctuation) {
            openPredicate = false;
            lastEnd = -1;  // punctuation between two morphemes keeps them in separate words
            // The marks the speech engine wrote are tokens of their own; blanks are not tokens.
            if (!isBlankOnly(m.token.surface)) out.push_back(std::move(m.token));
            continue;
        }
        const bool adjacent = m.token.start == lastEnd && !afterSymbol && !m.isSymbol;
        lastEnd = m.token.start + m.token.length;
        afterSymbol = m.isSymbol;
        const bool joins = adjacent && !out.empty() && (isAuxiliary(m) || (openPredicate && continuesPredicate(m)));
        if (joins) {
            Token& word = out.back();
            word.length = lastEnd - word.start;
            word.surface = text.mid(word.start, word.length);
            word.reading += m.token.reading;
            openPredicate = openPredicate || isAuxiliary(m);
            continue;
        }
        openPredicate = isPredicateHead(m);
        out.push_back(std::move(m.token));
    }
    return out;
}

QString katakanaReading(const QString& text)
{
    auto analysed = analyse(text);
    if (!analysed) return text;
    QString out;
    qsizetype pos = 0;
    for (const Morpheme& m : *analysed) {
        out += QStringView(text).sliced(pos, m.token.start - pos);
        const QString& reading = m.dictionaryReading.isEmpty() ? m.token.surface : m.dictionaryReading;
        out += holdsNonASCII(m.token.surface) ? toKatakana(reading) : m.token.surface;
        pos = m.token.start + m.token.length;
    }
    out += QStringView(text).sliced(pos);
    return out;
}

}  // namespace uvo::japanese

// Loading ggml Whisper files: every tensor format, both model families, and broken or hostile files.
#include "platform/speech/ModelFile.h"
#include "platform/speech/SpeechErrors.h"
#include "tests/platform/speech/ModelWriter.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cstring>

namespace uvo::speech {
namespace {

using compute::WeightType;

QString tempPath(const QString& name) { return QDir(uvo::test::root()).filePath(name); }

QByteArray readAll(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Truncating matters because tests write to one path repeatedly: the rest of a longer earlier file
// would otherwise remain behind a shorter one. The function returns void because ASSERT_TRUE
// leaves it with a plain return.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Writes the model once, on first use, and keeps its bytes for the whole run. Tests that damage
// the file work on copies, so the order in which they run does not matter.
const QByteArray& tinyModelBytes()
{
    static const QByteArray bytes = [] {
        const QString path = tempPath(QStringLiteral("tiny-bytes.bin"));
        test::writeModel(path, test::tinySpec(80, 51865, WeightType::Q8_0));
        return readAll(path);
    }();
    return bytes;
}

TEST(ModelFile, loads_every_tensor_format_and_both_families)
{
    // The two families differ by one language, which moves the tokens after the languages up by
    // one: transcribe is 50359 with 99 languages and 50360 with 100.
    struct Case { int mels; int vocab; WeightType type; int transcribe; int noTimestamps; int timestampBegin; int languages; };
    const Case cases[] = {
        {80, 51865, WeightType::F32, 50359, 50363, 50364, 99},   {80, 51865, WeightType::F16, 50359, 50363, 50364, 99},
        {128, 51866, WeightType::Q8_0, 50360, 50364, 50365, 100}, {128, 51866, WeightType::Q5_0, 50360, 50364, 50365, 100},
        {80, 51865, WeightType::Q5_1, 50359, 50363, 50364, 99},  {128, 51866, WeightType::Q4_0, 50360, 50364, 50365, 100},
        {80, 51865, WeightType::Q4_1, 50359, 50363, 50364, 99}};
    for (const Case& c : cases) {
        SCOPED_TRACE(compute::weightTypeName(c.type));
        test::ModelSpec spec = test::tinySpec(c.mels, c.vocab, c.type);
        spec.hp.nTextLayer = 1;
        const QString path = tempPath(QStringLiteral("model-%1.bin").arg(compute::weightTypeName(c.type)));
        ASSERT_TRUE(test::writeModel(path, spec));
        auto model = WhisperModel::load(path);
        ASSERT_TRUE(model) << model.error().description.toStdString();
        const WhisperModel& m = **model;
        EXPECT_EQ(m.hparams().nMels, c.mels);
        EXPECT_EQ(m.melFilters().size(), size_t(c.mels) * kFftBins);
        const SpecialTokens& s = m.vocabulary().special();
        EXPECT_EQ(s.eot, 50257);
        EXPECT_EQ(s.sot, 50258);
        EXPECT_EQ(s.languageCount, c.languages);
        EXPECT_EQ(s.transcribe, c.transcribe);
        EXPECT_EQ(s.translate, c.transcribe - 1);
        EXPECT_EQ(s.noTimestamps, c.noTimestamps);
        EXPECT_EQ(s.timestampBegin, c.timestampBegin);
        // The timestamps fill the vocabulary to its end: 51865 - 50364 and 51866 - 50365 are both
        // 1501.
        EXPECT_EQ(s.timestampBegin + SpecialTokens::kTimestampCount, c.vocab);
        EXPECT_EQ(m.vocabulary().languageToken(QStringLiteral("ja")), 50266);
        // The hundredth language sits at 50258 + 100 = 50358. The smaller family has translate at
        // that number, so the lookup must give -1 there and not a token with another meaning.
        EXPECT_EQ(m.vocabulary().languageToken(QStringLiteral("yue")), c.languages == 100 ? 50358 : -1);
        // Timestamps advance by 0.02 seconds, so number 150 stands for 3.00.
        EXPECT_EQ(m.vocabulary().text(c.timestampBegin + 150), "<|3.00|>");
        EXPECT_EQ(m.decoder().tokenEmbedding.type, c.type);
        EXPECT_EQ(m.decoder().tokenEmbedding.rows, c.vocab);
        EXPECT_EQ(m.encoder().layers.size(), 1u);
        EXPECT_EQ(m.encoder().layers[0].attn.key.b.size(), 0u);  // the key projection has no bias
        // Three kernel taps for every pair of a mel band and one of the 64 output channels.
        EXPECT_EQ(m.encoder().conv1W.size(), size_t(3) * c.mels * 64);
    }
}

TEST(ModelFile, a_truncated_file_is_an_error_at_every_cut)
{
    const QByteArray& bytes = tinyModelBytes();
    const QString path = tempPath(QStringLiteral("truncated.bin"));
    // Cuts in the header, the filters, the vocabulary and through the tensors.
    std::vector<qsizetype> cuts = {0, 3, 4, 20, 47, 48, 60, 1000, 70000, 300000};
    // Steps of a 23rd of the file spread the cuts over the tensors, so they fall at varied places
    // in headers and data. The last cut, added below, lacks a single byte.
    for (qsizetype c = 400000; c < bytes.size(); c += bytes.size() / 23) cuts.push_back(c);
    cuts.push_back(bytes.size() - 1);
    for (qsizetype cut : cuts) {
        writeAll(path, bytes.left(cut));
        auto model = WhisperModel::load(path);
        ASSERT_FALSE(model) << "cut at " << cut;
        EXPECT_EQ(model.error().domain, QStringLiteral("speech"));
    }
    // The whole file at the same path must load, which ties the failures above to the cuts and not
    // to the way the file is written.
    writeAll(path, bytes);
    EXPECT_TRUE(WhisperModel::load(path));
}

TEST(ModelFile, hostile_fields_are_errors_not_crashes)
{
    const QByteArray& good = tinyModelBytes();
    // Overwrites four bytes in a fresh copy, so a case carries exactly one damaged field and the
    // other fields stay valid.
    auto patched = [&](qsizetype offset, int32_t value) {
        QByteArray b = good;
        std::memcpy(b.data() + offset, &value, 4);
        return b;
    };
    // Offsets: magic 0, hparams 4.., n_mel at 48, n_fft 52; first tensor header after the vocabulary.
    const qsizetype vocabStart = 56 + 80 * kFftBins * 4;
    qsizetype p = vocabStart + 4;
    // A token is a 4-byte length followed by that many bytes, so the first tensor can only be
    // found by walking through the 50257 entries.
    for (int t = 0; t < 50257; ++t) {
        int32_t len;
        std::memcpy(&len, good.constData() + p, 4);
        p += 4 + len;
    }
    // The tensor header starts with the number of dimensions, then the name length at +4, the type
    // at +8 and the dimensions from +12. The cases below use these offsets.
    const qsizetype tensor = p;
    // The values are chosen to break one rule each. For example, offset 16 holds the audio head
    // count, and 7 does not divide the state width of 64.
    struct Case { const char* what; QByteArray bytes; };
    const Case cases[] = {
        {"magic", patched(0, 0x12345678)},
        {"vocab size", patched(4, 1 << 30)},
        {"audio ctx", patched(8, 3000)},
        {"state not divisible by heads", patched(16, 7)},
        {"negative layers", patched(20, -1)},
        {"mel count differs from filters", patched(48, 81)},
        {"fft bins", patched(52, 400)},
        {"vocabulary count", patched(vocabStart, 1 << 28)},
        {"token length", patched(vocabStart + 4, -5)},
        {"tensor dims", patched(tensor, 9)},
        {"tensor name length", patched(tensor + 4, 1 << 30)},
        {"tensor type", patched(tensor + 8, 42)},
        {"tensor dimension", patched(tensor + 12, 1 << 30)},
        {"tensor data past the end", patched(tensor + 16, 1 << 23)},
    };
    const QString path = tempPath(QStringLiteral("hostile.bin"));
    for (const Case& c : cases) {
        writeAll(path, c.bytes);
        auto model = WhisperModel::load(path);
        ASSERT_FALSE(model) << c.what;
        EXPECT_EQ(model.error().code, kErrorModelFormat) << c.what;
    }
    // A file that cannot be opened has its own code, so callers can tell it from a damaged one.
    EXPECT_EQ(WhisperModel::load(tempPath(QStringLiteral("absent.bin"))).error().code, kErrorModelOpen);
}

TEST(ModelFile, a_missing_or_misshapen_tensor_is_named_in_the_error)
{
    test::ModelSpec spec = test::tinySpec();
    spec.hp.nTextLayer = 1;
    const QString path = tempPath(QStringLiteral("layers.bin"));
    ASSERT_TRUE(test::writeModel(path, spec));
    QByteArray bytes = readAll(path);
    // Claim two decoder layers where the file holds one.
    int32_t two = 2;
    // Skips the magic and eight header fields to reach the ninth, the decoder layer count. The
    // tensors stay as written, so the loader looks for a second layer that is not there, and the
    // error must name it.
    std::memcpy(bytes.data() + 4 + 8 * 4, &two, 4);
    writeAll(path, bytes);
    auto model = WhisperModel::load(path);
    ASSERT_FALSE(model);
    EXPECT_TRUE(model.error().description.contains(QStringLiteral("decoder.blocks.1"))) << model.error().description.toStdString();
}

}  // namespace
}  // namespace uvo::speech

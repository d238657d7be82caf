// The service end to end: creation from the model folder or by fetching, and diarization of files.
#include "platform/diarization/OnDeviceDiarizationService.h"
#include "tests/platform/diarization/FakeNetworks.h"
#include "tests/platform/diarization/LoopbackServer.h"

#include "core/pipeline/ModelLocations.h"
#include "platform/diarization/ModelFetch.h"
#include "platform/media/Media.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace uvo::diarization {
namespace {

// The networks as PyTorch's exporter writes them (see exported/export_models.py).
const QString kModels = QStringLiteral(UVO_EXPORTED_MODELS);

// A file that can't be opened reads as empty, with no failure reported at this point.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Builds the layout the service looks for: one folder per entry with a model.onnx inside. It
// returns void because the ASSERT macros require it, and a failed one leaves only this function,
// not the calling test.
void placeModels(const QString& folder)
{
    for (const auto& [entry, file] : {std::pair{models::kSegmentationEntry, QStringLiteral("segmentation-opset17.onnx")},
                                      std::pair{models::kEmbeddingEntry, QStringLiteral("embedding-opset17.onnx")}}) {
        ASSERT_TRUE(QDir().mkpath(folder + QLatin1Char('/') + entry));
        ASSERT_TRUE(QFile::copy(kModels + QLatin1Char('/') + file, folder + QLatin1Char('/') + entry + QStringLiteral("/model.onnx")));
    }
}

// 16-bit mono PCM WAV at 16 kHz.
QString writeWav(const QString& path, const std::vector<float>& samples)
{
    QByteArray pcm;
    for (float s : samples) {
        // Clamping comes before the scaling, so values beyond full scale can't wrap around in the
        // 16-bit cast: 1.5 becomes 32767 and -1.5 becomes -32767.
        const auto v = static_cast<qint16>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
        // WAV stores samples with the low byte first. Writing the bytes one by one keeps that
        // order on any machine.
        pcm.append(static_cast<char>(v & 0xff)).append(static_cast<char>((v >> 8) & 0xff));
    }
    auto le32 = [](quint32 v) { QByteArray b(4, 0); for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff); return b; };
    auto le16 = [](quint16 v) { QByteArray b(2, 0); b[0] = static_cast<char>(v & 0xff); b[1] = static_cast<char>(v >> 8); return b; };
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk and 8 of the
    // data header make 36, plus the samples. The format fields are PCM, one channel, 16000 samples
    // and 32000 bytes per second, 2 bytes per sample and 16 bits.
    QByteArray wav = "RIFF" + le32(36 + static_cast<quint32>(pcm.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                     le32(16000) + le32(32000) + le16(2) + le16(16) + "data" + le32(static_cast<quint32>(pcm.size())) + pcm;
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(wav);
    return path;
}

// Options under which creation can succeed only with models already in the folder. Tests that
// download replace the repository with the address of their loopback server.
OnDeviceDiarizationOptions offline(const QString& folder)
{
    OnDeviceDiarizationOptions o;
    o.modelFolder = folder;
    o.repository = QUrl(QStringLiteral("http://models.invalid/"));  // refused before any connection
    o.threads = 4;
    return o;
}

TEST(OnDeviceDiarizationService, loads_the_models_from_the_folder)
{
    // The models are in place before creation and the repository can't be reached, so success
    // shows that they came from the folder.
    QTemporaryDir dir;
    placeModels(dir.path());
    auto service = QCoro::waitFor(OnDeviceDiarizationService::create({}, offline(dir.path())));
    ASSERT_TRUE(service) << service.error().description.toStdString();
    EXPECT_TRUE((*service)->models().segmentation && (*service)->models().embedding);
}

TEST(OnDeviceDiarizationService, fetches_missing_models_then_loads_them)
{
    QTemporaryDir dir;
    test::LoopbackServer server;
    // The server answers by path, so each key has to be the remote path of the model with a
    // leading slash. The bodies are the real exports, because creation loads what it has fetched.
    server.answer(QLatin1Char('/') + segmentationRemoteModel().remotePath, {200, readAll(kModels + QStringLiteral("/segmentation-opset17.onnx"))});
    server.answer(QLatin1Char('/') + embeddingRemoteModel().remotePath, {200, readAll(kModels + QStringLiteral("/embedding-opset17.onnx"))});
    OnDeviceDiarizationOptions options = offline(dir.path());
    options.repository = server.base();
    int progressCalls = 0;
    // waitFor runs an event loop until the coroutine has finished. The callback's reference to
    // progressCalls therefore stays valid for the whole creation.
    auto service = QCoro::waitFor(OnDeviceDiarizationService::create([&](qint64, qint64) { ++progressCalls; }, options));
    ASSERT_TRUE(service) << service.error().description.toStdString();
    EXPECT_EQ(server.requests(), 2);
    EXPECT_GT(progressCalls, 0);
    EXPECT_TRUE(QFile::exists(dir.filePath(models::kEmbeddingEntry + QStringLiteral("/model.onnx"))));

    // The next creation finds them locally.
    auto again = QCoro::waitFor(OnDeviceDiarizationService::create({}, options));
    ASSERT_TRUE(again);
    // Still two requests, one per model from the first creation, so the second one downloaded
    // nothing.
    EXPECT_EQ(server.requests(), 2);
}

TEST(OnDeviceDiarizationService, a_download_that_is_not_a_model_fails_the_creation)
{
    QTemporaryDir dir;
    test::LoopbackServer server;
    // The embedding repository answers with the segmentation model: complete, but the wrong kind.
    const QByteArray segmentation = readAll(kModels + QStringLiteral("/segmentation-opset17.onnx"));
    server.answer(QLatin1Char('/') + segmentationRemoteModel().remotePath, {200, segmentation});
    server.answer(QLatin1Char('/') + embeddingRemoteModel().remotePath, {200, segmentation});
    OnDeviceDiarizationOptions options = offline(dir.path());
    options.repository = server.base();
    auto service = QCoro::waitFor(OnDeviceDiarizationService::create({}, options));
    ASSERT_FALSE(service);
    // The accepted model stays in the folder, while nothing is left under the embedding entry. A
    // wrong file kept there would be found as a local model by the next creation.
    EXPECT_TRUE(QFile::exists(dir.filePath(models::kSegmentationEntry)));
    EXPECT_FALSE(QFile::exists(dir.filePath(models::kEmbeddingEntry)));
}

TEST(OnDeviceDiarizationService, no_models_and_no_repository_fails_the_creation)
{
    // The folder is empty and the host name lies under the reserved .invalid domain, so neither
    // source can supply a model.
    QTemporaryDir dir;
    auto service = QCoro::waitFor(OnDeviceDiarizationService::create({}, offline(dir.path())));
    ASSERT_FALSE(service);
    EXPECT_FALSE(service.error().description.isEmpty());
}

// Shares one loaded service between the tests of this suite, so the models are loaded once. The
// static members live for the suite, whereas dir is new for each test, as gtest builds a fixture
// object per test.
class DiarizeFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = new QTemporaryDir;
        placeModels(folder->path());
        auto made = QCoro::waitFor(OnDeviceDiarizationService::create({}, offline(folder->path())));
        ASSERT_TRUE(made);
        service = *made;
    }
    static void TearDownTestSuite()
    {
        // The service is released before the folder, because deleting the QTemporaryDir removes
        // the model files from disk.
        service.reset();
        delete folder;
    }
    static inline QTemporaryDir* folder = nullptr;
    static inline std::shared_ptr<OnDeviceDiarizationService> service;
    QTemporaryDir dir;
};

TEST_F(DiarizeFileTest, turns_carry_person_labels_own_vectors_and_ranges_at_timescale_600)
{
    std::vector<float> audio;
    // Six rounds of 3.6 s, 21.6 s in all, alternate between 350 Hz and 2500 Hz.
    for (int i = 0; i < 6; ++i) {
        test::appendTone(audio, 3.0, i % 2 ? 2500.0 : 350.0);
        test::appendTone(audio, 0.6, 0.0);
    }
    const QString wav = writeWav(dir.filePath(QStringLiteral("chunk.wav")), audio);
    auto turns = QCoro::waitFor(service->diarize(QUrl::fromLocalFile(wav)));
    ASSERT_TRUE(turns) << turns.error().description.toStdString();
    ASSERT_FALSE(turns->empty()) << "the test models mark most frames as speech";
    // Speaker numbers start at 1 and have no leading zeros, so "Person 0" and "Person 01" don't
    // match.
    const QRegularExpression label(QStringLiteral("^Person [1-9][0-9]*$"));
    for (const SpeakerTurn& t : *turns) {
        EXPECT_TRUE(label.match(t.speakerID).hasMatch()) << t.speakerID.toStdString();
        EXPECT_EQ(t.timeRange.start.timescale, 600);
        EXPECT_EQ(t.timeRange.duration.timescale, 600);
        // One second is 600 units. One unit less is accepted to leave room for rounding.
        EXPECT_GE(t.timeRange.duration.value, 600 - 1) << "at least the minimum speech";
        // An empty vector is allowed because a segment whose vector can't be computed is kept
        // without one.
        EXPECT_TRUE(t.embedding.empty() || t.embedding.size() == 256u);
    }
    // Numbers are given in order of first appearance, so the earliest turn is Person 1 whatever
    // the model hears.
    EXPECT_EQ(turns->front().speakerID, QStringLiteral("Person 1"));
}

TEST_F(DiarizeFileTest, decoding_errors_come_back_unchanged)
{
    QFile junk(dir.filePath(QStringLiteral("junk.m4a")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("definitely not audio");
    // Closing writes out the buffered text, so the decoder sees the full content and not an empty
    // file.
    junk.close();
    for (const QString& path : {junk.fileName(), dir.filePath(QStringLiteral("missing.m4a"))}) {
        // Decoding directly gives the error to compare with. The service has to return the same
        // domain and description, and the test needn't repeat their text.
        const auto direct = media::decodeMono16k(path);
        ASSERT_FALSE(direct);
        auto turns = QCoro::waitFor(service->diarize(QUrl::fromLocalFile(path)));
        ASSERT_FALSE(turns);
        EXPECT_EQ(turns.error().domain, direct.error().domain);
        EXPECT_EQ(turns.error().description, direct.error().description);
    }
}

}  // namespace
}  // namespace uvo::diarization

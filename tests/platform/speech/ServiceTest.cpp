// The speech service: sample-range arithmetic, the decode-once cache, the options of each call, the
// compute-unit table, and creation with a present model or one fetched from a loopback server.
#include "platform/speech/OnDeviceTranscriptionService.h"
#include "platform/speech/SpeechErrors.h"
#include "tests/platform/speech/ModelWriter.h"
#include "tests/support/TestEnvironment.h"

#include <QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <cmath>

namespace uvo::speech {
namespace {

// Stands in for the engine: it records what the service handed over and answers with one fixed
// segment, whatever the samples are. The segment times are relative to the input, so a test can
// read the offset the service adds straight from the result.
class FakeRecognizer final : public SpeechRecognizer {
public:
    Result<TranscriptionResult> transcribe(const std::vector<float>& samples, const DecodingOptions& options) override
    {
        // Counted and recorded before the failure check, so a call that fails leaves its traces as
        // well.
        ++calls;
        inputSize = samples.size();
        firstSample = samples.empty() ? 0.0f : samples.front();
        lastOptions = options;
        if (fail) return speechError(kErrorInput, QStringLiteral("engine failed"));
        TranscriptionResult r;
        // 0.5 and 1.25 are exact in binary, so the tests can compare times without a rounding
        // allowance. The special tokens in the text show whether the service passes it on
        // unchanged.
        r.segments.push_back(Segment{0.5f, 1.25f, {}, "<|startoftranscript|><|ja|><|transcribe|><|0.50|>こんにちは<|1.24|>"});
        r.language = QStringLiteral("ja");
        return r;
    }
    int calls = 0;
    size_t inputSize = 0;
    float firstSample = 0.0f;
    bool fail = false;
    DecodingOptions lastOptions;
};

// Samples numbered by their index, 10 s per file; "bad" files fail to decode.
struct FakeDecoder {
    // Shared with the function handed to the service, so the test can still read the count after
    // that function has been copied or moved away.
    std::shared_ptr<int> decodes = std::make_shared<int>(0);
    AudioDecoder function() const
    {
        // The lambda captures this copy and not the FakeDecoder, so it stays valid even if the
        // decoder object goes first.
        auto count = decodes;
        return [count](const QString& path) -> Result<std::vector<float>> {
            // Counts attempts, failed ones included; the cache test relies on that when it expects
            // 3 after the bad file.
            ++*count;
            if (path.endsWith(QStringLiteral("bad.m4a"))) return speechError(kErrorAudio, QStringLiteral("cannot decode"));
            std::vector<float> s(160000);
            // Indices up to 159999 are below 2^24 and therefore exact as floats, so the first
            // sample the engine sees names its position in the file.
            for (size_t i = 0; i < s.size(); ++i) s[i] = float(i);
            return s;
        };
    }
};

// Start and duration are counted in units of 1/timescale s: range(601, 600) starts at 601/600 s
// and lasts 1 s.
MediaTimeRange range(int64_t start, int64_t duration, int32_t timescale = 600)
{
    return MediaTimeRange{MediaTime::make(start, timescale), MediaTime::make(duration, timescale)};
}

// These paths need not exist: FakeDecoder looks only at the end of the path and toneDecoder
// ignores it.
const QUrl fileA = QUrl::fromLocalFile(QStringLiteral("/tmp/chunk-a.m4a"));
const QUrl fileB = QUrl::fromLocalFile(QStringLiteral("/tmp/chunk-b.m4a"));
const QUrl badFile = QUrl::fromLocalFile(QStringLiteral("/tmp/bad.m4a"));

// Checks how a time range becomes a slice of samples at 16 kHz, and that the result times are
// shifted by the start of that slice. A slice without samples must succeed with no lines and no
// language, without reaching the engine.
TEST(SpeechService, sample_range_arithmetic_and_offsets)
{
    struct Case {
        const char* name;
        MediaTimeRange r;
        size_t inputSize;  // 0: the engine is not called
        float firstSample;
        double offset;
    };
    // The decoded file has 160000 samples, 10 s. The third case runs from 5 s to 15 s and is cut
    // to samples 80000 to 160000. The fourth starts and ends at 1/16 s, sample 1000, and the last
    // starts at 12 s, so both are empty.
    const Case cases[] = {
        {"601/600 s starts at sample 16026", range(601, 600), 9600 + 26 - 26, 16026.0f, 16026.0 / 16000.0},
        {"the whole file is handed over as it is", range(0, 6000), 160000, 0.0f, 0.0},
        {"a range past the end is cut at the last sample", range(3000, 6000), 80000, 80000.0f, 5.0},
        {"start and end within one sample step", range(16001, 0, 16001 * 16), 0, 0.0f, 0.0},
        {"a range past the file is empty", range(7200, 600), 0, 0.0f, 0.0},
    };
    for (const Case& c : cases) {
        // A new engine, decoder and service for each case keep the call count and the cached file
        // from carrying over.
        auto engine = std::make_shared<FakeRecognizer>();
        FakeDecoder decoder;
        OnDeviceTranscriptionService service(engine, decoder.function());
        auto out = QCoro::waitFor(service.transcribe(fileA, c.r, true, QStringLiteral("ja")));
        ASSERT_TRUE(out) << c.name;
        if (c.inputSize == 0) {
            EXPECT_EQ(engine->calls, 0) << c.name;
            EXPECT_TRUE(out->lines.empty()) << c.name;
            EXPECT_FALSE(out->language) << c.name;
            continue;
        }
        // Both ends are truncated to whole samples separately, and the end is capped at the file
        // length. For the first case 601/600 s * 16000 = 16026.67 gives 16026 and 1201/600 s gives
        // 32026, which makes 16000 samples.
        const int64_t first = int64_t(c.r.start.seconds() * 16000);
        const int64_t last = std::min<int64_t>(int64_t(c.r.end().seconds() * 16000), 160000);
        EXPECT_EQ(engine->inputSize, size_t(last - first)) << c.name;
        EXPECT_EQ(engine->firstSample, c.firstSample) << c.name;
        ASSERT_EQ(out->lines.size(), 1u);
        // The offset comes from the truncated sample index and not from the requested time: the
        // first case expects 1.001625 + 0.5, where the range itself starts at 1.001667 s.
        EXPECT_DOUBLE_EQ(out->lines[0].startTime, c.offset + 0.5) << c.name;
        EXPECT_DOUBLE_EQ(out->lines[0].endTime, c.offset + double(1.25f)) << c.name;
        EXPECT_EQ(out->lines[0].text.toStdString(), "<|startoftranscript|><|ja|><|transcribe|><|0.50|>こんにちは<|1.24|>");
    }
    EXPECT_DOUBLE_EQ(16026.0 / 16000.0, 1.001625);
}

// The service holds the samples of one file. Another range of the same file must reuse them,
// another file replaces them, and a file that fails to decode must leave them as they were.
TEST(SpeechService, decodes_each_file_once_and_keeps_the_cache_after_a_failure)
{
    auto engine = std::make_shared<FakeRecognizer>();
    FakeDecoder decoder;
    OnDeviceTranscriptionService service(engine, decoder.function());
    const MediaTimeRange r = range(0, 600);
    ASSERT_TRUE(QCoro::waitFor(service.transcribe(fileA, r, true, "ja")));
    // A different second of fileA: the cache is keyed by file and not by range, so the count stays
    // at 1.
    ASSERT_TRUE(QCoro::waitFor(service.transcribe(fileA, range(600, 600), true, "ja")));
    EXPECT_EQ(*decoder.decodes, 1);
    ASSERT_TRUE(QCoro::waitFor(service.transcribe(fileB, r, true, "ja")));
    EXPECT_EQ(*decoder.decodes, 2);
    // The failed attempt raises the count to 3, and the decoder's own error has to reach the
    // caller.
    auto failed = QCoro::waitFor(service.transcribe(badFile, r, true, "ja"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, QStringLiteral("cannot decode"));
    EXPECT_EQ(*decoder.decodes, 3);
    ASSERT_TRUE(QCoro::waitFor(service.transcribe(fileB, r, true, "ja")));
    EXPECT_EQ(*decoder.decodes, 3);  // fileB is still the cached file
    // The samples come from the cache here, so the error can only be the engine's; it too is
    // passed on with its description.
    engine->fail = true;
    auto engineFailed = QCoro::waitFor(service.transcribe(fileB, r, true, "ja"));
    ASSERT_FALSE(engineFailed);
    EXPECT_EQ(engineFailed.error().description, QStringLiteral("engine failed"));
}

// With detection on, the engine gets no language and five fallbacks, and the detected language is
// returned. With it off, the caller's language goes to the engine, one fallback is allowed and no
// language comes back, although the fake reports "ja" both times. The remaining options are the
// same in both cases and are pinned here, so a changed default shows up as a failure.
TEST(SpeechService, options_and_language_follow_detection)
{
    struct Case { bool detect; int fallbackCount; bool languageReturned; };
    for (const Case& c : {Case{true, 5, true}, Case{false, 1, false}}) {
        auto engine = std::make_shared<FakeRecognizer>();
        FakeDecoder decoder;
        OnDeviceTranscriptionService service(engine, decoder.function());
        auto out = QCoro::waitFor(service.transcribe(fileA, range(0, 600), c.detect, QStringLiteral("ja")));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->language.has_value(), c.languageReturned);
        if (c.languageReturned) {
            EXPECT_EQ(*out->language, QStringLiteral("ja"));
        }
        const DecodingOptions& o = engine->lastOptions;
        EXPECT_EQ(o.temperatureFallbackCount, c.fallbackCount);
        EXPECT_EQ(o.detectLanguage, c.detect);
        EXPECT_EQ(o.language.has_value(), !c.detect);
        EXPECT_EQ(o.task, Task::Transcribe);
        EXPECT_EQ(o.temperature, 0.0f);
        // 0.2 has no exact binary form, so this comparison allows for rounding, unlike the exact
        // zero above.
        EXPECT_FLOAT_EQ(o.temperatureIncrementOnFallback, 0.2f);
        EXPECT_EQ(o.sampleLength, 224);
        EXPECT_EQ(o.topK, 5);
        EXPECT_FALSE(o.skipSpecialTokens);
        EXPECT_FALSE(o.withoutTimestamps);
        EXPECT_FALSE(o.suppressBlank);
        EXPECT_TRUE(o.suppressTokens.empty());
        EXPECT_FALSE(o.maxInitialTimestamp);
        EXPECT_DOUBLE_EQ(o.windowClipTime, 1.0);
        EXPECT_DOUBLE_EQ(*o.compressionRatioThreshold, 2.4);
        EXPECT_DOUBLE_EQ(*o.logProbThreshold, -1.0);
        EXPECT_DOUBLE_EQ(*o.firstTokenLogProbThreshold, -1.5);
        EXPECT_DOUBLE_EQ(*o.noSpeechThreshold, 0.6);
    }
}

// Pins the units chosen for the three stages. The flag matters only for requests that include the
// neural engine: when it is true, the second stage moves to the GPU while the other two stay. All
// gives the same result as CpuAndNeuralEngine when the flag is true.
TEST(SpeechService, compute_units_per_stage)
{
    using CU = ComputeUnits;
    struct Case { CU requested; bool present; StageUnits expected; };
    const Case cases[] = {
        {CU::CpuAndGpu, true, {CU::CpuAndGpu, CU::CpuAndGpu, CU::CpuAndGpu}},
        {CU::CpuAndGpu, false, {CU::CpuAndGpu, CU::CpuAndGpu, CU::CpuAndGpu}},
        {CU::CpuAndNeuralEngine, true, {CU::CpuAndNeuralEngine, CU::CpuAndGpu, CU::CpuAndNeuralEngine}},
        {CU::CpuAndNeuralEngine, false, {CU::CpuAndNeuralEngine, CU::CpuAndNeuralEngine, CU::CpuAndNeuralEngine}},
        {CU::All, true, {CU::CpuAndNeuralEngine, CU::CpuAndGpu, CU::CpuAndNeuralEngine}},
    };
    for (const Case& c : cases) EXPECT_EQ(stageUnits(c.requested, c.present), c.expected);
    EXPECT_EQ(stageCompute(CU::CpuAndGpu).threads, compute::hardwareThreads());
    // An upper bound and not an exact count, because a machine with fewer hardware threads may use
    // fewer than 8.
    EXPECT_LE(stageCompute(CU::CpuAndNeuralEngine).threads, 8);
    EXPECT_EQ(stageCompute(CU::CpuOnly).isa, compute::Isa::Portable);
}

// --- creation with a real (tiny) model ---

QString tinyModelFile()
{
    // Written on the first call and shared by the later tests of the process, which copy or read
    // it and must not change it. The path lies under root(), so the first call has to come after
    // main has set that up.
    static const QString path = [] {
        const QString p = QDir(uvo::test::root()).filePath(QStringLiteral("service-model.bin"));
        test::ModelSpec spec = test::tinySpec(128, 51866, compute::WeightType::Q5_0);
        // One decoder layer in place of tinySpec's two, to keep loading and decoding short.
        spec.hp.nTextLayer = 1;
        test::writeModel(p, spec);
        return p;
    }();
    return path;
}

// A file that cannot be opened reads as an empty array, which then fails the comparison with the
// expected bytes.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Returns the same 3 s tone for any path, so tests with a real model need no audio file. A step of
// 0.1 rad per sample at 16 kHz is about 255 Hz.
AudioDecoder toneDecoder()
{
    return [](const QString&) -> Result<std::vector<float>> {
        std::vector<float> s(16000 * 3);
        for (size_t i = 0; i < s.size(); ++i) s[i] = 0.2f * float(std::sin(double(i) * 0.1));
        return s;
    };
}

// Runs the real engine on a model that is already in its folder. The weights are random, so the
// text means nothing: only success, a detected language and ordered segment times are checked.
TEST(SpeechService, loads_a_present_model_folder_and_transcribes)
{
    const QString folder = QDir(uvo::test::root()).filePath(QStringLiteral("present/openai_whisper-x"));
    // QFile::copy creates no folders, so the path has to be made first.
    QDir().mkpath(folder);
    QFile::copy(tinyModelFile(), QDir(folder).filePath(kSpeechModelFileName));
    SpeechServiceOptions options;
    options.modelFolder = folder;
    options.decoder = toneDecoder();
    options.repository = QUrl(QStringLiteral("http://127.0.0.1:1/"));  // never contacted
    auto service = QCoro::waitFor(makeOnDeviceTranscriptionService(QStringLiteral("x"), ComputeUnits::CpuAndNeuralEngine, {}, options));
    ASSERT_TRUE(service) << service.error().description.toStdString();
    auto out = QCoro::waitFor((*service)->transcribe(fileA, range(0, 1800), true, QStringLiteral("ja")));
    ASSERT_TRUE(out) << out.error().description.toStdString();
    ASSERT_TRUE(out->language);
    EXPECT_FALSE(out->language->isEmpty());
    for (const TranscribeSegment& s : out->lines) EXPECT_LE(s.startTime, s.endTime);

    // A folder holding something that is not a model fails creation with the engine's error.
    const QString broken = QDir(uvo::test::root()).filePath(QStringLiteral("present/broken"));
    QDir().mkpath(broken);
    QFile junk(QDir(broken).filePath(kSpeechModelFileName));
    junk.open(QIODevice::WriteOnly);
    // Closed before the service is built, so that these bytes are on disk when the loader reads
    // the file.
    junk.write("not a model");
    junk.close();
    options.modelFolder = broken;
    auto failed = QCoro::waitFor(makeOnDeviceTranscriptionService(QStringLiteral("x"), ComputeUnits::CpuAndGpu, {}, options));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, kErrorModelFormat);
}

// A 16 kHz mono PCM WAV file of a tone.
QString writeToneWav(const QString& name, double seconds)
{
    const QString path = QDir(uvo::test::root()).filePath(name);
    const uint32_t samples = uint32_t(seconds * 16000), dataBytes = samples * 2;
    QByteArray b;
    auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
    b.append("RIFF");
    // Counts the bytes after this field: 4 for WAVE, 24 for the fmt chunk, 8 for the data chunk's
    // header, then the samples. Two seconds are 32000 samples or 64000 bytes, so 64036 is written.
    u32(36 + dataBytes);
    b.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    // Bytes per second, 16000 samples of 2 bytes; the next two fields are the bytes per frame and
    // the bits per sample and must agree with it.
    u32(32000);
    u16(2);
    u16(16);
    b.append("data");
    u32(dataBytes);
    // The peak of 8000 stays well inside the 16-bit range. Going through int16_t first keeps the
    // two's complement bits of negative samples.
    for (uint32_t i = 0; i < samples; ++i) u16(uint16_t(int16_t(8000 * std::sin(double(i) * 0.2))));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(b);
    return path;
}

// No decoder is set in the options, so the service has to read the audio file itself. A missing
// file must come back as an error with a description; its wording is left open.
TEST(SpeechService, decodes_chunk_files_with_the_media_layer)
{
    const QString folder = QDir(uvo::test::root()).filePath(QStringLiteral("media/openai_whisper-x"));
    QDir().mkpath(folder);
    QFile::copy(tinyModelFile(), QDir(folder).filePath(kSpeechModelFileName));
    SpeechServiceOptions options;
    options.modelFolder = folder;
    auto service = QCoro::waitFor(makeOnDeviceTranscriptionService(QStringLiteral("x"), ComputeUnits::CpuAndNeuralEngine, {}, options));
    ASSERT_TRUE(service) << service.error().description.toStdString();
    const QUrl wav = QUrl::fromLocalFile(writeToneWav(QStringLiteral("tone.wav"), 2.0));
    auto out = QCoro::waitFor((*service)->transcribe(wav, range(0, 1200), false, QStringLiteral("ja")));
    ASSERT_TRUE(out) << out.error().description.toStdString();
    EXPECT_FALSE(out->language);
    auto missing = QCoro::waitFor((*service)->transcribe(QUrl::fromLocalFile(QStringLiteral("/nonexistent/chunk.m4a")),
                                                         range(0, 600), true, QStringLiteral("ja")));
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().description.isEmpty());
}

// Serves one body per connection; `sendBytes` < body size cuts the transfer short.
class LoopbackServer {
public:
    LoopbackServer(QByteArray body, qsizetype sendBytes, int status = 200) : m_body(std::move(body))
    {
        // Without a port argument the system picks a free one, which base() reads back. The server
        // has no thread of its own: it answers while QCoro::waitFor runs the event loop.
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this, sendBytes, status] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, sendBytes, status] {
                m_request += socket->readAll();
                // A request may arrive in several pieces, so nothing is sent until the blank line
                // that ends its headers is in.
                if (!m_request.contains("\r\n\r\n")) return;
                // The length announced is that of the whole body even when sendBytes is smaller,
                // so the client can tell an early close from a complete transfer.
                socket->write(QStringLiteral("HTTP/1.1 %1 X\r\nContent-Length: %2\r\nConnection: close\r\n\r\n")
                                  .arg(status).arg(m_body.size()).toLatin1());
                socket->write(m_body.left(sendBytes));
                socket->flush();
                // Pending data is still written before the connection closes, so the client gets
                // all of sendBytes.
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
    }
    // The trailing slash matters: with it, resolving "tiny.bin" gives /models/tiny.bin; without
    // it, "models" would be replaced.
    QUrl base() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/models/").arg(m_server.serverPort())); }
    const QByteArray& request() const { return m_request; }

private:
    QTcpServer m_server;
    QByteArray m_body;
    QByteArray m_request;
};

// Each case downloads into a folder that does not exist yet. Only a complete body with the right
// hash may create it; the other cases must end in an error and leave neither the folder nor the
// download beside it.
TEST(SpeechService, fetches_a_missing_model_and_rejects_bad_downloads)
{
    const QByteArray model = fileBytes(tinyModelFile());
    const QByteArray sha = QCryptographicHash::hash(model, QCryptographicHash::Sha256).toHex();
    struct Case { const char* name; qsizetype send; QByteArray sha; int status; int errorCode; };
    // An errorCode of 0 means success, a positive one must match exactly, and -1 accepts any
    // error. The 404 case sends the right bytes with the right hash, so only the status can make
    // it fail.
    const Case cases[] = {
        {"good", model.size(), sha, 200, 0},
        {"truncated", model.size() / 2, sha, 200, -1},
        {"wrong hash", model.size(), QByteArray(64, 'a'), 200, kErrorDownloadCheck},
        {"not found", model.size(), sha, 404, kErrorDownload},
    };
    int n = 0;
    for (const Case& c : cases) {
        LoopbackServer server(model, c.send, c.status);
        const QString folder = QDir(uvo::test::root()).filePath(QStringLiteral("fetch/%1/openai_whisper-v").arg(n++));
        SpeechServiceOptions options;
        options.modelFolder = folder;
        options.decoder = toneDecoder();
        options.source = ModelSource{server.base().resolved(QUrl(QStringLiteral("tiny.bin"))), kSpeechModelFileName,
                                     qint64(model.size()), c.sha};
        // Starts at -1, a value no transfer reports, so a progress callback that is never called
        // fails the checks below.
        qint64 lastReceived = -1, lastExpected = -1;
        auto progress = [&](qint64 received, qint64 expected) {
            lastReceived = received;
            lastExpected = expected;
        };
        auto service = QCoro::waitFor(makeOnDeviceTranscriptionService(QStringLiteral("v"), ComputeUnits::CpuAndNeuralEngine, progress, options));
        EXPECT_TRUE(server.request().startsWith("GET /models/tiny.bin ")) << c.name;
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral(".download"))) << c.name;
        if (c.errorCode == 0) {
            ASSERT_TRUE(service) << service.error().description.toStdString();
            EXPECT_EQ(fileBytes(QDir(folder).filePath(kSpeechModelFileName)), model);
            EXPECT_EQ(lastReceived, model.size());
            EXPECT_EQ(lastExpected, model.size());
            continue;
        }
        ASSERT_FALSE(service) << c.name;
        if (c.errorCode > 0) {
            EXPECT_EQ(service.error().code, c.errorCode) << c.name;
        }
        EXPECT_FALSE(QFileInfo::exists(folder)) << c.name;  // nothing that looks like a model
    }
}

// fetchFresh must download even though a model file is present, and may replace that file only
// after the new copy passes its checks. After a failed fetch the old file has to be there byte for
// byte, and no service is returned.
TEST(SpeechService, a_fresh_fetch_replaces_an_installed_model_only_with_a_verified_copy)
{
    const QByteArray model = fileBytes(tinyModelFile());
    const QByteArray sha = QCryptographicHash::hash(model, QCryptographicHash::Sha256).toHex();
    // Not a loadable model, but different from the downloaded bytes, so the comparison below shows
    // which of the two is in the folder.
    const QByteArray installed("the model that works today");
    struct Case { const char* name; qsizetype send; QByteArray sha; int status; bool replaced; };
    const Case cases[] = {
        {"good", model.size(), sha, 200, true},
        {"no network: the transfer breaks off", model.size() / 3, sha, 200, false},
        {"wrong hash", model.size(), QByteArray(64, 'a'), 200, false},
        {"not found", model.size(), sha, 404, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(model, c.send, c.status);
        const QString folder = QDir(uvo::test::root()).filePath(QStringLiteral("refetch/%1/openai_whisper-v").arg(n++));
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile old(QDir(folder).filePath(kSpeechModelFileName));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(installed);
        old.close();

        SpeechServiceOptions options;
        options.modelFolder = folder;
        options.decoder = toneDecoder();
        options.fetchFresh = true;
        options.source = ModelSource{server.base().resolved(QUrl(QStringLiteral("tiny.bin"))), kSpeechModelFileName,
                                     qint64(model.size()), c.sha};
        auto service = QCoro::waitFor(
            makeOnDeviceTranscriptionService(QStringLiteral("v"), ComputeUnits::CpuAndNeuralEngine, {}, options));
        EXPECT_TRUE(server.request().startsWith("GET /models/tiny.bin ")) << "fetched although installed";
        EXPECT_EQ(service.ok(), c.replaced);
        EXPECT_EQ(fileBytes(QDir(folder).filePath(kSpeechModelFileName)), c.replaced ? model : installed);
        // The folder must hold the model file alone, and the checks after it look for leftovers
        // beside the folder, after success and failure alike.
        EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{kSpeechModelFileName});
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral(".download")));
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral(".previous")));
    }
}

}  // namespace
}  // namespace uvo::speech

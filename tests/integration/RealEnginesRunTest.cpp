// Whole runs through the application's own engine factory: generated models in the real file formats
// at the real model locations, a spoken recording of a few minutes, real chunk exports, real
// diarization and real Whisper inference, then the writers. The network is refused outright, so a
// download that should not happen makes the run fail instead of reaching out.
#include "tests/integration/PipelineFixtures.h"

#include "core/TranscriptionViewModel.h"
#include "core/pipeline/ModelLocations.h"
#include "core/services/SpeakerStore.h"
#include "platform/diarization/ModelFetch.h"
#include "platform/engines/ApplicationEngineFactory.h"
#include "platform/media/Media.h"
#include "platform/speech/ModelFetch.h"
#include "tests/support/TestEnvironment.h"
#include "core/Folders.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace uvo::integration {
namespace {

const QString kOnnxModels = QStringLiteral(UVO_INTEGRATION_ONNX_MODELS);

QString fixtureFolder() { return QDir(test::root()).filePath(QStringLiteral("integration")); }

QString speechModelFile()
{
    const QString path = QDir(fixtureFolder()).filePath(QStringLiteral("tiny.bin"));
    if (!QFile::exists(path)) {
        QDir().mkpath(fixtureFolder());
        EXPECT_TRUE(writeTinySpeechModel(path));
    }
    return path;
}

ModelFiles generatedModels()
{
    return {QDir(kOnnxModels).filePath(QStringLiteral("segmentation.onnx")),
            QDir(kOnnxModels).filePath(QStringLiteral("embedding.onnx")), speechModelFile()};
}

QStringList chunkFiles()
{
    return QDir(uvo::temporaryFolder()).entryList({QStringLiteral("chunk_*.m4a")}, QDir::Files);
}

// What a run showed while it worked.
struct RunRecord {
    QStringList progress;
    int mostChunkFilesAtOnce = 0;
    bool downloadOverlayShown = false;
};

class RealEnginesRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::resetUserFolders();
        refuseNetwork();
        ASSERT_TRUE(placeModels(generatedModels()));
        ASSERT_TRUE(models::modelsPresent());
        engines = std::make_shared<WatchingEngineFactory>(makeApplicationEngineFactory());
    }

    // As the main window makes it: both stubs, the registry file and the application's engines.
    std::unique_ptr<TranscriptionViewModel> makeViewModel(const QString& media)
    {
        auto vm = std::make_unique<TranscriptionViewModel>(std::make_shared<StubDiarizationService>(),
                                                           std::make_shared<StubTranscriptionService>(),
                                                           std::make_shared<JSONSpeakerStore>(QStringLiteral("person.json")),
                                                           engines);
        vm->setChunkDurationMinutes(3);
        vm->setSelectedURL(QUrl::fromLocalFile(media));
        return vm;
    }

    RunRecord run(TranscriptionViewModel& vm)
    {
        RunRecord record;
        QObject::connect(&vm, &TranscriptionViewModel::progressTextChanged, [&] {
            record.progress << vm.progressText();
            record.mostChunkFilesAtOnce = std::max(record.mostChunkFilesAtOnce, int(chunkFiles().size()));
        });
        QObject::connect(&vm, &TranscriptionViewModel::showModelDownloadingChanged,
                         [&] { record.downloadOverlayShown |= vm.showModelDownloading(); });
        auto running = vm.runTranscription();
        QCoro::waitFor(running);
        return record;
    }

    static void expectRunOver(const TranscriptionViewModel& vm)
    {
        EXPECT_FALSE(vm.isRunning());
        EXPECT_FALSE(vm.isProcessing());
        EXPECT_FALSE(vm.isRequestCancel());
        EXPECT_TRUE(chunkFiles().isEmpty()) << chunkFiles().join(u' ').toStdString();
        EXPECT_TRUE(std::dynamic_pointer_cast<StubDiarizationService>(vm.diarizer()));
        EXPECT_TRUE(std::dynamic_pointer_cast<StubTranscriptionService>(vm.transcriber()));
    }

    std::shared_ptr<WatchingEngineFactory> engines;
};

// The rows a run may publish, whatever text random weights make: in time order inside the recording,
// each with its own id, a chunk-local "Person N" label and a voice vector of the embedding model;
// after the fold only a leading row can be empty.
void expectConsistentRows(const std::vector<SpeakerSegment>& rows, double duration)
{
    static const QRegularExpression label(QStringLiteral("^Person [1-9][0-9]*$"));
    QSet<QUuid> ids;
    for (size_t i = 0; i < rows.size(); ++i) {
        const SpeakerSegment& r = rows[i];
        SCOPED_TRACE(testing::Message() << "row " << i << " " << r.startTime << "-" << r.endTime << " "
                                        << r.text.toStdString());
        EXPECT_GE(r.startTime, 0.0);
        EXPECT_LE(r.startTime, r.endTime + 1e-9);
        EXPECT_LE(r.endTime, duration + 0.05);
        if (i > 0) EXPECT_LE(rows[i - 1].startTime, r.startTime);
        EXPECT_FALSE(ids.contains(r.id));
        ids.insert(r.id);
        EXPECT_TRUE(label.match(r.speakerID).hasMatch());
        EXPECT_EQ(r.speakerDisplayName, r.speakerID);
        EXPECT_EQ(r.embedding.size(), 256u);
        if (i > 0) EXPECT_FALSE(r.text.trimmed().isEmpty());
    }
}

// Records of a CSV text (RFC 4180: fields in double quotes may hold commas, line feeds and doubled
// quotes), or nothing when the text is not well formed.
std::optional<std::vector<QStringList>> parseCsv(const QString& csv)
{
    std::vector<QStringList> records(1);
    QString field;
    bool quoted = false, wasQuoted = false;
    for (qsizetype i = 0; i < csv.size(); ++i) {
        const QChar c = csv[i];
        if (quoted) {
            if (c != u'"') field += c;
            else if (i + 1 < csv.size() && csv[i + 1] == u'"') field += csv[++i];
            else quoted = false;
        } else if (c == u'"') {
            if (!field.isEmpty() || wasQuoted) return std::nullopt;
            quoted = wasQuoted = true;
        } else if (c == u',' || c == u'\n') {
            records.back() << field;
            field.clear();
            wasQuoted = false;
            if (c == u'\n') records.emplace_back();
        } else {
            if (wasQuoted) return std::nullopt;
            field += c;
        }
    }
    if (quoted) return std::nullopt;
    records.back() << field;
    return records;
}

double srtSeconds(const QString& t)
{
    return t.mid(0, 2).toInt() * 3600.0 + t.mid(3, 2).toInt() * 60.0 + t.mid(6, 2).toInt() + t.mid(9, 3).toInt() / 1000.0;
}

// The three writers over the run's rows: SRT blocks, plain lines and CSV records, one per row in
// order, with the rows' own times, names and texts (which may hold anything the engine wrote).
void expectValidExports(const TranscriptionViewModel& vm)
{
    const auto& rows = vm.segments();
    const QString srt = vm.makeSRT();
    static const QRegularExpression timing(QStringLiteral(
        "^([0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3}) --> ([0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3})$"));
    qsizetype pos = 0;
    QStringList plain;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i);
        const SpeakerSegment& row = rows[i];
        const QString number = QString::number(i + 1) + u'\n';
        ASSERT_TRUE(srt.mid(pos).startsWith(number)) << srt.mid(pos, 40).toStdString();
        pos += number.size();
        const qsizetype eol = srt.indexOf(u'\n', pos);
        ASSERT_GT(eol, pos);
        const auto m = timing.match(srt.mid(pos, eol - pos));
        ASSERT_TRUE(m.hasMatch()) << srt.mid(pos, eol - pos).toStdString();
        EXPECT_NEAR(srtSeconds(m.captured(1)), row.startTime, 0.001);
        EXPECT_NEAR(srtSeconds(m.captured(2)), row.endTime, 0.001);
        pos = eol + 1;
        const QString speech = row.speakerDisplayName + QStringLiteral(": ") + row.text;
        plain << speech;
        ASSERT_TRUE(srt.mid(pos).startsWith(speech + u'\n'));
        pos += speech.size() + 1;
        if (i + 1 < rows.size()) {
            ASSERT_EQ(srt.mid(pos, 1), QStringLiteral("\n"));
            ++pos;
        }
    }
    EXPECT_EQ(pos, srt.size());
    EXPECT_EQ(vm.makePlainText(), plain.join(u'\n'));

    const auto csv = parseCsv(vm.makeCSV());
    ASSERT_TRUE(csv.has_value());
    ASSERT_EQ(csv->size(), rows.size() + 1);
    EXPECT_EQ(csv->front(), QStringList({"index", "start", "end", "speaker", "text"}));
    for (size_t i = 0; i < rows.size(); ++i) {
        const QStringList& record = (*csv)[i + 1];
        ASSERT_EQ(record.size(), 5);
        EXPECT_EQ(record[0], QString::number(i + 1));
        EXPECT_EQ(record[1].toDouble(), rows[i].startTime);  // shortest round-trip form
        EXPECT_EQ(record[2].toDouble(), rows[i].endTime);
        EXPECT_EQ(record[3], rows[i].speakerDisplayName);
        EXPECT_EQ(record[4], rows[i].text);
    }
}

TEST_F(RealEnginesRun, spoken_meeting_in_two_chunks_ends_done_with_the_engines_released)
{
    const QString media = spokenRecording(fixtureFolder(), 230.0);
    ASSERT_FALSE(media.isEmpty());
    const double duration = media::audioDurationSeconds(media);
    ASSERT_NEAR(duration, 230.0, 0.5);

    auto vm = makeViewModel(media);
    const RunRecord record = run(*vm);

    ASSERT_EQ(vm->progressText(), QStringLiteral("完了")) << record.progress.join(u'\n').toStdString();
    expectRunOver(*vm);
    // 3-minute chunks of a 230 s recording: 0–230 s and 180–230 s, one chunk file at a time.
    for (const char* text : {"音声長さ取得中...", "音声分割中... (チャンク1/2)", "話者分離中... (チャンク1/2)",
                             "音声分割中... (チャンク2/2)", "話者分離中... (チャンク2/2)"})
        EXPECT_TRUE(record.progress.contains(QString::fromUtf8(text))) << text;
    EXPECT_EQ(record.mostChunkFilesAtOnce, 1);

    // The models were found where they belong: nothing fetched, no overlay, every build succeeded.
    EXPECT_EQ(engines->log->downloadReports, 0);
    EXPECT_FALSE(record.downloadOverlayShown);
    EXPECT_EQ(engines->log->failedBuilds, 0) << engines->log->lastBuildError.toStdString();
    // The diarization engine is built for each chunk and released after it; the speech engine is
    // built for each chunk that has windows, and released at the chunk's end.
    EXPECT_EQ(engines->log->diarizerBuilds, 2);
    EXPECT_EQ(engines->log->diarizeCalls, 2);
    EXPECT_GE(engines->log->transcriberBuilds, 1);
    EXPECT_LE(engines->log->transcriberBuilds, 2);
    EXPECT_GE(engines->log->transcribeCalls, engines->log->transcriberBuilds);
    EXPECT_TRUE(engines->log->allEnginesReleased());
    const bool transcribed = std::any_of(record.progress.begin(), record.progress.end(), [](const QString& p) {
        return p.startsWith(QStringLiteral("文字起こし中... (チャンク")) || p == QStringLiteral("言語識別中...");
    });
    EXPECT_TRUE(transcribed);

    // The tiny model's words are no language, but they are text: the rows that survive the overlap
    // filter carry it.
    EXPECT_FALSE(vm->segments().empty());
    expectConsistentRows(vm->segments(), duration);
    expectValidExports(*vm);
}

TEST_F(RealEnginesRun, cancel_during_the_first_chunk_still_diarizes_the_second_and_ends_done)
{
    const QString media = spokenRecording(fixtureFolder(), 230.0);
    ASSERT_FALSE(media.isEmpty());
    auto vm = makeViewModel(media);
    QObject::connect(vm.get(), &TranscriptionViewModel::progressTextChanged, [&] {
        if (vm->progressText().startsWith(QStringLiteral("文字起こし中... (チャンク1/2"))) vm->setIsRequestCancel(true);
    });
    const RunRecord record = run(*vm);

    ASSERT_EQ(vm->progressText(), QStringLiteral("完了")) << record.progress.join(u'\n').toStdString();
    expectRunOver(*vm);
    EXPECT_TRUE(record.progress.contains(QStringLiteral("話者分離中... (チャンク2/2)")));
    EXPECT_FALSE(std::any_of(record.progress.begin(), record.progress.end(), [](const QString& p) {
        return p.startsWith(QStringLiteral("文字起こし中... (チャンク2/2"));
    }));
    // The window under way when the cancel came is finished; the second chunk builds no speech engine.
    EXPECT_EQ(engines->log->diarizerBuilds, 2);
    EXPECT_EQ(engines->log->transcriberBuilds, 1);
    EXPECT_EQ(engines->log->transcribeCalls, 1);
    EXPECT_TRUE(engines->log->allEnginesReleased());
    for (const SpeakerSegment& row : vm->segments()) EXPECT_LE(row.endTime, 180.0 + 30.0);  // the first chunk's limit
}

// The window closes while the diarization engine works on the first chunk: the run stops there, the
// chunk file goes and the engine is released once its call is over.
TEST_F(RealEnginesRun, view_model_gone_during_diarization_leaves_no_chunk_file_and_no_engine)
{
    const QString media = spokenRecording(fixtureFolder(), 230.0);
    ASSERT_FALSE(media.isEmpty());
    auto vm = makeViewModel(media);
    QObject::connect(vm.get(), &TranscriptionViewModel::progressTextChanged, vm.get(), [&] {
        if (vm->progressText().startsWith(QStringLiteral("話者分離中"))) QTimer::singleShot(0, [&] { vm.reset(); });
    });
    auto running = vm->runTranscription();
    QCoro::waitFor(running);

    EXPECT_EQ(vm, nullptr);
    EXPECT_TRUE(chunkFiles().isEmpty()) << chunkFiles().join(u' ').toStdString();
    EXPECT_EQ(engines->log->diarizerBuilds, 1);
    EXPECT_EQ(engines->log->transcriberBuilds, 0);
    EXPECT_TRUE(engines->log->allEnginesReleased());
}

// A model that is present but unusable: the run stops at the failed build with the engine's own
// description instead of finishing with the stubs' made-up output.
struct BrokenModel {
    const char* name;
    QString (*path)();  // the file to spoil
    qint64 keptBytes;   // the file is cut to this length; -1: replaced by garbage
};

void PrintTo(const BrokenModel& c, std::ostream* os) { *os << c.name; }

class BrokenModelRun : public RealEnginesRun, public ::testing::WithParamInterface<BrokenModel> {};

QString segmentationFile() { return QDir(models::segmentationModelPath()).filePath(diarization::kModelFileName); }
QString embeddingFile() { return QDir(models::embeddingModelPath()).filePath(diarization::kModelFileName); }
QString speechFile() { return QDir(models::speechModelFolder()).filePath(speech::kSpeechModelFileName); }

TEST_P(BrokenModelRun, ends_with_an_error_and_the_stubs_in_place)
{
    const BrokenModel& c = GetParam();
    const QString path = c.path();
    {
        QFile f(path);
        if (c.keptBytes < 0) {
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QByteArray(4096, '\x5a'));
        } else {
            ASSERT_TRUE(f.resize(c.keptBytes));
        }
    }
    const QString media = spokenRecording(fixtureFolder(), 30.0);
    ASSERT_FALSE(media.isEmpty());

    auto vm = makeViewModel(media);
    const RunRecord record = run(*vm);

    const QString prefix = QStringLiteral("エラー: ");
    ASSERT_TRUE(vm->progressText().startsWith(prefix)) << vm->progressText().toStdString();
    EXPECT_GT(vm->progressText().size(), prefix.size());
    EXPECT_EQ(engines->log->failedBuilds, 1);
    EXPECT_EQ(vm->progressText(), prefix + engines->log->lastBuildError);
    EXPECT_TRUE(vm->segments().empty());
    expectRunOver(*vm);
    EXPECT_EQ(engines->log->downloadReports, 0);
    EXPECT_FALSE(record.downloadOverlayShown);
    EXPECT_TRUE(engines->log->allEnginesReleased());
}

INSTANTIATE_TEST_SUITE_P(Models, BrokenModelRun,
                         ::testing::Values(BrokenModel{"segmentation_garbage", segmentationFile, -1},
                                           BrokenModel{"embedding_truncated", embeddingFile, 3000},
                                           BrokenModel{"speech_cut_in_vocabulary", speechFile, 200000},
                                           BrokenModel{"speech_cut_in_weights", speechFile, 2000000},
                                           BrokenModel{"speech_header_only", speechFile, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uvo::integration

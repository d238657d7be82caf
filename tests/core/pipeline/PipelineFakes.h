#pragma once
// Engines for run tests: they record every call (URL, range, language arguments, whether the chunk
// file existed) and answer from a script, failing on demand. Built by the FakeEngineFactory.
//
//   auto h = RunHarness();
//   h.transcriber->respond = [](const TranscribeCall& c, size_t n) { return output({line("a", 0, 1)}, "ja"); };
//   h.run(path);
//   EXPECT_EQ(h.progress.last(), "完了");

#include "tests/support/ViewModels.h"
#include "core/Folders.h"
#include "core/TranscriptionViewModel.h"
#include "core/model/SpeakerTurn.h"
#include "core/services/DiarizationService.h"
#include "core/services/TranscriptionService.h"
#include "tests/support/FakeEngineFactory.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QCoroTask>

#include <functional>
#include <ostream>
#include <memory>
#include <vector>

// Readable QStrings in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace uvo::test {

inline SpeakerTurn turn(const QString& label, double start, double end, std::vector<float> embedding = {})
{
    return SpeakerTurn{label, std::move(embedding),
                       MediaTimeRange{MediaTime::fromSeconds(start), MediaTime::fromSeconds(end - start)}};
}

inline TranscribeSegment line(const QString& text, double start, double end) { return TranscribeSegment{text, start, end}; }

inline Result<TranscriptionOutput> output(std::vector<TranscribeSegment> lines, std::optional<QString> language)
{
    return TranscriptionOutput{std::move(lines), std::move(language)};
}

struct TranscribeCall {
    QUrl url;
    MediaTimeRange range;
    bool detectLanguage = false;
    QString language;
    bool fileExisted = false;
};

class FakeTranscriber final : public TranscriptionService {
public:
    std::vector<TranscribeCall> calls;
    // Answers call number n (from 0); by default no lines and "ja", like the stub.
    std::function<Result<TranscriptionOutput>(const TranscribeCall&, size_t n)> respond;

    QCoro::Task<Result<TranscriptionOutput>> transcribe(QUrl audioURL, MediaTimeRange timeRange, bool detectLanguage,
                                                        QString language) override
    {
        calls.push_back(TranscribeCall{audioURL, timeRange, detectLanguage, language,
                                       QFileInfo::exists(audioURL.toLocalFile())});
        if (respond) co_return respond(calls.back(), calls.size() - 1);
        co_return output({}, QStringLiteral("ja"));
    }
};

class FakeDiarizer final : public DiarizationService {
public:
    std::vector<QUrl> calls;
    std::vector<bool> fileExisted;
    // Answers call number n (from 0) for the chunk file; by default no turns.
    std::function<Result<std::vector<SpeakerTurn>>(const QUrl&, size_t n)> respond;

    QCoro::Task<Result<std::vector<SpeakerTurn>>> diarize(QUrl audioURL) override
    {
        calls.push_back(audioURL);
        fileExisted.push_back(QFileInfo::exists(audioURL.toLocalFile()));
        if (respond) co_return respond(audioURL, calls.size() - 1);
        co_return std::vector<SpeakerTurn>{};
    }
};

inline Error failure(const QString& description) { return Error::make(QStringLiteral("test"), 9, description); }

// A view model with stubs in its fields and a factory that builds the two fakes; every progress text
// is logged.
struct RunHarness {
    std::shared_ptr<FakeEngineFactory> factory = std::make_shared<FakeEngineFactory>();
    std::shared_ptr<FakeDiarizer> diarizer = std::make_shared<FakeDiarizer>();
    std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
    std::unique_ptr<TranscriptionViewModel> vm;
    QStringList progress;

    RunHarness()
    {
        resetUserFolders();
        createModelPlaceholders();
        factory->diarizer = diarizer;
        factory->transcriber = transcriber;
        vm = test::makeViewModel(factory);
        vm->setDevideTranscription(false);
        vm->setChunkDurationMinutes(3);
        QObject::connect(vm.get(), &TranscriptionViewModel::progressTextChanged, [this] { progress << vm->progressText(); });
    }

    void run(const QString& path)
    {
        vm->setSelectedURL(QUrl::fromLocalFile(path));
        QCoro::waitFor(vm->runTranscription());
    }

    // Chunk files left in the temporary folder.
    static QStringList chunkFiles()
    {
        return QDir(temporaryFolder()).entryList({QStringLiteral("chunk_*.m4a")}, QDir::Files);
    }
};

}  // namespace uvo::test

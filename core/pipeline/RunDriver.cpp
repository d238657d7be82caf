// One run over the chosen file: duration, chunk plan, export and diarization of each chunk, the chunk
// step, and the end of the run with its sort and fold of empty rows.
#include "core/TranscriptionViewModel.h"

#include "core/dictionary/CustomDictionaryStore.h"
#include "core/pipeline/ChunkPlan.h"
#include "core/pipeline/ChunkStep.h"
#include "core/pipeline/ProgressTexts.h"
#include "platform/media/Media.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent>

namespace uvo {

using namespace pipeline;

namespace {
struct ChunkFileRemover {
    QString path;
    ~ChunkFileRemover() { removeChunkFile(path); }
};
}  // namespace

QCoro::Task<> TranscriptionViewModel::runTranscription()
{
    QPointer<TranscriptionViewModel> alive(this);

    setIsRunning(true);
    if (!m_selectedURL) {
        setIsRunning(false);
        setIsRequestCancel(false);
        co_return;
    }
    // The run keeps its own copy: choosing another file meanwhile does not change what it transcribes.
    const QString source = m_selectedURL->toLocalFile();
    CustomDictionaryStore::shared().load();
    setIsProcessing(true);
    setProgressText(progress::readingDuration());
    setSegments({});

    auto commonEnd = [this] {
        setIsProcessing(false);
        setIsRunning(false);
        setIsRequestCancel(false);
    };
    auto errorExit = [&](const Error& error) {
        setProgressText(progress::failed(error));
        commonEnd();
    };

    // GCC 12 may destroy a temporary of a co_await's full expression twice, so every awaited call is
    // made first and awaited as a named value.
    auto durationLoad = QtConcurrent::run(media::loadAudioDuration, source);
    auto duration = co_await durationLoad;
    if (!alive) co_return;
    if (!duration) {
        errorExit(duration.error());
        co_return;
    }
    const double chunkLength = m_chunkDurationMinutes * 60.0;
    if (exceedsChunkLimit(*duration, chunkLength)) {
        errorExit(chunkLimitExceeded());
        co_return;
    }
    const std::vector<ChunkRange> chunks = chunkRanges(*duration, chunkLength);

    RunState run;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const size_t n = i + 1, count = chunks.size();
        setProgressText(progress::exporting(n, count));
        const QString chunkPath = chunkFilePath(i);
        const MediaTime from = chunks[i].from;
        const MediaTime to = chunks[i].to;

        auto exportJob = QtConcurrent::run(media::exportAudioRange, source, from.seconds(), to.seconds() - from.seconds(),
                                           chunkPath);
        auto exported = co_await exportJob;
        if (!alive) {
            removeChunkFile(chunkPath);
            co_return;
        }
        if (!exported) {
            removeChunkFile(chunkPath);  // a partial file is no use to anyone and would stay for good
            errorExit(exported.error());
            co_return;
        }
        // From here on the chunk's file goes whichever way the chunk ends; on a failure it goes before
        // the error is shown.
        const ChunkFileRemover remover{chunkPath};
        auto chunkFailed = [&](const Error& error) {
            removeChunkFile(chunkPath);
            errorExit(error);
        };

        setProgressText(progress::diarizing(n, count));
        auto build = ensureDiarizer();
        auto built = co_await build;
        if (!alive) co_return;
        if (!built) {
            // Going on with the stub would end in "完了" with a made-up transcript.
            chunkFailed(built.error());
            co_return;
        }
        std::shared_ptr<DiarizationService> diarizer = m_diarizer;  // alive for the whole call
        auto diarization = diarizer->diarize(QUrl::fromLocalFile(chunkPath));
        auto turns = co_await diarization;
        if (!alive) co_return;
        if (!turns) {
            chunkFailed(turns.error());
            co_return;
        }
        putBackDiarizationStub();

        auto chunkStep =
            runChunkStep(alive, ChunkJob{ChunkBounds{i, count, chunks[i].start, chunkLength}, chunkPath}, std::move(*turns), run);
        auto step = co_await chunkStep;
        if (!alive) co_return;
        if (!step) {
            chunkFailed(step.error());
            co_return;
        }
    }

    std::vector<SpeakerSegment> rows = std::move(run.kept.rows);
    sortByStartTime(rows);
    setSegments(std::move(rows));
    setSegments(foldEmptyRows(m_segments));
    setProgressText(progress::done());
    commonEnd();
}

}  // namespace uvo

/*
 * Carries one chunk from speaker turns to kept transcript rows. Each window from mergeTurns gets a
 * speaker and is transcribed; its lines form a pool from which every turn picks its own, and
 * textOfTurn prepares the text that rowsOfTurn makes into rows. chunkRows belongs to this chunk
 * and also steers the range of the next window, while run carries kept rows and language from
 * chunk to chunk. The view model can vanish during any wait, so it is checked after each one
 * before being used again.
 */
#include "core/pipeline/ChunkStep.h"

#include "core/pipeline/ChunkWindows.h"
#include "core/pipeline/ProgressTexts.h"
#include "core/pipeline/TurnText.h"
#include "core/text/TextProcessing.h"

#include <QFile>
#include <QUrl>

namespace uvo::pipeline {

void removeChunkFile(const QString& path) { (void)QFile::remove(path); }

Error viewModelGone()
{
    return Error::make(QStringLiteral("pipeline"), 1, QStringLiteral("ウィンドウが閉じられたため処理を中止しました。"));
}

namespace {

// Cleaning, and for Japanese punctuation (optionally completed by the language model) and the custom
// dictionary. `vm` is checked after the one wait.
QCoro::Task<TurnText> textOfTurn(QPointer<TranscriptionViewModel> vm, std::vector<TranscribeSegment> lines,
                                 bool japanese)
{
    const QString joined = joinTurnLines(lines, japanese);
    if (joined.isEmpty()) co_return TurnText{};
    // Other languages skip the punctuation and the dictionary, so the shown and the raw text are
    // the same and there are no replacements.
    if (!japanese) co_return TurnText{joined, joined, {}};
    QString punctuated = text::addJapanesePunctuation(joined);
    if (vm->aiPunctuationCompletion()) {
        auto completion = text::completePunctuationWithLanguageModel(punctuated);
        punctuated = co_await completion;
        // The empty result is never used: the caller finds the view model gone as well and ends
        // the step.
        if (!vm) co_return TurnText{};
    }
    // The dictionary is matched against the punctuated text, so punctuation has to be final by
    // now. That text is also returned unchanged as the raw form.
    std::vector<text::Replacement> replacements = text::customDictionaryReplacements(punctuated);
    QString corrected = text::applyReplacements(punctuated, replacements);
    co_return TurnText{std::move(corrected), std::move(punctuated), std::move(replacements)};
}

}  // namespace

QCoro::Task<Result<void>> runChunkStep(QPointer<TranscriptionViewModel> vm, ChunkJob job,
                                       std::vector<SpeakerTurn> turns, RunState& run)
{
    const ChunkBounds& chunk = job.bounds;
    const QUrl chunkUrl = QUrl::fromLocalFile(job.filePath);

    // On a cancel this returns the windows made so far, and the loop below stops at its own check.
    const std::vector<MergedChunk> windows = mergeTurns(turns, [&] { return vm->isRequestCancel(); });
    std::vector<SpeakerProfile> candidates = matchCandidates(vm->knownProfiles(), run.kept.rows);
    std::vector<SpeakerSegment> chunkRows;

    const size_t windowCount = windows.size();
    for (size_t k = 0; k < windowCount; ++k) {
        if (vm->isRequestCancel()) break;
        const MergedChunk& window = windows[k];

        WindowSpeaker speaker;
        if (auto match = bestMatchingProfile(window.embedding, candidates)) {
            speaker = WindowSpeaker{match->id, match->displayName};
        } else {
            speaker = WindowSpeaker{window.speakerID, window.speakerID};
            // Added at once, so a later window of this chunk with a similar voice gets this
            // speaker even when diarization gave it another label.
            candidates.push_back(SpeakerProfile{window.speakerID, window.speakerID, window.embedding});
        }

        // A run without a working speech engine would only produce empty rows and call that success.
        auto build = vm->ensureTranscriber();
        // Awaited for every window, but a build happens only while the stub is in place; otherwise
        // this returns success at once.
        auto built = co_await build;
        if (!vm) co_return viewModelGone();
        if (!built) co_return built.error();

        const bool identifying = run.language.showsIdentificationText(static_cast<int>(chunk.index),
                                                                      static_cast<int>(windowCount),
                                                                      vm->singleLanguageTranscription());
        vm->setProgressText(identifying ? progress::identifyingLanguage()
                                        : progress::transcribing(chunk.index + 1, chunk.count, k + 1, windowCount));

        const MediaTimeRange range = transcriptionRange(chunk.start, chunkRows, run.kept.rows, window);
        std::shared_ptr<TranscriptionService> transcriber = vm->transcriber();  // alive for the whole call
        auto transcription =
            transcriber->transcribe(chunkUrl, range, run.language.detectionFlag(), run.language.runLanguage());
        auto output = co_await transcription;
        if (!vm) co_return viewModelGone();
        if (!output) co_return output.error();

        if (run.language.afterResult(output->language, static_cast<int>(chunk.index),
                                     vm->singleLanguageTranscription()) == RunLanguage::Next::Restart) {
            // All windows of the chunk are transcribed again, so its earlier rows must go or they
            // would appear twice. run.kept needs no undoing, since this chunk's rows reach it only
            // after the loop.
            chunkRows.clear();
            k = static_cast<size_t>(-1);  // the loop's increment brings it to the first window
            continue;
        }
        const bool japanese = run.language.isJapanese(output->language);

        std::vector<TranscribeSegment> pool = std::move(output->lines);
        // Turn times count from the start of the chunk file, row times from the start of the
        // recording: 3 s into a chunk that starts at 1200 s is 1203 s.
        const double cs = chunk.start;
        // The last turn picks from the pool first, and its lines are taken out before the turn
        // before it picks. Rows are therefore appended out of time order, which the sort after the
        // loop puts right.
        for (auto turn = window.originalItems.rbegin(); turn != window.originalItems.rend(); ++turn) {
            const double ts = turn->timeRange.start.seconds();
            const double te = turn->timeRange.end().seconds();
            const std::vector<TranscribeSegment> lines = linesOfTurn(pool, ts, te);
            auto making = textOfTurn(vm, lines, japanese);
            const TurnText text = co_await making;
            if (!vm) co_return viewModelGone();
            auto rows = rowsOfTurn(text, ts, te, cs, speaker, window.embedding, vm->devideTranscription(), sentencesOfTurn);
            chunkRows.insert(chunkRows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
            removeTakenLines(pool, lines);
        }
    }

    // A cancel also leads here, while the error returns above do not. The next chunk's first
    // window builds the engine anew.
    vm->putBackTranscriptionStub();
    sortByStartTime(chunkRows);
    // Needs the rows in time order, so it follows the sort. After a cancel, the rows made so far
    // are still handed over and the step reports success.
    keepSurvivingRows(chunkRows, chunk, run.kept);
    co_return Result<void>{};
}

}  // namespace uvo::pipeline

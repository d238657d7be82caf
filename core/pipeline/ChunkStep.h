#pragma once
// The chunk step of a run: everything between a chunk's diarization and the deletion of its file.
// Merges the turns into windows, names each window's speaker, transcribes each window once (building
// the speech engine before the call when the stub is in place), makes the rows of each turn, puts the
// speech stub back, and keeps the rows that survive the overlap filter.
//
//   RunState run;
//   auto r = co_await runChunkStep(vm, ChunkJob{bounds, chunkPath}, std::move(turns), run);
//   if (!r) ...;   // a failed engine build or transcription
//
// The chunk file belongs to the driver, which deletes it however the chunk ends.
//
// Runs on the GUI thread inside the run; it waits only at the engine build, each transcription and
// each language-model completion. When the view model is destroyed meanwhile, it stops at the next
// wait without touching anything.

#include "base/Error.h"
#include "core/TranscriptionViewModel.h"
#include "core/model/SpeakerTurn.h"
#include "core/pipeline/RunLanguage.h"
#include "core/pipeline/TranscriptRows.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <vector>

namespace uvo::pipeline {

// What carries over from chunk to chunk.
struct RunState {
    KeptRows kept;
    RunLanguage language;
};

struct ChunkJob {
    ChunkBounds bounds;
    QString filePath;  // the chunk's audio file
};

QCoro::Task<Result<void>> runChunkStep(QPointer<TranscriptionViewModel> vm, ChunkJob job,
                                       std::vector<SpeakerTurn> turns, RunState& run);

// Deletes a chunk file; a failure (for example a file that is already gone) is ignored.
void removeChunkFile(const QString& path);

// The error a step returns when the view model went away while it waited.
Error viewModelGone();

}  // namespace uvo::pipeline

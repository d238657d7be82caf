#pragma once
// How a run cuts the source into chunks. Chunk starts are 0, L, 2L, … below the duration; every chunk
// but the last is exported one minute past its nominal end (cut at the duration), so neighbouring
// chunks overlap and a sentence cut at a boundary is heard whole by one of them.
//
//   auto starts = chunkStarts(2500.0, 1200.0);             // {0, 1200, 2400}
//   double e = exportEnd(starts, 0, 1200.0, 2500.0);      // 1260
//   auto ranges = chunkRanges(2500.0, 1200.0);             // 0–1260, 1200–2460, 2400–2500 at 1/600 s
//   QString file = chunkFilePath(0);                        // <tmp>/chunk_0_<UUID>.m4a
//
// Pure functions (except the fresh UUID in the file name); any thread.

#include "base/Error.h"
#include "core/model/MediaTime.h"

#include <QString>

#include <vector>

namespace uvo::pipeline {

inline constexpr double kChunkOverlapSeconds = 60.0;

// Far more chunks than any real recording needs (years of sound at the shortest chunk length). A
// duration that would need more comes from a damaged or hostile header; its plan alone would take
// gigabytes, or never end once the repeated addition stops growing.
inline constexpr double kMaxChunkCount = 1'000'000;

// Whether the plan for this duration would exceed `kMaxChunkCount` chunks (an infinite duration
// does; not-a-number, which plans no chunk, does not).
bool exceedsChunkLimit(double duration, double chunkLength);

// The error a run ends with when the duration exceeds the limit.
Error chunkLimitExceeded();

// Empty when the duration is not greater than 0 (also when it is not a number) or the length is not
// positive. Built by repeated addition, so a duration of exactly k lengths gives k chunks.
std::vector<double> chunkStarts(double duration, double chunkLength);

double exportEnd(const std::vector<double>& starts, size_t index, double chunkLength, double duration);

// One chunk as the run exports it: its nominal start (seconds) and its export range rounded to the
// program's 1/600 s.
struct ChunkRange {
    double start = 0.0;
    MediaTime from;
    MediaTime to;
};

// The export range of every chunk of `chunkStarts(duration, chunkLength)`, except a last chunk whose
// range rounds to nothing: a tail shorter than 1/1200 s past the last full chunk has no sample to
// export, and the chunk before it already reaches the end of the audio.
std::vector<ChunkRange> chunkRanges(double duration, double chunkLength);

// "chunk_<index>_<UUID>.m4a" in the temporary folder, with a fresh upper-case UUID.
QString chunkFilePath(size_t index);

// Whether a file name is one that `chunkFilePath` makes.
bool isChunkFileName(const QString& fileName);

// Deletes the chunk files that earlier sessions left in `folder` (the temporary folder unless a test
// says otherwise): a session that was quit or killed during a run leaves its current chunk behind.
// Only plain files whose names `isChunkFileName` accepts are touched; failures are ignored. Returns
// how many were deleted. Call it only while no run can be using a chunk file: at start, once this
// process is known to be the only instance.
int removeLeftoverChunkFiles(const QString& folder = {});

}  // namespace uvo::pipeline

#pragma once
// How a run cuts the source into chunks. Chunk starts are 0, L, 2L, … below the duration; every chunk
// but the last is exported one minute past its nominal end (cut at the duration), so neighbouring
// chunks overlap and a sentence cut at a boundary is heard whole by one of them.
//
//   auto starts = chunkStarts(2500.0, 1200.0);             // {0, 1200, 2400}
//   double e = exportEnd(starts, 0, 1200.0, 2500.0);      // 1260
//   QString file = chunkFilePath(0);                        // <tmp>/chunk_0_<UUID>.m4a
//
// Pure functions (except the fresh UUID in the file name); any thread.

#include "base/Error.h"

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

// "chunk_<index>_<UUID>.m4a" in the temporary folder, with a fresh upper-case UUID.
QString chunkFilePath(size_t index);

}  // namespace uvo::pipeline

#pragma once
// The threads our own kernels share out their loops on.
//
//   WorkPool::run(threads, chunks, [&](int64_t chunk) { ... });
//
// Splits a loop into many more chunks than threads and lets every thread take the next chunk
// from a counter; the calling thread works too and returns once every chunk is done. Unlike an
// OpenMP team there is no meeting of all threads: on a busy machine a helper that is not
// scheduled simply takes no chunk, instead of holding everyone at a barrier until it runs.
// Safe to call from several threads at once and from inside a chunk (the caller then works
// through its own loop). An exception thrown by a chunk reaches the caller once the loop is done.

#include <cstdint>
#include <functional>

namespace uvo::onnx {

class WorkPool {
public:
    // Runs chunk(0) .. chunk(chunks - 1), on up to `threads` threads including the caller.
    static void run(int threads, int64_t chunks, const std::function<void(int64_t)>& chunk);
};

}  // namespace uvo::onnx

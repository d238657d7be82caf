/*
 * Drives WorkPool::run with counting chunks and checks what its callers rely on: each index from 0
 * to chunks - 1 handled once, an exception passed back to the caller, and nested or concurrent
 * loops that finish. Results are gathered in atomics because chunks may run on different threads.
 */
#include "platform/onnx/WorkPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using uvo::onnx::WorkPool;

namespace {

TEST(WorkPool, every_chunk_runs_exactly_once)
{
    for (const int threads : {1, 2, 8}) {
        for (const int64_t chunks : {int64_t{1}, int64_t{3}, int64_t{1000}}) {
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(chunks));
            WorkPool::run(threads, chunks, [&](int64_t k) { runs[static_cast<std::size_t>(k)].fetch_add(1); });
            for (int64_t k = 0; k < chunks; ++k) ASSERT_EQ(runs[static_cast<std::size_t>(k)].load(), 1) << threads << " threads, chunk " << k;
        }
    }
}

TEST(WorkPool, a_failing_chunk_reaches_the_caller_after_the_others_are_done)
{
    std::atomic<int> finished{0};
    EXPECT_THROW(WorkPool::run(4, 64,
                               [&](int64_t k) {
                                   // Chunk 5 throws before it reaches the counter, so 64 chunks
                                   // leave a count of 63.
                                   if (k == 5) throw std::runtime_error("chunk failed");
                                   std::this_thread::yield();
                                   finished.fetch_add(1);
                               }),
                 std::runtime_error);
    // Nothing may still be running on the caller's stack once it returns.
    EXPECT_EQ(finished.load(), 63);
}

TEST(WorkPool, loops_inside_chunks_and_on_several_callers_complete)
{
    std::atomic<int64_t> sum{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            // Each inner loop adds 0 to 15, which is 120; 3 callers times 8 outer chunks make 24
            // such loops, so 2880.
            WorkPool::run(4, 8, [&](int64_t) { WorkPool::run(4, 16, [&](int64_t k) { sum.fetch_add(k); }); });
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(sum.load(), 3 * 8 * (15 * 16 / 2));
}

}  // namespace

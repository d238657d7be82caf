// The thread pool is the OpenMP runtime's team: oneDNN (built on OpenMP) runs its products on the
// same threads, so the engine never holds two pools that fight over the cores.
#include "platform/compute/Compute.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace uvo::compute {

namespace {
std::atomic<int> g_threads{0};

int configuredThreads()
{
    int n = g_threads.load(std::memory_order_relaxed);
    return n > 0 ? n : std::max(1, std::min(hardwareThreads(), 8));
}
}  // namespace

int hardwareThreads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 1;
}

int threadCount() { return configuredThreads(); }

void setThreadCount(int n)
{
    n = std::clamp(n, 1, hardwareThreads());
    g_threads.store(n, std::memory_order_relaxed);
    omp_set_num_threads(n);
}

int threadIndex() { return omp_get_thread_num(); }

int maxTeamSize() { return std::max(configuredThreads(), omp_get_max_threads()); }

void parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& body)
{
    if (n <= 0) return;
    grain = std::max<int64_t>(grain, 1);
    const int threads = configuredThreads();
    if (n <= grain || threads == 1 || omp_in_parallel()) {
        body(0, n);
        return;
    }
    const int64_t pieces = (n + grain - 1) / grain;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int64_t p = 0; p < pieces; ++p) {
        const int64_t begin = p * grain;
        body(begin, std::min(n, begin + grain));
    }
}

}  // namespace uvo::compute

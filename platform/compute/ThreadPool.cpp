// Our one thread pool. Pieces of a job are claimed from a shared counter by the workers and by the
// calling thread, and the job is over when every piece is done: a worker that the system has not
// scheduled yet never holds up the others (a barrier-based team would wait for it). oneDNN's own
// OpenMP threading is kept at one thread per caller, and its products are tiled over this pool.
#include "platform/compute/Compute.h"

#include "platform/compute/OpenMpRuntime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <immintrin.h>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace uvo::compute {

namespace {

// About 10 µs of work: below this a parallel piece costs more than it saves.
constexpr int64_t kMinPieceWork = int64_t(1) << 15;
// Workers spin this long after a job before sleeping (decoder steps come back to back).
constexpr auto kSpinTime = std::chrono::microseconds(200);

thread_local bool t_inJob = false;

struct Job {
    const std::function<void(int64_t, int64_t)>* body;
    int64_t n, grain, pieces;
    std::atomic<int64_t> next{0}, done{0};
    std::atomic<int> active{0};  // workers holding the job

    void claim()
    {
        const bool outer = t_inJob;
        t_inJob = true;
        for (;;) {
            const int64_t p = next.fetch_add(1, std::memory_order_relaxed);
            if (p >= pieces) break;
            const int64_t begin = p * grain;
            (*body)(begin, std::min(n, begin + grain));
            done.fetch_add(1, std::memory_order_release);
        }
        t_inJob = outer;
    }
};

class Pool {
public:
    explicit Pool(int threads)
    {
        for (int i = 1; i < threads; ++i) m_workers.emplace_back([this] { work(); });
    }
    ~Pool()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (auto& t : m_workers) t.join();
    }
    int size() const { return int(m_workers.size()) + 1; }

    void run(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& body)
    {
        Job job{&body, n, grain, (n + grain - 1) / grain};
        {
            std::lock_guard lock(m_mutex);
            m_job = &job;
            m_generation.fetch_add(1, std::memory_order_release);
        }
        m_wake.notify_all();
        job.claim();
        while (job.done.load(std::memory_order_acquire) < job.pieces) _mm_pause();
        {
            // No worker picks the job up from here on; wait for those that did.
            std::lock_guard lock(m_mutex);
            m_job = nullptr;
        }
        while (job.active.load(std::memory_order_acquire) > 0) _mm_pause();
    }

private:
    void work()
    {
        omp_set_num_threads(1);
        uint64_t seen = 0;
        for (;;) {
            const auto spinUntil = std::chrono::steady_clock::now() + kSpinTime;
            for (int i = 1; m_generation.load(std::memory_order_acquire) == seen; ++i) {
                _mm_pause();
                if (i % 256 == 0 && std::chrono::steady_clock::now() >= spinUntil) break;
            }
            Job* job = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stop || m_generation.load(std::memory_order_acquire) != seen; });
                if (m_stop) return;
                seen = m_generation.load(std::memory_order_acquire);
                job = m_job;
                if (job) job->active.fetch_add(1, std::memory_order_acq_rel);
            }
            if (job) {
                job->claim();
                job->active.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
    }

    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<uint64_t> m_generation{0};
    Job* m_job = nullptr;
};

std::mutex g_poolMutex;  // one job at a time; also guards replacing the pool
std::unique_ptr<Pool> g_pool;
std::atomic<int> g_threads{0};

int defaultThreads() { return std::max(1, std::min(hardwareThreads(), 8)); }

}  // namespace

int64_t grainFor(int64_t costPerItem, int64_t minimumGrain)
{
    return std::max<int64_t>(minimumGrain, kMinPieceWork / std::max<int64_t>(costPerItem, 1));
}

int hardwareThreads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 1;
}

int threadCount()
{
    const int n = g_threads.load(std::memory_order_relaxed);
    return n > 0 ? n : defaultThreads();
}

void setThreadCount(int n) { g_threads.store(std::clamp(n, 1, hardwareThreads()), std::memory_order_relaxed); }

void parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& body)
{
    if (n <= 0) return;
    grain = std::max<int64_t>(grain, 1);
    const int threads = threadCount();
    if (n <= grain || threads == 1 || t_inJob) {
        body(0, n);
        return;
    }
    // Another thread's job in progress: run this one inline rather than oversubscribe the cores.
    std::unique_lock lock(g_poolMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        body(0, n);
        return;
    }
    if (!g_pool || g_pool->size() != threads) {
        g_pool.reset();
        g_pool = std::make_unique<Pool>(threads);
    }
    omp_set_num_threads(1);
    g_pool->run(n, grain, body);
}

}  // namespace uvo::compute

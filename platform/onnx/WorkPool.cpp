#include "platform/onnx/WorkPool.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace uvo::onnx {
namespace {

struct Job {
    const std::function<void(int64_t)>* chunk = nullptr;
    int64_t chunks = 0;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};
    std::mutex errorMutex;
    std::exception_ptr error;

    // Takes and runs chunks until none is left.
    void work()
    {
        int64_t finished = 0;
        for (int64_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
            try {
                (*chunk)(k);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
            }
            ++finished;
        }
        if (finished) done.fetch_add(finished, std::memory_order_acq_rel);
    }
    bool taken() const { return next.load(std::memory_order_relaxed) >= chunks; }
};

// A helper the machine runs only after the loop it was made for is done may make its first
// OpenMP call while the program exits, when the OpenMP runtime has shut down: the runtime then
// aborts the program. Helpers make that call under this gate, which closes at exit before the
// runtime shuts down.
struct ExitGate {
    std::mutex mutex;
    bool closed = false;

    static ExitGate& instance()
    {
        static ExitGate* gate = new ExitGate;  // never destroyed: helpers may use it at exit
        return *gate;
    }
    static void close()
    {
        std::lock_guard lock(instance().mutex);
        instance().closed = true;
    }
};

class Pool {
public:
    static Pool& instance()
    {
        // Never destroyed: helpers may still be parked when the program exits.
        static Pool* pool = [] {
            // The OpenMP runtime registers its shutdown when it starts; exit handlers run in the
            // reverse order, so the gate closes first.
            (void)omp_get_max_threads();
            ExitGate::instance();
            std::atexit(ExitGate::close);
            return new Pool;
        }();
        return *pool;
    }

    void run(int threads, int64_t chunks, const std::function<void(int64_t)>& chunk)
    {
        auto job = std::make_shared<Job>();
        job->chunk = &chunk;
        job->chunks = chunks;
        const int helpers = static_cast<int>(std::min<int64_t>(threads - 1, chunks - 1));
        {
            std::lock_guard lock(m_mutex);
            while (static_cast<int>(m_threads.size()) < helpers) m_threads.emplace_back([this] { serve(); });
            m_jobs.push_back(job);
            m_posted.fetch_add(1, std::memory_order_release);
        }
        if (helpers >= static_cast<int>(m_threads.size())) m_wake.notify_all();
        else
            for (int k = 0; k < helpers; ++k) m_wake.notify_one();
        job->work();
        // Only chunks that are running are waited for; nobody else has to turn up.
        for (int spins = 0; job->done.load(std::memory_order_acquire) < chunks; ++spins) {
            if (spins < kSpinsBeforeYield) cpuRelax();
            else std::this_thread::yield();
        }
        {
            std::lock_guard lock(m_mutex);
            m_jobs.erase(std::remove(m_jobs.begin(), m_jobs.end(), job), m_jobs.end());
        }
        if (job->error) std::rethrow_exception(job->error);
    }

private:
    static constexpr int kSpinsBeforeYield = 2000;
    // How long an idle helper keeps looking for work before it sleeps: long enough to cover the
    // gap between the loops of one node and the next, short enough not to take a busy machine's
    // processors from others.
    static constexpr auto kIdleSpin = std::chrono::microseconds(100);

    static void cpuRelax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::shared_ptr<Job> openJob()
    {
        for (const auto& j : m_jobs)
            if (!j->taken()) return j;
        return nullptr;
    }

    void serve()
    {
        {
            std::lock_guard lock(ExitGate::instance().mutex);
            if (ExitGate::instance().closed) return;
            // A chunk that calls oneDNN from here must not start a thread team of its own.
            omp_set_num_threads(1);
        }
        uint64_t seen = 0;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                // Spin a little on the post counter before taking the lock and sleeping.
                const auto until = std::chrono::steady_clock::now() + kIdleSpin;
                while (m_posted.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) cpuRelax();
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] {
                    job = openJob();
                    return job != nullptr || m_posted.load(std::memory_order_relaxed) != seen;
                });
                seen = m_posted.load(std::memory_order_relaxed);
                if (!job) job = openJob();
            }
            if (job) job->work();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_jobs;
    std::vector<std::thread> m_threads;
    std::atomic<uint64_t> m_posted{0};
};

}  // namespace

void WorkPool::run(int threads, int64_t chunks, const std::function<void(int64_t)>& chunk)
{
    if (chunks <= 0) return;
    if (threads <= 1 || chunks == 1) {
        for (int64_t k = 0; k < chunks; ++k) chunk(k);
        return;
    }
    Pool::instance().run(threads, chunks, chunk);
}

}  // namespace uvo::onnx

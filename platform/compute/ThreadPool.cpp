// Our one thread pool. Pieces of a job are claimed from a shared word by the workers and by the
// calling thread, and the job is over when every piece is done: a worker that the system has not
// scheduled yet never holds up the others (a barrier-based team would wait for it), and nothing a
// late worker does can touch a job that is over. oneDNN's own OpenMP threading is kept at one thread
// per caller, and its products are tiled over this pool.
//
// Waiting between jobs is adaptive. A decoder step is some thirty jobs of 10–100 µs with a few µs
// between them: waking sleeping threads for each (a futex wake and a reschedule, tens of µs in a
// virtual machine) would cost more than the work, so workers spin while jobs keep arriving quickly.
// They stop spinning and sleep on a futex (std::atomic::wait) as soon as jobs come slowly. When the
// machine is busy (a spinning thread found it lost its processor for a while: the clock jumped
// between two looks, so someone else wants the cores), they spin only through gaps as short as the
// recent ones and at most some tens of µs, then sleep: a loaded machine loses no more than the gaps
// within a burst of jobs, and the pool keeps its speed in those bursts.
#include "platform/compute/Compute.h"

#include "platform/compute/OpenMpRuntime.h"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>

#include <fstream>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace uvo::compute {

namespace {

// About 10 µs of work: below this a parallel piece costs more than it saves.
constexpr int64_t kMinPieceWork = int64_t(1) << 15;
// The longest a thread spins for the next job (or for the last pieces of its own) before sleeping.
constexpr int64_t kSpinNs = 150'000;
// Workers spin only while the gaps between jobs average less than this.
constexpr int64_t kQuickGapNs = 50'000;
// A clock step this large between two looks while spinning means the thread was descheduled.
constexpr int64_t kPreemptedNs = 300'000;
// How long the machine counts as busy after a thread was descheduled while spinning, and how long
// threads then spin at most (at least, for the caller's last pieces).
constexpr int64_t kBusyNs = 100'000'000;
constexpr int64_t kBusyMinSpinNs = 10'000;
constexpr int64_t kBusyMaxSpinNs = 40'000;
constexpr int kPausesPerLook = 64;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

thread_local bool t_inJob = false;

// A job's pieces are split into one contiguous range per thread, each with its own claim word
// [generation:24][end:20][next:20] on its own cache line: a thread takes the pieces of its range
// from the front without touching anyone else's line, then takes what is left of the others' from
// the back (a thread that is not running yet loses its pieces to the others). A claim is a CAS that
// only succeeds on a word of the job whose description the claimer read; the generation keeps a word
// of an earlier job with the same counts from matching.
constexpr int kCountBits = 20;
constexpr uint64_t kCountMask = (uint64_t(1) << kCountBits) - 1;
constexpr int64_t kMaxPieces = int64_t(kCountMask);
constexpr uint64_t kGenerationMask = (uint64_t(1) << (64 - 2 * kCountBits)) - 1;

constexpr uint64_t packWord(uint64_t generation, uint64_t end, uint64_t next)
{
    return (generation << (2 * kCountBits)) | (end << kCountBits) | next;
}
constexpr uint64_t endOf(uint64_t w) { return (w >> kCountBits) & kCountMask; }
constexpr uint64_t nextOf(uint64_t w) { return w & kCountMask; }

// When to stop spinning, shared by the workers and the calling thread.
class SpinPolicy {
public:
    // Someone else wanted a core lately (a spinning thread of ours lost its processor).
    bool busy(int64_t now) const { return now < m_busyUntil.load(std::memory_order_relaxed); }
    void jobStarted(int64_t now)
    {
        const int64_t last = m_lastEnd.load(std::memory_order_relaxed);
        if (last == 0) return;
        // Averaged over the last few jobs with each gap counted as at most twice the limit: one pause
        // (a window's bookkeeping) does not stop the spinning of a run of quick jobs, three do, and
        // after an idle time a few quick jobs bring it back.
        const int64_t gap = std::clamp<int64_t>(now - last, 0, 2 * kQuickGapNs);
        m_gapNs.store((3 * m_gapNs.load(std::memory_order_relaxed) + gap) / 4, std::memory_order_relaxed);
    }
    void jobEnded(int64_t now) { m_lastEnd.store(now, std::memory_order_relaxed); }

    // How long to spin before sleeping. Workers waiting for the next job do not spin at all when jobs
    // arrive slowly. On a busy machine a thread spins only through the gaps that the recent jobs
    // showed (a decoder step's few µs between products), never for long: sleeping there would cost
    // a wake-up per product, while spinning through those gaps takes little from anyone.
    int64_t budget(int64_t now, bool forNextJob) const
    {
        const int64_t gap = m_gapNs.load(std::memory_order_relaxed);
        if (forNextJob && gap > kQuickGapNs) return 0;
        if (busy(now)) return std::clamp<int64_t>(3 * gap, kBusyMinSpinNs, kBusyMaxSpinNs);
        return kSpinNs;
    }

    // Spins while `waiting()` holds, up to the budget; false when it stopped before the condition did.
    template <class Waiting>
    bool spin(const Waiting& waiting, bool forNextJob)
    {
        const int64_t start = nowNs(), limit = budget(start, forNextJob);
        if (limit == 0) return !waiting();
        int64_t last = start;
        for (int i = 1; waiting(); ++i) {
            cpuRelax();
            if (i % kPausesPerLook) continue;
            const int64_t t = nowNs();
            if (t - last > kPreemptedNs) {
                m_busyUntil.store(t + kBusyNs, std::memory_order_relaxed);
                return false;
            }
            last = t;
            if (t - start > limit) return false;
        }
        return true;
    }

private:
    std::atomic<int64_t> m_lastEnd{0}, m_gapNs{0}, m_busyUntil{0};
};

class Pool {
public:
    explicit Pool(int threads) : m_slots(size_t(threads))
    {
        for (int i = 1; i < threads; ++i) m_workers.emplace_back([this, i] { work(i); });
    }
    ~Pool()
    {
        m_stop.store(true, std::memory_order_seq_cst);
        m_ticket.fetch_add(1, std::memory_order_seq_cst);
        m_ticket.notify_all();
        for (auto& t : m_workers) t.join();
    }
    int size() const { return int(m_slots.size()); }

    void run(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& body)
    {
        int64_t pieces = (n + grain - 1) / grain;
        if (pieces > kMaxPieces) {
            grain = (n + kMaxPieces - 1) / kMaxPieces;
            pieces = (n + grain - 1) / grain;
        }
        m_policy.jobStarted(nowNs());
        // The last job is over (every piece done), so nobody reads the description while it changes.
        m_body.store(&body, std::memory_order_relaxed);
        m_n.store(n, std::memory_order_relaxed);
        m_grain.store(grain, std::memory_order_relaxed);
        m_done.store(0, std::memory_order_relaxed);
        m_generation = (m_generation + 1) & kGenerationMask;
        const int64_t threads = int64_t(m_slots.size());
        for (int64_t t = 0; t < threads; ++t) {
            const uint64_t b = uint64_t(pieces * t / threads), e = uint64_t(pieces * (t + 1) / threads);
            m_slots[size_t(t)].word.store(packWord(m_generation, e, b), std::memory_order_release);
        }
        // Dekker with the workers' sleep: either they see the new ticket, or we see them asleep.
        m_ticket.fetch_add(1, std::memory_order_seq_cst);
        if (m_sleepers.load(std::memory_order_seq_cst) > 0) m_ticket.notify_all();

        claim(0);
        const auto pending = [&] { return m_done.load(std::memory_order_acquire) < uint32_t(pieces); };
        if (!m_policy.spin(pending, false)) {
            for (;;) {
                const uint32_t d = m_done.load(std::memory_order_seq_cst);
                if (d >= uint32_t(pieces)) break;
                m_callerAsleep.store(true, std::memory_order_seq_cst);
                if (m_done.load(std::memory_order_seq_cst) == d) m_done.wait(d, std::memory_order_seq_cst);
                m_callerAsleep.store(false, std::memory_order_relaxed);
            }
        }
        m_policy.jobEnded(nowNs());
    }

private:
    struct alignas(64) Slot {
        std::atomic<uint64_t> word{0};
    };

    // What a thread needs to run pieces of one job.
    struct Description {
        uint64_t generation = ~uint64_t(0);
        const std::function<void(int64_t, int64_t)>* body = nullptr;
        int64_t n = 0, grain = 1;
    };

    // Takes one piece of a slot (from the front of its own, from the back of another's); the piece
    // index, or -1 when the slot is empty. A claim of a word proves that its job is not over, so the
    // description read after loading that word is the job's own, still in place.
    int64_t take(Slot& slot, bool own, Description& d)
    {
        uint64_t w = slot.word.load(std::memory_order_acquire);
        while (nextOf(w) < endOf(w)) {
            if (const uint64_t g = w >> (2 * kCountBits); g != d.generation) {
                d.generation = g;
                d.body = m_body.load(std::memory_order_relaxed);
                d.n = m_n.load(std::memory_order_relaxed);
                d.grain = m_grain.load(std::memory_order_relaxed);
            }
            const uint64_t taken = own ? w + 1 : w - (uint64_t(1) << kCountBits);
            if (slot.word.compare_exchange_weak(w, taken, std::memory_order_acq_rel, std::memory_order_acquire))
                return int64_t(own ? nextOf(w) : endOf(w) - 1);
        }
        return -1;
    }

    // Runs pieces of the current job until none is left.
    void claim(int self)
    {
        const bool outer = t_inJob;
        t_inJob = true;
        const int threads = int(m_slots.size());
        Description d;
        uint32_t ran = 0;
        for (int k = 0; k < threads; ++k) {
            Slot& slot = m_slots[size_t((self + k) % threads)];
            for (int64_t piece; (piece = take(slot, k == 0, d)) >= 0; ++ran) {
                const int64_t begin = piece * d.grain;
                (*d.body)(begin, std::min(d.n, begin + d.grain));
            }
        }
        t_inJob = outer;
        if (ran == 0) return;
        // One count per thread and job, not one per piece (those would all contend for one line).
        // The job cannot end before this count, so every piece counted here is of one job.
        m_done.fetch_add(ran, std::memory_order_seq_cst);
        if (m_callerAsleep.load(std::memory_order_seq_cst)) m_done.notify_one();
    }

    void work(int self)
    {
        omp_set_num_threads(1);
        uint32_t seen = 0;  // the ticket before the first job (workers start before any job)
        for (;;) {
            const auto idle = [&] { return m_ticket.load(std::memory_order_acquire) == seen; };
            if (!m_policy.spin(idle, true)) {
                // Dekker with run(): either it sees us asleep, or we see its new ticket.
                m_sleepers.fetch_add(1, std::memory_order_seq_cst);
                if (m_ticket.load(std::memory_order_seq_cst) == seen) m_ticket.wait(seen, std::memory_order_seq_cst);
                m_sleepers.fetch_sub(1, std::memory_order_relaxed);
                if (m_ticket.load(std::memory_order_acquire) == seen) continue;  // woken for nothing
            }
            seen = m_ticket.load(std::memory_order_acquire);
            if (m_stop.load(std::memory_order_acquire)) return;
            claim(self);
        }
    }

    std::vector<Slot> m_slots;  // one per thread, the caller's first
    std::vector<std::thread> m_workers;
    SpinPolicy m_policy;
    // The current job's description, written only between jobs.
    std::atomic<const std::function<void(int64_t, int64_t)>*> m_body{nullptr};
    std::atomic<int64_t> m_n{0}, m_grain{1};
    alignas(64) std::atomic<uint32_t> m_done{0};  // pieces finished
    std::atomic<bool> m_callerAsleep{false};
    alignas(64) std::atomic<uint32_t> m_ticket{0};  // one more per job: what sleeping workers wait on
    std::atomic<int> m_sleepers{0};
    std::atomic<bool> m_stop{false};
    uint64_t m_generation = 0;  // the caller's own copy (one caller at a time)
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

int physicalCores()
{
    static const int cores = [] {
#ifdef __linux__
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return hardwareThreads();
        std::set<std::string> seen;  // one sibling list per core
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            std::string siblings;
            for (const char* name : {"core_cpus_list", "thread_siblings_list"}) {
                std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + name);
                if (in && std::getline(in, siblings) && !siblings.empty()) break;
                siblings.clear();
            }
            seen.insert(siblings.empty() ? "cpu" + std::to_string(cpu) : siblings);
        }
        return seen.empty() ? hardwareThreads() : std::min(int(seen.size()), hardwareThreads());
#else
        return hardwareThreads();
#endif
    }();
    return cores;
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

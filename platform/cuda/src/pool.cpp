// pool.cpp - the persistent worker pool behind every launch, and the ordering of host threads' device work
#include "internal.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CUDACPU_PAUSE() _mm_pause()
#elif defined(__aarch64__)
#define CUDACPU_PAUSE() asm volatile("yield" ::: "memory")
#else
#define CUDACPU_PAUSE() ((void)0)
#endif

namespace cudacpu {
namespace internal {

namespace {

// One launch in flight. It lives on its caller's stack; workers attach to it
// under the pool mutex while it is listed, and the caller unlists it and waits
// until every attached worker has left before returning.
struct Job {
    detail::RangeFn fn = nullptr;
    const void* ctx = nullptr;
    size_t units = 0;
    size_t bandSize = 1;
    size_t bands = 0;
    std::atomic<size_t> next{0};
    std::atomic<int> attached{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // first exception of a band (written once, under `failed`)
    Job* prev = nullptr;
    Job* nextJob = nullptr;

    bool open() const { return next.load(std::memory_order_relaxed) < bands; }

    void runBands() {
        for (;;) {
            const size_t b = next.fetch_add(1, std::memory_order_relaxed);
            if (b >= bands) return;
            const size_t begin = b * bandSize;
            const size_t end = begin + bandSize < units ? begin + bandSize : units;
            try {
                fn(ctx, begin, end);
            } catch (...) {
                bool expected = false;
                if (failed.compare_exchange_strong(expected, true)) error = std::current_exception();
            }
        }
    }
};

thread_local int t_poolDepth = 0;  // > 0 inside a worker or inside a launch's bands

class Pool {
public:
    void run(const detail::Spread& s, detail::RangeFn fn, const void* ctx) {
        const int workers = workerCount();
        const size_t maxBands = s.minBand ? (s.units + s.minBand - 1) / s.minBand : s.units;
        if (workers <= 1 || t_poolDepth > 0 || maxBands <= 1 || s.work < s.inlineBelow) {
            ++t_poolDepth;
            struct Leave {
                ~Leave() { --t_poolDepth; }
            } leave;
            fn(ctx, 0, s.units);
            return;
        }
        ensureThreads(workers - 1);

        Job job;
        job.fn = fn;
        job.ctx = ctx;
        job.units = s.units;
        size_t bands = size_t(workers) * 4;
        if (bands > maxBands) bands = maxBands;
        job.bandSize = (s.units + bands - 1) / bands;
        job.bands = (s.units + job.bandSize - 1) / job.bandSize;

        {
            std::lock_guard<std::mutex> lock(mutex_);
            job.prev = tail_;
            if (tail_) tail_->nextJob = &job;
            else head_ = &job;
            tail_ = &job;
            openJobs_.fetch_add(1, std::memory_order_seq_cst);
            if (idle_ > 0) {
                const size_t want = job.bands - 1;
                if (want >= size_t(idle_)) wake_.notify_all();
                else
                    for (size_t i = 0; i < want; ++i) wake_.notify_one();
            }
        }

        ++t_poolDepth;
        job.runBands();
        --t_poolDepth;

        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (job.prev) job.prev->nextJob = job.nextJob;
            else head_ = job.nextJob;
            if (job.nextJob) job.nextJob->prev = job.prev;
            else tail_ = job.prev;
            openJobs_.fetch_sub(1, std::memory_order_relaxed);
        }
        waitDetached(job);
        if (job.failed.load()) std::rethrow_exception(job.error);
    }

private:
    void waitDetached(Job& job) {
        for (int i = 0; i < 4096; ++i) {
            if (job.attached.load(std::memory_order_acquire) == 0) return;
            CUDACPU_PAUSE();
        }
        doneWaiters_.fetch_add(1, std::memory_order_seq_cst);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [&] { return job.attached.load(std::memory_order_seq_cst) == 0; });
        }
        doneWaiters_.fetch_sub(1, std::memory_order_relaxed);
    }

    Job* firstOpen() {
        for (Job* j = head_; j; j = j->nextJob)
            if (j->open()) return j;
        return nullptr;
    }

    void ensureThreads(int count) {
        if (running_.load(std::memory_order_acquire) == count) return;
        std::lock_guard<std::mutex> resize(resizeMutex_);
        if (running_.load() == count) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++generation_;
            wake_.notify_all();
        }
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        const unsigned gen = generation_;
        threads_.reserve(size_t(count));
        for (int i = 0; i < count; ++i) threads_.emplace_back([this, gen] { workerLoop(gen); });
        running_.store(count, std::memory_order_release);
    }

    void workerLoop(unsigned gen) {
        t_poolDepth = 1;
        for (;;) {
            // Stay awake a little between launches: back-to-back launches of a
            // frame then find their workers ready.
            const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            for (int i = 0; openJobs_.load(std::memory_order_relaxed) == 0; ++i) {
                CUDACPU_PAUSE();
                if ((i & 255) == 255 && std::chrono::steady_clock::now() > spinUntil) break;
            }
            Job* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                for (;;) {
                    if (generation_ != gen) return;
                    job = firstOpen();
                    if (job) break;
                    ++idle_;
                    wake_.wait(lock);
                    --idle_;
                }
                job->attached.fetch_add(1, std::memory_order_relaxed);
            }
            job->runBands();
            // After this decrement the job may be gone: touch only the pool.
            job->attached.fetch_sub(1, std::memory_order_seq_cst);
            if (doneWaiters_.load(std::memory_order_seq_cst) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Job* head_ = nullptr;
    Job* tail_ = nullptr;
    int idle_ = 0;
    unsigned generation_ = 0;
    std::atomic<int> openJobs_{0};
    std::atomic<int> doneWaiters_{0};
    std::atomic<int> running_{-1};
    std::mutex resizeMutex_;
    std::vector<std::thread> threads_;
};

Pool& pool() {
    static Pool* p = new Pool;  // lives as long as the process; its threads never outlive it
    return *p;
}

// ------------------------------------------------- host threads' device work

// One slot per host thread that has issued device work: the ticket of the
// work it runs now (0 when idle).
struct HostSlot {
    std::atomic<uint64_t> ticket{0};
    int depth = 0;
    HostSlot* next = nullptr;
};

struct HostRegistry {
    std::mutex mutex;
    HostSlot* head = nullptr;
    std::atomic<uint64_t> tickets{0};
};

HostRegistry& hosts() {
    static HostRegistry* r = new HostRegistry;  // lives as long as the process
    return *r;
}

struct SlotHolder {
    HostSlot* slot = nullptr;
    ~SlotHolder() {
        if (!slot) return;
        HostRegistry& r = hosts();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (HostSlot** p = &r.head; *p; p = &(*p)->next) {
            if (*p == slot) {
                *p = slot->next;
                break;
            }
        }
        delete slot;
    }
};

thread_local SlotHolder t_slot;

HostSlot* mySlot() {
    if (!t_slot.slot) {
        HostSlot* s = new HostSlot;  // once per host thread
        HostRegistry& r = hosts();
        std::lock_guard<std::mutex> lock(r.mutex);
        s->next = r.head;
        r.head = s;
        t_slot.slot = s;
    }
    return t_slot.slot;
}

// Waits until no other host thread runs work with a ticket below `ticket`.
void waitBelow(uint64_t ticket, const HostSlot* self) {
    HostRegistry& r = hosts();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (HostSlot* s = r.head; s; s = s->next) {
        if (s == self) continue;
        for (int spins = 0;; ++spins) {
            const uint64_t t = s->ticket.load(std::memory_order_seq_cst);
            if (t == 0 || t >= ticket) break;
            if (spins < 64) CUDACPU_PAUSE();
            else if (spins < 256) std::this_thread::yield();
            else std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

}  // namespace

int workerCount() { return settings().workers.load(std::memory_order_relaxed); }

void run(const detail::Spread& spread, detail::RangeFn fn, const void* ctx) { pool().run(spread, fn, ctx); }

WorkScope::WorkScope(bool legacy) {
    HostSlot* s = mySlot();
    outer_ = s->depth++ == 0;
    if (!outer_) return;
    const uint64_t t = hosts().tickets.fetch_add(1, std::memory_order_seq_cst) + 1;
    s->ticket.store(t, std::memory_order_seq_cst);
    if (legacy) waitBelow(t, s);
}

WorkScope::~WorkScope() {
    HostSlot* s = t_slot.slot;
    if (--s->depth == 0) s->ticket.store(0, std::memory_order_seq_cst);
}

void waitForEarlierWork() {
    HostSlot* s = mySlot();
    const uint64_t t = hosts().tickets.fetch_add(1, std::memory_order_seq_cst) + 1;
    waitBelow(t, s);
}

}  // namespace internal

// ------------------------------------------------------------------ launch

namespace detail {

using namespace internal;

namespace {

cudaError_t checkConfiguration(dim3 grid, dim3 block) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
        return cudaErrorInvalidConfiguration;
    if (block.x > 1024 || block.y > 1024 || block.z > 64) return cudaErrorInvalidConfiguration;
    if (uint64_t(block.x) * block.y * block.z > 1024) return cudaErrorInvalidConfiguration;
    if (grid.x > 2147483647u || grid.y > 65535u || grid.z > 65535u) return cudaErrorInvalidConfiguration;
    return cudaSuccess;
}

}  // namespace

CUDACPU_API cudaError_t launch(dim3 grid, dim3 block, cudaStream_t stream, const Spread& spread, RangeFn fn,
                               const void* ctx) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (cudaError_t e = checkConfiguration(grid, block)) return fail(e);
    if (!validStream(stream)) return fail(cudaErrorInvalidResourceHandle);
    if (cudaError_t e = takeFault(Fault::Launch)) return fail(e);
    if (cudaError_t e = sticky()) return fail(e);
    if (cudaError_t e = takeFault(Fault::KernelAsync)) {
        // The kernel "fails while running": its results are undefined, so it
        // does not run; the fault shows at the next synchronising call.
        setPendingFault(e);
        return cudaSuccess;
    }
    if (spread.units == 0) return cudaSuccess;
    WorkScope scope(isLegacy(stream));
    internal::run(spread, fn, ctx);
    return cudaSuccess;
}

CUDACPU_API void parallelRun(const Spread& spread, RangeFn fn, const void* ctx) { internal::run(spread, fn, ctx); }

}  // namespace detail
}  // namespace cudacpu

// pool.cpp - the persistent worker pool behind every launch, and the ordering of host threads' device work
#include "internal.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "../../HostIsa.h"

#if LUMO_X86_ANY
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

// One launch in flight. It lives on its caller's stack and is published in
// a slot of the pool; workers count themselves in the slot (pool memory)
// before they look at the job, so the caller knows when no worker can touch
// the job any more.
struct Job {
    detail::RangeFn fn = nullptr;
    const void* ctx = nullptr;
    size_t units = 0;
    size_t bandSize = 1;
    size_t bands = 0;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // first exception of a band (written once, under `failed`)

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

struct alignas(64) Slot {
    std::atomic<Job*> job{nullptr};
    std::atomic<int> attached{0};
};

constexpr int kSlots = 64;  // launches in flight at once; beyond that a launch runs on its caller

// Marks a slot whose launch is over but whose helpers may still be leaving:
// not yet free for another launch.
Job* const kClosing = reinterpret_cast<Job*>(uintptr_t(1));

constexpr size_t kBandsPerWorker = 16;

thread_local int t_poolDepth = 0;  // > 0 inside a worker or inside a launch's bands

class Pool {
public:
    void run(const detail::Spread& s, detail::RangeFn fn, const void* ctx) {
        const int workers = workerCount();
        const size_t maxBands = s.minBand ? (s.units + s.minBand - 1) / s.minBand : s.units;
        Slot* slot = nullptr;
        Job job;
        if (workers > 1 && t_poolDepth == 0 && maxBands > 1 && s.work >= s.inlineBelow) {
            ensureThreads(workers - 1);
            job.fn = fn;
            job.ctx = ctx;
            job.units = s.units;
            // Many small bands handed out one at a time: a worker that starts late or is held up
            // takes fewer of them, so all end within a band of each other (the tail of a launch
            // is one small band, not a quarter of a worker's share).
            size_t bands = size_t(workers) * kBandsPerWorker;
            if (bands > maxBands) bands = maxBands;
            job.bandSize = (s.units + bands - 1) / bands;
            if (s.align > 1) job.bandSize = (job.bandSize + s.align - 1) / s.align * s.align;
            job.bands = (s.units + job.bandSize - 1) / job.bandSize;
            slot = claimSlot(&job);
        }
        ++t_poolDepth;
        struct Leave {
            ~Leave() { --t_poolDepth; }
        } leave;
        if (!slot) {
            fn(ctx, 0, s.units);
            return;
        }
        wakeWorkers();
        job.runBands();
        slot->job.store(kClosing, std::memory_order_seq_cst);
        waitDetached(*slot);
        slot->job.store(nullptr, std::memory_order_release);
        if (job.failed.load()) std::rethrow_exception(job.error);
    }

private:
    Slot* claimSlot(Job* job) {
        for (int i = 0; i < kSlots; ++i) {
            Job* expected = nullptr;
            if (slots_[i].job.load(std::memory_order_relaxed) == nullptr &&
                slots_[i].job.compare_exchange_strong(expected, job, std::memory_order_seq_cst))
                return &slots_[i];
        }
        return nullptr;
    }

    void wakeWorkers() {
        posted_.fetch_add(1, std::memory_order_seq_cst);
        if (idle_.load(std::memory_order_seq_cst) > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_.notify_all();
        }
    }

    void waitDetached(Slot& slot) {
        for (int i = 0; i < 4096; ++i) {
            if (slot.attached.load(std::memory_order_seq_cst) == 0) return;
            CUDACPU_PAUSE();
        }
        doneWaiters_.fetch_add(1, std::memory_order_seq_cst);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [&] { return slot.attached.load(std::memory_order_seq_cst) == 0; });
        }
        doneWaiters_.fetch_sub(1, std::memory_order_relaxed);
    }

    // Helps with every open job; false when none was found.
    bool helpOnce() {
        bool found = false;
        for (Slot& slot : slots_) {
            Job* seen = slot.job.load(std::memory_order_relaxed);
            if (seen == nullptr || seen == kClosing) continue;
            slot.attached.fetch_add(1, std::memory_order_seq_cst);
            Job* job = slot.job.load(std::memory_order_seq_cst);
            if (job && job != kClosing && job->open()) {
                found = true;
                job->runBands();
            }
            // After this decrement the job may be gone: touch only the pool.
            slot.attached.fetch_sub(1, std::memory_order_seq_cst);
            if (doneWaiters_.load(std::memory_order_seq_cst) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_all();
            }
        }
        return found;
    }

    void ensureThreads(int count) {
        if (running_.load(std::memory_order_acquire) == count) return;
        std::lock_guard<std::mutex> resize(resizeMutex_);
        if (running_.load() == count) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            generation_.fetch_add(1);
            wake_.notify_all();
        }
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        const unsigned gen = generation_.load();
        // Threads the system refuses are simply missing: the caller of every
        // launch takes part, so fewer workers only make it slower.
        try {
            threads_.reserve(size_t(count));
            for (int i = 0; i < count; ++i) threads_.emplace_back([this, gen] { workerLoop(gen); });
        } catch (const std::exception&) {}
        running_.store(count, std::memory_order_release);
    }

    void workerLoop(unsigned gen) {
        t_poolDepth = 1;
        uint64_t seen = posted_.load();
        while (generation_.load(std::memory_order_relaxed) == gen) {
            if (helpOnce()) continue;
            // Stay awake a little between launches: back-to-back launches of a
            // frame then find their workers ready. 200 us covers the host work
            // between the launches of a frame's stages; a worker woken from sleep
            // starts a launch up to 100 us late.
            const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            bool posted = false;
            for (int i = 0;; ++i) {
                if (posted_.load(std::memory_order_relaxed) != seen) {
                    posted = true;
                    break;
                }
                CUDACPU_PAUSE();
                if ((i & 255) == 255 && std::chrono::steady_clock::now() > spinUntil) break;
            }
            if (!posted) {
                std::unique_lock<std::mutex> lock(mutex_);
                idle_.fetch_add(1, std::memory_order_seq_cst);
                wake_.wait(lock, [&] {
                    return posted_.load(std::memory_order_seq_cst) != seen || generation_.load() != gen;
                });
                idle_.fetch_sub(1, std::memory_order_relaxed);
            }
            seen = posted_.load();
        }
    }

    Slot slots_[kSlots];
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::atomic<uint64_t> posted_{0};
    std::atomic<int> idle_{0};
    std::atomic<unsigned> generation_{0};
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
// work it runs now (0 when idle). Slots are never freed, only handed to a new
// thread when their thread ends, so waiters walk the list without a lock.
struct HostSlot {
    std::atomic<uint64_t> ticket{0};
    std::atomic<bool> inUse{true};
    int depth = 0;
    HostSlot* next = nullptr;  // fixed once the slot is published
};

std::atomic<HostSlot*> g_hostSlots{nullptr};
std::atomic<uint64_t> g_tickets{0};

struct SlotHolder {
    HostSlot* slot = nullptr;
    ~SlotHolder() {
        if (!slot) return;
        slot->ticket.store(0);
        slot->depth = 0;
        slot->inUse.store(false, std::memory_order_release);
    }
};

thread_local SlotHolder t_slot;

HostSlot* mySlot() {
    if (t_slot.slot) return t_slot.slot;
    for (HostSlot* s = g_hostSlots.load(std::memory_order_acquire); s; s = s->next) {
        bool expected = false;
        if (!s->inUse.load(std::memory_order_relaxed) && s->inUse.compare_exchange_strong(expected, true)) {
            t_slot.slot = s;
            return s;
        }
    }
    thread_local HostSlot spare;  // unlisted stand-in when no slot could be made
    HostSlot* s = new (std::nothrow) HostSlot;  // once per host thread, kept for the process
    if (!s) {
        t_slot.slot = &spare;
        return &spare;
    }
    HostSlot* head = g_hostSlots.load(std::memory_order_relaxed);
    do {
        s->next = head;
    } while (!g_hostSlots.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
    t_slot.slot = s;
    return s;
}

// Waits until no other host thread runs work with a ticket below `ticket`.
void waitBelow(uint64_t ticket, const HostSlot* self) {
    for (HostSlot* s = g_hostSlots.load(std::memory_order_acquire); s; s = s->next) {
        if (s == self) continue;
        for (int spins = 0;; ++spins) {
            const uint64_t t = s->ticket.load(std::memory_order_seq_cst);
            if (t == 0 || t >= ticket) break;
            if (spins < 64)
                CUDACPU_PAUSE();
            else if (spins < 256)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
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
    const uint64_t t = g_tickets.fetch_add(1, std::memory_order_seq_cst) + 1;
    s->ticket.store(t, std::memory_order_seq_cst);
    if (legacy) waitBelow(t, s);
    opened_ = openDeviceMemory();
}

WorkScope::~WorkScope() {
    HostSlot* s = t_slot.slot;
    if (opened_) closeDeviceMemory();
    if (--s->depth == 0) s->ticket.store(0, std::memory_order_seq_cst);
}

void waitForEarlierWork() {
    HostSlot* s = mySlot();
    const uint64_t t = g_tickets.fetch_add(1, std::memory_order_seq_cst) + 1;
    waitBelow(t, s);
}

}  // namespace internal

// ------------------------------------------------------------------ launch

namespace detail {

using namespace internal;

namespace {

// Shared memory a block gets without an opt-in (cudaDeviceProp::sharedMemPerBlock).
constexpr size_t kSharedMemoryPerBlock = 49152;

// Queues a copy of the launch on a deferred stream. A kernel that fails while it runs later
// shows at the next synchronising call.
cudaError_t deferLaunch(cudaStream_t stream, const Spread& spread, const Clone& clone, const void* ctx) {
    void* copy = clone.copy(ctx);
    if (!copy) return cudaErrorMemoryAllocation;
    try {
        std::shared_ptr<void> owned(copy, clone.destroy);
        const RangeFn run = clone.run;
        const auto failed = clone.failed;
        return enqueue(stream, [owned, run, failed, spread] {
            WorkScope scope(false);
            try {
                internal::run(spread, run, owned.get());
                if (failed && failed(owned.get())) setPendingFault(cudaErrorLaunchFailure);
            } catch (...) {
                setPendingFault(cudaErrorLaunchFailure);
            }
        });
    } catch (const std::bad_alloc&) {
        return cudaErrorMemoryAllocation;
    }
}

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
                               const void* ctx, const Clone* clone) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (cudaError_t e = checkConfiguration(grid, block)) return fail(e);
    if (spread.sharedBytes > kSharedMemoryPerBlock) return fail(cudaErrorInvalidValue);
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
    if (deferred(stream)) {
        if (clone) return fail(deferLaunch(stream, spread, *clone, ctx));
        // Not copyable: runs now, after the stream's queued work.
        flushStream(stream);
    } else if (isLegacy(stream)) {
        flushBlocking();
    }
    WorkScope scope(isLegacy(stream));
    internal::run(spread, fn, ctx);
    return cudaSuccess;
}

CUDACPU_API cudaError_t hostStep(cudaStream_t stream, void (*fn)(const void* ctx), const void* ctx) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validStream(stream)) return fail(cudaErrorInvalidResourceHandle);
    if (cudaError_t e = takeFault(Fault::Launch)) return fail(e);
    if (cudaError_t e = sticky()) return fail(e);
    if (cudaError_t e = takeFault(Fault::KernelAsync)) {
        setPendingFault(e);
        return cudaSuccess;
    }
    // Ordered as a launch that runs now: after the stream's queued work.
    if (deferred(stream))
        flushStream(stream);
    else if (isLegacy(stream))
        flushBlocking();
    WorkScope scope(isLegacy(stream));
    // Not one of the pool's bands: loops inside spread as the host's do.
    fn(ctx);
    return cudaSuccess;
}

CUDACPU_API void parallelRun(const Spread& spread, RangeFn fn, const void* ctx) {
    // The loops of the other stand-ins are their device work: guarded memory is theirs meanwhile.
    struct Open {
        bool opened = openDeviceMemory();
        ~Open() {
            if (opened) closeDeviceMemory();
        }
    } open;
    internal::run(spread, fn, ctx);
}

}  // namespace detail
}  // namespace cudacpu

// stream.cpp - streams and events: ordered work that is done when the call returns, events that time it
#include "internal.h"

#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cudacpu {
namespace internal {
namespace {

// Work queued on a stream in the checking mode, run in order at the stream's synchronisation
// points. Each item has a number from one sequence shared by all queues.
struct WorkQueue {
    explicit WorkQueue(bool b) : blocking(b) {}
    const bool blocking;  // ordered with the legacy stream
    std::mutex mutex;  // items, done
    std::deque<std::pair<uint64_t, std::function<void()>>> items;
    uint64_t done = 0;  // number of the last item run
    std::mutex running;  // held while items run, so they run one at a time and in order
};

}  // namespace
}  // namespace internal
}  // namespace cudacpu

struct CUstream_st {
    uint32_t magic;
    unsigned flags;
    std::shared_ptr<cudacpu::internal::WorkQueue> queue;  // checking mode
};

struct CUevent_st {
    uint32_t magic;
    unsigned flags;
    std::atomic<int64_t> recordedNs;  // steady-clock time of the last record; -1 never recorded
    // Checking mode: the queue whose work the last record follows and its item, until it runs.
    std::mutex mutex;
    std::shared_ptr<cudacpu::internal::WorkQueue> queue;
    uint64_t item = 0;
};

namespace cudacpu {
namespace internal {

namespace {

constexpr uint32_t kStreamMagic = 0x5374726du;
constexpr uint32_t kEventMagic = 0x4576656eu;

struct Handles {
    std::mutex mutex;
    std::unordered_set<const void*> streams;
    std::unordered_set<const void*> events;
};

Handles& handles() {
    static Handles* h = new Handles;  // lives as long as the process
    return *h;
}

bool validEvent(cudaEvent_t e) {
    if (!e) return false;
    Handles& h = handles();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.events.count(e) != 0;
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ------------------------------------------------------------ deferred work

std::atomic<uint64_t> g_items{0};  // last item number given
std::atomic<int64_t> g_pending{0};  // items queued and not yet run, all queues

struct Queues {
    std::mutex mutex;
    std::vector<std::shared_ptr<WorkQueue>> live;  // created streams' and per-thread streams'
};

Queues& queues() {
    static Queues* q = new Queues;  // lives as long as the process
    return *q;
}

void addQueue(const std::shared_ptr<WorkQueue>& q) {
    Queues& all = queues();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.live.push_back(q);
}

void removeQueue(const WorkQueue* q) {
    Queues& all = queues();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (size_t i = 0; i < all.live.size(); ++i) {
        if (all.live[i].get() == q) {
            all.live.erase(all.live.begin() + long(i));
            return;
        }
    }
}

// Runs the queue's items up to number `upTo`.
void runQueue(WorkQueue& q, uint64_t upTo) {
    std::lock_guard<std::mutex> run(q.running);
    for (;;) {
        std::function<void()> work;
        uint64_t number = 0;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            if (q.items.empty() || q.items.front().first > upTo) return;
            number = q.items.front().first;
            work = std::move(q.items.front().second);
            q.items.pop_front();
        }
        work();
        g_pending.fetch_sub(1, std::memory_order_acq_rel);
        std::lock_guard<std::mutex> lock(q.mutex);
        q.done = number;
    }
}

void runQueues(bool blockingOnly) {
    if (g_pending.load(std::memory_order_acquire) == 0) return;
    std::vector<std::shared_ptr<WorkQueue>> list;
    {
        Queues& all = queues();
        std::lock_guard<std::mutex> lock(all.mutex);
        list = all.live;
    }
    for (const auto& q : list)
        if (!blockingOnly || q->blocking) runQueue(*q, UINT64_MAX);
}

// The calling thread's per-thread default stream. Its work runs when the thread ends, as the
// device goes on with it; the main thread ends with the process, whose queued work is dropped
// (what it would use is gone by then).
struct PerThreadQueue {
    std::shared_ptr<WorkQueue> queue;
    ~PerThreadQueue() {
        if (!queue) return;
        if (gettid() != getpid()) {
            runQueue(*queue, UINT64_MAX);
        } else {
            std::lock_guard<std::mutex> lock(queue->mutex);
            g_pending.fetch_sub(int64_t(queue->items.size()), std::memory_order_acq_rel);
            queue->items.clear();
        }
        removeQueue(queue.get());
    }
};

thread_local PerThreadQueue t_perThread;

// The queue of a deferred stream (created on first use for the per-thread stream); null when it
// cannot be made.
std::shared_ptr<WorkQueue> queueOf(cudaStream_t s) {
    if (s == cudaStreamPerThread) {
        if (!t_perThread.queue) {
            try {
                auto q = std::make_shared<WorkQueue>(true);
                addQueue(q);
                t_perThread.queue = std::move(q);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        return t_perThread.queue;
    }
    return s->queue;
}

// Checking mode: runs the work an event's last record follows.
void runRecorded(cudaEvent_t event) {
    std::shared_ptr<WorkQueue> q;
    uint64_t item = 0;
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        q = event->queue;
        item = event->item;
    }
    if (q) runQueue(*q, item);
}

}  // namespace

bool isLegacy(cudaStream_t s) { return s == nullptr || s == cudaStreamLegacy; }

bool deferred(cudaStream_t s) { return !isLegacy(s) && checking(); }

cudaError_t enqueue(cudaStream_t s, std::function<void()> work, uint64_t* number) {
    std::shared_ptr<WorkQueue> q = queueOf(s);
    if (!q) return cudaErrorMemoryAllocation;
    std::lock_guard<std::mutex> lock(q->mutex);
    const uint64_t n = g_items.fetch_add(1) + 1;
    try {
        q->items.emplace_back(n, std::move(work));
    } catch (const std::bad_alloc&) {
        return cudaErrorMemoryAllocation;
    }
    g_pending.fetch_add(1, std::memory_order_acq_rel);
    if (number) *number = n;
    return cudaSuccess;
}

void flushStream(cudaStream_t s) {
    if (g_pending.load(std::memory_order_acquire) == 0) return;
    if (isLegacy(s)) {
        runQueues(true);
        return;
    }
    if (s == cudaStreamPerThread && !t_perThread.queue) return;
    if (std::shared_ptr<WorkQueue> q = queueOf(s)) runQueue(*q, UINT64_MAX);
}

void flushBlocking() { runQueues(true); }

void flushAll() { runQueues(false); }

void leaveChecking() {
    settings().checking.store(false);
    flushAll();
    releaseGuards();
}

bool validStream(cudaStream_t s) {
    if (s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread) return true;
    Handles& h = handles();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.streams.count(s) != 0;
}

}  // namespace internal
}  // namespace cudacpu

using namespace cudacpu::internal;

// ----------------------------------------------------------------- streams

CUDART_FN cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
    if (!pStream) return fail(cudaErrorInvalidValue);
    if (flags & ~unsigned(cudaStreamNonBlocking)) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (cudaError_t e = sticky()) return fail(e);
    CUstream_st* s = new (std::nothrow) CUstream_st{kStreamMagic, flags, nullptr};
    if (!s) return fail(cudaErrorMemoryAllocation);
    Handles& h = handles();
    try {
        s->queue = std::make_shared<WorkQueue>((flags & cudaStreamNonBlocking) == 0);
        addQueue(s->queue);
        std::lock_guard<std::mutex> lock(h.mutex);
        h.streams.insert(s);
    } catch (const std::bad_alloc&) {
        if (s->queue) removeQueue(s->queue.get());
        delete s;
        return fail(cudaErrorMemoryAllocation);
    }
    *pStream = s;
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaStreamCreate(cudaStream_t* pStream) {
    return cudaStreamCreateWithFlags(pStream, cudaStreamDefault);
}

CUDART_FN cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread)
        return fail(cudaErrorInvalidResourceHandle);
    Handles& h = handles();
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        if (h.streams.erase(stream) == 0) return fail(cudaErrorInvalidResourceHandle);
    }
    // Work queued before the destruction still runs.
    runQueue(*stream->queue, UINT64_MAX);
    removeQueue(stream->queue.get());
    stream->magic = 0;
    delete stream;
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validStream(stream)) return fail(cudaErrorInvalidResourceHandle);
    if (cudaError_t e = takeFault(Fault::StreamSync)) return fail(e);
    flushStream(stream);
    if (isLegacy(stream)) waitForEarlierWork();
    return fail(synchronizeErrors());
}

CUDART_FN cudaError_t cudaStreamQuery(cudaStream_t stream) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validStream(stream)) return fail(cudaErrorInvalidResourceHandle);
    // Queued work is done by the time a query can see it: a polling caller goes on.
    flushStream(stream);
    return fail(synchronizeErrors());
}

CUDART_FN cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validStream(stream) || !validEvent(event)) return fail(cudaErrorInvalidResourceHandle);
    if (flags != 0) return fail(cudaErrorInvalidValue);
    // The event's work is done when its record returns, or (checking mode) now: later work of the
    // stream follows it.
    runRecorded(event);
    return fail(sticky());
}

// ------------------------------------------------------------------ events

CUDART_FN cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    if (!event) return fail(cudaErrorInvalidValue);
    const unsigned known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
    if (flags & ~known) return fail(cudaErrorInvalidValue);
    // Interprocess events must not time, as on the device.
    if ((flags & cudaEventInterprocess) && !(flags & cudaEventDisableTiming)) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (cudaError_t e = takeFault(Fault::Event)) return fail(e);
    if (cudaError_t e = sticky()) return fail(e);
    CUevent_st* ev = new (std::nothrow) CUevent_st;
    if (!ev) return fail(cudaErrorMemoryAllocation);
    ev->magic = kEventMagic;
    ev->flags = flags;
    ev->recordedNs.store(-1);
    Handles& h = handles();
    try {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.events.insert(ev);
    } catch (const std::bad_alloc&) {
        delete ev;
        return fail(cudaErrorMemoryAllocation);
    }
    *event = ev;
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

CUDART_FN cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validEvent(event) || !validStream(stream)) return fail(cudaErrorInvalidResourceHandle);
    if (cudaError_t e = takeFault(Fault::Event)) return fail(e);
    if (cudaError_t e = sticky()) return fail(e);
    if (deferred(stream)) {
        // The event marks the moment the stream's work queued so far is done.
        std::lock_guard<std::mutex> lock(event->mutex);
        std::shared_ptr<WorkQueue> q = queueOf(stream);
        if (!q) return fail(cudaErrorMemoryAllocation);
        event->recordedNs.store(-1);
        std::shared_ptr<uint64_t> mine;
        try {
            mine = std::make_shared<uint64_t>(0);
        } catch (const std::bad_alloc&) {
            return fail(cudaErrorMemoryAllocation);
        }
        // The marker runs after this record has set the event (it takes the event's lock); an
        // older marker of a record since replaced changes nothing.
        cudaError_t e = enqueue(
            stream,
            [event, mine] {
                std::lock_guard<std::mutex> inner(event->mutex);
                if (event->item != *mine) return;
                event->recordedNs.store(nowNs());
                event->queue.reset();
            },
            mine.get());
        if (e != cudaSuccess) return fail(e);
        event->item = *mine;
        event->queue = std::move(q);
        return cudaSuccess;
    }
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        event->queue.reset();
        event->item = 0;
    }
    // Work queued before the event is done by now: the event marks this moment.
    if (isLegacy(stream)) {
        flushBlocking();
        WorkScope scope(true);
        event->recordedNs.store(nowNs());
    } else {
        flushStream(stream);
        event->recordedNs.store(nowNs());
    }
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validEvent(event)) return fail(cudaErrorInvalidResourceHandle);
    if (cudaError_t e = takeFault(Fault::Event)) return fail(e);
    runRecorded(event);
    return fail(synchronizeErrors());
}

CUDART_FN cudaError_t cudaEventQuery(cudaEvent_t event) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validEvent(event)) return fail(cudaErrorInvalidResourceHandle);
    // As a stream query: the recorded work runs, so a polling caller goes on.
    runRecorded(event);
    return fail(synchronizeErrors());
}

CUDART_FN cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    if (!ms) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validEvent(start) || !validEvent(end)) return fail(cudaErrorInvalidResourceHandle);
    if ((start->flags | end->flags) & cudaEventDisableTiming) return fail(cudaErrorInvalidResourceHandle);
    for (cudaEvent_t e : {start, end}) {
        std::lock_guard<std::mutex> lock(e->mutex);
        if (e->queue) return fail(cudaErrorNotReady);  // recorded, its work not yet run
    }
    const int64_t a = start->recordedNs.load();
    const int64_t b = end->recordedNs.load();
    if (a < 0 || b < 0) return fail(cudaErrorInvalidResourceHandle);
    *ms = float(double(b - a) / 1.0e6);
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaEventDestroy(cudaEvent_t event) {
    if (!event) return fail(cudaErrorInvalidResourceHandle);
    Handles& h = handles();
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        if (h.events.erase(event) == 0) return fail(cudaErrorInvalidResourceHandle);
    }
    // A pending record still runs (its marker refers to the event).
    runRecorded(event);
    event->magic = 0;
    delete event;
    return cudaSuccess;
}

// stream.cpp - streams and events: ordered work that is done when the call returns, events that time it
#include "internal.h"

#include <chrono>
#include <mutex>
#include <new>
#include <unordered_set>

struct CUstream_st {
    uint32_t magic;
    unsigned flags;
};

struct CUevent_st {
    uint32_t magic;
    unsigned flags;
    std::atomic<int64_t> recordedNs;  // steady-clock time of the last record; -1 never recorded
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
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool isLegacy(cudaStream_t s) { return s == nullptr || s == cudaStreamLegacy; }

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
    CUstream_st* s = new (std::nothrow) CUstream_st{kStreamMagic, flags};
    if (!s) return fail(cudaErrorMemoryAllocation);
    Handles& h = handles();
    try {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.streams.insert(s);
    } catch (const std::bad_alloc&) {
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
    stream->magic = 0;
    delete stream;
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validStream(stream)) return fail(cudaErrorInvalidResourceHandle);
    if (cudaError_t e = takeFault(Fault::StreamSync)) return fail(e);
    if (isLegacy(stream)) waitForEarlierWork();
    return fail(synchronizeErrors());
}

CUDART_FN cudaError_t cudaStreamQuery(cudaStream_t stream) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validStream(stream)) return fail(cudaErrorInvalidResourceHandle);
    return fail(synchronizeErrors());
}

CUDART_FN cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validStream(stream) || !validEvent(event)) return fail(cudaErrorInvalidResourceHandle);
    if (flags != 0) return fail(cudaErrorInvalidValue);
    // The event's work is done when its record returns: nothing to wait for.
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
    // Work queued before the event is done by now: the event marks this moment.
    if (isLegacy(stream)) {
        WorkScope scope(true);
        event->recordedNs.store(nowNs());
    } else {
        event->recordedNs.store(nowNs());
    }
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validEvent(event)) return fail(cudaErrorInvalidResourceHandle);
    if (cudaError_t e = takeFault(Fault::Event)) return fail(e);
    return fail(synchronizeErrors());
}

CUDART_FN cudaError_t cudaEventQuery(cudaEvent_t event) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validEvent(event)) return fail(cudaErrorInvalidResourceHandle);
    return fail(synchronizeErrors());
}

CUDART_FN cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    if (!ms) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validEvent(start) || !validEvent(end)) return fail(cudaErrorInvalidResourceHandle);
    if ((start->flags | end->flags) & cudaEventDisableTiming) return fail(cudaErrorInvalidResourceHandle);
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
    event->magic = 0;
    delete event;
    return cudaSuccess;
}

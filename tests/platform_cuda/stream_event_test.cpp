// stream_event_test.cpp - streams and events: handles, timing of work, ordering between host threads
#include "device_fixture.h"

#include <cuda_kernel.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Sleeps for `ms` milliseconds, then marks `done` (and `started` first).
struct SleepKernel {
    int ms;
    // Either pointer may be null, and the operator then skips that store. The kernel doesn't own
    // the flags, so they must outlive the launched work.
    std::atomic<bool>* started;
    std::atomic<bool>* done;
    // `started` is set before the sleep and `done` after it. A host thread that sees `started`
    // true and `done` false therefore knows the kernel is still running.
    LUMO_DEVICE void operator()(size_t) const {
        if (started) started->store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (done) done->store(true);
    }
};

using Events = DeviceTest;

// Two events bracket a 15 ms kernel on one stream, and the time between them must cover the sleep.
// Both events are reused on the second stream, so each new record has to replace the earlier time.
TEST_F(Events, ElapsedTimeCoversTheWorkBetweenTheEvents) {
    cudaEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&stop, cudaEventBlockingSync), cudaSuccess);
    const cudaStream_t streams[] = {cudaStreamPerThread, nullptr};
    for (cudaStream_t s : streams) {
        ASSERT_EQ(cudaEventRecord(start, s), cudaSuccess);
        ASSERT_EQ(cudacpu::launchItems(dim3(1), dim3(1), s, 1, SleepKernel{15, nullptr, nullptr}), cudaSuccess);
        ASSERT_EQ(cudaEventRecord(stop, s), cudaSuccess);
        // Waiting for `stop` is enough for both events: `start` was recorded earlier on the same
        // stream, and a stream runs its work in order.
        ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
        EXPECT_EQ(cudaEventQuery(stop), cudaSuccess);
        float ms = 0.0f;
        ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
        // Only a lower bound is checked. sleep_for may oversleep, but it doesn't return before the
        // 15 ms are over.
        EXPECT_GE(ms, 15.0f);
    }
    EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
}

TEST_F(Events, HandleAndTimingErrors) {
    cudaEvent_t a = nullptr, b = nullptr, untimed = nullptr;
    ASSERT_EQ(cudaEventCreate(&a), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&b), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
    // The negative start value proves that the successful call below wrote a result, as `ms` must
    // then be at least 0.
    float ms = -1.0f;
    // Never recorded: nothing to measure, but nothing to wait for either.
    EXPECT_EQ(cudaEventQuery(a), cudaSuccess);
    EXPECT_EQ(cudaEventSynchronize(a), cudaSuccess);
    EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaErrorInvalidResourceHandle);
    ASSERT_EQ(cudaEventRecord(a, cudaStreamPerThread), cudaSuccess);
    // Only `a` has been recorded so far, so one recorded end isn't enough to measure a span.
    EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaErrorInvalidResourceHandle);
    ASSERT_EQ(cudaEventRecord(b, cudaStreamPerThread), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(untimed, cudaStreamPerThread), cudaSuccess);
    EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaSuccess);
    EXPECT_GE(ms, 0.0f);
    // `untimed` has been recorded by now, so the error comes from cudaEventDisableTiming and not
    // from a missing record. It is tried at both ends of the span.
    EXPECT_EQ(cudaEventElapsedTime(&ms, a, untimed), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventElapsedTime(&ms, untimed, b), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventElapsedTime(nullptr, a, b), cudaErrorInvalidValue);
    EXPECT_EQ(cudaEventRecord(a, reinterpret_cast<cudaStream_t>(0x99)), cudaErrorInvalidResourceHandle);

    cudaEvent_t e = nullptr;
    EXPECT_EQ(cudaEventCreateWithFlags(&e, 0x100), cudaErrorInvalidValue);
    // CUDA accepts cudaEventInterprocess only together with cudaEventDisableTiming, so the flag by
    // itself is refused.
    EXPECT_EQ(cudaEventCreateWithFlags(&e, cudaEventInterprocess), cudaErrorInvalidValue);
    EXPECT_EQ(cudaEventCreate(nullptr), cudaErrorInvalidValue);

    EXPECT_EQ(cudaEventDestroy(b), cudaSuccess);
    // Destroying takes the handle by value, so `b` still holds the old one. The calls that follow
    // use it to check that a stale handle is rejected everywhere.
    EXPECT_EQ(cudaEventDestroy(b), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventRecord(b, nullptr), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventSynchronize(b), cudaErrorInvalidResourceHandle);
    // A null event is an invalid handle, unlike a null stream, which names the default stream.
    EXPECT_EQ(cudaEventDestroy(nullptr), cudaErrorInvalidResourceHandle);
    cudaEventDestroy(a);
    cudaEventDestroy(untimed);
}

using Streams = DeviceTest;

TEST_F(Streams, HandlesOfCreatedAndDefaultStreams) {
    cudaStream_t s = nullptr, nb = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&nb, cudaStreamNonBlocking), cudaSuccess);
    EXPECT_NE(s, nb);
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    // Recording on `s` makes the waits in the loop below cross from one stream to another for
    // every handle except `s` itself.
    ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
    const cudaStream_t live[] = {nullptr, cudaStreamLegacy, cudaStreamPerThread, s, nb};
    for (cudaStream_t st : live) {
        // No kernel has been launched on these streams, so the query expects success and not
        // cudaErrorNotReady.
        EXPECT_EQ(cudaStreamQuery(st), cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(st), cudaSuccess);
        EXPECT_EQ(cudaStreamWaitEvent(st, e, 0), cudaSuccess);
    }
    EXPECT_EQ(cudaStreamWaitEvent(s, e, 1), cudaErrorInvalidValue);
    // The failing create gets `s` as its output and must leave it alone, because the old handle is
    // destroyed successfully further down.
    EXPECT_EQ(cudaStreamCreateWithFlags(&s, 0x8), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamCreate(nullptr), cudaErrorInvalidValue);

    EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(cudaStreamPerThread), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(cudaStreamLegacy), cudaErrorInvalidResourceHandle);
    // The stream goes away before `e`, which was recorded on it. The event has its own lifetime
    // and is destroyed at the end.
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamWaitEvent(s, e, 0), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(nb), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
}

struct AddValue {
    unsigned short* data;
    size_t pitch;  // elements
    unsigned short value;
    // Each (x, y) touches its own element, so pixels can run in parallel. The sum wraps modulo
    // 65536, and the host check casts its expected value the same way.
    LUMO_DEVICE void operator()(unsigned x, unsigned y) const { data[y * pitch + x] += value; }
};

// Six host threads each run 25 rounds of upload, add and download on their own per-thread stream
// and buffer. Any mixing of work between threads shows up as wrong pixels.
TEST_F(Streams, PerThreadDefaultStreamsOfManyHostThreadsAtOnce) {
    cudaCpuSetWorkerCount(4);
    const int threads = 6, rounds = 25;
    const unsigned W = 333, H = 211;
    // The pool threads report only through this counter, and the main thread checks it once after
    // joining them.
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop goes on changing it. Everything else is
        // captured by reference and stays alive until the joins below.
        pool.emplace_back([&, t] {
            void* dev = nullptr;
            size_t pitch = 0;
            if (cudaMallocPitch(&dev, &pitch, W * 2, H) != cudaSuccess) {
                failures.fetch_add(1);
                return;
            }
            std::vector<unsigned short> host(size_t(W) * H), back(size_t(W) * H);
            for (int r = 0; r < rounds; ++r) {
                // The pattern depends on thread and round, so stale or foreign data won't match.
                // With t = 2, r = 3 and i = 10 the value is 30 + 2000 + 3 = 2033, and the kernel's
                // add of 3 makes it 2036.
                for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<unsigned short>(i * 3 + t * 1000 + r);
                const unsigned short add = static_cast<unsigned short>(t + 1);
                bool ok = cudaMemcpy2DAsync(dev, pitch, host.data(), W * 2, W * 2, H, cudaMemcpyHostToDevice,
                                            cudaStreamPerThread) == cudaSuccess;
                // The group counts round up: (333 + 31) / 32 = 11 and (211 + 7) / 8 = 27, covering
                // 352 x 216. AddValue has no bounds check, so it relies on W and H to limit the
                // coordinates.
                ok = ok &&
                     cudacpu::launchPixels(dim3((W + 31) / 32, (H + 7) / 8), dim3(32, 8), cudaStreamPerThread, W, H,
                                           AddValue{static_cast<unsigned short*>(dev), pitch / 2, add}) == cudaSuccess;
                ok = ok && cudaMemcpy2DAsync(back.data(), W * 2, dev, pitch, W * 2, H, cudaMemcpyDeviceToHost,
                                             cudaStreamPerThread) == cudaSuccess;
                // This is the round's only wait. Until it returns, `host` must not change and
                // `back` can't be read.
                ok = ok && cudaStreamSynchronize(cudaStreamPerThread) == cudaSuccess;
                for (size_t i = 0; ok && i < host.size(); ++i)
                    ok = back[i] == static_cast<unsigned short>(host[i] + add);
                if (!ok) failures.fetch_add(1);
            }
            cudaFree(dev);
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(Streams, DeviceAndLegacyStreamWaitForOtherHostThreadsWork) {
    // Another host thread runs a long kernel on its per-thread stream; a device
    // synchronisation, and synchronous copies (legacy stream), issued after it
    // started must return only after it ended.
    struct Waiter {
        const char* what;
        // A lambda without captures converts to this plain function pointer, so each call gets
        // both buffers and uses what it needs.
        cudaError_t (*call)(void* dev, void* host);
    };
    const Waiter waiters[] = {
        {"cudaDeviceSynchronize",
         [](void*, void*) {
             return cudaDeviceSynchronize();
         }},
        {"cudaMemcpy",
         [](void* d, void* h) {
             return cudaMemcpy(h, d, 16, cudaMemcpyDeviceToHost);
         }},
        {"cudaStreamSynchronize(legacy)",
         [](void*, void*) {
             return cudaStreamSynchronize(nullptr);
         }},
        {"cudaMemset",
         [](void* d, void*) {
             return cudaMemset(d, 0, 16);
         }},
    };
    void* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 16), cudaSuccess);
    unsigned char host[16];
    for (const Waiter& w : waiters) {
        SCOPED_TRACE(w.what);
        // The kernel writes to these locals through pointers, so it must end before they leave
        // scope. The spin on `started` ensures that the kernel is already running when the call
        // under test is made.
        std::atomic<bool> started{false}, done{false};
        std::thread other([&] {
            cudacpu::launchItems(dim3(1), dim3(1), cudaStreamPerThread, 1, SleepKernel{40, &started, &done});
        });
        while (!started.load()) std::this_thread::yield();
        EXPECT_EQ(w.call(dev, host), cudaSuccess);
        // This is checked before the join, so only the tested call can have done the waiting. A
        // call that returned early would find `done` still false during the 40 ms sleep.
        EXPECT_TRUE(done.load());
        other.join();
    }
    cudaFree(dev);
}

}  // namespace

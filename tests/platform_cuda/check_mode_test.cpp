// check_mode_test.cpp - the checking mode: device memory the host cannot touch, streams that run at synchronisation
#include "device_fixture.h"

#include <cuda_kernel.h>
#include <cuda_model.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class CheckMode : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        cudaCpuSetCheckMode(1);
    }
};

std::string pointerText(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// dst[i] = src[i] + add
struct AddKernel {
    const uint8_t* src;
    uint8_t* dst;
    int add;
    LUMO_DEVICE void operator()(size_t i) const { dst[i] = uint8_t(src[i] + add); }
};

// A host pass counting its rows into its caller's counter.
struct CountRows {
    LUMO_HOST_PASS
    unsigned* rows;
    void operator()(unsigned) const { __atomic_fetch_add(rows, 1u, __ATOMIC_RELAXED); }
};

__global__ void copyBytes(const uint8_t* src, uint8_t* dst, unsigned n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) dst[i] = src[i];
}

// Threads past the first 32 leave before the barrier the others wait at: on a device the block hangs.
__global__ void missedBarrier(uint8_t* out) {
    if (threadIdx.x >= 32) return;
    __syncthreads();
    out[threadIdx.x] = 1;
}

// ------------------------------------------------------------- guarded memory

using CheckModeDeathTest = CheckMode;

struct HostAccess {
    const char* name;
    bool pitched;
    bool write;
    size_t offset;
};

TEST_F(CheckModeDeathTest, HostAccessOfDeviceMemoryStopsNamingTheAllocation) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child has the parent's allocations
    const HostAccess cases[] = {
        {"read of cudaMalloc memory", false, false, 0},
        {"write inside cudaMalloc memory", false, true, 1000},
        {"read of cudaMallocPitch memory", true, false, 700},
    };
    for (const HostAccess& c : cases) {
        SCOPED_TRACE(c.name);
        void* p = nullptr;
        size_t pitch = 0;
        const cudaError_t made = c.pitched ? cudaMallocPitch(&p, &pitch, 600, 3) : cudaMalloc(&p, 3000);
        ASSERT_EQ(made, cudaSuccess);
        volatile uint8_t* bytes = static_cast<volatile uint8_t*>(p) + c.offset;
        const std::string expected = "host access to device memory at " + pointerText(const_cast<uint8_t*>(bytes)) +
                                     ", inside the device allocation " + pointerText(p);
        EXPECT_DEATH(
            {
                if (c.write)
                    *bytes = 1;
                else
                    std::printf("%d\n", int(*bytes));
            },
            expected);
        EXPECT_EQ(cudaFree(p), cudaSuccess);
    }
}

TEST_F(CheckMode, DeviceWorkReachesGuardedMemoryAndTheHostItsOwn) {
    const size_t n = 5000;
    uint8_t* a = nullptr;
    uint8_t* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, n), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, n), cudaSuccess);
    std::vector<uint8_t> host(n);
    for (size_t i = 0; i < n; ++i) host[i] = uint8_t(i * 7);
    ASSERT_EQ(cudaMemcpy(a, host.data(), n, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemset(b, 9, n), cudaSuccess);
    ASSERT_EQ(cudacpu::launchItems(dim3(40), dim3(128), nullptr, n - 100, AddKernel{a, b, 3}), cudaSuccess);
    std::vector<uint8_t> out(n);
    ASSERT_EQ(cudaMemcpy(out.data(), b, n, cudaMemcpyDeviceToHost), cudaSuccess);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i < n - 100 ? uint8_t(i * 7 + 3) : 9) << i;
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);

    // Managed and pinned memory are the host's as well: no guard.
    uint8_t* managed = nullptr;
    uint8_t* pinned = nullptr;
    ASSERT_EQ(cudaMallocManaged(&managed, 64, cudaMemAttachGlobal), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
    managed[5] = 1;
    pinned[5] = 2;
    EXPECT_EQ(managed[5] + pinned[5], 3);
    EXPECT_EQ(cudaFree(managed), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// ------------------------------------------------------------ deferred streams

enum class StreamKind { NonBlocking, Blocking, PerThread };
enum class SyncPoint { Stream, EventAfter, Device, StreamQuery, Destroy, BlockingCopy };

struct Deferral {
    const char* name;
    StreamKind stream;
    SyncPoint sync;
};

// Device work then a copy into pinned memory on the stream: the host sees the old bytes until
// the stream is synchronised, the results after.
TEST_F(CheckMode, QueuedWorkRunsOnlyAtASynchronisationPoint) {
    const Deferral cases[] = {
        {"non-blocking stream, stream synchronise", StreamKind::NonBlocking, SyncPoint::Stream},
        {"non-blocking stream, event recorded after", StreamKind::NonBlocking, SyncPoint::EventAfter},
        {"non-blocking stream, device synchronise", StreamKind::NonBlocking, SyncPoint::Device},
        {"non-blocking stream, stream query", StreamKind::NonBlocking, SyncPoint::StreamQuery},
        {"blocking stream, its destruction", StreamKind::Blocking, SyncPoint::Destroy},
        {"blocking stream, a blocking copy", StreamKind::Blocking, SyncPoint::BlockingCopy},
        {"per-thread stream, stream synchronise", StreamKind::PerThread, SyncPoint::Stream},
        {"per-thread stream, a blocking copy", StreamKind::PerThread, SyncPoint::BlockingCopy},
    };
    const size_t n = 3000;
    uint8_t* dev = nullptr;
    uint8_t* out = nullptr;
    uint8_t* pinned = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, n), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&out, n), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned, n), cudaSuccess);
    uint8_t scratch = 0;
    for (const Deferral& c : cases) {
        SCOPED_TRACE(c.name);
        cudaStream_t s = cudaStreamPerThread;
        if (c.stream != StreamKind::PerThread) {
            const unsigned flags = c.stream == StreamKind::NonBlocking ? cudaStreamNonBlocking : cudaStreamDefault;
            ASSERT_EQ(cudaStreamCreateWithFlags(&s, flags), cudaSuccess);
        }
        std::memset(pinned, 0xee, n);
        ASSERT_EQ(cudaMemsetAsync(dev, 40, n, s), cudaSuccess);
        ASSERT_EQ(cudacpu::launchItems(dim3(24), dim3(128), s, n, AddKernel{dev, out, 2}), cudaSuccess);
        ASSERT_EQ(cudaMemcpyAsync(pinned, out, n, cudaMemcpyDeviceToHost, s), cudaSuccess);
        cudaEvent_t after = nullptr;
        if (c.sync == SyncPoint::EventAfter) {
            ASSERT_EQ(cudaEventCreate(&after), cudaSuccess);
            ASSERT_EQ(cudaEventRecord(after, s), cudaSuccess);
        }
        // Missing synchronisation: stale bytes.
        EXPECT_EQ(pinned[0], 0xee);
        EXPECT_EQ(pinned[n - 1], 0xee);
        switch (c.sync) {
            case SyncPoint::Stream:
                ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
                break;
            case SyncPoint::EventAfter:
                ASSERT_EQ(cudaEventSynchronize(after), cudaSuccess);
                break;
            case SyncPoint::Device:
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                break;
            case SyncPoint::StreamQuery:
                ASSERT_EQ(cudaStreamQuery(s), cudaSuccess);
                break;
            case SyncPoint::Destroy:
                ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
                s = cudaStreamPerThread;
                break;
            case SyncPoint::BlockingCopy:
                ASSERT_EQ(cudaMemcpy(&scratch, dev, 1, cudaMemcpyDeviceToHost), cudaSuccess);
                EXPECT_EQ(scratch, 40);
                break;
        }
        EXPECT_EQ(pinned[0], 42);
        EXPECT_EQ(pinned[n - 1], 42);
        if (after) {
            EXPECT_EQ(cudaEventDestroy(after), cudaSuccess);
        }
        if (s != cudaStreamPerThread) {
            EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
        }
    }
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
    EXPECT_EQ(cudaFree(out), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

TEST_F(CheckMode, StreamsAreOrderedAsOnTheDevice) {
    const size_t n = 256;
    uint8_t* dev = nullptr;
    uint8_t* pinned = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, n), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned, n), cudaSuccess);
    cudaStream_t a = nullptr, b = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
    cudaEvent_t before = nullptr, after = nullptr;
    ASSERT_EQ(cudaEventCreate(&before), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&after), cudaSuccess);

    // An event recorded before work waits for none of it; its timing waits for the work before it.
    pinned[0] = 0;
    ASSERT_EQ(cudaMemsetAsync(dev, 1, n, a), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(before, a), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(pinned, dev, n, cudaMemcpyDeviceToHost, a), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(after, a), cudaSuccess);
    float ms = 0.0f;
    EXPECT_EQ(cudaEventElapsedTime(&ms, before, after), cudaErrorNotReady);
    cudaGetLastError();
    ASSERT_EQ(cudaEventSynchronize(before), cudaSuccess);
    EXPECT_EQ(pinned[0], 0);
    ASSERT_EQ(cudaEventSynchronize(after), cudaSuccess);
    EXPECT_EQ(pinned[0], 1);
    EXPECT_EQ(cudaEventElapsedTime(&ms, before, after), cudaSuccess);

    // A non-blocking stream is not ordered with the legacy stream: a blocking copy leaves its work queued.
    ASSERT_EQ(cudaMemsetAsync(dev, 2, n, a), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(pinned, dev, n, cudaMemcpyDeviceToHost, a), cudaSuccess);
    uint8_t byte = 0;
    ASSERT_EQ(cudaMemcpy(&byte, dev, 1, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(byte, 1);
    EXPECT_EQ(pinned[0], 1);
    // Work of another stream after a wait on an event of the first follows the first's work.
    ASSERT_EQ(cudaEventRecord(after, a), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(b, after, 0), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(dev, 3, n, b), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    EXPECT_EQ(pinned[0], 2);
    ASSERT_EQ(cudaMemcpy(&byte, dev, 1, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(byte, 3);

    // Pageable host memory: an upload takes its bytes at the call, a download is done at its return.
    std::vector<uint8_t> up(n, 7), down(n, 0);
    ASSERT_EQ(cudaMemcpyAsync(dev, up.data(), n, cudaMemcpyHostToDevice, a), cudaSuccess);
    std::fill(up.begin(), up.end(), 8);
    ASSERT_EQ(cudaMemcpyAsync(down.data(), dev, n, cudaMemcpyDeviceToHost, a), cudaSuccess);
    EXPECT_EQ(down[0], 7);
    EXPECT_EQ(down[n - 1], 7);

    // A free waits for the queued work that uses the memory.
    pinned[0] = 0;
    ASSERT_EQ(cudaMemsetAsync(dev, 5, n, a), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(pinned, dev, n, cudaMemcpyDeviceToHost, a), cudaSuccess);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
    EXPECT_EQ(pinned[0], 5);

    EXPECT_EQ(cudaEventDestroy(before), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(after), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// A host pass (it may use its caller's stack) cannot wait for a synchronisation: it runs at its
// launch, after the work queued before it. Work queued after a kernel waits for the synchronisation.
TEST_F(CheckMode, HostPassesRunAtTheirLaunchAndLaterWorkWaits) {
    const unsigned n = 300;
    uint8_t* dev = nullptr;
    uint8_t* copy = nullptr;
    uint8_t* pinned = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, n), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&copy, n), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned, n), cudaSuccess);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);

    unsigned rows = 0;
    ASSERT_EQ(cudacpu::launchRows(dim3(1), dim3(32), s, 37, CountRows{&rows}), cudaSuccess);
    EXPECT_EQ(rows, 37u);

    pinned[0] = 0;
    ASSERT_EQ(cudaMemsetAsync(dev, 6, n, s), cudaSuccess);
    ASSERT_EQ(cudacpu::launchKernel(copyBytes, dim3(3), dim3(128), 0, s, dev, copy, n), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(pinned, copy, n, cudaMemcpyDeviceToHost, s), cudaSuccess);
    EXPECT_EQ(pinned[0], 0);  // the copy after the kernel still waits
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(pinned[0], 6);
    EXPECT_EQ(pinned[n - 1], 6);

    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
    EXPECT_EQ(cudaFree(copy), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// A kernel in CUDA's own model waits for its stream's synchronisation point as other queued work
// does, its arguments taken at the launch; on the legacy stream it runs at its launch. The kernel
// writes pinned memory, which the host reads without a copy.
TEST_F(CheckMode, ModelKernelsRunAtTheirStreamsSynchronisationPoint) {
    enum class Stream { NonBlocking, PerThread, Legacy };
    struct Case {
        const char* name;
        Stream stream;
        SyncPoint sync;
    };
    const Case cases[] = {
        {"non-blocking stream, stream synchronise", Stream::NonBlocking, SyncPoint::Stream},
        {"non-blocking stream, event recorded after", Stream::NonBlocking, SyncPoint::EventAfter},
        {"per-thread stream, stream synchronise", Stream::PerThread, SyncPoint::Stream},
        {"per-thread stream, a blocking copy", Stream::PerThread, SyncPoint::BlockingCopy},
        {"per-thread stream, device synchronise", Stream::PerThread, SyncPoint::Device},
        {"legacy stream: at the launch", Stream::Legacy, SyncPoint::Stream},
    };
    const unsigned n = 700;
    uint8_t* dev = nullptr;
    uint8_t* pinned = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, n), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned, n), cudaSuccess);
    ASSERT_EQ(cudaMemset(dev, 6, n), cudaSuccess);
    uint8_t scratch = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cudaStream_t s = c.stream == Stream::PerThread ? cudaStreamPerThread : nullptr;
        if (c.stream == Stream::NonBlocking) {
            ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
        }
        std::memset(pinned, 0, n);
        unsigned count = n;
        ASSERT_EQ(cudacpu::launchKernel(copyBytes, dim3((n + 127) / 128), dim3(128), 0, s, dev, pinned, count),
                  cudaSuccess);
        count = 0;  // the launch has its own copy
        cudaEvent_t after = nullptr;
        if (c.sync == SyncPoint::EventAfter) {
            ASSERT_EQ(cudaEventCreate(&after), cudaSuccess);
            ASSERT_EQ(cudaEventRecord(after, s), cudaSuccess);
        }
        const uint8_t before = c.stream == Stream::Legacy ? 6 : 0;
        EXPECT_EQ(pinned[0], before);
        EXPECT_EQ(pinned[n - 1], before);
        switch (c.sync) {
            case SyncPoint::Stream:
                ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
                break;
            case SyncPoint::EventAfter:
                ASSERT_EQ(cudaEventSynchronize(after), cudaSuccess);
                break;
            case SyncPoint::Device:
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                break;
            case SyncPoint::BlockingCopy:
                ASSERT_EQ(cudaMemcpy(&scratch, dev, 1, cudaMemcpyDeviceToHost), cudaSuccess);
                break;
            default:
                FAIL();
        }
        EXPECT_EQ(pinned[0], 6);
        EXPECT_EQ(pinned[n - 1], 6);
        if (after) {
            EXPECT_EQ(cudaEventDestroy(after), cudaSuccess);
        }
        if (c.stream == Stream::NonBlocking) {
            EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
        }
    }

    // A block that cannot go on is found when the kernel runs: the launch was accepted, the
    // synchronisation reports the failure.
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    ASSERT_EQ(cudacpu::launchKernel(missedBarrier, dim3(2), dim3(64), 0, cudaStreamPerThread, dev), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaErrorLaunchFailure);  // until the device is reset
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
}

// Host code of the stand-ins that works on device memory runs as work of a stream: after the work
// queued there, with the guarded memory open to it and to its loops, done when the call returns.
TEST_F(CheckMode, HostWorkOnDeviceMemoryRunsAsStreamWorkInOrder) {
    const size_t n = 20000;
    uint8_t* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, n), cudaSuccess);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(dev, 11, n, s), cudaSuccess);
    size_t elevens = 0;
    ASSERT_EQ(cudacpu::runAsDeviceWork(s,
                                       [&] {
                                           for (size_t i = 0; i < n; ++i) elevens += dev[i] == 11;
                                           cudacpu::parallelFor(0, n, 256, [&](size_t b, size_t e) {
                                               for (size_t i = b; i < e; ++i) dev[i] = uint8_t(i % 251);
                                           });
                                       }),
              cudaSuccess);
    EXPECT_EQ(elevens, n);
    std::vector<uint8_t> out(n);
    ASSERT_EQ(cudaMemcpy(out.data(), dev, n, cudaMemcpyDeviceToHost), cudaSuccess);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], uint8_t(i % 251)) << i;

    // Checked as a launch: a stream that is no longer, an injected launch failure.
    bool ran = false;
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudacpu::runAsDeviceWork(s, [&] { ran = true; }), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    cudaCpuFailNextLaunch(cudaErrorLaunchOutOfResources);
    EXPECT_EQ(cudacpu::runAsDeviceWork(cudaStreamPerThread, [&] { ran = true; }), cudaErrorLaunchOutOfResources);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
    EXPECT_FALSE(ran);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

}  // namespace

// fault_test.cpp - injected faults of each kind and the error rules they follow (sticky kernel faults included)
#include "device_fixture.h"

#include <cuda_kernel.h>
#include <cuda_texture.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The counter is reached through a pointer, so a functor built as a temporary still reports to the
// test's own variable. The increment is atomic because a launch may run the functor on another
// thread, and the operator can be const because only the pointee changes.
struct Count {
    std::atomic<int>* runs;
    LUMO_DEVICE void operator()(size_t) const { runs->fetch_add(1); }
};

using Faults = DeviceTest;

// Takes five allocation functions through one sequence: an armed fault fails the first call, the
// second succeeds and is released, then a host-only fault is tried. Arrays and cleared faults are
// checked once after the loop.
TEST_F(Faults, AllocationFaultsHitTheNextMatchingAllocationOnly) {
    struct Alloc {
        const char* what;
        // Lambdas without captures convert to plain function pointers, which lets calls with
        // different argument lists share one signature. A lambda that captured something would not
        // compile here.
        cudaError_t (*call)(void** p);
        // Each row carries its own release function, because pinned host memory goes back through
        // cudaFreeHost and the rest through cudaFree.
        cudaError_t (*release)(void* p);
        bool device;  // counted as a device allocation
    };
    const Alloc allocs[] = {
        {"cudaMalloc", [](void** p) { return cudaMalloc(p, 128); }, cudaFree, true},
        {"cudaMallocPitch",
         [](void** p) {
             // The table's signature has no place for the pitch, so it is received here and
             // dropped.
             size_t pitch = 0;
             return cudaMallocPitch(p, &pitch, 100, 3);
         },
         cudaFree, true},
        {"cudaMallocManaged", [](void** p) { return cudaMallocManaged(p, 128); }, cudaFree, true},
        {"cudaMallocHost", [](void** p) { return cudaMallocHost(p, 128); }, cudaFreeHost, false},
        {"cudaHostAlloc", [](void** p) { return cudaHostAlloc(p, 128, cudaHostAllocMapped); }, cudaFreeHost, false},
    };
    for (const Alloc& a : allocs) {
        SCOPED_TRACE(a.what);
        // The baselines are taken anew for each row: the allocation count does not go down on
        // release, so earlier rows have already moved it.
        const size_t count = cudaCpuAllocationCount();
        const size_t bytes = cudaCpuAllocatedBytes();
        void* p = nullptr;
        // This fault hits the pinned host functions as well as the device ones, so the same
        // expectations hold for all five rows.
        cudaCpuFailNextMalloc();
        EXPECT_EQ(a.call(&p), cudaErrorMemoryAllocation);
        EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
        // A refused allocation must leave no trace in the ledger, neither in the count nor in the
        // bytes.
        EXPECT_EQ(cudaCpuAllocationCount(), count);
        EXPECT_EQ(cudaCpuAllocatedBytes(), bytes);
        ASSERT_EQ(a.call(&p), cudaSuccess);  // only the next one fails
        // Pinned host memory is not entered in the device count, so those rows expect the count to
        // be unchanged even though the call succeeded.
        EXPECT_EQ(cudaCpuAllocationCount(), count + (a.device ? 1 : 0));
        EXPECT_EQ(a.release(p), cudaSuccess);

        // A host-allocation fault leaves device allocations alone.
        cudaCpuFailNextHostAlloc(cudaErrorInvalidValue);
        // Device rows pass and leave the host fault armed; pinned rows take it and return exactly
        // the error it was armed with.
        const cudaError_t expected = a.device ? cudaSuccess : cudaErrorInvalidValue;
        EXPECT_EQ(a.call(&p), expected);
        // Release only after a success. In the failing rows p may still hold the address freed a
        // few lines above, and releasing that again would be an error of its own.
        if (expected == cudaSuccess) {
            EXPECT_EQ(a.release(p), cudaSuccess);
        }
        // In device rows the host fault has not been used up. Left armed, it would carry over into
        // the pinned rows and upset their expected results.
        cudaCpuClearFaults();
    }
    cudaArray_t arr = nullptr;
    const cudaChannelFormatDesc d = cudaCreateChannelDesc<float>();
    // Arrays take the same fault as plain allocations. Nothing is created, so there is no array to
    // free afterwards.
    cudaCpuFailNextMalloc();
    EXPECT_EQ(cudaMalloc3DArray(&arr, &d, make_cudaExtent(4, 4, 4)), cudaErrorMemoryAllocation);
    // A cleared fault fails nothing.
    cudaCpuFailNextMalloc();
    cudaCpuClearFaults();
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 16), cudaSuccess);
    cudaFree(p);
}

// Runs the fault through a flat, an asynchronous 2D and a 3D copy. The source is all 5 and the
// device buffer all 0, so a byte moved by a failed copy would be visible.
TEST_F(Faults, CopyFaultFailsOneCopyAndMovesNothing) {
    std::vector<unsigned char> src(256, 5), dst(256, 0);
    void* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 256), cudaSuccess);
    // The test sets and reads the device buffer directly, so its checks do not depend on the copy
    // functions under test.
    std::memset(dev, 0, 256);
    cudaCpuFailNextMemcpy(cudaErrorLaunchFailure);
    EXPECT_EQ(cudaMemcpy(dev, src.data(), 256, cudaMemcpyHostToDevice), cudaErrorLaunchFailure);
    EXPECT_EQ(static_cast<unsigned char*>(dev)[0], 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    // The first read returned the error and cleared it, so a second one finds success. A sticky
    // fault would be returned again.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    cudaCpuFailNextMemcpy(cudaErrorInvalidValue);
    // 16 rows of 16 bytes make up the whole 256-byte buffer. Although the copy is asynchronous,
    // the fault comes back from the call itself, not from a later wait.
    EXPECT_EQ(cudaMemcpy2DAsync(dst.data(), 16, dev, 16, 16, 16, cudaMemcpyDeviceToHost, cudaStreamPerThread),
              cudaErrorInvalidValue);
    cudaMemcpy3DParms p;
    // Zeroing leaves the array handles and positions empty, so the copy runs from pointer to
    // pointer starting at offset 0.
    std::memset(&p, 0, sizeof p);
    p.srcPtr = make_cudaPitchedPtr(src.data(), 16, 16, 16);
    p.dstPtr = make_cudaPitchedPtr(dev, 16, 16, 16);
    // Between plain pointers the width counts bytes, so 16 x 16 x 1 covers 256 bytes and index 255
    // is the last one copied.
    p.extent = make_cudaExtent(16, 16, 1);
    p.kind = cudaMemcpyHostToDevice;
    cudaCpuFailNextMemcpy(cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy3D(&p), cudaErrorInvalidValue);
    EXPECT_EQ(static_cast<unsigned char*>(dev)[0], 0);
    // The same descriptor now works, which shows that the fault and not the parameters made the
    // first attempt fail.
    EXPECT_EQ(cudaMemcpy3D(&p), cudaSuccess);
    EXPECT_EQ(static_cast<unsigned char*>(dev)[255], 5);
    cudaFree(dev);
}

// A launch fault comes back from the launch call itself and is gone once read. The kernel fault in
// the next test differs on both points.
TEST_F(Faults, LaunchFaultIsReturnedAndNotSticky) {
    std::atomic<int> runs{0};
    cudaCpuFailNextLaunch(cudaErrorLaunchOutOfResources);
    // One block, one thread and one item form a valid launch, so only the armed fault can refuse
    // it.
    EXPECT_EQ(cudacpu::launchItems(dim3(1), dim3(1), cudaStreamPerThread, 1, Count{&runs}),
              cudaErrorLaunchOutOfResources);
    EXPECT_EQ(runs.load(), 0);
    // Peeking leaves the error in place and getting it clears it, so the peek has to come first.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorLaunchOutOfResources);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The other launch form is used on the same stream. With runs still at 0, three blocks must
    // bring it to exactly 3; a refused item that ran late would make it 4.
    EXPECT_EQ(cudacpu::launchBlocks(dim3(3), dim3(1), cudaStreamPerThread, [&](dim3) { runs.fetch_add(1); }),
              cudaSuccess);
    EXPECT_EQ(runs.load(), 3);
}

// For each of four ways to wait, the launch succeeds, the wait reports the fault, everything tried
// afterwards fails with the same error, and a device reset restores normal work.
TEST_F(Faults, KernelFaultShowsAtTheNextSynchronisationAndStaysUntilReset) {
    struct Sync {
        const char* what;
        // The signature offers both an event and a device buffer; each entry uses what its call
        // needs and ignores the rest.
        cudaError_t (*call)(cudaEvent_t e, void* dev);
    };
    const Sync syncs[] = {
        {"cudaDeviceSynchronize",
         [](cudaEvent_t, void*) {
             return cudaDeviceSynchronize();
         }},
        {"cudaStreamSynchronize",
         [](cudaEvent_t, void*) {
             return cudaStreamSynchronize(cudaStreamPerThread);
         }},
        {"cudaEventSynchronize",
         [](cudaEvent_t e, void*) {
             return cudaEventSynchronize(e);
         }},
        {"cudaMemcpy",
         [](cudaEvent_t, void* d) {
             // Copying from device to host waits for earlier work, so it counts as a
             // synchronisation. The bytes go to a scratch array, as only the return code matters.
             unsigned char h[8];
             return cudaMemcpy(h, d, 8, cudaMemcpyDeviceToHost);
         }},
    };
    // The event and the buffer are created once, outside the loop, so they have to survive all
    // four resets and still be usable at the end.
    cudaEvent_t ev = nullptr;
    ASSERT_EQ(cudaEventCreate(&ev), cudaSuccess);
    void* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 64), cudaSuccess);
    for (const Sync& s : syncs) {
        SCOPED_TRACE(s.what);
        // A fresh counter per round makes the final value of 1 attributable to the launch after
        // the reset.
        std::atomic<int> runs{0};
        cudaCpuFailNextKernelAsync();
        // The launch is accepted although its kernel is going to fail; success here says only that
        // the work was queued.
        EXPECT_EQ(cudacpu::launchItems(dim3(1), dim3(1), cudaStreamPerThread, 1, Count{&runs}), cudaSuccess);
        // Not seen before the work is waited for.
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        // Queuing more work does not wait for the failed kernel, so the memset and the event
        // record are still accepted.
        EXPECT_EQ(cudaMemsetAsync(dev, 0, 8, cudaStreamPerThread), cudaSuccess);
        // The event has to be recorded after the faulty launch; otherwise cudaEventSynchronize
        // would have no failed work ahead of it to report.
        EXPECT_EQ(cudaEventRecord(ev, cudaStreamPerThread), cudaSuccess);
        EXPECT_EQ(s.call(ev, dev), cudaErrorLaunchFailure);
        // From now on every synchronisation, the error queries and further work report it.
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        // This repeated read is the point: an ordinary error would have been cleared by the one
        // before it.
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        EXPECT_EQ(cudaPeekAtLastError(), cudaErrorLaunchFailure);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
        EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaErrorLaunchFailure);
        EXPECT_EQ(cudacpu::launchItems(dim3(1), dim3(1), cudaStreamPerThread, 1, Count{&runs}), cudaErrorLaunchFailure);
        // Zero covers two launches: the one whose kernel failed and the one refused because of it.
        EXPECT_EQ(runs.load(), 0);
        void* p = nullptr;
        // The allocation is refused because the device is in a failed state, not for lack of
        // memory, so p needs no release.
        EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorLaunchFailure);
        // Other host threads see the device's fault too.
        cudaError_t elsewhere = cudaSuccess;
        // The new thread has made no failing call of its own, so the error must come from state
        // shared by the device. Joining before the check lets elsewhere be a plain variable.
        std::thread([&] { elsewhere = cudaDeviceSynchronize(); }).join();
        EXPECT_EQ(elsewhere, cudaErrorLaunchFailure);

        // The reset is what ends the fault. Without it the next round would already fail at its
        // first launch.
        EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(cudacpu::launchItems(dim3(1), dim3(1), cudaStreamPerThread, 1, Count{&runs}), cudaSuccess);
        // Only the launch after the reset ran; neither of the earlier two was held back and
        // executed later.
        EXPECT_EQ(runs.load(), 1);
    }
    // Memory stays usable across the reset.
    EXPECT_EQ(cudaMemset(dev, 1, 64), cudaSuccess);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(ev), cudaSuccess);
}

// One switch serves event creation, recording and waiting, and a separate one serves stream waits.
// It is armed again before each step, since one call uses it up.
TEST_F(Faults, EventAndStreamSynchronisationFaults) {
    cudaEvent_t e = nullptr;
    cudaCpuFailNextEvent(cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaEventCreate(&e), cudaErrorMemoryAllocation);
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    cudaCpuFailNextEvent(cudaErrorLaunchFailure);
    EXPECT_EQ(cudaEventRecord(e, cudaStreamPerThread), cudaErrorLaunchFailure);
    float ms = 0.0f;
    EXPECT_EQ(cudaEventElapsedTime(&ms, e, e), cudaErrorInvalidResourceHandle);  // the record did not happen
    // The event needs a real record now, so that the wait below can fail only because of the
    // injected fault.
    ASSERT_EQ(cudaEventRecord(e, cudaStreamPerThread), cudaSuccess);
    cudaCpuFailNextEvent(cudaErrorLaunchTimeout);
    EXPECT_EQ(cudaEventSynchronize(e), cudaErrorLaunchTimeout);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchTimeout);
    // Waiting again on the same event succeeds: the timeout belonged to that one call and did not
    // spoil the event.
    EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);

    cudaCpuFailNextStreamSync(cudaErrorLaunchFailure);
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // a stream-sync fault is not a device fault
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
}

// Builds one valid linear texture description and reuses it throughout, so each failure can be put
// down to the armed fault and each success shows the description is sound.
TEST_F(Faults, TextureFaultFailsOneValidCreationAndCreatesNothing) {
    unsigned char* table = nullptr;
    ASSERT_EQ(cudaMalloc(&table, 256), cudaSuccess);
    // Each byte holds its own index, so a fetch at 200 must return 200.
    for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i);
    cudaResourceDesc res;
    // The zeroed resource and texture descriptors leave unset members at their defaults; for the
    // texture that means unnormalised coordinates and raw element reads, so a fetch returns the
    // stored byte.
    std::memset(&res, 0, sizeof res);
    res.resType = cudaResourceTypeLinear;
    res.res.linear.devPtr = table;
    res.res.linear.desc = cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindUnsigned);
    res.res.linear.sizeInBytes = 256;
    cudaTextureDesc td;
    std::memset(&td, 0, sizeof td);
    td.addressMode[0] = cudaAddressModeClamp;

    const cudaError_t errors[] = {cudaErrorMemoryAllocation, cudaErrorInvalidValue, cudaErrorNotSupported};
    for (cudaError_t err : errors) {
        SCOPED_TRACE(cudaGetErrorName(err));
        // An arbitrary non-zero handle shows whether a failing creation writes to its output;
        // starting from 0 would hide a store of 0.
        const cudaTextureObject_t untouched = 12345;
        cudaTextureObject_t tex = untouched;
        cudaCpuFailNextTexture(err);
        // Bad arguments are reported as such and leave the fault armed.
        EXPECT_EQ(cudaCreateTextureObject(nullptr, &res, &td, nullptr), cudaErrorInvalidValue);
        EXPECT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), err);
        EXPECT_EQ(tex, untouched);
        // The call with the null output failed first. Seeing err here shows that the later failure
        // is the one kept.
        EXPECT_EQ(cudaPeekAtLastError(), err);
        EXPECT_EQ(cudaGetLastError(), err);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        // Not a device fault: other work goes on, and only one creation fails.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        ASSERT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaSuccess);
        EXPECT_EQ(tex1Dfetch<unsigned char>(tex, 200), 200);
        EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    }
    // The default error is an exhausted resource; a cleared fault fails nothing.
    cudaTextureObject_t tex = 0;
    cudaCpuFailNextTexture();
    EXPECT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaErrorMemoryAllocation);
    cudaCpuFailNextTexture();
    cudaCpuClearFaults();
    ASSERT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaSuccess);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    // Other faults leave textures alone.
    cudaCpuFailNextMalloc();
    cudaCpuFailNextMemcpy();
    cudaCpuFailNextEvent();
    cudaCpuFailNextDeviceQuery();
    ASSERT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaSuccess);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    // None of these four faults has been used up by a texture call, so they are disarmed before
    // the table is freed.
    cudaCpuClearFaults();
    cudaFree(table);
}

// Five queries times three errors: each round arms one fault, sees it once, then runs all queries
// to show that nothing is left over.
TEST_F(Faults, DeviceQueryFaultFailsTheNextQueryOfAnyKind) {
    // Each query with a sentinel output, what it stores when it fails and what it stores when it works.
    struct Query {
        const char* what;
        cudaError_t (*call)(int* out);
        // The first three queries store 0 when they fail, while the last two leave the caller's -7
        // alone. Callers can rely on this difference.
        int onFailure;
        int onSuccess;
    };
    const Query queries[] = {
        {"cudaGetDeviceCount", [](int* o) { return cudaGetDeviceCount(o); }, 0, 1},
        {"cudaDriverGetVersion", [](int* o) { return cudaDriverGetVersion(o); }, 0, 10020},
        {"cudaRuntimeGetVersion", [](int* o) { return cudaRuntimeGetVersion(o); }, 0, 10020},
        {"cudaGetDeviceProperties",
         [](int* o) {
             // The sentinel goes in through prop.major and comes out the same way, so one int
             // shows whether the failed call touched the structure.
             cudaDeviceProp prop;
             std::memset(&prop, 0, sizeof prop);
             prop.major = *o;
             const cudaError_t e = cudaGetDeviceProperties(&prop, 0);
             *o = prop.major;
             return e;
         },
         -7, 7},
        {"cudaDeviceGetAttribute",
         [](int* o) { return cudaDeviceGetAttribute(o, cudaDevAttrComputeCapabilityMajor, 0); }, -7, 7},
    };
    const cudaError_t errors[] = {cudaErrorInitializationError, cudaErrorNoDevice, cudaErrorInsufficientDriver};
    for (const Query& q : queries) {
        for (cudaError_t err : errors) {
            SCOPED_TRACE(std::string(q.what) + " " + cudaGetErrorName(err));
            cudaCpuFailNextDeviceQuery(err);
            // The sentinel differs from 0 and from all success values, so "stored zero", "left
            // alone" and "worked" can be told apart.
            int out = -7;
            EXPECT_EQ(q.call(&out), err);
            EXPECT_EQ(out, q.onFailure);
            EXPECT_EQ(cudaPeekAtLastError(), err);
            EXPECT_EQ(cudaGetLastError(), err);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // not a device fault
            // Only one query fails, whichever kind comes next.
            out = -7;
            EXPECT_EQ(q.call(&out), cudaSuccess);
            EXPECT_EQ(out, q.onSuccess);
            for (const Query& other : queries) {
                int o = -7;
                EXPECT_EQ(other.call(&o), cudaSuccess) << other.what;
            }
        }
    }
    // The next query of any kind takes the fault.
    cudaCpuFailNextDeviceQuery();
    // The version query comes first and uses up the fault, so the count query after it works. With
    // no argument given, the error is cudaErrorInitializationError.
    int count = -1, version = -1;
    EXPECT_EQ(cudaRuntimeGetVersion(&version), cudaErrorInitializationError);
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    // A query with bad arguments is refused as such and leaves the fault armed.
    cudaCpuFailNextDeviceQuery();
    cudaDeviceProp prop;
    EXPECT_EQ(cudaGetDeviceCount(nullptr), cudaErrorInvalidValue);
    // There is one device, index 0, so 5 is out of range. The refused call leaves the fault for
    // the version query below.
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 5), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaDriverGetVersion(&version), cudaErrorInitializationError);
    // Cleared, it fails nothing; other calls never take it.
    cudaCpuFailNextDeviceQuery();
    cudaCpuClearFaults();
    EXPECT_EQ(cudaDriverGetVersion(&version), cudaSuccess);
    cudaCpuFailNextDeviceQuery();
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    EXPECT_EQ(cudaMemset(p, 0, 64), cudaSuccess);
    int device = -1;
    // Despite its name, cudaGetDevice is not one of the queries that take this fault; it passes
    // like the memory calls around it.
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInitializationError);
    // The failed query replaced the 1 stored earlier with 0.
    EXPECT_EQ(count, 0);
    cudaGetLastError();
}

}  // namespace

// cudaCpuFailAfter takes the number of calls to let pass, then fails one. A count of 2 fails the
// third call, and 0 fails the very next.
TEST_F(Faults, CountedFaultFailsTheChosenCallOfItsKindOnly) {
    unsigned char* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 64), cudaSuccess);
    unsigned char host[64] = {};
    // Every copy counts, failed or not; the fault lets two pass and fails the third.
    const unsigned long long before = cudaCpuFaultCalls(cudaCpuFaultMemcpy);
    ASSERT_EQ(cudaCpuFailAfter(cudaCpuFaultMemcpy, 2, cudaErrorInvalidValue), cudaSuccess);
    EXPECT_EQ(cudaEventCreate(nullptr), cudaErrorInvalidValue);  // another kind: not counted here
    (void)cudaGetLastError();
    const cudaError_t expected[] = {cudaSuccess, cudaSuccess, cudaErrorInvalidValue, cudaSuccess};
    for (cudaError_t e : expected) EXPECT_EQ(cudaMemcpy(dev, host, sizeof host, cudaMemcpyHostToDevice), e);
    // The counter is a running total, so only the difference from the baseline is meaningful: four
    // copies, the failed one included.
    EXPECT_EQ(cudaCpuFaultCalls(cudaCpuFaultMemcpy) - before, 4u);
    // The successful fourth copy did not wipe the error set by the third.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

    // Arming again replaces the count; clearing disarms a fault still waiting for its call.
    ASSERT_EQ(cudaCpuFailAfter(cudaCpuFaultMemcpy, 5, cudaErrorInvalidValue), cudaSuccess);
    ASSERT_EQ(cudaCpuFailAfter(cudaCpuFaultMemcpy, 0, cudaErrorLaunchFailure), cudaSuccess);
    // The replaced arming would have let five copies pass and then given another error, so this
    // result shows that both count and error were overwritten.
    EXPECT_EQ(cudaMemcpy(dev, host, sizeof host, cudaMemcpyHostToDevice), cudaErrorLaunchFailure);
    ASSERT_EQ(cudaCpuFailAfter(cudaCpuFaultMemcpy, 1, cudaErrorInvalidValue), cudaSuccess);
    cudaCpuClearFaults();
    // The cleared fault would have hit the second copy, so three successes are enough to show it
    // is gone.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cudaMemcpy(dev, host, sizeof host, cudaMemcpyHostToDevice), cudaSuccess);
    (void)cudaGetLastError();

    // A fault that reports cudaSuccess would be no fault, so it is refused, as is a kind outside
    // the known ones.
    EXPECT_EQ(cudaCpuFailAfter(cudaCpuFaultMemcpy, 0, cudaSuccess), cudaErrorInvalidValue);
    EXPECT_EQ(cudaCpuFailAfter(static_cast<cudaCpuFaultKind>(99), 0, cudaErrorInvalidValue), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

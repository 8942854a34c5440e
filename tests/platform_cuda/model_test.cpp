// model_test.cpp - kernels in CUDA's own model: barriers, shared memory, warp collectives, atomics,
// constant memory and the launch checks, against plain loops written from CUDA's documented semantics
#include "device_fixture.h"

#include <cuda_model.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <unistd.h>
#endif

namespace {

std::vector<int> workerCounts() {
    const int hw = int(std::max(4u, std::thread::hardware_concurrency()));
    return {1, 3, hw};
}

unsigned linearThread() { return (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x; }

// Each thread writes its slot, then reads another thread's slot of another warp: only a barrier that
// holds every warp of the block makes the read see the write.
__global__ void rotateThroughShared(const int* in, int* out, int shift) {
    LUMO_SHARED(int[1024], slots);
    const unsigned n = blockDim.x * blockDim.y * blockDim.z;
    const unsigned t = linearThread();
    const size_t base = size_t(blockIdx.x) * n;
    slots[t] = in[base + t] * 3;
    __syncthreads();
    out[base + t] = slots[(t + unsigned(shift)) % n];
}

// A tree reduction in static shared memory; every block leaves its sum.
__global__ void blockSums(const int* in, int* sums, unsigned count) {
    LUMO_SHARED(int[256], partial);
    const unsigned t = threadIdx.x;
    const unsigned i = blockIdx.x * blockDim.x + t;
    partial[t] = i < count ? in[i] : 0;
    __syncthreads();
    for (unsigned step = blockDim.x / 2; step > 0; step /= 2) {
        if (t < step) partial[t] += partial[t + step];
        __syncthreads();
    }
    if (t == 0) sums[blockIdx.x] = partial[0];
}

// The same reduction in dynamic shared memory, sized by the launch.
__global__ void blockSumsDynamic(const int* in, int* sums, unsigned count) {
    LUMO_DYNAMIC_SHARED(int, partial);
    const unsigned t = threadIdx.x;
    const unsigned i = blockIdx.x * blockDim.x + t;
    partial[t] = i < count ? in[i] : 0;
    __syncthreads();
    for (unsigned step = blockDim.x / 2; step > 0; step /= 2) {
        if (t < step) partial[t] += partial[t + step];
        __syncthreads();
    }
    if (t == 0) sums[blockIdx.x] = partial[0];
}

std::vector<int> sumsOfBlocks(const std::vector<int>& in, unsigned block) {
    std::vector<int> s((in.size() + block - 1) / block, 0);
    for (size_t i = 0; i < in.size(); ++i) s[i / block] += in[i];
    return s;
}

template <class T>
struct DeviceArray {
    T* p = nullptr;
    size_t n = 0;
    explicit DeviceArray(size_t count) : n(count) { EXPECT_EQ(cudaSuccess, cudaMalloc(&p, count * sizeof(T))); }
    DeviceArray(const std::vector<T>& v) : DeviceArray(v.size()) {
        EXPECT_EQ(cudaSuccess, cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice));
    }
    ~DeviceArray() { cudaFree(p); }
    std::vector<T> get() const {
        std::vector<T> v(n);
        EXPECT_EQ(cudaSuccess, cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost));
        return v;
    }
};

std::vector<int> pattern(size_t n, int seed) {
    std::vector<int> v(n);
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    for (int& e : v) {
        x = x * 1664525u + 1013904223u;
        e = int(x >> 20) - 2048;
    }
    return v;
}

class ExecutionModel : public DeviceTest {};

TEST_F(ExecutionModel, BarrierHoldsEveryWarpOfTheBlock) {
    struct Case {
        dim3 block;
        int shift;
    };
    const Case cases[] = {{dim3(256), 97},     {dim3(1024), 511}, {dim3(16, 16), 33},
                          {dim3(8, 4, 2), 40}, {dim3(48), 47},    {dim3(1), 0}};
    for (int workers : workerCounts()) {
        cudaCpuSetWorkerCount(workers);
        for (const Case& c : cases) {
            const unsigned n = c.block.x * c.block.y * c.block.z;
            const unsigned blocks = 7;
            const std::vector<int> in = pattern(size_t(n) * blocks, int(n));
            DeviceArray<int> dIn(in), dOut(in.size());
            ASSERT_EQ(cudaSuccess, cudacpu::launchKernel(rotateThroughShared, dim3(blocks), c.block, 0,
                                                         cudaStreamPerThread, dIn.p, dOut.p, c.shift));
            ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(cudaStreamPerThread));
            const std::vector<int> out = dOut.get();
            for (unsigned b = 0; b < blocks; ++b)
                for (unsigned t = 0; t < n; ++t)
                    ASSERT_EQ(in[size_t(b) * n + (t + unsigned(c.shift)) % n] * 3, out[size_t(b) * n + t])
                        << "workers " << workers << " block " << b << " thread " << t << " of " << n;
        }
    }
}

TEST_F(ExecutionModel, SharedMemoryServesBlockAfterBlock) {
    const unsigned count = 256 * 40 + 17;
    const std::vector<int> in = pattern(count, 5);
    const std::vector<int> expected = sumsOfBlocks(in, 256);
    for (int workers : workerCounts()) {
        cudaCpuSetWorkerCount(workers);
        DeviceArray<int> dIn(in), dStatic(expected.size()), dDynamic(expected.size());
        const dim3 grid(unsigned(expected.size()));
        ASSERT_EQ(cudaSuccess,
                  cudacpu::launchKernel(blockSums, grid, dim3(256), 0, cudaStreamPerThread, dIn.p, dStatic.p, count));
        ASSERT_EQ(cudaSuccess, cudacpu::launchKernel(blockSumsDynamic, grid, dim3(256), 256 * sizeof(int),
                                                     cudaStreamPerThread, dIn.p, dDynamic.p, count));
        ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(cudaStreamPerThread));
        EXPECT_EQ(expected, dStatic.get()) << "workers " << workers;
        EXPECT_EQ(expected, dDynamic.get()) << "workers " << workers;
    }
}

// Warp collectives: a reduction by shuffles down, a butterfly, broadcasts within segments, an
// inclusive scan by shuffles up and the votes, each lane writing its results.
__global__ void warpCollectives(const int* in, int* out, unsigned count) {
    const unsigned t = threadIdx.x;
    const unsigned lane = t & 31u;
    const unsigned first = t & ~31u;
    const unsigned lanes = count - first < 32 ? count - first : 32;
    const unsigned mask = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1u;
    const int v = in[t];
    int sum = v;
    for (int d = 16; d > 0; d /= 2) sum += __shfl_down_sync(mask, sum, unsigned(d));
    int butterfly = v;
    for (int d = 1; d < 32; d *= 2) butterfly = std::max(butterfly, __shfl_xor_sync(mask, butterfly, d));
    const int segmentFirst = __shfl_sync(mask, v, 0, 8);
    int scan = v;
    for (unsigned d = 1; d < 32; d *= 2) {
        const int up = __shfl_up_sync(mask, scan, d);
        if (lane >= d) scan += up;
    }
    const unsigned ballot = __ballot_sync(mask, v & 1);
    const int any = __any_sync(mask, v > 2000);
    const int all = __all_sync(mask, v > -2049);
    int* o = out + size_t(t) * 7;
    o[0] = sum;
    o[1] = butterfly;
    o[2] = segmentFirst;
    o[3] = scan;
    o[4] = int(ballot);
    o[5] = any;
    o[6] = all;
}

TEST_F(ExecutionModel, WarpCollectivesFollowTheLaneRules) {
    for (unsigned count : {32u, 64u, 96u, 48u, 5u}) {
        const std::vector<int> in = pattern(count, int(count) + 11);
        DeviceArray<int> dIn(in), dOut(size_t(count) * 7);
        ASSERT_EQ(cudaSuccess, cudacpu::launchKernel(warpCollectives, dim3(1), dim3(count), 0, cudaStreamPerThread,
                                                     dIn.p, dOut.p, count));
        ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(cudaStreamPerThread));
        const std::vector<int> out = dOut.get();
        for (unsigned t = 0; t < count; ++t) {
            const unsigned first = t & ~31u, lane = t & 31u;
            const unsigned lanes = std::min(32u, count - first);
            // Shuffle down by d reads the caller's own value where lane + d leaves the warp's lanes, and
            // (for a partial warp) reads 0 from lanes outside the mask, which never arrive.
            std::vector<int> s(32, 0);
            for (unsigned l = 0; l < lanes; ++l) s[l] = in[first + l];
            for (int d = 16; d > 0; d /= 2) {
                std::vector<int> next(s);
                for (unsigned l = 0; l < lanes; ++l)
                    next[l] = s[l] + (l + unsigned(d) < 32 ? s[l + unsigned(d)] : s[l]);
                s = next;
            }
            int butterfly = in[t];
            {
                std::vector<int> b(32, 0);
                for (unsigned l = 0; l < lanes; ++l) b[l] = in[first + l];
                for (int d = 1; d < 32; d *= 2) {
                    std::vector<int> next(b);
                    for (unsigned l = 0; l < lanes; ++l) next[l] = std::max(b[l], b[l ^ unsigned(d)]);
                    b = next;
                }
                butterfly = b[lane];
            }
            int scan = 0;
            for (unsigned l = 0; l <= lane; ++l) scan += in[first + l];
            unsigned ballot = 0;
            bool any = false, all = true;
            for (unsigned l = 0; l < lanes; ++l) {
                if (in[first + l] & 1) ballot |= 1u << l;
                any = any || in[first + l] > 2000;
                all = all && in[first + l] > -2049;
            }
            const int* o = &out[size_t(t) * 7];
            EXPECT_EQ(s[lane], o[0]) << "count " << count << " thread " << t;
            EXPECT_EQ(butterfly, o[1]) << "count " << count << " thread " << t;
            EXPECT_EQ(in[first + (lane & ~7u)], o[2]) << "count " << count << " thread " << t;
            EXPECT_EQ(scan, o[3]) << "count " << count << " thread " << t;
            EXPECT_EQ(int(ballot), o[4]) << "count " << count << " thread " << t;
            EXPECT_EQ(int(any), o[5]);
            EXPECT_EQ(int(all), o[6]);
        }
    }
}

__global__ void barrierReductions(const int* in, int* out) {
    const unsigned t = threadIdx.x;
    const int v = in[t];
    const int count = __syncthreads_count(v > 0);
    const int all = __syncthreads_and(v > -3000);
    const int any = __syncthreads_or(v > 2040);
    if (t == 0) {
        out[0] = count;
        out[1] = all;
        out[2] = any;
    }
}

TEST_F(ExecutionModel, BarrierReductionsCountTheBlock) {
    const std::vector<int> in = pattern(200, 3);
    DeviceArray<int> dIn(in), dOut(3);
    ASSERT_EQ(cudaSuccess,
              cudacpu::launchKernel(barrierReductions, dim3(1), dim3(200), 0, cudaStreamPerThread, dIn.p, dOut.p));
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(cudaStreamPerThread));
    const std::vector<int> out = dOut.get();
    EXPECT_EQ(std::count_if(in.begin(), in.end(), [](int v) { return v > 0; }), out[0]);
    EXPECT_EQ(1, out[1]);
    EXPECT_EQ(int(std::any_of(in.begin(), in.end(), [](int v) { return v > 2040; })), out[2]);
}

// Contention: every thread of every block adds into 16 bins, raises a maximum and adds floats by a
// compare-and-swap loop.
__global__ void contendedAtomics(const int* in, unsigned count, unsigned* bins, int* maximum, float* total) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= count) return;
    atomicAdd(&bins[unsigned(in[i]) & 15u], 1u);
    atomicMax(maximum, in[i]);
    atomicAdd(total, 0.5f);
    atomicAdd(total, -0.25f);
}

TEST_F(ExecutionModel, AtomicsUnderContentionLoseNoUpdate) {
    const unsigned count = 128 * 97 + 3;
    const std::vector<int> in = pattern(count, 9);
    std::vector<unsigned> bins(16, 0);
    for (int v : in) ++bins[unsigned(v) & 15u];
    for (int workers : workerCounts()) {
        cudaCpuSetWorkerCount(workers);
        DeviceArray<int> dIn(in), dMax(std::vector<int>{-100000});
        DeviceArray<unsigned> dBins(std::vector<unsigned>(16, 0));
        DeviceArray<float> dTotal(std::vector<float>{0.0f});
        ASSERT_EQ(cudaSuccess, cudacpu::launchKernel(contendedAtomics, dim3((count + 127) / 128), dim3(128), 0,
                                                     cudaStreamPerThread, dIn.p, count, dBins.p, dMax.p, dTotal.p));
        ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(cudaStreamPerThread));
        EXPECT_EQ(bins, dBins.get());
        EXPECT_EQ(*std::max_element(in.begin(), in.end()), dMax.get()[0]);
        // Sums of quarters stay exact in a float at this size, in any order.
        EXPECT_EQ(0.25f * float(count), dTotal.get()[0]);
    }
}

__constant__ float g_taps[8];

__global__ void applyConstantTaps(const float* in, float* out, unsigned count) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < count) out[i] = in[i] * g_taps[i & 7u];
}

TEST_F(ExecutionModel, ConstantMemoryHoldsWhatWasUploaded) {
    const float taps[8] = {0.5f, 1.0f, -2.0f, 0.25f, 3.0f, -0.125f, 8.0f, 1.5f};
    ASSERT_EQ(cudaSuccess, cudaMemcpyToSymbol(g_taps, taps, sizeof taps));
    std::vector<float> in(100);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(i) - 50.0f;
    DeviceArray<float> dIn(in), dOut(in.size());
    ASSERT_EQ(cudaSuccess, cudacpu::launchKernel(applyConstantTaps, dim3(4), dim3(32), 0, cudaStreamPerThread, dIn.p,
                                                 dOut.p, unsigned(in.size())));
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(cudaStreamPerThread));
    const std::vector<float> out = dOut.get();
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(in[i] * taps[i & 7], out[i]);
}

// Threads past the first 128 leave before the barrier the others wait at: on a device the block hangs.
__global__ void missedBarrier(int* out) {
    if (threadIdx.x >= 128) return;
    out[threadIdx.x] = 1;
    __syncthreads();
    out[threadIdx.x] = 2;
}

// Lane 31 never joins the shuffle its warp's other lanes wait at.
__global__ void missedShuffle(int* out) {
    if (threadIdx.x == 31) return;
    out[threadIdx.x] = __shfl_sync(0xffffffffu, int(threadIdx.x), 0);
}

TEST_F(ExecutionModel, ABlockThatWouldHangIsReportedNotWaitedFor) {
    DeviceArray<int> dOut(256);
    // One block: blocks of one launch run at once on several workers, and each would write the same out[threadIdx.x].
    EXPECT_EQ(cudaErrorLaunchFailure,
              cudacpu::launchKernel(missedBarrier, dim3(1), dim3(256), 0, cudaStreamPerThread, dOut.p));
    EXPECT_EQ(cudaErrorLaunchFailure, cudaGetLastError());
    EXPECT_EQ(cudaErrorLaunchFailure,
              cudacpu::launchKernel(missedShuffle, dim3(1), dim3(64), 0, cudaStreamPerThread, dOut.p));
    EXPECT_EQ(cudaErrorLaunchFailure, cudaGetLastError());
    // The device goes on serving launches.
    const std::vector<int> in = pattern(256, 1);
    DeviceArray<int> dIn(in), dSums(1);
    EXPECT_EQ(cudaSuccess,
              cudacpu::launchKernel(blockSums, dim3(1), dim3(256), 0, cudaStreamPerThread, dIn.p, dSums.p, 256u));
    EXPECT_EQ(std::accumulate(in.begin(), in.end(), 0), dSums.get()[0]);
}

__global__ void bigStaticTile(int* out) {
    LUMO_SHARED(int[10240], tile);  // 40 KiB
    tile[threadIdx.x] = int(threadIdx.x);
    __syncthreads();
    out[threadIdx.x] = tile[blockDim.x - 1 - threadIdx.x];
}

TEST_F(ExecutionModel, LaunchesADeviceRefusesAreRefusedWithItsStatus) {
    DeviceArray<int> dOut(2048);
    struct Case {
        dim3 grid, block;
        size_t shared;
        cudaError_t expected;
    };
    const Case cases[] = {
        {dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(33, 32), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
        {dim3(1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(256), 49153, cudaErrorInvalidValue},
        {dim3(1), dim3(256), 49152, cudaSuccess},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, cudacpu::launchKernel(blockSumsDynamic, c.grid, c.block, c.shared, cudaStreamPerThread,
                                                    dOut.p, dOut.p + 1024, 0u))
            << c.block.x << "x" << c.block.y << "x" << c.block.z << " shared " << c.shared;
        EXPECT_EQ(c.expected, cudaGetLastError());
    }
    // Static and dynamic shared memory count together; an opt-in raises the dynamic part up to the
    // device's maximum for its compute capability.
    cudacpu::declareStaticShared(bigStaticTile, 40960);
    EXPECT_EQ(cudaSuccess, cudacpu::launchKernel(bigStaticTile, dim3(1), dim3(64), 8192, cudaStreamPerThread, dOut.p));
    EXPECT_EQ(cudaErrorInvalidValue,
              cudacpu::launchKernel(bigStaticTile, dim3(1), dim3(64), 8193, cudaStreamPerThread, dOut.p));
    cudaCpuSetComputeCapability(8, 6);
    cudaDeviceProp prop;
    ASSERT_EQ(cudaSuccess, cudaGetDeviceProperties(&prop, 0));
    EXPECT_EQ(101376u, prop.sharedMemPerBlockOptin);
    EXPECT_EQ(cudaErrorInvalidValue,
              cudaFuncSetAttribute(bigStaticTile, cudaFuncAttributeMaxDynamicSharedMemorySize, 101376 - 40960 + 1));
    ASSERT_EQ(cudaSuccess,
              cudaFuncSetAttribute(bigStaticTile, cudaFuncAttributeMaxDynamicSharedMemorySize, 101376 - 40960));
    EXPECT_EQ(cudaSuccess,
              cudacpu::launchKernel(bigStaticTile, dim3(1), dim3(64), 101376 - 40960, cudaStreamPerThread, dOut.p));
    EXPECT_EQ(cudaErrorInvalidValue,
              cudacpu::launchKernel(bigStaticTile, dim3(1), dim3(64), 101376 - 40960 + 1, cudaStreamPerThread, dOut.p));
    const std::vector<int> out = dOut.get();
    for (int t = 0; t < 64; ++t) EXPECT_EQ(63 - t, out[size_t(t)]);
    EXPECT_EQ(cudaErrorInvalidValue,
              cudaFuncSetAttribute(bigStaticTile, cudaFuncAttributeMaxDynamicSharedMemorySize, -1));
    cudaGetLastError();
    // Back to what a kernel gets without an opt-in, for a repeated run.
    ASSERT_EQ(cudaSuccess, cudaFuncSetAttribute(bigStaticTile, cudaFuncAttributeMaxDynamicSharedMemorySize, 8192));
}

#if defined(__SANITIZE_ADDRESS__)
// Each thread leaves the address of a byte of its own stack.
__global__ void stackAddresses(uintptr_t* at) {
    volatile char local = 0;
    at[linearThread()] = reinterpret_cast<uintptr_t>(&local) + local;
}

// A thread's fiber ends by switching away from inside its entry frames, whose red zones the address
// sanitizer still has marked. The stacks go when their worker ends: memory mapped later at those
// addresses (a device allocation) must not read as a dead stack frame, or a fill of it fails.
TEST_F(ExecutionModel, StacksOfFibersLeaveNoRedZonesWhenTheyGo) {
    cudaCpuSetWorkerCount(1);  // the launching thread runs the blocks on stacks of its own
    const unsigned n = 64;
    DeviceArray<uintptr_t> dAt(n);
    std::thread worker([&] {
        EXPECT_EQ(cudaSuccess, cudacpu::launchKernel(stackAddresses, dim3(1), dim3(n), 0, 0, dAt.p));
        EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
    });
    worker.join();  // its stacks are unmapped
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    for (uintptr_t a : dAt.get()) {
        // From the thread's byte to the end of its page: the frames of the fiber's entry lie above it.
        const uintptr_t end = (a + page) & ~(page - 1);
        EXPECT_EQ(nullptr, __asan_region_is_poisoned(reinterpret_cast<void*>(a), end - a)) << std::hex << a;
    }
}
#endif

}  // namespace

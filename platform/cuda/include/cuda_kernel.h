// cuda_kernel.h - the kernel model: kernels as function objects, launch helpers over the device's worker pool
#ifndef QUORVEX_CUDA_KERNEL_H
#define QUORVEX_CUDA_KERNEL_H

#include <cuda_runtime.h>

#include <stddef.h>

#include <new>

// A kernel is a function object with plain data members (pointers, pitches,
// sizes, tables by pointer) and a call operator marked LUMO_DEVICE:
//
//   struct Invert {
//       const uint8_t* src; uint8_t* dst; size_t pitch;
//       LUMO_DEVICE void operator()(unsigned x, unsigned y) const {
//           dst[y * pitch + x] = 255 - src[y * pitch + x];
//       }
//   };
//   cudacpu::launchPixels(grid, block, cudaStreamPerThread, w, h, Invert{s, d, p});
//
// A kernel allocates nothing, throws nothing and touches no globals, so the
// same source serves a CUDA build.
#ifdef __CUDACC__
#define LUMO_DEVICE __host__ __device__ inline
#define LUMO_DEVICE_ONLY __device__ inline
#else
#define LUMO_DEVICE inline
#define LUMO_DEVICE_ONLY inline
#endif
// LUMO_DEVICE_ONLY marks the call operators of kernels that read textures (tex1Dfetch, tex3D, ...):
// on a CUDA device those fetches exist in device code only.
//
// LUMO_HOST_PASS marks a kernel that is a host form only (a fused CPU pass, vector rows): it runs on
// this device layer; a CUDA device never compiles it and refuses its launch (cudaErrorNotSupported).
#define LUMO_HOST_PASS using HostPass = void;

// Atomic read-modify-write on memory that several threads of a launch share, with the runtime's
// names: atomicAdd returns the value before the addition; atomicMaxFloat raises *address to
// `value` when that is larger (a compare-and-swap loop on the bits; a NaN never wins) and returns
// the value before. Both are sequentially consistent on this device layer. On a CUDA device they
// are device functions, so an operator that calls them is marked LUMO_DEVICE_ONLY.
inline int atomicAdd(int* address, int value) { return __atomic_fetch_add(address, value, __ATOMIC_SEQ_CST); }
inline unsigned int atomicAdd(unsigned int* address, unsigned int value) {
    return __atomic_fetch_add(address, value, __ATOMIC_SEQ_CST);
}
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
    return __atomic_fetch_add(address, value, __ATOMIC_SEQ_CST);
}
inline float atomicMaxFloat(float* address, float value) {
    float old;
    __atomic_load(address, &old, __ATOMIC_SEQ_CST);
    while (value > old &&
           !__atomic_compare_exchange(address, &old, &value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
    return old;
}

namespace cudacpu {

// Whether the device runs host passes, so that the fused CPU forms are the ones to pick. The CPU
// device layer does; a CUDA device runs the staged kernels.
constexpr bool kHostPasses = true;

// Kernels that have a GPU form in CUDA's execution model (cuda_model.h) pick it over their fused
// CPU pass when this is false: on a CUDA device always, here when QUORVEX_GPU_FORMS=1 (or
// cudaCpuSetGpuForms) asks for the GPU forms, as the tests that compare the two do.
CUDACPU_API bool gpuFormsRequested();
inline bool hostPasses() { return !gpuFormsRequested(); }

// Runs fused(0) where the fused CPU pass is the road (hostPasses()), gpu(0) otherwise. With generic
// lambdas ([&](auto) { ... }) a GPU build compiles only the GPU form's side: the fused pass and the
// launch helper it goes through are never instantiated there.
template <class Fused, class Gpu>
inline void pickForm(Fused&& fused, Gpu&& gpu) {
    if (hostPasses())
        fused(0);
    else
        gpu(0);
}

namespace detail {

// Runs fn(ctx, b, e) over sub-ranges [b, e) of [0, units).
using RangeFn = void (*)(const void* ctx, size_t begin, size_t end);

// How a launch is spread: ranges are at least `minBand` units long and start
// at multiples of `align` units; a launch whose estimated work (threads or
// pixels) is below `inlineBelow`, or that has a single band, runs on the
// calling thread alone.
struct Spread {
    size_t units;
    size_t minBand;
    size_t work;
    size_t inlineBelow;
    size_t align;
    // Dynamic shared memory the launch asks for per block; more than a block gets (48 KiB)
    // fails the launch as CUDA fails it (cudaErrorInvalidValue).
    size_t sharedBytes = 0;
};

// How a launch's task (with the kernel it points to) is copied to the heap, for work that runs
// after its launch has returned (the checking mode's deferred streams): `copy` makes the copy
// (null when memory is short), `run` is the task's RangeFn on the copy, `destroy` frees it.
// `failed`, when given, tells after the run whether the kernel failed (a fault that shows at the
// next synchronising call).
struct Clone {
    void* (*copy)(const void* task);
    RangeFn run;
    void (*destroy)(void* copy);
    bool (*failed)(const void* copy) = nullptr;
};

// Validates the configuration and the stream, applies injected faults, runs
// the work in order on the stream and returns the launch status (also
// recorded as the thread's last error when it is not cudaSuccess). A launch
// that gives `clone` may run later, from a copy of its task.
CUDACPU_API cudaError_t launch(dim3 grid, dim3 block, cudaStream_t stream, const Spread& spread, RangeFn fn,
                               const void* ctx, const Clone* clone = nullptr);

// A task of the forms below (a `k` pointing to the kernel) with its own copy of the kernel.
template <class Task, class K>
struct Owned {
    K kernel;
    Task task;
    static void* copy(const void* t) {
        const Task& from = *static_cast<const Task*>(t);
        Owned* o = new (std::nothrow) Owned{*from.k, from};
        if (o) o->task.k = &o->kernel;
        return o;
    }
    static void run(const void* c, size_t b, size_t e) { Task::run(&static_cast<const Owned*>(c)->task, b, e); }
    static void destroy(void* c) { delete static_cast<Owned*>(c); }
    static constexpr Clone kClone{&copy, &run, &destroy};
};

// The copy of a launch of kernel K for deferred work, or none: a host pass (LUMO_HOST_PASS) may
// keep host state of its caller (a counter on the stack) and runs at its launch.
template <class K, class = void>
struct IsHostPass {
    static constexpr bool value = false;
};
template <class K>
struct IsHostPass<K, typename K::HostPass> {
    static constexpr bool value = true;
};
template <class Task, class K>
inline const Clone* cloneOf() {
    return IsHostPass<K>::value ? nullptr : &Owned<Task, K>::kClone;
}

// Runs fn over [0, units) on the pool without launch semantics.
CUDACPU_API void parallelRun(const Spread& spread, RangeFn fn, const void* ctx);

constexpr size_t kInlinePixels = 65536;
constexpr size_t kMinPixelBand = 4096;

inline size_t threadCount(dim3 grid, dim3 block) {
    return size_t(grid.x) * grid.y * grid.z * size_t(block.x) * block.y * block.z;
}

template <class K>
struct PixelTask {
    const K* k;
    unsigned width;
    // Pixels [b, e) in row-major order: whole rows, or parts of rows when a
    // band starts or ends inside one (launches of few rows still spread).
    static void run(const void* c, size_t b, size_t e) {
        const PixelTask& t = *static_cast<const PixelTask*>(c);
        const K& kernel = *t.k;
        size_t y = b / t.width;
        unsigned x = unsigned(b - y * t.width);
        while (b < e) {
            const size_t left = e - b;
            const unsigned xEnd = left < size_t(t.width - x) ? unsigned(x + left) : t.width;
            for (unsigned xi = x; xi < xEnd; ++xi) kernel(xi, unsigned(y));
            b += xEnd - x;
            x = 0;
            ++y;
        }
    }
};

template <class K>
struct RowTask {
    const K* k;
    static void run(const void* c, size_t b, size_t e) {
        const K& kernel = *static_cast<const RowTask*>(c)->k;
        for (size_t y = b; y < e; ++y) kernel(unsigned(y));
    }
};

template <class K>
struct BlockTask {
    const K* k;
    unsigned gx, gy;
    static void run(const void* c, size_t b, size_t e) {
        const BlockTask& t = *static_cast<const BlockTask*>(c);
        const K& kernel = *t.k;
        const size_t perSlice = size_t(t.gx) * t.gy;
        for (size_t i = b; i < e; ++i) {
            const size_t z = i / perSlice;
            const size_t r = i - z * perSlice;
            const size_t y = r / t.gx;
            kernel(dim3(unsigned(r - y * t.gx), unsigned(y), unsigned(z)));
        }
    }
};

template <class K>
struct ItemTask {
    const K* k;
    static void run(const void* c, size_t b, size_t e) {
        const K& kernel = *static_cast<const ItemTask*>(c)->k;
        for (size_t i = b; i < e; ++i) kernel(i);
    }
};

template <class F>
struct RangeTask {
    const F* f;
    size_t begin;
    static void run(const void* c, size_t b, size_t e) {
        const RangeTask& t = *static_cast<const RangeTask*>(c);
        (*t.f)(t.begin + b, t.begin + e);
    }
};

}  // namespace detail

// Per-pixel form: k(x, y) for every 0 <= x < width, 0 <= y < height. grid and
// block are the configuration the caller computed; they are validated, the
// domain is width x height.
template <class K>
cudaError_t launchPixels(dim3 grid, dim3 block, cudaStream_t stream, unsigned width, unsigned height, const K& k) {
    detail::PixelTask<K> task{&k, width};
    const size_t pixels = size_t(width) * height;
    const size_t threads = detail::threadCount(grid, block);
    // Bands of whole rows when there are rows enough, else of pixels.
    const size_t align = height >= 256 ? width : 1;
    const detail::Spread s{pixels, detail::kMinPixelBand, pixels > threads ? pixels : threads, detail::kInlinePixels,
                           align};
    return detail::launch(grid, block, stream, s, &detail::PixelTask<K>::run, &task,
                          detail::cloneOf<detail::PixelTask<K>, K>());
}

// Per-row form: k(y) for each row; the kernel loops over its row itself.
template <class K>
cudaError_t launchRows(dim3 grid, dim3 block, cudaStream_t stream, unsigned rows, const K& k) {
    detail::RowTask<K> task{&k};
    const size_t threads = detail::threadCount(grid, block);
    const size_t rowWork = size_t(rows) * 64;
    const detail::Spread s{rows, 1, rowWork > threads ? rowWork : threads, detail::kInlinePixels, 1};
    return detail::launch(grid, block, stream, s, &detail::RowTask<K>::run, &task,
                          detail::cloneOf<detail::RowTask<K>, K>());
}

// Per-block form: k(blockIdx) for every block of the grid. A block's whole
// work runs in one worker (it stands for shared memory and barriers), so a
// launch of two blocks or more is always spread over the pool.
template <class K>
cudaError_t launchBlocks(dim3 grid, dim3 block, cudaStream_t stream, const K& k) {
    detail::BlockTask<K> task{&k, grid.x, grid.y};
    const size_t blocks = size_t(grid.x) * grid.y * grid.z;
    const detail::Spread s{blocks, 1, blocks, 2, 1};
    return detail::launch(grid, block, stream, s, &detail::BlockTask<K>::run, &task,
                          detail::cloneOf<detail::BlockTask<K>, K>());
}

// Per-block form of a kernel that asks for `sharedBytes` of dynamic shared memory per block
// (the kernel keeps what it needs in its own frame; only the request is checked).
template <class K>
cudaError_t launchBlocks(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream, const K& k) {
    detail::BlockTask<K> task{&k, grid.x, grid.y};
    const size_t blocks = size_t(grid.x) * grid.y * grid.z;
    detail::Spread s{blocks, 1, blocks, 2, 1};
    s.sharedBytes = sharedBytes;
    return detail::launch(grid, block, stream, s, &detail::BlockTask<K>::run, &task,
                          detail::cloneOf<detail::BlockTask<K>, K>());
}

// 1-D form: k(i) for 0 <= i < count.
template <class K>
cudaError_t launchItems(dim3 grid, dim3 block, cudaStream_t stream, size_t count, const K& k) {
    detail::ItemTask<K> task{&k};
    const size_t threads = detail::threadCount(grid, block);
    const detail::Spread s{count, 1, count > threads ? count : threads, detail::kInlinePixels, 1};
    return detail::launch(grid, block, stream, s, &detail::ItemTask<K>::run, &task,
                          detail::cloneOf<detail::ItemTask<K>, K>());
}

namespace detail {
CUDACPU_API cudaError_t hostStep(cudaStream_t stream, void (*fn)(const void* ctx), const void* ctx);
template <class F>
struct HostStep {
    static void run(const void* c) { (*static_cast<const F*>(c))(); }
};
}  // namespace detail

// Host code of the stand-ins that reads or writes device memory, run as work of `stream`: after
// the work queued there before it (on the legacy stream, also after the work other host threads
// started), with device memory open to it, and done when the call returns. It is checked as a
// launch is (the stream, injected launch faults, a sticky error); its loops (parallelFor) spread
// over the pool as the host's own loops do. Exceptions of f reach the caller.
template <class F>
cudaError_t runAsDeviceWork(cudaStream_t stream, const F& f) {
    return detail::hostStep(stream, &detail::HostStep<F>::run, &f);
}

// Host-side loop of other stand-ins: f(b, e) on sub-ranges of [begin, end),
// each at least `grain` long (but the last), on the same pool.
template <class F>
void parallelFor(size_t begin, size_t end, size_t grain, F f) {
    if (end <= begin) return;
    detail::RangeTask<F> task{&f, begin};
    const size_t n = end - begin;
    const detail::Spread s{n, grain ? grain : 1, n, 0, 1};
    detail::parallelRun(s, &detail::RangeTask<F>::run, &task);
}

}  // namespace cudacpu

#endif  // QUORVEX_CUDA_KERNEL_H

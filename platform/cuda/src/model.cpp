// model.cpp - kernels in CUDA's own model on the CPU: a block's threads as fibers of one worker, barriers
// and warp collectives between them, launches checked as a device checks them
#include "internal.h"

#include <cuda_model.h>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define CUDACPU_FIBER_ANNOTATIONS 1
#endif

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ctx = boost::context;

namespace cudacpu {
namespace model {

thread_local const ThreadState* t_thread = nullptr;

namespace {

// ------------------------------------------------------------------ stacks

// A thread's stack: kernels in their GPU form keep little on it (the resource gate holds them to
// 1 KiB on a device), but a debug or sanitizer build of the host form takes more. A guard page
// below each stack turns an overflow into a fault at once.
constexpr size_t kStackBytes = 256 * 1024;

struct StackCache {
    std::vector<ctx::stack_context> free;
    ~StackCache() {
        for (ctx::stack_context& s : free) {
            char* top = static_cast<char*>(s.sp);
            ::munmap(top - s.size - pageBytes(), s.size + pageBytes());
        }
    }
    static size_t pageBytes() {
        static const size_t p = size_t(::sysconf(_SC_PAGESIZE));
        return p;
    }
};

thread_local StackCache t_stacks;

// Stacks are kept per worker: a block's fibers take them and give them back on the same thread.
struct CachedStack {
    // Where the stack handed out is recorded (for the address sanitizer's view of the running stack).
    void** bottom;
    ctx::stack_context take() {
        if (!t_stacks.free.empty()) {
            ctx::stack_context s = t_stacks.free.back();
            t_stacks.free.pop_back();
            return s;
        }
        const size_t page = StackCache::pageBytes();
        void* base = ::mmap(nullptr, kStackBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        ::mprotect(base, page, PROT_NONE);
        ctx::stack_context s;
        s.size = kStackBytes;
        s.sp = static_cast<char*>(base) + page + kStackBytes;
        return s;
    }
    ctx::stack_context allocate() {
        ctx::stack_context s = take();
        *bottom = static_cast<char*>(s.sp) - s.size;
        return s;
    }
    void deallocate(ctx::stack_context& s) noexcept {
        try {
            t_stacks.free.push_back(s);
        } catch (...) {
            char* top = static_cast<char*>(s.sp);
            ::munmap(top - s.size - StackCache::pageBytes(), s.size + StackCache::pageBytes());
        }
    }
};

// ------------------------------------------------------------------ blocks

enum class Wait { Running, Block, Warp, Done };

struct Thread {
    ThreadState state;
    ctx::fiber fiber;  // the thread while it is suspended
    ctx::fiber sink;  // the scheduler while the thread runs
    Wait wait = Wait::Running;
    bool started = false;
    unsigned warpMask = 0;
    uint64_t deposit = 0;
    int barrierValue = 0;
    // Filled when the collective the thread waits at completes.
    int barrierResult = 0;
    unsigned arrived = 0;
    uint64_t values[32];
    // Set when the block is stopped: the thread leaves at its next resumption.
    bool abandon = false;
    void* stackBottom = nullptr;
};

// Thrown inside a thread of a stopped block, so its fiber ends through its own frames.
struct Abandoned {};

// The address sanitizer is told of every switch between the scheduler's stack and a thread's.
thread_local const void* t_schedulerBottom = nullptr;
thread_local size_t t_schedulerSize = 0;

inline void switchingTo(void** fake, const void* bottom, size_t size) {
#ifdef CUDACPU_FIBER_ANNOTATIONS
    __sanitizer_start_switch_fiber(fake, bottom, size);
#else
    (void)fake, (void)bottom, (void)size;
#endif
}
inline void switchedFrom(void* fake, const void** bottom, size_t* size) {
#ifdef CUDACPU_FIBER_ANNOTATIONS
    __sanitizer_finish_switch_fiber(fake, bottom, size);
#else
    (void)fake, (void)bottom, (void)size;
#endif
}

struct Block;
thread_local Block* t_block = nullptr;
thread_local Thread* t_current = nullptr;

struct Block {
    std::vector<Thread> threads;
    unsigned count = 0;
    unsigned blockWaiting = 0;
    unsigned done = 0;
    std::vector<unsigned char> dynamicShared;
    size_t dynamicBytes = 0;

    unsigned warpOf(unsigned linear) const { return linear >> 5; }
    unsigned lanesOf(unsigned warp) const {
        const unsigned first = warp * 32;
        const unsigned n = count - first < 32 ? count - first : 32;
        return n == 32 ? 0xffffffffu : ((1u << n) - 1u);
    }

    // Completes the block barrier when every thread has arrived.
    void tryReleaseBlock() {
        if (blockWaiting != count) return;
        int sum = 0;
        for (Thread& t : threads) sum += t.barrierValue;
        for (Thread& t : threads) {
            t.barrierResult = sum;
            t.wait = Wait::Running;
        }
        blockWaiting = 0;
    }

    // Completes the warp collective of `mask` in `warp` when every lane of the mask has arrived with
    // the same mask.
    void tryReleaseWarp(unsigned warp, unsigned mask) {
        const unsigned first = warp * 32;
        for (unsigned lane = 0; lane < 32; ++lane) {
            if (!(mask >> lane & 1u)) continue;
            if (first + lane >= count) return;  // a lane that does not exist never arrives
            const Thread& t = threads[first + lane];
            if (t.wait != Wait::Warp || t.warpMask != mask) return;
        }
        uint64_t values[32] = {};
        for (unsigned lane = 0; lane < 32; ++lane)
            if (mask >> lane & 1u) values[lane] = threads[first + lane].deposit;
        for (unsigned lane = 0; lane < 32; ++lane) {
            if (!(mask >> lane & 1u)) continue;
            Thread& t = threads[first + lane];
            std::memcpy(t.values, values, sizeof values);
            t.arrived = mask;
            t.wait = Wait::Running;
        }
    }
};

void suspend(Thread& t) {
    void* fake = nullptr;
    switchingTo(&fake, t_schedulerBottom, t_schedulerSize);
    t.sink = std::move(t.sink).resume();
    switchedFrom(fake, &t_schedulerBottom, &t_schedulerSize);
    if (t.abandon) throw Abandoned{};
}

// Runs thread t until it waits or ends.
template <class Entry>
void resumeThread(Thread& t, Entry&& entry) {
    if (!t.started) {
        t.started = true;
        t.fiber = ctx::fiber(std::allocator_arg, CachedStack{&t.stackBottom}, std::forward<Entry>(entry));
    }
    void* fake = nullptr;
    switchingTo(&fake, t.stackBottom, kStackBytes);
    t.fiber = std::move(t.fiber).resume();
    switchedFrom(fake, nullptr, nullptr);
}

struct LaunchState {
    ThreadFn fn;
    const void* ctx = nullptr;
    dim3 grid, block;
    size_t dynamicShared;
    const void* kernel;
    const char* name;
    const ArgsCopy* args = nullptr;  // how ctx is copied for a deferred launch
    std::atomic<bool> failed{false};
    std::mutex reportMutex;
    bool reported = false;
};

std::string kernelName(const LaunchState& l) {
    if (l.name) return l.name;
    Dl_info info;
    if (::dladdr(l.kernel, &info) && info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string s = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
        return s;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "kernel at %p", l.kernel);
    return buf;
}

// A block whose threads cannot all go on: on a device it would hang.
void reportStuck(LaunchState& l, const Block& b, uint3 where) {
    l.failed.store(true);
    std::lock_guard<std::mutex> lock(l.reportMutex);
    if (l.reported) return;
    l.reported = true;
    std::string waits;
    unsigned shown = 0;
    for (unsigned i = 0; i < b.count && shown < 8; ++i) {
        const Thread& t = b.threads[i];
        if (t.wait == Wait::Done) continue;
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s(%u,%u,%u) at %s", shown ? ", " : "", t.state.thread.x, t.state.thread.y,
                      t.state.thread.z, t.wait == Wait::Block ? "__syncthreads" : "a warp collective");
        waits += buf;
        ++shown;
    }
    std::fprintf(stderr,
                 "cuda_cpu: %s: block (%u,%u,%u) cannot go on: %u of %u threads have left while threads wait: %s%s "
                 "(a device would hang)\n",
                 kernelName(l).c_str(), where.x, where.y, where.z, b.done, b.count, waits.c_str(),
                 shown < b.count - b.done ? ", ..." : "");
}

thread_local Block t_blockStore;

void runBlock(LaunchState& l, uint3 where) {
    Block& b = t_blockStore;
    const unsigned n = l.block.x * l.block.y * l.block.z;
    b.count = n;
    b.blockWaiting = 0;
    b.done = 0;
    if (b.threads.size() < n) b.threads.resize(n);
    if (b.dynamicShared.size() < l.dynamicShared + 256) b.dynamicShared.resize(l.dynamicShared + 256);
    b.dynamicBytes = l.dynamicShared;
    // Shared memory holds no defined value when a block starts: a pattern, so a kernel that reads it
    // before writing it shows in its results.
    if (l.dynamicShared) std::memset(b.dynamicShared.data(), 0xa5, l.dynamicShared + 256);

    for (unsigned i = 0; i < n; ++i) {
        Thread& t = b.threads[i];
        t.state.thread = make_uint3(i % l.block.x, (i / l.block.x) % l.block.y, i / (l.block.x * l.block.y));
        t.state.block = where;
        t.state.blockShape = l.block;
        t.state.gridShape = l.grid;
        t.wait = Wait::Running;
        t.started = false;
        t.barrierValue = 0;
        t.abandon = false;
    }

    Block* const outerBlock = t_block;
    Thread* const outerThread = t_current;
    const ThreadState* const outerState = t_thread;
    t_block = &b;
    bool stuck = false;
    for (;;) {
        bool ran = false;
        for (unsigned i = 0; i < n; ++i) {
            Thread& t = b.threads[i];
            if (t.wait != Wait::Running) continue;
            ran = true;
            t_current = &t;
            t_thread = &t.state;
            resumeThread(t, [&l, &t, &b](ctx::fiber&& sink) {
                switchedFrom(nullptr, &t_schedulerBottom, &t_schedulerSize);
                t.sink = std::move(sink);
                try {
                    l.fn(l.ctx);
                } catch (const Abandoned&) {}
                t.wait = Wait::Done;
                ++b.done;
                switchingTo(nullptr, t_schedulerBottom, t_schedulerSize);
                return std::move(t.sink);
            });
            t_current = nullptr;
            t_thread = nullptr;
            if (t.wait == Wait::Block) {
                ++b.blockWaiting;
                b.tryReleaseBlock();
            } else if (t.wait == Wait::Warp) {
                b.tryReleaseWarp(i >> 5, t.warpMask);
            }
        }
        if (b.done == n) break;
        if (!ran) {
            stuck = true;
            break;
        }
    }
    if (stuck) {
        reportStuck(l, b, where);
        // The waiting threads leave from where they wait, running nothing more of the kernel.
        for (unsigned i = 0; i < n; ++i) {
            Thread& t = b.threads[i];
            if (t.wait == Wait::Done) continue;
            t.abandon = true;
            t_current = &t;
            t_thread = &t.state;
            resumeThread(t, [](ctx::fiber&& sink) { return std::move(sink); });
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        b.threads[i].fiber = ctx::fiber();
        b.threads[i].sink = ctx::fiber();
    }
    t_block = outerBlock;
    t_current = outerThread;
    t_thread = outerState;
}

struct BlocksTask {
    LaunchState* l;
    static void run(const void* c, size_t begin, size_t end) {
        LaunchState& l = *static_cast<const BlocksTask*>(c)->l;
        const size_t perSlice = size_t(l.grid.x) * l.grid.y;
        for (size_t i = begin; i < end; ++i) {
            const size_t z = i / perSlice;
            const size_t r = i - z * perSlice;
            const size_t y = r / l.grid.x;
            runBlock(l, make_uint3(unsigned(r - y * l.grid.x), unsigned(y), unsigned(z)));
        }
    }
};

// A launch that runs after it has returned (a deferred stream): its own state and copy of the
// kernel's arguments.
struct DeferredBlocks {
    LaunchState state;
    BlocksTask task{&state};
    ~DeferredBlocks() {
        if (state.ctx) state.args->destroy(const_cast<void*>(state.ctx));
    }
    static void* copy(const void* t) {
        const LaunchState& from = *static_cast<const BlocksTask*>(t)->l;
        DeferredBlocks* d = new (std::nothrow) DeferredBlocks;
        if (!d) return nullptr;
        d->state.fn = from.fn;
        d->state.grid = from.grid;
        d->state.block = from.block;
        d->state.dynamicShared = from.dynamicShared;
        d->state.kernel = from.kernel;
        d->state.name = from.name;
        d->state.args = from.args;
        d->state.ctx = from.args->copy(from.ctx);
        if (!d->state.ctx) {
            delete d;
            return nullptr;
        }
        return d;
    }
    static void run(const void* c, size_t b, size_t e) {
        BlocksTask::run(&static_cast<const DeferredBlocks*>(c)->task, b, e);
    }
    static void destroy(void* c) { delete static_cast<DeferredBlocks*>(c); }
    static bool failed(const void* c) { return static_cast<const DeferredBlocks*>(c)->state.failed.load(); }
};

struct FunctionAttributes {
    std::mutex mutex;
    std::unordered_map<const void*, size_t> maxDynamic;
    std::unordered_map<const void*, size_t> staticShared;
};

FunctionAttributes& attributes() {
    static FunctionAttributes* a = new FunctionAttributes;  // lives as long as the process
    return *a;
}

constexpr size_t kSharedWithoutOptIn = 49152;

struct LastLaunch {
    const void* kernel = nullptr;
    dim3 grid, block;
    size_t dynamicShared = 0;
};
thread_local LastLaunch t_lastLaunch;

}  // namespace

int blockBarrier(int value) {
    Thread* t = t_current;
    if (!t) return 0;  // outside a launch of this model: nothing to wait for
    t->barrierValue = value;
    t->wait = Wait::Block;
    suspend(*t);
    return t->barrierResult;
}

unsigned warpCollective(unsigned mask, uint64_t value, uint64_t* out) {
    Thread* t = t_current;
    if (!t) return 0;
    t->warpMask = mask;
    t->deposit = value;
    t->wait = Wait::Warp;
    suspend(*t);
    // Each thread copies the lanes' values itself: the scheduler never writes into a thread's stack.
    if (out) std::memcpy(out, t->values, sizeof t->values);
    return t->arrived;
}

unsigned activeLanes() {
    const Block* b = t_block;
    const Thread* t = t_current;
    if (!b || !t) return 0;
    const unsigned linear = unsigned(t - b->threads.data());
    const unsigned first = linear & ~31u;
    unsigned lanes = 0;
    for (unsigned lane = 0; lane < 32 && first + lane < b->count; ++lane)
        if (b->threads[first + lane].wait != Wait::Done) lanes |= 1u << lane;
    return lanes;
}

void* dynamicShared() {
    Block* b = t_block;
    if (!b) return nullptr;
    // Aligned as the device aligns the dynamic shared array (16 bytes at least).
    const uintptr_t p = reinterpret_cast<uintptr_t>(b->dynamicShared.data());
    return reinterpret_cast<void*>((p + 255) & ~uintptr_t(255));
}

void declareStaticShared(const void* kernel, size_t bytes) {
    FunctionAttributes& a = attributes();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.staticShared[kernel] = bytes;
}

size_t sharedOptInLimit() {
    internal::Settings& s = internal::settings();
    return internal::sharedMemPerBlockOptin(s.ccMajor.load(), s.ccMinor.load());
}

cudaError_t launch(const void* kernel, const char* name, dim3 grid, dim3 block, size_t dynamicSharedBytes,
                   cudaStream_t stream, ThreadFn fn, const void* c, const ArgsCopy* args) {
    size_t staticBytes = 0, maxDynamic = kSharedWithoutOptIn;
    bool optedIn = false;
    {
        FunctionAttributes& a = attributes();
        std::lock_guard<std::mutex> lock(a.mutex);
        auto s = a.staticShared.find(kernel);
        if (s != a.staticShared.end()) staticBytes = s->second;
        auto d = a.maxDynamic.find(kernel);
        if (d != a.maxDynamic.end()) {
            maxDynamic = d->second;
            optedIn = true;
        }
    }
    if (!optedIn) maxDynamic = staticBytes < kSharedWithoutOptIn ? kSharedWithoutOptIn - staticBytes : 0;
    const size_t limit = optedIn ? sharedOptInLimit() : kSharedWithoutOptIn;
    if (dynamicSharedBytes > maxDynamic || staticBytes + dynamicSharedBytes > limit)
        return internal::fail(cudaErrorInvalidValue);

    t_lastLaunch = LastLaunch{kernel, grid, block, dynamicSharedBytes};
    LaunchState l;
    l.fn = fn;
    l.ctx = c;
    l.grid = grid;
    l.block = block;
    l.dynamicShared = dynamicSharedBytes;
    l.kernel = kernel;
    l.name = name;
    l.args = args;
    BlocksTask task{&l};
    const size_t blocks = size_t(grid.x) * grid.y * grid.z;
    // Every block is one unit of work; two blocks or more are spread over the pool.
    const detail::Spread spread{blocks, 1, blocks, 2, 1};
    // On a deferred stream the launch runs at the stream's synchronisation point, from copies.
    static const detail::Clone kDeferred{&DeferredBlocks::copy, &DeferredBlocks::run, &DeferredBlocks::destroy,
                                         &DeferredBlocks::failed};
    const cudaError_t e =
        detail::launch(grid, block, stream, spread, &BlocksTask::run, &task, args ? &kDeferred : nullptr);
    if (e != cudaSuccess) return e;
    if (l.failed.load()) return internal::fail(cudaErrorLaunchFailure);
    return cudaSuccess;
}

}  // namespace model
}  // namespace cudacpu

using namespace cudacpu::internal;

CUDART_FN cudaError_t cudaCpuLastKernelLaunch(const void** kernel, dim3* grid, dim3* block, size_t* dynamicShared) {
    const auto& last = cudacpu::model::t_lastLaunch;
    if (!last.kernel) return fail(cudaErrorInvalidValue);
    if (kernel) *kernel = last.kernel;
    if (grid) *grid = last.grid;
    if (block) *block = last.block;
    if (dynamicShared) *dynamicShared = last.dynamicShared;
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value) {
    if (!func) return fail(cudaErrorInvalidDeviceFunction);
    auto& a = cudacpu::model::attributes();
    switch (attr) {
        case cudaFuncAttributeMaxDynamicSharedMemorySize: {
            std::lock_guard<std::mutex> lock(a.mutex);
            auto s = a.staticShared.find(func);
            const size_t staticBytes = s == a.staticShared.end() ? 0 : s->second;
            const size_t limit = cudacpu::model::sharedOptInLimit();
            if (value < 0 || staticBytes + size_t(value) > limit) return fail(cudaErrorInvalidValue);
            a.maxDynamic[func] = size_t(value);
            return cudaSuccess;
        }
        case cudaFuncAttributePreferredSharedMemoryCarveout:
            if (value < -1 || value > 100) return fail(cudaErrorInvalidValue);
            return cudaSuccess;
        default:
            return fail(cudaErrorInvalidValue);
    }
}

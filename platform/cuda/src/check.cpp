// check.cpp - the checking mode's guarded device memory: blocks that only device work may touch
#include "internal.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace cudacpu {
namespace internal {

namespace {

constexpr int kSiteFrames = 8;

struct Block {
    size_t size;  // bytes asked for
    size_t mapped;  // bytes mapped (whole pages)
    void* site[kSiteFrames];
    int frames;
};

// Guarded blocks by base address, and how many device operations run now: the blocks are
// accessible while any does, inaccessible otherwise.
struct Guard {
    std::mutex mutex;
    std::map<uintptr_t, Block> blocks;
    int open = 0;
    bool inaccessible = false;  // the blocks are protected now
};

Guard& guard() {
    static Guard* g = new Guard;  // lives as long as the process; the fault handler reads it
    return *g;
}

std::atomic<size_t> g_guardedBlocks{0};
struct sigaction g_previous;

size_t pageSize() {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return page;
}

// Sets the protection of every block, adjacent blocks in one call; caller holds the mutex.
void protectAll(Guard& g, int prot) {
    uintptr_t runBase = 0;
    size_t runBytes = 0;
    for (const auto& b : g.blocks) {
        if (runBytes && runBase + runBytes == b.first) {
            runBytes += b.second.mapped;
            continue;
        }
        if (runBytes) mprotect(reinterpret_cast<void*>(runBase), runBytes, prot);
        runBase = b.first;
        runBytes = b.second.mapped;
    }
    if (runBytes) mprotect(reinterpret_cast<void*>(runBase), runBytes, prot);
    g.inaccessible = prot == PROT_NONE;
}

void writeText(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    while (n > 0) {
        const ssize_t w = write(2, s, n);
        if (w <= 0) return;
        s += w;
        n -= size_t(w);
    }
}

// A fault inside a guarded block: the host touched device memory. Names the block, where it was
// allocated and where the access happened, then aborts. Any other fault goes to the handler that
// was there before (or the default action).
void onFault(int sig, siginfo_t* info, void* context) {
    const uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
    Guard& g = guard();
    // The lock is taken with a bounded wait: a thread holding it is only changing protections.
    bool locked = false;
    for (int i = 0; i < 100000 && !(locked = g.mutex.try_lock()); ++i) sched_yield();
    const Block* hit = nullptr;
    uintptr_t base = 0;
    if (locked) {
        auto it = g.blocks.upper_bound(addr);
        if (it != g.blocks.begin()) {
            --it;
            if (addr - it->first < it->second.mapped) {
                hit = &it->second;
                base = it->first;
            }
        }
    }
    if (!hit) {
        if (locked) g.mutex.unlock();
        if (g_previous.sa_flags & SA_SIGINFO) {
            if (g_previous.sa_sigaction) {
                g_previous.sa_sigaction(sig, info, context);
                return;
            }
        } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
            g_previous.sa_handler(sig);
            return;
        }
        // Default action: re-raised when the access runs again on return.
        signal(sig, SIG_DFL);
        return;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "quorvex: host access to device memory at %p, inside the device allocation %p of %zu bytes "
                  "(device memory is accessible only to kernels, copies and fills)\n",
                  info->si_addr, reinterpret_cast<void*>(base), hit->size);
    writeText(line);
    writeText("quorvex: the access:\n");
    void* frames[32];
    const int n = backtrace(frames, 32);
    backtrace_symbols_fd(frames, n, 2);
    writeText("quorvex: the allocation:\n");
    backtrace_symbols_fd(const_cast<void* const*>(hit->site), hit->frames, 2);
    writeText("quorvex: (addr2line -Cfe LIBRARY OFFSET names a frame)\n");
    signal(SIGABRT, SIG_DFL);
    abort();
}

void installHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // backtrace() loads its unwinder on first use: do it here, not in the handler.
        void* warm[2];
        backtrace(warm, 2);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = &onFault;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &g_previous);
    });
}

}  // namespace

bool checking() { return settings().checking.load(std::memory_order_relaxed); }

void* guardedAllocate(size_t bytes) {
    if (bytes == 0) bytes = 1;
    const size_t page = pageSize();
    if (bytes > SIZE_MAX - page) return nullptr;
    const size_t mapped = (bytes + page - 1) / page * page;
    installHandler();
    Block b;
    b.size = bytes;
    b.mapped = mapped;
    b.frames = backtrace(b.site, kSiteFrames);
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    // Anonymous pages start zeroed, as the other device blocks do.
    const int prot = g.open > 0 || !checking() ? PROT_READ | PROT_WRITE : PROT_NONE;
    void* p = mmap(nullptr, mapped, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (prot == PROT_NONE) g.inaccessible = true;
    try {
        g.blocks.emplace(uintptr_t(p), b);
    } catch (const std::bad_alloc&) {
        munmap(p, mapped);
        return nullptr;
    }
    g_guardedBlocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}

bool guardedFree(void* p) {
    if (g_guardedBlocks.load(std::memory_order_relaxed) == 0) return false;
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    auto it = g.blocks.find(uintptr_t(p));
    if (it == g.blocks.end()) return false;
    munmap(p, it->second.mapped);
    g.blocks.erase(it);
    g_guardedBlocks.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

bool openDeviceMemory() {
    if (g_guardedBlocks.load(std::memory_order_relaxed) == 0) return false;
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.open++ == 0 && g.inaccessible) protectAll(g, PROT_READ | PROT_WRITE);
    return true;
}

void closeDeviceMemory() {
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (--g.open == 0 && checking()) protectAll(g, PROT_NONE);
}

void releaseGuards() {
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.inaccessible) protectAll(g, PROT_READ | PROT_WRITE);
}

}  // namespace internal
}  // namespace cudacpu

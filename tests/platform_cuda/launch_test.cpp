// launch_test.cpp - launch helpers: configuration checks, each form covering its domain once for any worker count
#include "device_fixture.h"

#include <cuda_kernel.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Worker counts every form is run with; results must not depend on them.
std::vector<int> workerCounts() {
    // hardware_concurrency may return 0 when the number is unknown. The floor of 4 keeps the last
    // entry above the fixed 1, 2 and 3, even on small machines.
    const int hw = int(std::max(4u, std::thread::hardware_concurrency()));
    return {1, 2, 3, hw};
}

// Checks two things at once: visits shows pixels missed or run twice, and out shows whether the
// body received the right coordinates.
struct MarkPixel {
    std::atomic<unsigned>* visits;
    unsigned* out;
    unsigned width;
    LUMO_DEVICE void operator()(unsigned x, unsigned y) const {
        // y is widened before the multiplication so the index is not computed in 32 bits. Relaxed
        // order is enough, because only the totals matter and they are read after the launch has
        // returned.
        visits[size_t(y) * width + x].fetch_add(1, std::memory_order_relaxed);
        // Different factors for x and y expose swapped coordinates: (1, 0) gives 7919, but (0, 1)
        // gives 104729.
        out[size_t(y) * width + x] = x * 7919u + y * 104729u;
    }
};

// Has one counter per row and walks the row itself. With a width of 0 it never touches out, so out
// may then be null.
struct MarkRow {
    std::atomic<unsigned>* visits;
    unsigned* out;
    unsigned width;
    LUMO_DEVICE void operator()(unsigned y) const {
        visits[y].fetch_add(1, std::memory_order_relaxed);
        // The formula differs from MarkPixel's because both write to the same buffer; at (1, 0) it
        // gives 1 where the pixel pass left 7919.
        for (unsigned x = 0; x < width; ++x) out[size_t(y) * width + x] = x ^ (y * 31u);
    }
};

// Carries the grid both to flatten a block position and to keep a position outside it from writing
// beyond the counters.
struct MarkBlock {
    std::atomic<unsigned>* visits;
    dim3 grid;
    LUMO_DEVICE void operator()(dim3 b) const {
        if (b.x >= grid.x || b.y >= grid.y || b.z >= grid.z) return;  // outside: counted as never visited
        // Runs x fastest, then y, then z. In a 7 x 5 x 3 grid the last block (6, 4, 2) maps to (2
        // * 5 + 4) * 7 + 6 = 104, the last of 105 counters.
        visits[(size_t(b.z) * grid.y + b.y) * grid.x + b.x].fetch_add(1, std::memory_order_relaxed);
    }
};

struct MarkItem {
    std::atomic<unsigned>* visits;
    LUMO_DEVICE void operator()(size_t i) const { visits[i].fetch_add(1, std::memory_order_relaxed); }
};

// Returns the array through a unique_ptr, as atomics cannot be copied. A length of 0 still gets
// one element, and the explicit stores are needed because new alone need not zero them.
std::unique_ptr<std::atomic<unsigned>[]> counters(size_t n) {
    std::unique_ptr<std::atomic<unsigned>[]> c(new std::atomic<unsigned>[n ? n : 1]);
    for (size_t i = 0; i < n; ++i) c[i].store(0);
    return c;
}

// A counter other than 1 is wrong either way: 0 means the element was missed, 2 or more that it
// was repeated.
size_t countNotOnce(const std::atomic<unsigned>* c, size_t n) {
    size_t bad = 0;
    for (size_t i = 0; i < n; ++i) bad += c[i].load() != 1;
    return bad;
}

// Rounds up to whole blocks: 517 x 263 with 32 x 8 blocks gives 17 x 33, covering 544 x 264. The
// minimum of 1 keeps empty images from producing a zero grid, which launches refuse.
dim3 gridFor(unsigned w, unsigned h, dim3 block) {
    return dim3(std::max(1u, (w + block.x - 1) / block.x), std::max(1u, (h + block.y - 1) / block.y));
}

using Launches = DeviceTest;

TEST_F(Launches, PixelAndRowFormsCoverTheirDomainOnceForAnyWorkerCount) {
    struct Size {
        unsigned w, h;
    };
    // Includes sizes empty in either direction, single long rows, tall strips, and sizes that do
    // not fill their last block, where positions past the edge must not be visited.
    const Size sizes[] = {{1, 1}, {3, 0}, {0, 4}, {517, 263}, {2448, 40}, {31, 2100}, {300007, 1}, {70001, 3}};
    for (int workers : workerCounts()) {
        cudaCpuSetWorkerCount(workers);
        for (const Size& s : sizes) {
            SCOPED_TRACE(testing::Message() << "workers " << workers << ", " << s.w << "x" << s.h);
            const size_t n = size_t(s.w) * s.h;
            auto visits = counters(n);
            // The extra element stands just past the domain and must still be 0 at the end; it
            // also keeps the vector non-empty when n is 0.
            std::vector<unsigned> out(n + 1, 0);
            const dim3 block(32, 8);
            ASSERT_EQ(cudacpu::launchPixels(gridFor(s.w, s.h, block), block, cudaStreamPerThread, s.w, s.h,
                                            MarkPixel{visits.get(), out.data(), s.w}),
                      cudaSuccess);
            EXPECT_EQ(countNotOnce(visits.get(), n), 0u);
            // Mismatches are summed and checked once, so a broken launch gives one failure rather
            // than one for each pixel.
            size_t wrong = 0;
            for (unsigned y = 0; y < s.h; ++y)
                for (unsigned x = 0; x < s.w; ++x) wrong += out[size_t(y) * s.w + x] != x * 7919u + y * 104729u;
            EXPECT_EQ(wrong, 0u);

            // Row visits are counted apart from pixels. For 0 x 4 the four rows must still run
            // once each though they write nothing; for 3 x 0 no row may run.
            auto rows = counters(s.h);
            ASSERT_EQ(cudacpu::launchRows(dim3(1, std::max(1u, s.h)), dim3(1), cudaStreamPerThread, s.h,
                                          MarkRow{rows.get(), out.data(), s.w}),
                      cudaSuccess);
            EXPECT_EQ(countNotOnce(rows.get(), s.h), 0u);
            wrong = 0;
            for (unsigned y = 0; y < s.h; ++y)
                for (unsigned x = 0; x < s.w; ++x) wrong += out[size_t(y) * s.w + x] != (x ^ (y * 31u));
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(out[n], 0u);  // nothing written past the domain
        }
    }
}

TEST_F(Launches, BlockAndItemFormsCoverTheirDomainOnceForAnyWorkerCount) {
    // Covers a single block, long lines along x and along z, a flat grid and a full 3D one, so a
    // mix-up of axes in the traversal would show.
    const dim3 grids[] = {dim3(1), dim3(2), dim3(7, 5, 3), dim3(300, 1, 1), dim3(1, 1, 40), dim3(64, 64)};
    const size_t items[] = {0, 1, 100, 65535, 65536, 1000003};
    for (int workers : workerCounts()) {
        cudaCpuSetWorkerCount(workers);
        for (const dim3& g : grids) {
            SCOPED_TRACE(testing::Message() << "workers " << workers << ", grid " << g.x << "x" << g.y << "x" << g.z);
            const size_t n = size_t(g.x) * g.y * g.z;
            auto visits = counters(n);
            // The body runs once per block, so the 64 x 4 block size must not change the number of
            // visits.
            ASSERT_EQ(cudacpu::launchBlocks(g, dim3(64, 4), cudaStreamPerThread, MarkBlock{visits.get(), g}),
                      cudaSuccess);
            EXPECT_EQ(countNotOnce(visits.get(), n), 0u);
        }
        for (size_t n : items) {
            SCOPED_TRACE(testing::Message() << "workers " << workers << ", items " << n);
            auto visits = counters(n);
            const dim3 block(256);
            // Rounds up to blocks of 256: 1000003 items need 3907 blocks, the last holding 67.
            // Zero items still ask for one block, since an empty grid is refused, but no item may
            // run.
            const dim3 grid(unsigned(std::max<size_t>(1, (n + 255) / 256)));
            ASSERT_EQ(cudacpu::launchItems(grid, block, cudaStreamPerThread, n, MarkItem{visits.get()}), cudaSuccess);
            EXPECT_EQ(countNotOnce(visits.get(), n), 0u);
        }
    }
}

// Every item adds its index to shared integer counters and raises a shared float cell to its
// value; the results equal the plain sum and maximum whatever the worker count.
struct AddAndRaise {
    const float* values;
    int* sum;
    unsigned long long* wide;
    float* largest;
    int* before;  // what atomicAdd returned to each item
    LUMO_DEVICE_ONLY void operator()(size_t i) const {
        // Each item keeps the value the counter had before its own addition. It writes only its
        // own slot, so that store needs no atomic.
        before[i] = atomicAdd(sum, 1);
        // The cast matches the 64-bit cell. For 200003 items the sum is 20000500003, too large for
        // 32 bits.
        atomicAdd(wide, static_cast<unsigned long long>(i));
        atomicMaxFloat(largest, values[i]);
    }
};

// Lets many items compete for three shared cells and compares them with serial results. A lost
// update would lower a sum or leave a gap in the values handed out.
TEST_F(Launches, AtomicAddAndFloatMaximumAgreeWithAPlainLoop) {
    const size_t n = 200003;
    std::vector<float> values(n);
    uint32_t x = 12345;
    for (auto& v : values) {
        // A fixed seed and wrapping unsigned arithmetic give the same values on each run, so a
        // failure can be repeated.
        x = x * 1664525u + 1013904223u;
        // Reading the bits as signed gives values between about -2147 and 2147, well above the
        // starting cell of -1e30.
        v = float(int32_t(x)) * 1e-6f;  // negative and positive
    }
    values[n / 3] = std::nanf("");  // a NaN never raises the cell
    float expected = -1e30f;
    // A comparison with NaN is false, so this plain loop skips it, and the atomic version must do
    // the same.
    for (float v : values)
        if (v > expected) expected = v;
    for (int workers : workerCounts()) {
        cudaCpuSetWorkerCount(workers);
        int sum = 0;
        unsigned long long wide = 0;
        float largest = -1e30f;
        std::vector<int> before(n, -1);
        ASSERT_EQ(cudacpu::launchItems(dim3(unsigned((n + 255) / 256)), dim3(256), cudaStreamPerThread, n,
                                       AddAndRaise{values.data(), &sum, &wide, &largest, before.data()}),
                  cudaSuccess);
        EXPECT_EQ(sum, int(n)) << workers;
        EXPECT_EQ(wide, (unsigned long long)n * (n - 1) / 2) << workers;
        EXPECT_EQ(largest, expected) << workers;
        // Each earlier value was handed out exactly once.
        std::sort(before.begin(), before.end());
        // After sorting, slot i must hold i; a repeated or missing value shifts the rest. ASSERT
        // stops at the first mismatch instead of reporting thousands.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(before[i], int(i)) << workers;
    }
    float cell = 2.0f;
    // The old value comes back whether or not the cell changes: 1.0 loses and 3.5 wins, yet both
    // calls return 2.0.
    EXPECT_EQ(atomicMaxFloat(&cell, 1.0f), 2.0f);
    EXPECT_EQ(cell, 2.0f);
    EXPECT_EQ(atomicMaxFloat(&cell, 3.5f), 2.0f);
    EXPECT_EQ(cell, 3.5f);
}

// Sleeps 1, 2 or 3 ms depending on b.x and marks the block only afterwards, so a launch that
// returned early would leave counters at 0.
struct SlowBlock {
    std::atomic<unsigned>* done;
    LUMO_DEVICE void operator()(dim3 b) const {
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + b.x % 3));
        done[b.x].store(1);
    }
};

TEST_F(Launches, AllWorkIsDoneWhenTheLaunchReturns) {
    // Work is queued on a stream and runs before the call returns: uneven
    // blocks on the pool's workers must all have ended by then.
    cudaCpuSetWorkerCount(4);
    // An early return would depend on timing, so the check is repeated, each time with fresh
    // counters.
    for (int round = 0; round < 5; ++round) {
        auto done = counters(24);
        ASSERT_EQ(cudacpu::launchBlocks(dim3(24), dim3(128), cudaStreamPerThread, SlowBlock{done.get()}), cudaSuccess);
        EXPECT_EQ(countNotOnce(done.get(), 24), 0u) << round;
    }
}

TEST_F(Launches, InvalidConfigurationsAreRefusedWithoutRunning) {
    struct Case {
        dim3 grid, block;
        cudaError_t expected;
    };
    // The cases mark the limits: a block holds at most 1024 x 1024 x 64 threads per axis and 1024
    // in total, so 32 x 33 = 1056 fails and 16 x 8 x 8 = 1024 passes. A grid reaches 2147483647 in
    // x and 65535 in y and z. The accepted cases sit at or within these limits.
    const Case cases[] = {
        {dim3(0, 1, 1), dim3(32), cudaErrorInvalidConfiguration},
        {dim3(1, 0, 1), dim3(32), cudaErrorInvalidConfiguration},
        {dim3(1, 1, 0), dim3(32), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(0, 1, 1), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1, 0, 1), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1, 1, 0), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1025), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1, 1025), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1, 1, 65), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(32, 33), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(16, 8, 9), cudaErrorInvalidConfiguration},
        {dim3(1, 65536), dim3(32), cudaErrorInvalidConfiguration},
        {dim3(1, 1, 65536), dim3(32), cudaErrorInvalidConfiguration},
        {dim3(2147483648u), dim3(32), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1024), cudaSuccess},
        {dim3(1), dim3(1, 1024), cudaSuccess},
        {dim3(1), dim3(1, 1, 64), cudaSuccess},
        {dim3(1), dim3(16, 8, 8), cudaSuccess},
        {dim3(2147483647u, 65535, 65535), dim3(32), cudaSuccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "grid " << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " block "
                                        << c.block.x << "x" << c.block.y << "x" << c.block.z);
        auto visits = counters(4);
        // Only four pixels run even under the largest grid, because the work follows the 2 x 2
        // domain. The temporary vector lives until the end of the full expression, and the launch
        // has finished by then.
        EXPECT_EQ(cudacpu::launchPixels(c.grid, c.block, cudaStreamPerThread, 2, 2,
                                        MarkPixel{visits.get(), std::vector<unsigned>(4).data(), 2}),
                  c.expected);
        EXPECT_EQ(cudaGetLastError(), c.expected);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // a configuration error is not sticky
        // Width 0 means the row body writes no output, which is why a null pointer can be passed.
        EXPECT_EQ(cudacpu::launchRows(c.grid, c.block, cudaStreamPerThread, 1, MarkRow{visits.get(), nullptr, 0}),
                  c.expected);
        EXPECT_EQ(cudacpu::launchItems(c.grid, c.block, cudaStreamPerThread, 1, MarkItem{visits.get()}), c.expected);
        const size_t runs = visits[0].load();
        // Pixel (0, 0), row 0 and item 0 all mark counter 0, so three accepted launches give 3 and
        // three refused ones give 0.
        EXPECT_EQ(runs, c.expected == cudaSuccess ? 3u : 0u);
        // Reads off the error left by the row and item launches; otherwise the first case expected
        // to succeed would find it.
        cudaGetLastError();
    }
    // The per-block form checks the same rules before visiting any block.
    auto visits = counters(1);
    EXPECT_EQ(cudacpu::launchBlocks(dim3(1), dim3(2048), cudaStreamPerThread, MarkBlock{visits.get(), dim3(1)}),
              cudaErrorInvalidConfiguration);
    EXPECT_EQ(visits[0].load(), 0u);
}

TEST_F(Launches, StreamsOfALaunch) {
    auto visits = counters(1);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    // The null, legacy and per-thread handles need no creation; only s is owned by the test and
    // has to be destroyed.
    const cudaStream_t good[] = {nullptr, cudaStreamLegacy, cudaStreamPerThread, s};
    for (cudaStream_t st : good)
        EXPECT_EQ(cudacpu::launchItems(dim3(1), dim3(1), st, 1, MarkItem{visits.get()}), cudaSuccess);
    EXPECT_EQ(visits[0].load(), 4u);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    // The handle was destroyed just above, so the launch is refused before the item runs, and the
    // counter stays at the 4 from the valid streams.
    EXPECT_EQ(cudacpu::launchItems(dim3(1), dim3(1), s, 1, MarkItem{visits.get()}), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(visits[0].load(), 4u);
}

TEST_F(Launches, ParallelForCoversTheRangeInGrainSizedPieces) {
    for (int workers : workerCounts()) {
        cudaCpuSetWorkerCount(workers);
        // The range starts at 17 rather than 0, so a loop that ignored its start would be noticed.
        // Its 100000 elements split evenly into pieces of 1000.
        const size_t begin = 17, end = 100017, grain = 1000;
        auto visits = counters(end);
        std::atomic<size_t> shortPieces{0};
        cudacpu::parallelFor(begin, end, grain, [&](size_t b, size_t e) {
            // Only the piece that reaches the end may be shorter than the grain.
            if (e - b < grain && e != end) shortPieces.fetch_add(1);
            for (size_t i = b; i < e; ++i) visits[i].fetch_add(1);
        });
        // The counters are indexed from 0, so the pointer is moved to the start of the range; the
        // element just before it must stay untouched.
        EXPECT_EQ(countNotOnce(visits.get() + begin, end - begin), 0u) << workers;
        EXPECT_EQ(visits[begin - 1].load(), 0u);
        EXPECT_EQ(shortPieces.load(), 0u);
        size_t calls = 0;
        // An empty range must not call the body at all, not even with an empty piece.
        cudacpu::parallelFor(5, 5, 1, [&](size_t, size_t) { ++calls; });
        EXPECT_EQ(calls, 0u);
    }
}

TEST_F(Launches, ExceptionOfAHostLoopReachesTheCallerAfterEveryPieceEnded) {
    cudaCpuSetWorkerCount(4);
    std::atomic<int> finished{0};
    // With a grain of 1 there are 64 pieces. The first throws at once while the others sleep, so
    // some are likely to be still at work when the exception occurs.
    auto body = [&](size_t b, size_t) {
        if (b == 0) throw std::runtime_error("piece failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        finished.fetch_add(1);
    };
    EXPECT_THROW(cudacpu::parallelFor(0, 64, 1, body), std::runtime_error);
    // The count is read right after the throw and again 20 ms later, ten times the sleep of a
    // piece. A piece still running in between would raise it.
    const int seen = finished.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finished.load(), seen);  // nothing still running after the throw reached us
    EXPECT_GT(seen, 0);
    // The pool still works afterwards.
    auto visits = counters(1000);
    cudacpu::parallelFor(0, 1000, 10, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) visits[i].fetch_add(1);
    });
    EXPECT_EQ(countNotOnce(visits.get(), 1000), 0u);
}

}  // namespace

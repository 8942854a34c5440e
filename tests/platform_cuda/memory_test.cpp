// memory_test.cpp - allocations, the ledger behind cudaMemGetInfo, freeing rules and pointer attributes
#include "device_fixture.h"

#include <cstdint>
#include <vector>

namespace {

using Allocation = DeviceTest;

// Covers the basic contract of cudaMalloc: alignment, a usable range, and two counters that behave
// differently on release.
TEST_F(Allocation, DeviceMemoryIsAlignedWritableAndCounted) {
    const size_t count0 = cudaCpuAllocationCount();
    const size_t bytes0 = cudaCpuAllocatedBytes();
    // The sizes lie around the 256-byte alignment, with one of 3 MiB to cover a large block.
    const size_t sizes[] = {1, 3, 255, 256, 4097, size_t(3) << 20};
    std::vector<void*> ptrs;
    size_t sum = 0;
    for (size_t n : sizes) {
        void* p = nullptr;
        ASSERT_EQ(cudaMalloc(&p, n), cudaSuccess);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u) << n;
        static_cast<unsigned char*>(p)[n - 1] = 7;  // the whole range is usable
        ptrs.push_back(p);
        sum += n;
    }
    EXPECT_EQ(cudaCpuAllocationCount(), count0 + 6);
    // The ledger charges the bytes asked for, without rounding up to the alignment: the six sizes
    // add up to 3150340.
    EXPECT_EQ(cudaCpuAllocatedBytes(), bytes0 + sum);
    for (void* p : ptrs) EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cudaCpuAllocatedBytes(), bytes0);
    EXPECT_EQ(cudaCpuAllocationCount(), count0 + 6);  // a count of allocations made, not live

    // Starts from a non-null value, so the null found afterwards must have been written by the
    // zero-size call.
    void* z = reinterpret_cast<void*>(1);
    EXPECT_EQ(cudaMalloc(&z, 0), cudaSuccess);
    EXPECT_EQ(z, nullptr);
    EXPECT_EQ(cudaMalloc(nullptr, 16), cudaErrorInvalidValue);
}

TEST_F(Allocation, PitchedRowsAreAlignedAndCoverTheWidth) {
    // The widths lie on and around multiples of 512: 512 keeps a pitch of 512, 513 needs 1024, and
    // 7343 needs 7680.
    const size_t widths[] = {1, 511, 512, 513, 4896, 7343};
    for (size_t w : widths) {
        void* p = nullptr;
        size_t pitch = 0;
        ASSERT_EQ(cudaMallocPitch(&p, &pitch, w, 9), cudaSuccess);
        EXPECT_GE(pitch, w);
        EXPECT_EQ(pitch % 512, 0u);
        // Together with the two checks above this allows a single value, the smallest multiple of
        // 512 that holds the row.
        EXPECT_LT(pitch - w, 512u);
        // The last byte of the last row lies inside the allocation.
        cudaPointerAttributes a;
        // Looks up the last used byte of row 8, the ninth and last. For a width of 513 that is
        // offset 8 * 1024 + 512 = 8704.
        ASSERT_EQ(cudaPointerGetAttributes(&a, static_cast<char*>(p) + 8 * pitch + w - 1), cudaSuccess);
        EXPECT_EQ(a.type, cudaMemoryTypeDevice);
        EXPECT_EQ(cudaFree(p), cudaSuccess);
    }
    void* p = nullptr;
    size_t pitch = 0;
    // A row of 2^32 bytes is refused as an invalid width. The next request has an acceptable
    // width, but its 2^70 bytes would wrap to 0 in 64 bits, and it must be reported as out of
    // memory.
    EXPECT_EQ(cudaMallocPitch(&p, &pitch, size_t(1) << 32, 2), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMallocPitch(&p, &pitch, size_t(1) << 30, size_t(1) << 40), cudaErrorMemoryAllocation);
}

// Follows one budget of 64 MiB through a large allocation, refused requests, a release and a
// retry, checking the ledger along the way.
TEST_F(Allocation, LedgerReportsFreeMemoryAndRefusesPastTheTotal) {
    const size_t limit = size_t(64) << 20;
    // The limit is set on top of what is already in use, so exactly 64 MiB are free whatever was
    // allocated before.
    cudaCpuSetMemoryLimit(limit + cudaCpuAllocatedBytes());
    const size_t base = cudaCpuAllocatedBytes();
    size_t freeBytes = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&freeBytes, &total), cudaSuccess);
    EXPECT_EQ(total, limit + base);
    EXPECT_EQ(freeBytes, limit);

    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, size_t(40) << 20), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&freeBytes, &total), cudaSuccess);
    EXPECT_EQ(freeBytes, size_t(24) << 20);

    const size_t count = cudaCpuAllocationCount();
    // Only 24 of the 64 MiB are left, so another 40 cannot fit. The managed request and the array
    // below ask for the same amount and must fail too.
    EXPECT_EQ(cudaMalloc(&b, size_t(40) << 20), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMallocManaged(&b, size_t(40) << 20), cudaErrorMemoryAllocation);
    cudaArray_t arr = nullptr;
    const cudaChannelFormatDesc d = cudaCreateChannelDesc<float>();
    // 1024 x 1024 x 10 floats of 4 bytes come to 40 MiB.
    EXPECT_EQ(cudaMalloc3DArray(&arr, &d, make_cudaExtent(1024, 1024, 10)), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaCpuAllocationCount(), count);
    // Pinned host memory is not device memory.
    void* h = nullptr;
    ASSERT_EQ(cudaMallocHost(&h, size_t(40) << 20), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(h), cudaSuccess);

    ASSERT_EQ(cudaFree(a), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&freeBytes, &total), cudaSuccess);
    EXPECT_EQ(freeBytes, limit);
    // The size refused earlier now fits, so the release gave the whole amount back.
    ASSERT_EQ(cudaMalloc(&b, size_t(40) << 20), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);

    // Arrays and managed memory are charged too.
    ASSERT_EQ(cudaMalloc3DArray(&arr, &d, make_cudaExtent(16, 8, 4)), cudaSuccess);
    // 16 x 8 x 4 elements of 4 bytes are charged as 2048 bytes, with no padding added.
    EXPECT_EQ(cudaCpuAllocatedBytes(), base + 16 * 8 * 4 * 4);
    EXPECT_EQ(cudaFreeArray(arr), cudaSuccess);
    ASSERT_EQ(cudaMallocManaged(&b, 1000), cudaSuccess);
    EXPECT_EQ(cudaCpuAllocatedBytes(), base + 1000);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(cudaCpuAllocatedBytes(), base);
}

// Each function accepts only the start address of a live allocation of its own kind, or null.
// Other pointers must be refused without freeing anything.
TEST_F(Allocation, FreeingRules) {
    void* d = nullptr;
    void* h = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 1024), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&h, 1024), cudaSuccess);
    int local = 0;
    struct Case {
        const char* what;
        cudaError_t (*fn)(void*);
        void* ptr;
        cudaError_t expected;
    };
    // The order of the rows matters: the wrong-kind and interior attempts need d and h alive, then
    // each is freed properly, and only then freed a second time.
    const Case cases[] = {
        {"cudaFree(nullptr)", cudaFree, nullptr, cudaSuccess},
        {"cudaFreeHost(nullptr)", cudaFreeHost, nullptr, cudaSuccess},
        {"cudaFree(stack)", cudaFree, &local, cudaErrorInvalidValue},
        {"cudaFree(interior)", cudaFree, static_cast<char*>(d) + 16, cudaErrorInvalidValue},
        {"cudaFree(pinned)", cudaFree, h, cudaErrorInvalidValue},
        {"cudaFreeHost(device)", cudaFreeHost, d, cudaErrorInvalidValue},
        {"cudaFreeHost(stack)", cudaFreeHost, &local, cudaErrorInvalidValue},
        {"cudaFree(device)", cudaFree, d, cudaSuccess},
        {"cudaFree(device) again", cudaFree, d, cudaErrorInvalidValue},
        {"cudaFreeHost(pinned)", cudaFreeHost, h, cudaSuccess},
        {"cudaFreeHost(pinned) again", cudaFreeHost, h, cudaErrorInvalidValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.fn(c.ptr), c.expected);
        // Reading the error also clears it, so a refused row cannot affect the next one.
        EXPECT_EQ(cudaGetLastError(), c.expected);
    }
}

TEST_F(Allocation, PinnedAndManagedMemory) {
    void* p = nullptr;
    EXPECT_EQ(cudaHostAlloc(&p, 100, cudaHostAllocMapped | cudaHostAllocPortable), cudaSuccess);
    // Pinned host memory keeps the same 256-byte alignment as device memory.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
    EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
    EXPECT_EQ(cudaHostAlloc(&p, 100, 0x80), cudaErrorInvalidValue);

    float* m = nullptr;
    ASSERT_EQ(cudaMallocManaged(&m, 64 * sizeof(float)), cudaSuccess);
    m[63] = 1.0f;
    // A zero size is an error here, while cudaMalloc accepts it and returns null.
    EXPECT_EQ(cudaMallocManaged(&p, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMallocManaged(&p, 16, 0x10), cudaErrorInvalidValue);

    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    void* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
    struct Case {
        cudaStream_t stream;
        void* ptr;
        size_t length;
        unsigned flags;
        cudaError_t expected;
    };
    // A length of 0 stands for the whole allocation, so it is accepted like the full 256 bytes,
    // while 8 bytes are refused. The pointer must be the start of a managed allocation and the
    // stream must be a valid one.
    const Case cases[] = {
        {nullptr, m, 0, cudaMemAttachGlobal, cudaSuccess},
        {nullptr, m, 0, cudaMemAttachHost, cudaSuccess},
        {nullptr, m, 64 * sizeof(float), cudaMemAttachGlobal, cudaSuccess},
        {s, m, 0, cudaMemAttachSingle, cudaSuccess},
        {nullptr, m, 0, cudaMemAttachSingle, cudaErrorInvalidValue},  // single needs a stream of its own
        {nullptr, m, 8, cudaMemAttachGlobal, cudaErrorInvalidValue},  // part of an allocation
        {nullptr, m + 1, 0, cudaMemAttachGlobal, cudaErrorInvalidValue},
        {nullptr, d, 0, cudaMemAttachGlobal, cudaErrorInvalidValue},  // not managed
        {nullptr, m, 0, 0x40, cudaErrorInvalidValue},
        {reinterpret_cast<cudaStream_t>(0x7777), m, 0, cudaMemAttachGlobal, cudaErrorInvalidResourceHandle},
    };
    // The rows have no names, so the index is traced to tell which one failed.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        EXPECT_EQ(cudaStreamAttachMemAsync(c.stream, c.ptr, c.length, c.flags), c.expected);
    }
    EXPECT_EQ(cudaFree(m), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// Registration makes memory owned by a vector known to the device layer without handing over
// ownership; it must be undone at the same address before the vector goes away.
TEST_F(Allocation, HostRegistration) {
    std::vector<unsigned char> buf(8192);
    EXPECT_EQ(cudaHostRegister(buf.data(), buf.size(), cudaHostRegisterDefault), cudaSuccess);
    cudaPointerAttributes a;
    ASSERT_EQ(cudaPointerGetAttributes(&a, buf.data() + 100), cudaSuccess);
    EXPECT_EQ(a.type, cudaMemoryTypeHost);
    // The range starts at 4096, inside the 8192 bytes already registered, so the overlap is
    // refused even though the start address is new.
    EXPECT_EQ(cudaHostRegister(buf.data() + 4096, 100, 0), cudaErrorHostMemoryAlreadyRegistered);
    EXPECT_EQ(cudaHostRegister(buf.data(), 0, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaHostRegister(nullptr, 10, 0), cudaErrorInvalidValue);
    // Only the exact address that was registered can be unregistered, and the failed attempt
    // leaves the registration in place for the next call.
    EXPECT_EQ(cudaHostUnregister(buf.data() + 1), cudaErrorHostMemoryNotRegistered);
    EXPECT_EQ(cudaHostUnregister(buf.data()), cudaSuccess);
    EXPECT_EQ(cudaHostUnregister(buf.data()), cudaErrorHostMemoryNotRegistered);
    ASSERT_EQ(cudaPointerGetAttributes(&a, buf.data() + 100), cudaSuccess);
    EXPECT_EQ(a.type, cudaMemoryTypeUnregistered);
    // Registered memory is not freed by the device layer.
    EXPECT_EQ(cudaHostRegister(buf.data(), buf.size(), 0), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(buf.data()), cudaErrorInvalidValue);
    EXPECT_EQ(cudaHostUnregister(buf.data()), cudaSuccess);
}

using PointerAttributes = DeviceTest;

// Checks what the lookup reports for device, managed, pinned and ordinary memory, both at the
// start of an allocation and inside it.
TEST_F(PointerAttributes, EachKindOfMemory) {
    void* d = nullptr;
    void* m = nullptr;
    void* h = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 1000), cudaSuccess);
    ASSERT_EQ(cudaMallocManaged(&m, 1000), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&h, 1000), cudaSuccess);
    int local = 0;
    // Offsets need a char pointer, since standard C++ has no arithmetic on void pointers.
    char* dc = static_cast<char*>(d);
    struct Case {
        const char* what;
        const void* ptr;
        cudaMemoryType type;
        const void* devicePointer;
        const void* hostPointer;
    };
    // For 1000 bytes, offset 999 still belongs to the allocation and 1000 no longer does. An
    // interior address comes back as itself, not as the start of its block.
    const Case cases[] = {
        {"device", d, cudaMemoryTypeDevice, d, nullptr},
        {"device interior", dc + 999, cudaMemoryTypeDevice, dc + 999, nullptr},
        {"device one past the end", dc + 1000, cudaMemoryTypeUnregistered, nullptr, dc + 1000},
        {"managed", m, cudaMemoryTypeManaged, m, m},
        {"pinned", h, cudaMemoryTypeHost, h, h},
        {"pinned interior", static_cast<char*>(h) + 5, cudaMemoryTypeHost, static_cast<char*>(h) + 5,
         static_cast<char*>(h) + 5},
        {"stack", &local, cudaMemoryTypeUnregistered, nullptr, &local},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cudaPointerAttributes a;
        ASSERT_EQ(cudaPointerGetAttributes(&a, c.ptr), cudaSuccess);
        EXPECT_EQ(a.type, c.type);
        EXPECT_EQ(a.devicePointer, c.devicePointer);
        EXPECT_EQ(a.hostPointer, c.hostPointer);
        // Device 0 is reported even for ordinary host memory, so this field cannot be used to tell
        // whether the device knows a pointer; type has to be checked.
        EXPECT_EQ(a.device, 0);
    }
    EXPECT_EQ(cudaPointerGetAttributes(nullptr, d), cudaErrorInvalidValue);
    cudaFree(d);
    cudaFree(m);
    cudaFreeHost(h);
    cudaPointerAttributes a;
    // The freed pointer serves only as an address to look up; nothing is read through it.
    ASSERT_EQ(cudaPointerGetAttributes(&a, d), cudaSuccess);
    EXPECT_EQ(a.type, cudaMemoryTypeUnregistered);  // freed memory is no longer the device's
}

}  // namespace

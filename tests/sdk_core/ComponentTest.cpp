// ComponentTest.cpp - memory spaces and their references, the copy routines, and the
// component allocation protocol
#include <gtest/gtest.h>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cstring>
#include <functional>
#include <vector>

#include "TraceReader.h"
#include "core/Component.h"
#include "core/MemSpace.h"
#include "core/SdkTrace.h"
#include "core/lumoDeviceSurfaceBuffer.h"

namespace {

lumoStatus_t StatusOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const lumoException& e) {
        return e.GetStatus();
    }
    return LUMO_OK;
}

TEST(MemSpace, OffsetsAre128ByteAlignedRunningTotals) {
    MemSpace<DeviceAllocator> space;
    DeviceMem<unsigned char> a, b;
    DeviceMem<float> c;
    space.Register(a, 100);
    space.Register(b, 1);
    space.Register(c, 1000);
    EXPECT_EQ(a.GetOffset(), 0u);
    EXPECT_EQ(b.GetOffset(), 128u);
    EXPECT_EQ(c.GetOffset(), 256u);
    EXPECT_EQ(c.GetSize(), 1000u);
    EXPECT_EQ(space.GetRequestedSize(), 4352u);
    EXPECT_EQ(space.GetAllocatedSize(), 0u);

    // Registered but not committed: no address yet.
    EXPECT_EQ(StatusOf([&] { c.GetBase(); }), LUMO_INTERNAL_ERROR);
    const size_t before = cudaCpuAllocationCount();
    space.Commit();
    EXPECT_EQ(cudaCpuAllocationCount(), before + 1);
    EXPECT_EQ(space.GetAllocatedSize(), 4352u);
    auto* base = static_cast<unsigned char*>(space.GetBasePointer());
    EXPECT_EQ(a.GetBase(), base);
    EXPECT_EQ(b.GetBase(), base + 128);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(c.GetBase()), base + 256);

    // A second commit fails and keeps the first block; so does a late registration.
    EXPECT_EQ(StatusOf([&] { space.Commit(); }), LUMO_INTERNAL_ERROR);
    EXPECT_EQ(space.GetBasePointer(), base);
    DeviceMem<int> late;
    EXPECT_EQ(StatusOf([&] { space.Register(late, 4); }), LUMO_INTERNAL_ERROR);
    EXPECT_EQ(cudaCpuAllocationCount(), before + 1);
}

TEST(MemSpace, UnregisteredReferencesAndOversizedTotals) {
    DeviceMem<float> none;
    EXPECT_EQ(StatusOf([&] { none.GetBase(); }), LUMO_INTERNAL_ERROR);
    EXPECT_EQ(StatusOf([&] { none.GetSize(); }), LUMO_INTERNAL_ERROR);

    MemSpace<DeviceAllocator> space;
    DeviceMem<double> huge;
    EXPECT_EQ(StatusOf([&] { space.Register(huge, ~0ull / 4); }), LUMO_INVALID_SIZE);
    DeviceMem<unsigned char> big;
    space.Register(big, ~0ull - 1000);  // fits, rounded to the last 128 boundary
    DeviceMem<unsigned char> more;
    EXPECT_EQ(StatusOf([&] { space.Register(more, 4096); }), LUMO_INVALID_SIZE);
    EXPECT_EQ(StatusOf([&] { space.Commit(); }), LUMO_INSUFFICIENT_DEVICE_MEMORY);
    EXPECT_EQ(space.GetBasePointer(), nullptr);
}

TEST(MemSpace, EmptySpaceAllocatesNothing) {
    MemSpace<DeviceAllocator> space;
    DeviceMem<float> empty;
    space.Register(empty, 0);
    const size_t before = cudaCpuAllocationCount();
    space.Commit();
    EXPECT_EQ(cudaCpuAllocationCount(), before);
    EXPECT_EQ(space.GetBasePointer(), nullptr);
    EXPECT_EQ(empty.GetBase(), nullptr);
}

TEST(MemSpace, AllocationFailures) {
    MemSpace<DeviceAllocator> device;
    device.Register<float>(16);
    cudaCpuFailNextMalloc(cudaErrorMemoryAllocation);
    EXPECT_EQ(StatusOf([&] { device.Commit(); }), LUMO_INSUFFICIENT_DEVICE_MEMORY);
    EXPECT_EQ(device.GetBasePointer(), nullptr);

    MemSpace<HostAllocator> host;
    host.Register<float>(16);
    cudaCpuFailNextHostAlloc(cudaErrorMemoryAllocation);
    EXPECT_EQ(StatusOf([&] { host.Commit(); }), LUMO_INSUFFICIENT_HOST_MEMORY);
    cudaCpuClearFaults();
}

class Copies : public ::testing::Test {
protected:
    void SetUp() override {
        device.Register(d1, 256);
        device.Register(d2, 256);
        device.Register(d3, 100);
        device.Commit();
        host.Register(h1, 256);
        host.Register(h2, 100);
        host.Commit();
    }
    void TearDown() override { cudaCpuClearFaults(); }

    MemSpace<DeviceAllocator> device;
    MemSpace<HostAllocator> host;
    DeviceMem<float> d1, d2, d3;
    HostMem<float> h1, h2;
};

TEST_F(Copies, CountsAreCheckedBeforeAnythingMoves) {
    std::vector<float> source(257);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(i) + 0.5f;
    std::vector<float> back(256, -1.0f);

    EXPECT_EQ(StatusOf([&] { CopyAsync(d1, source.data(), 257ul); }), LUMO_INTERNAL_ERROR);
    Copy(back.data(), d1);
    // Nothing was copied by the refused call (device memory starts zeroed or as left).
    EXPECT_NE(back[255], 255.5f);

    EXPECT_EQ(StatusOf([&] { Copy(d1, source.data(), 256ul); }), LUMO_OK);
    Copy(back.data(), d1);
    EXPECT_EQ(std::memcmp(back.data(), source.data(), 256 * sizeof(float)), 0);

    EXPECT_EQ(StatusOf([&] { Copy(d3, d1); }), LUMO_INTERNAL_ERROR);  // counts differ
    EXPECT_EQ(StatusOf([&] { Copy(d2, d1); }), LUMO_OK);
    std::vector<float> back2(256);
    Copy(back2.data(), d2);
    EXPECT_EQ(back2, back);

    DeviceMem<float> unregistered;
    EXPECT_EQ(StatusOf([&] { CopyAsync(unregistered, source.data()); }), LUMO_INTERNAL_ERROR);
    EXPECT_EQ(StatusOf([&] { Copy(back.data(), unregistered); }), LUMO_INTERNAL_ERROR);
}

TEST_F(Copies, PinnedHostPartsAndClear) {
    float* pinned = h1.GetBase();
    for (int i = 0; i < 256; ++i) pinned[i] = static_cast<float>(i * 3);
    CopyAsync(d2, h1);
    DefaultStreamSynchronize();
    Clear(h1);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(pinned[i], 0.0f) << i;
    CopyAsync(h1, d2);
    DefaultStreamSynchronize();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(pinned[i], static_cast<float>(i * 3)) << i;
    Copy(d1, h1);
    std::vector<float> back(256);
    Copy(back.data(), d1);
    EXPECT_EQ(back[255], 765.0f);
    EXPECT_EQ(StatusOf([&] { CopyAsync(d1, h2); }), LUMO_INTERNAL_ERROR);
    HostMem<float> none;
    EXPECT_EQ(StatusOf([&] { Clear(none); }), LUMO_INTERNAL_ERROR);
}

TEST_F(Copies, DeviceCopyFailures) {
    std::vector<float> source(256, 1.0f);
    cudaCpuFailNextMemcpy(cudaErrorInvalidValue);
    EXPECT_EQ(StatusOf([&] { CopyAsync(d1, source.data()); }), LUMO_EXECUTION_FAILURE);

    cudaCpuFailNextMemcpy(cudaErrorInvalidValue);
    try {
        Copy2DAsync(d1.GetBase(), 64ul, source.data(), 64ul, 64ul, 4ul, cudaMemcpyHostToDevice);
        ADD_FAILURE() << "no failure";
    } catch (const lumoException& e) {
        EXPECT_EQ(e.GetStatus(), LUMO_EXECUTION_FAILURE);
        EXPECT_EQ(e.GetCudaError(), cudaErrorInvalidValue);
        EXPECT_STREQ(e.GetCudaFunction(), "cudaMemcpy2DAsync");
    }
    // A 2D copy with a row wider than the pitch is refused by the runtime.
    EXPECT_EQ(StatusOf(
                  [&] { Copy2DAsync(d1.GetBase(), 16ul, source.data(), 64ul, 32ul, 2ul, cudaMemcpyHostToDevice); }),
              LUMO_EXECUTION_FAILURE);
    (void)cudaGetLastError();
    // Rows land at their pitches.
    Copy2DAsync(d1.GetBase(), 128ul, source.data(), 16ul, 16ul, 2ul, cudaMemcpyHostToDevice);
    DefaultStreamSynchronize();
    std::vector<float> back(256);
    Copy(back.data(), d1);
    EXPECT_EQ(back[32], 1.0f);
    EXPECT_EQ(back[35], 1.0f);
}

// A component with parts of a given size: counts its hooks.
class PartsComponent : public AttachableComponent {
public:
    explicit PartsComponent(std::vector<uint64_t> parts) : parts_(std::move(parts)) {}
    // As a concrete component's Create does: binds the source with its format and maxima.
    void SetSource(lumoDeviceSurfaceBuffer_t* source) { AttachSource(source); }
    lumoDeviceSurfaceBuffer_t* Source() const { return srcBuffer; }
    void BeforeAllocation() override {
        ++before;
        refs.resize(parts_.size());
        for (size_t i = 0; i < parts_.size(); ++i) Register(refs[i], parts_[i]);
    }
    void AfterAllocation() override {
        ++after;
        if (!refs.empty()) firstPart = refs[0].GetBase();
    }
    const void* Base() const { return deviceSpace.GetBasePointer(); }
    std::vector<DeviceMem<unsigned char>> refs;
    int before = 0, after = 0;
    void* firstPart = nullptr;

private:
    std::vector<uint64_t> parts_;
};

TEST(ComponentModel, OneAllocationForAllParts) {
    PartsComponent c({100, 1, 4000});
    unsigned long size = 1;
    c.GetAllocatedGpuMemorySize(&size);
    EXPECT_EQ(size, 0u);
    const size_t before = cudaCpuAllocationCount();
    c.Create(nullptr);
    EXPECT_EQ(cudaCpuAllocationCount(), before + 1);
    EXPECT_EQ(c.before, 1);
    EXPECT_EQ(c.after, 1);
    EXPECT_EQ(c.firstPart, c.Base());
    c.GetAllocatedGpuMemorySize(&size);
    EXPECT_EQ(size, 128u + 128u + 4096u);
    EXPECT_EQ(c.refs[2].GetBase(), static_cast<const unsigned char*>(c.Base()) + 256);
    EXPECT_EQ(StatusOf([&] { c.Create(nullptr); }), LUMO_INTERNAL_ERROR);  // a second Create
    EXPECT_EQ(StatusOf([&] { c.GetAllocatedGpuMemorySize(nullptr); }), LUMO_INVALID_VALUE);
}

TEST(ComponentModel, EmptyComponentAndReleaseOnFailure) {
    PartsComponent empty({});
    const size_t before = cudaCpuAllocationCount();
    empty.Create(nullptr);
    EXPECT_EQ(cudaCpuAllocationCount(), before);
    EXPECT_EQ(empty.after, 1);
    unsigned long size = 7;
    empty.GetAllocatedGpuMemorySize(&size);
    EXPECT_EQ(size, 0u);

    const size_t bytesBefore = cudaCpuAllocatedBytes();
    {
        PartsComponent failing({1 << 20});
        cudaCpuFailNextMalloc(cudaErrorMemoryAllocation);
        EXPECT_EQ(StatusOf([&] { failing.Create(nullptr); }), LUMO_INSUFFICIENT_DEVICE_MEMORY);
        EXPECT_EQ(failing.after, 0);
    }
    {
        PartsComponent made({1 << 20});
        made.Create(nullptr);
        EXPECT_EQ(cudaCpuAllocatedBytes(), bytesBefore + (1u << 20));
    }
    EXPECT_EQ(cudaCpuAllocatedBytes(), bytesBefore);  // the destructor freed the block
    cudaCpuClearFaults();
}

using ComponentTrace = coretest::SdkTraceFixture;

TEST_F(ComponentTrace, CreateWritesRequestedSizeAndSuccess) {
    PartsComponent c({100, 1, 4000});
    c.Create(&trace);
    PartsComponent empty({});
    empty.Create(&trace);
    EXPECT_EQ(CloseAndRead(),
              "Product Name: Brenholt SDK\nProduct Version: 0.19.2.0\n\tcudaMalloc. Requested size, KB: 4.25\n"
              "thread id: <tid>\n\n"
              "\tcudaMalloc: SUCCESS\nthread id: <tid>\n\n"
              "\tcudaMalloc. Requested size, KB: 0\nthread id: <tid>\n\n"
              "\tcudaMalloc: SUCCESS\nthread id: <tid>\n\n");
}

TEST_F(ComponentTrace, ChangeSrcBufferNeedsTheSameShape) {
    lumoDeviceSurfaceBuffer_t gray(64, 32, LUMO_I8);
    lumoDeviceSurfaceBuffer_t sameShape(64, 32, LUMO_I8);
    sameShape.SetImageSize(10, 10);
    lumoDeviceSurfaceBuffer_t wider(65, 32, LUMO_I8);
    lumoDeviceSurfaceBuffer_t taller(64, 33, LUMO_I8);
    lumoDeviceSurfaceBuffer_t rgb(64, 32, LUMO_RGB8);
    PartsComponent c({16});
    c.SetSource(&gray);
    c.Create(&trace);
    trace.FlushStream();
    // Only the lines of these calls are compared below.
    lumoTraceClose();
    ASSERT_EQ(lumoTraceCreate(path_.c_str()), LUMO_OK);
    trace.FlushStream();

    EXPECT_EQ(StatusOf([&] { c.ChangeSrcBuffer(&wider, trace); }), LUMO_INVALID_SIZE);
    EXPECT_EQ(StatusOf([&] { c.ChangeSrcBuffer(&taller, trace); }), LUMO_INVALID_SIZE);
    EXPECT_EQ(StatusOf([&] { c.ChangeSrcBuffer(&rgb, trace); }), LUMO_UNSUPPORTED_SURFACE);
    EXPECT_EQ(c.Source(), &gray);
    EXPECT_EQ(StatusOf([&] { c.ChangeSrcBuffer(nullptr, trace); }), LUMO_INVALID_VALUE);
    EXPECT_EQ(StatusOf([&] { c.ChangeSrcBuffer(&sameShape, trace); }), LUMO_OK);
    EXPECT_EQ(c.Source(), &sameShape);
    trace.FlushStream();
    EXPECT_EQ(CloseAndRead(),
              "Product Name: Brenholt SDK\nProduct Version: 0.19.2.0\nthread id: <tid>\n\n"
              "Input width does not match surface width\nInput height does not match surface height\n"
              "\tUnsupported surface format: RGB8\nthread id: <tid>\n\n");
}

}  // namespace

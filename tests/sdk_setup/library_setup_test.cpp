// library_setup_test.cpp - device selection and its checks, device list, options, binding record, timers, pinned memory
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <cuda_cpu.h>
#include <cuda_kernel.h>
#include <cuda_runtime.h>

#include "core/GlobalOptions.h"
#include "core/SdkTrace.h"
#include "lumoSDK.h"

namespace Cuda {
// OpenGlModeLeavesTheCurrentDevice is the one test here that writes this flag, and it sets it back
// to false itself because the fixture does not reset it.
extern bool OpenGlMode;
}

namespace {

// Device settings, armed faults and the current device outlive a single test, so they are reset
// both before and after each one. The fixture does not restore globalOptions or Cuda::OpenGlMode;
// a test that changes those has to put them back.
class LibrarySetup : public ::testing::Test {
protected:
    void SetUp() override {
        cudaCpuResetSettings();
        cudaCpuClearFaults();
        cudaSetDevice(0);
    }
    void TearDown() override {
        cudaCpuResetSettings();
        cudaCpuClearFaults();
        cudaSetDevice(0);
        // Reading the last error also clears it. It comes last so that an error raised by the
        // calls above is dropped too and the next test starts with none pending.
        cudaGetLastError();
    }
};

// The position of the lowest set bit is the device index: 0x8 means device 3, which exists among
// four devices but not among two, and 0xA has bits 1 and 3 set, so device 1 wins.
TEST_F(LibrarySetup, DeviceSelectionFollowsTheLowestSetBit) {
    struct Case {
        int devices;
        unsigned mask;
        lumoStatus_t status;
        int selected;  // current device afterwards, -1: not checked
    };
    const Case cases[] = {
        {1, 0u, LUMO_INVALID_DEVICE, 0},  // empty mask: nothing touched
        {1, 1u, LUMO_OK, 0},
        {1, 0xFFFFFFFFu, LUMO_OK, 0},  // higher bits are ignored
        {2, 0x8u, LUMO_INVALID_DEVICE, -1},  // device 3 of two
        {4, 0x8u, LUMO_OK, 3},
        {4, 0xAu, LUMO_OK, 1},  // 0b1010 selects device 1
        {0, 1u, LUMO_INVALID_DEVICE, -1},  // no device at all
    };
    for (const Case& c : cases) {
        cudaCpuSetDeviceCount(c.devices);
        // Every row starts from device 0, so the device picked by the previous row cannot satisfy
        // or spoil the check. The result is not asserted because the last row has no device to
        // select.
        cudaSetDevice(0);
        EXPECT_EQ(lumoInit(c.mask, false), c.status) << "devices " << c.devices << " mask " << c.mask;
        if (c.selected >= 0) {
            int current = -1;
            ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
            EXPECT_EQ(current, c.selected) << "devices " << c.devices << " mask " << c.mask;
        }
    }
}

TEST_F(LibrarySetup, OldComputeCapabilityIsIncompatibleAndLeavesTheDevice) {
    cudaCpuSetDeviceCount(2);
    // Device 1 is current while the mask below asks for device 0, so a switch made before the
    // capability check would show up as 0.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    cudaCpuSetComputeCapability(2, 1);
    EXPECT_EQ(lumoInit(1u, false), LUMO_INCOMPATIBLE_DEVICE);
    int current = -1;
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 1);
    cudaCpuSetComputeCapability(3, 0);
    // The same mask passes at capability 3.0, which pins the refusal above on 2.1 alone.
    EXPECT_EQ(lumoInit(1u, false), LUMO_OK);
}

TEST_F(LibrarySetup, DriverOlderThanRuntimeIsReported) {
    int runtime = 0;
    ASSERT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
    // The driver version is derived from the runtime's own, so the test holds for whatever version
    // is installed. Equal versions are accepted below; only an older driver is refused.
    cudaCpuSetDriverVersion(runtime - 10);
    EXPECT_EQ(lumoInit(1u, true), LUMO_INSUFFICIENT_DRIVER);
    cudaCpuSetDriverVersion(runtime);
    EXPECT_EQ(lumoInit(1u, true), LUMO_OK);
}

// A host that shares the device with a graphics context keeps its current device; every
// check still runs.
TEST_F(LibrarySetup, OpenGlModeLeavesTheCurrentDevice) {
    cudaCpuSetDeviceCount(4);
    ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
    // Both results are stored and compared after the flag is false again, so no check runs while
    // the mode is on. With four devices, 0x8 names device 3 and passes, while 0x10 names device 4
    // and must still be refused.
    Cuda::OpenGlMode = true;
    const lumoStatus_t selected = lumoInit(0x8u, true);
    const lumoStatus_t beyond = lumoInit(0x10u, true);
    Cuda::OpenGlMode = false;
    EXPECT_EQ(selected, LUMO_OK);
    EXPECT_EQ(beyond, LUMO_INVALID_DEVICE);
    int current = -1;
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 2);
    // With the flag off the same call moves the current device from 2 to 3, which shows that the
    // flag was what held it before.
    EXPECT_EQ(lumoInit(0x8u, true), LUMO_OK);
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 3);
}

TEST_F(LibrarySetup, HostMemoryProbe) {
    // The probe is the only pinned allocation of lumoInit: a failing one is reported...
    cudaCpuFailNextHostAlloc();
    EXPECT_EQ(lumoInit(1u, false), LUMO_INSUFFICIENT_HOST_MEMORY);
    cudaCpuClearFaults();
    // ...and skipped entirely when asked: the armed fault is still waiting afterwards.
    cudaCpuFailNextHostAlloc();
    EXPECT_EQ(lumoInit(1u, true), LUMO_OK);
    void* p = nullptr;
    // This call serves as the detector: it fails on the fault armed before lumoInit. Had the probe
    // run, it would have used up that fault.
    EXPECT_EQ(lumoMalloc(&p, 16), LUMO_INSUFFICIENT_HOST_MEMORY);
    cudaCpuClearFaults();
}

TEST_F(LibrarySetup, DeviceList) {
    cudaCpuSetDeviceCount(2);
    lumoDeviceProperty_t* devices = nullptr;
    int count = 0;
    ASSERT_EQ(lumoGetDevices(&devices, &count), LUMO_OK);
    ASSERT_EQ(count, 2);
    ASSERT_NE(devices, nullptr);
    for (int i = 0; i < count; ++i) {
        cudaDeviceProp p;
        ASSERT_EQ(cudaGetDeviceProperties(&p, i), cudaSuccess);
        EXPECT_STREQ(devices[i].name, p.name);
        EXPECT_EQ(devices[i].major, p.major);
        EXPECT_EQ(devices[i].minor, p.minor);
        EXPECT_EQ(devices[i].integrated, p.integrated);
        EXPECT_EQ(devices[i].pciDeviceID, p.pciDeviceID);
        EXPECT_EQ(devices[i].totalMemory, static_cast<unsigned long long>(p.totalGlobalMem));
    }
    // The caller owns the returned array and releases it with std::free, not with lumoFree, which
    // is for pinned memory.
    std::free(devices);

    cudaCpuSetDeviceCount(0);
    lumoDeviceProperty_t* none = nullptr;
    // With no device the call fails and leaves the pointer null, so there is nothing to free.
    EXPECT_EQ(lumoGetDevices(&none, &count), LUMO_INVALID_DEVICE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(lumoGetDevices(nullptr, &count), LUMO_INVALID_VALUE);
}

TEST_F(LibrarySetup, OptionsAndBindingRecord) {
    EXPECT_EQ(lumoEnableInterfaceSynchronization(true), LUMO_OK);
    EXPECT_TRUE(globalOptions.GetInterfaceSynchronization());
    EXPECT_EQ(lumoEnableKernelTrace(true), LUMO_OK);
    EXPECT_TRUE(globalOptions.GetKernelTrace());

    vevoRizParameters* first = nullptr;
    vevoRizParameters* second = nullptr;
    ASSERT_EQ(lumoGetSdkParametersHandle(&first), LUMO_OK);
    ASSERT_EQ(lumoGetSdkParametersHandle(&second), LUMO_OK);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->signature, 0xDEADBEEFu);
    EXPECT_EQ(first->options, &globalOptions);
    // The cast makes both sides point to the BaseTrace part of the same object.
    EXPECT_EQ(first->trace, static_cast<BaseTrace*>(&trace));
    EXPECT_EQ(lumoGetSdkParametersHandle(nullptr), LUMO_INVALID_VALUE);

    // A sibling library adopts interface synchronisation but keeps its own kernel-trace flag.
    GlobalOptions sibling;
    // At this point the source has both options on, so a copy of the whole object would fail the
    // kernel-trace check below.
    sibling.Init(first->options);
    EXPECT_TRUE(sibling.GetInterfaceSynchronization());
    EXPECT_FALSE(sibling.GetKernelTrace());
    // ...in both directions: a switched-off source switches synchronisation off and still
    // leaves a kernel-trace flag that is on as it is.
    GlobalOptions off;
    GlobalOptions traced;
    traced.SetInterfaceSynchronization(true);
    traced.SetKernelTrace(true);
    // Nothing is set on the source, so this relies on a new GlobalOptions starting with
    // synchronisation off.
    traced.Init(&off);
    EXPECT_FALSE(traced.GetInterfaceSynchronization());
    EXPECT_TRUE(traced.GetKernelTrace());

    // globalOptions is shared by the whole process, so both switches are turned off again for
    // later tests.
    lumoEnableInterfaceSynchronization(false);
    lumoEnableKernelTrace(false);
}

// A kernel that keeps the device busy for a while.
struct SleepKernel {
    int milliseconds;
    // The index is ignored. sleep_for blocks for at least the given time, so one invocation gives
    // a lower bound on the duration.
    void operator()(unsigned) const { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
};

TEST_F(LibrarySetup, TimerMeasuresTheWorkBetweenItsEvents) {
    lumoGpuTimerStruct* timer = nullptr;
    ASSERT_EQ(lumoGpuTimerCreate(&timer), LUMO_OK);
    ASSERT_NE(timer, nullptr);
    ASSERT_EQ(lumoGpuTimerStart(timer), LUMO_OK);
    ASSERT_EQ(cudacpu::launchRows(dim3(1), dim3(1), cudaStreamPerThread, 1, SleepKernel{20}), cudaSuccess);
    ASSERT_EQ(lumoGpuTimerStop(timer), LUMO_OK);
    float ms = 0.0f;
    ASSERT_EQ(lumoGpuTimerGetTime(timer, &ms), LUMO_OK);
    // The kernel sleeps 20 ms, and 1 ms is allowed for timer resolution. There is no upper limit
    // because a sleep may overrun on a loaded machine.
    EXPECT_GE(ms, 19.0f);
    EXPECT_EQ(lumoGpuTimerDestroy(timer), LUMO_OK);
}

TEST_F(LibrarySetup, TimerRefusals) {
    // Destroying null succeeds as a no-op, whereas starting a null timer is an invalid handle.
    EXPECT_EQ(lumoGpuTimerDestroy(nullptr), LUMO_OK);
    EXPECT_EQ(lumoGpuTimerCreate(nullptr), LUMO_INVALID_VALUE);

    // Real storage with a wrong first word and zeros after it, so the calls can inspect the object
    // before refusing it.
    uint32_t notATimer[8] = {0x12345678u};
    auto* bad = reinterpret_cast<lumoGpuTimerStruct*>(notATimer);
    float ms = 0.0f;
    EXPECT_EQ(lumoGpuTimerStart(bad), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoGpuTimerStop(bad), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoGpuTimerGetTime(bad, &ms), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoGpuTimerDestroy(bad), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoGpuTimerStart(nullptr), LUMO_INVALID_HANDLE);

    // Event creation failing hands out nothing.
    lumoGpuTimerStruct* timer = nullptr;
    cudaCpuFailNextEvent();
    EXPECT_EQ(lumoGpuTimerCreate(&timer), LUMO_INTERNAL_ERROR);
    EXPECT_EQ(timer, nullptr);
    cudaCpuClearFaults();

    // A failing record is reported.
    ASSERT_EQ(lumoGpuTimerCreate(&timer), LUMO_OK);
    cudaCpuFailNextEvent();
    EXPECT_EQ(lumoGpuTimerStart(timer), LUMO_INTERNAL_ERROR);
    cudaCpuClearFaults();
    // The fault is armed anew for each call. Stop must report the failed record rather than an
    // invalid handle, so a failed Start leaves the timer usable.
    cudaCpuFailNextEvent();
    EXPECT_EQ(lumoGpuTimerStop(timer), LUMO_INTERNAL_ERROR);
    cudaCpuClearFaults();
    // A failing wait for the stop event is reported and leaves the caller's value alone.
    ASSERT_EQ(lumoGpuTimerStart(timer), LUMO_OK);
    ASSERT_EQ(lumoGpuTimerStop(timer), LUMO_OK);
    cudaCpuFailNextEvent();
    // An elapsed time cannot be negative, so finding -3 afterwards proves that nothing was
    // written.
    float kept = -3.0f;
    EXPECT_EQ(lumoGpuTimerGetTime(timer, &kept), LUMO_INTERNAL_ERROR);
    EXPECT_EQ(kept, -3.0f);
    cudaCpuClearFaults();
    EXPECT_EQ(lumoGpuTimerGetTime(timer, nullptr), LUMO_INVALID_VALUE);
    // The same timer still delivers its result once the fault is cleared, without a new Start and
    // Stop.
    EXPECT_EQ(lumoGpuTimerGetTime(timer, &kept), LUMO_OK);
    EXPECT_GE(kept, 0.0f);
    EXPECT_EQ(lumoGpuTimerDestroy(timer), LUMO_OK);
}

TEST_F(LibrarySetup, PinnedHostMemory) {
    void* p = nullptr;
    ASSERT_EQ(lumoMalloc(&p, 1000), LUMO_OK);
    ASSERT_NE(p, nullptr);
    cudaPointerAttributes attributes;
    ASSERT_EQ(cudaPointerGetAttributes(&attributes, p), cudaSuccess);
    // The runtime knows this pointer as host memory, which sets it apart from an ordinary heap
    // block.
    EXPECT_EQ(attributes.type, cudaMemoryTypeHost);
    std::memset(p, 0xAB, 1000);
    EXPECT_EQ(lumoFree(p), LUMO_OK);

    int onStack = 0;
    // A pointer that did not come from lumoMalloc is refused with a status.
    EXPECT_EQ(lumoFree(&onStack), LUMO_INTERNAL_ERROR);
    EXPECT_EQ(lumoMalloc(nullptr, 8), LUMO_INVALID_VALUE);
}

// A failure of these calls is reported once, as their own status: no device error is left
// pending for the launch check of a later, healthy call.
TEST_F(LibrarySetup, FailuresLeaveNoPendingDeviceError) {
    struct Case {
        const char* what;
        // A callable lets each row arm its own fault immediately before the call. All rows are
        // built before the first one runs, so arming during construction would hit the wrong call.
        std::function<lumoStatus_t()> call;
        lumoStatus_t status;
    };
    int onStack = 0;
    void* pinned = nullptr;
    const Case cases[] = {
        {"lumoMalloc",
         [&] {
             cudaCpuFailNextHostAlloc();
             return lumoMalloc(&pinned, 16);
         },
         LUMO_INSUFFICIENT_HOST_MEMORY},
        {"lumoFree", [&] { return lumoFree(&onStack); }, LUMO_INTERNAL_ERROR},
        {"lumoInit probe",
         [&] {
             cudaCpuFailNextHostAlloc();
             return lumoInit(1u, false);
         },
         LUMO_INSUFFICIENT_HOST_MEMORY},
        {"lumoInit index", [&] { return lumoInit(0x80u, true); }, LUMO_INVALID_DEVICE},
        {"lumoGpuTimerCreate",
         [&] {
             lumoGpuTimerStruct* timer = nullptr;
             cudaCpuFailNextEvent();
             return lumoGpuTimerCreate(&timer);
         },
         LUMO_INTERNAL_ERROR},
    };
    for (const Case& c : cases) {
        // A clean start ensures that an error found after the call was left by that call.
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
        EXPECT_EQ(c.call(), c.status) << c.what;
        cudaCpuClearFaults();
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << c.what;
        // The peek above does not clear the error, so it is dropped here; otherwise one failing
        // row would trip the assertion of the next and end the loop.
        cudaGetLastError();
    }
}

}  // namespace

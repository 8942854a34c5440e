// device_test.cpp - error texts and last-error rules, device queries and the settings that shape them
#include "device_fixture.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using ErrorTexts = DeviceTest;

// Pins down the values the device layer reports: error codes and texts, the rules of the last
// error, device properties, and how setters and environment variables change them. The fixture
// resets the settings and the device and clears the last error around each test, so every test
// starts from defaults and may leave changed settings behind. Settings made by a setter are read
// back through the ordinary query calls. Those from the environment need a cudaCpuResetSettings
// call after the variable changes, and EnvGuard makes another one after restoring it.
TEST_F(ErrorTexts, CodesNamesAndTextsAreCudas) {
    struct Case {
        cudaError_t code;
        int number;
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {cudaSuccess, 0, "cudaSuccess", "no error"},
        {cudaErrorInvalidValue, 1, "cudaErrorInvalidValue", "invalid argument"},
        {cudaErrorMemoryAllocation, 2, "cudaErrorMemoryAllocation", "out of memory"},
        {cudaErrorInitializationError, 3, "cudaErrorInitializationError", "initialization error"},
        {cudaErrorInvalidConfiguration, 9, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
        {cudaErrorInvalidPitchValue, 12, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
        {cudaErrorInvalidDevicePointer, 17, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
        {cudaErrorInvalidMemcpyDirection, 21, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
        {cudaErrorInsufficientDriver, 35, "cudaErrorInsufficientDriver",
         "CUDA driver version is insufficient for CUDA runtime version"},
        {cudaErrorNoDevice, 100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
        {cudaErrorInvalidDevice, 101, "cudaErrorInvalidDevice", "invalid device ordinal"},
        {cudaErrorInvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
        {cudaErrorNotReady, 600, "cudaErrorNotReady", "device not ready"},
        {cudaErrorLaunchFailure, 719, "cudaErrorLaunchFailure", "unspecified launch failure"},
    };
    // Checks the number as well as the name and text, since callers may store or print the bare
    // integer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(int(c.code), c.number);
        EXPECT_STREQ(cudaGetErrorName(c.code), c.name);
        EXPECT_STREQ(cudaGetErrorString(c.code), c.text);
    }
    // A number without an enumerator still gets a readable text instead of a null pointer.
    EXPECT_STREQ(cudaGetErrorString(cudaError_t(12345)), "unrecognized error code");
}

// Peeking leaves the pending error in place and can be repeated, while cudaGetLastError returns it
// and sets it back to cudaSuccess. The first line relies on the fixture having cleared older
// errors.
TEST_F(ErrorTexts, ApiErrorIsLastErrorUntilRead) {
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(99), cudaErrorInvalidDevice);
    // A later successful call does not clear it.
    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

TEST_F(ErrorTexts, LastErrorBelongsToItsThread) {
    EXPECT_EQ(cudaFree(reinterpret_cast<void*>(0x1234)), cudaErrorInvalidValue);
    // Starts with a value the thread is not expected to see, so cudaSuccess afterwards must have
    // come from the call inside the thread.
    cudaError_t seenElsewhere = cudaErrorUnknown;
    // Joined at once, so the variable is read after the thread has finished. The other thread's
    // cudaGetLastError must not clear the error pending on this one.
    std::thread([&] { seenElsewhere = cudaGetLastError(); }).join();
    EXPECT_EQ(seenElsewhere, cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

using DeviceQueries = DeviceTest;

// Compares the default device with fixed values, except where they depend on the machine: the
// processor count must equal the worker count, and the memory size must equal the total from
// cudaMemGetInfo.
TEST_F(DeviceQueries, OneCpuDeviceWithTheDocumentedProperties) {
    int count = -1;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_STREQ(p.name, "CPU device");
    EXPECT_EQ(p.integrated, 1);
    EXPECT_EQ(p.major, 7);
    EXPECT_EQ(p.minor, 2);
    EXPECT_EQ(p.sharedMemPerMultiprocessor, 65536u);
    EXPECT_EQ(p.sharedMemPerBlock, 49152u);
    EXPECT_EQ(p.maxThreadsPerBlock, 1024);
    EXPECT_EQ(p.maxGridSize[0], 2147483647);
    EXPECT_EQ(p.maxGridSize[1], 65535);
    EXPECT_EQ(p.maxGridSize[2], 65535);
    EXPECT_EQ(p.warpSize, 32);
    EXPECT_EQ(p.multiProcessorCount, cudaCpuWorkerCount());
    EXPECT_EQ(p.pciBusID, 0);
    EXPECT_EQ(p.pciDeviceID, 0);
    EXPECT_EQ(p.pciDomainID, 0);
    EXPECT_EQ(p.tccDriver, 0);
    EXPECT_EQ(p.managedMemory, 1);
    EXPECT_EQ(p.unifiedAddressing, 1);
    EXPECT_EQ(p.canMapHostMemory, 1);
    size_t freeBytes = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&freeBytes, &total), cudaSuccess);
    EXPECT_EQ(p.totalGlobalMem, total);

    char bus[32];
    ASSERT_EQ(cudaDeviceGetPCIBusId(bus, sizeof bus, 0), cudaSuccess);
    EXPECT_STREQ(bus, "0000:00:00.0");
    // The text has 12 characters and needs 13 bytes with its terminator, so a buffer of 5 is
    // refused.
    EXPECT_EQ(cudaDeviceGetPCIBusId(bus, 5, 0), cudaErrorInvalidValue);

    int v = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrComputeCapabilityMajor, 0), cudaSuccess);
    EXPECT_EQ(v, 7);
    ASSERT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMaxThreadsPerBlock, 0), cudaSuccess);
    EXPECT_EQ(v, 1024);
    // With a single device, ordinal 1 is the first invalid one.
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMaxThreadsPerBlock, 1), cudaErrorInvalidDevice);

    int version = 0;
    ASSERT_EQ(cudaRuntimeGetVersion(&version), cudaSuccess);
    EXPECT_EQ(version, 10020);
    ASSERT_EQ(cudaDriverGetVersion(&version), cudaSuccess);
    EXPECT_EQ(version, 10020);
}

TEST_F(DeviceQueries, DeviceOrdinalsAreChecked) {
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    int d = -1;
    EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
    EXPECT_EQ(d, 0);
    cudaDeviceProp p;
    // One below the range, the first past it, and one further out.
    const int bad[] = {-1, 1, 7};
    for (int i : bad) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cudaSetDevice(i), cudaErrorInvalidDevice);
        EXPECT_EQ(cudaGetDeviceProperties(&p, i), cudaErrorInvalidDevice);
    }
    EXPECT_EQ(cudaGetDeviceCount(nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetDeviceProperties(nullptr, 0), cudaErrorInvalidValue);
}

// Changes the settings through the setters and expects the next queries to show them, with no
// reset in between.
TEST_F(DeviceQueries, SettersShapeTheDevice) {
    cudaCpuSetComputeCapability(5, 3);
    cudaCpuSetDriverVersion(10010);
    cudaCpuSetMemoryLimit(size_t(96) << 20);
    cudaCpuSetWorkerCount(3);
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_EQ(p.major, 5);
    EXPECT_EQ(p.minor, 3);
    EXPECT_EQ(p.totalGlobalMem, size_t(96) << 20);
    EXPECT_EQ(p.multiProcessorCount, 3);
    int version = 0;
    ASSERT_EQ(cudaDriverGetVersion(&version), cudaSuccess);
    EXPECT_EQ(version, 10010);
    ASSERT_EQ(cudaRuntimeGetVersion(&version), cudaSuccess);
    // The driver setting must leave the runtime version alone, so the two can be made to differ.
    EXPECT_EQ(version, 10020);

    // Three devices make ordinals 0 to 2 valid, so selecting 2 works and 3 fails. The ordinal also
    // appears as the bus part of the PCI id.
    cudaCpuSetDeviceCount(3);
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(cudaSetDevice(2), cudaSuccess);
    int d = 0;
    EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
    EXPECT_EQ(d, 2);
    char bus[16];
    ASSERT_EQ(cudaDeviceGetPCIBusId(bus, sizeof bus, 2), cudaSuccess);
    EXPECT_STREQ(bus, "0000:02:00.0");
    EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
}

// With a device count of zero, calls that need a device all give cudaErrorNoDevice, host
// allocation included.
TEST_F(DeviceQueries, HiddenDeviceFailsAsWithoutAGpu) {
    cudaCpuSetDeviceCount(0);
    // Starts at a nonzero value to show that the call writes 0 even though it returns an error.
    int count = 5;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    cudaDeviceProp p;
    void* ptr = nullptr;
    size_t f = 0, t = 0;
    cudaStream_t s = nullptr;
    EXPECT_EQ(cudaGetDeviceProperties(&p, 0), cudaErrorNoDevice);
    EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
    EXPECT_EQ(cudaMalloc(&ptr, 64), cudaErrorNoDevice);
    EXPECT_EQ(cudaMallocHost(&ptr, 64), cudaErrorNoDevice);
    EXPECT_EQ(cudaMemGetInfo(&f, &t), cudaErrorNoDevice);
    EXPECT_EQ(cudaStreamCreate(&s), cudaErrorNoDevice);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorNoDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
    // The versions are still reported.
    int version = 0;
    EXPECT_EQ(cudaDriverGetVersion(&version), cudaSuccess);
    EXPECT_EQ(cudaRuntimeGetVersion(&version), cudaSuccess);
}

// Restores one environment variable when it goes out of scope.
class EnvGuard {
public:
    // Sets the variable, or removes it when value is null. The old value is copied into a string
    // first, because the pointer from getenv may not survive a later setenv or unsetenv.
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Restores the variable before resetting the settings, so that the reset picks up the restored
    // value and not the temporary one.
    ~EnvGuard() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
        cudaCpuResetSettings();
    }

private:
    std::string name_, old_;
    // Tells a variable that was unset from one that was set to an empty text, as old_ is empty in
    // both cases.
    bool had_ = false;
};

// Sets one variable per case and compares the resulting device with the full expected row, so the
// fields that the variable does not govern are checked too.
TEST_F(DeviceQueries, EnvironmentSettingsAreReadAndBadValuesIgnored) {
    struct Case {
        const char* name;
        const char* value;
        int major, minor, devices, driver, workers;
        size_t memory;  // 0: the machine's
    };
    // Finds the default worker count of this machine with the variable removed. The count is
    // fetched before the guard is destroyed and puts the variable back.
    const int hwWorkers = [] {
        EnvGuard g("QUORVEX_WORKERS", nullptr);
        cudaCpuResetSettings();
        return cudaCpuWorkerCount();
    }();
    // Values that do not parse as a whole or are out of range leave the default in place: "3 "
    // with its trailing space does not give three workers, and neither "-4" devices nor "0"
    // workers is accepted. A device count of "0" is valid and hides the device.
    const Case cases[] = {
        {"QUORVEX_CUDA_CC", "6.2", 6, 2, 1, 10020, hwWorkers, 0},
        {"QUORVEX_CUDA_CC", "seven", 7, 2, 1, 10020, hwWorkers, 0},
        {"QUORVEX_CUDA_CC", "7.2x", 7, 2, 1, 10020, hwWorkers, 0},
        {"QUORVEX_CUDA_DEVICES", "0", 7, 2, 0, 10020, hwWorkers, 0},
        {"QUORVEX_CUDA_DEVICES", "-4", 7, 2, 1, 10020, hwWorkers, 0},
        {"QUORVEX_CUDA_DRIVER", "10010", 7, 2, 1, 10010, hwWorkers, 0},
        {"QUORVEX_CUDA_DRIVER", "", 7, 2, 1, 10020, hwWorkers, 0},
        {"QUORVEX_WORKERS", "1", 7, 2, 1, 10020, 1, 0},
        {"QUORVEX_WORKERS", "0", 7, 2, 1, 10020, hwWorkers, 0},
        {"QUORVEX_WORKERS", "3 ", 7, 2, 1, 10020, hwWorkers, 0},
        {"QUORVEX_CUDA_MEMORY_MB", "64", 7, 2, 1, 10020, hwWorkers, size_t(64) << 20},
        {"QUORVEX_CUDA_MEMORY_MB", "lots", 7, 2, 1, 10020, hwWorkers, 0},
    };
    // Keeps a worker count set outside the test from changing the cases about other variables,
    // which expect hwWorkers.
    EnvGuard workers("QUORVEX_WORKERS", nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        EnvGuard g(c.name, c.value);
        // Makes the layer read the environment again; without it the case would still see the
        // settings of the previous round.
        cudaCpuResetSettings();
        int count = -1;
        // The return value is not checked because the case with no devices gives an error here,
        // yet still sets count to 0.
        cudaGetDeviceCount(&count);
        EXPECT_EQ(count, c.devices);
        int driver = 0;
        cudaDriverGetVersion(&driver);
        EXPECT_EQ(driver, c.driver);
        EXPECT_EQ(cudaCpuWorkerCount(), c.workers);
        // Without a device the property query below would fail, so there is nothing more to
        // compare.
        if (c.devices == 0) continue;
        cudaDeviceProp p;
        ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
        EXPECT_EQ(p.major, c.major);
        EXPECT_EQ(p.minor, c.minor);
        // The machine's own memory size is not known in advance, so for 0 the test just asks for
        // more than 64 MiB. That also shows that the limit from the "64" case did not carry over
        // to the next one.
        if (c.memory)
            EXPECT_EQ(p.totalGlobalMem, c.memory);
        else
            EXPECT_GT(p.totalGlobalMem, size_t(64) << 20);
    }
}

}  // namespace

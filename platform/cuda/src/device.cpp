// device.cpp - settings, error state, fault injection and the device queries of the CPU device layer
#include "internal.h"

#include <cuda_cpu.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <sched.h>
#include <unistd.h>

namespace cudacpu {
namespace internal {

namespace {

// Memory size used when the environment gives none: page count times page size, so 4194304 pages
// of 4096 bytes make 16 GiB.
size_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when it can't tell. Falling back to 8 GiB keeps a negative count from
    // turning into a huge size_t in the product below.
    if (pages <= 0 || page <= 0) return size_t(8) << 30;
    return size_t(pages) * size_t(page);
}

// Cores this process may run on (its affinity), else the machine's.
int availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    // Reached when the affinity call fails, for instance because the kernel's CPU mask is larger
    // than cpu_set_t. hardware_concurrency() may return 0 for "unknown", which becomes 1 so that
    // the worker count is at least one.
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : int(hw);
}

// Only reports the bad value. The caller carries on with the default it already holds, so a
// mistyped variable doesn't stop the program.
void warnSetting(const char* name, const char* value, const char* expected) {
    std::fprintf(stderr, "quorvex: ignoring %s=\"%s\" (expected %s)\n", name, value, expected);
}

// Parses a whole decimal integer in [lo, hi].
bool parseInt(const char* s, long long lo, long long hi, long long& out) {
    // Null and empty strings are refused, so a numeric variable that is set but empty draws a
    // warning from loadSettings().
    if (!s || !*s) return false;
    // strtoll reports overflow only through errno and leaves it alone on success, so a value left
    // over from an earlier call has to be cleared first.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    // The *end test refuses trailing text such as "12abc". out is written only after all tests
    // pass, so callers keep their old value on failure.
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// "index", "reverse" or "shuffle:<seed>" (a decimal seed).
bool parseThreadOrder(const char* e, int& order, unsigned long long& seed) {
    // An empty string counts as "index" here, without a warning. On a false return neither order
    // nor seed has been touched.
    if (std::strcmp(e, "index") == 0 || e[0] == '\0') {
        order = cudaCpuOrderIndex;
        seed = 0;
        return true;
    }
    if (std::strcmp(e, "reverse") == 0) {
        order = cudaCpuOrderReverse;
        seed = 0;
        return true;
    }
    static const char kShuffle[] = "shuffle:";
    // sizeof counts the terminating NUL, so the prefix length is sizeof - 1 = 8. For "shuffle:42"
    // digits then points at "42".
    if (std::strncmp(e, kShuffle, sizeof kShuffle - 1) != 0) return false;
    const char* digits = e + sizeof kShuffle - 1;
    // strtoull itself would skip leading blanks and accept a sign, turning "-1" into the largest
    // unsigned value. Requiring a digit first rules that out, and also refuses "shuffle:" with no
    // seed.
    if (*digits < '0' || *digits > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(digits, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    order = cudaCpuOrderShuffle;
    seed = v;
    return true;
}

// Created by settings() under g_settingsOnce; other code should go through settings() rather than
// read the pointer, which is null until then.
Settings* g_settings = nullptr;
std::once_flag g_settingsOnce;

}  // namespace

// Fills s from defaults overridden by the environment. It runs on first use, inside settings()'s
// call_once, and again from cudaCpuResetSettings(). Because of the first case it must work on s
// alone: calling settings() from here would re-enter the running call_once and deadlock.
void loadSettings(Settings& s) {
    const int cores = availableCores();
    int workers = cores > kMaxWorkers ? kMaxWorkers : cores;
    int devices = 1;
    size_t memory = physicalMemory();
    int major = 7, minor = 2;
    // The driver version defaults to the runtime's own, so the two agree unless the environment or
    // cudaCpuSetDriverVersion() makes them differ.
    int driver = kRuntimeVersion;
    // Scratch for the numeric variables. parseInt() writes it only on success, and it is read only
    // then, so no value leaks from one variable to the next.
    long long v = 0;
    if (const char* e = std::getenv("QUORVEX_WORKERS")) {
        if (parseInt(e, 1, kMaxWorkers, v))
            workers = int(v);
        else
            warnSetting("QUORVEX_WORKERS", e, "a count from 1 to 1024");
    }
    if (const char* e = std::getenv("QUORVEX_CUDA_DEVICES")) {
        // Zero is accepted here, unlike for workers: it makes the layer behave like a machine
        // without a device, with cudaErrorNoDevice from deviceAvailable() and checkDevice().
        if (parseInt(e, 0, kMaxDevices, v))
            devices = int(v);
        else
            warnSetting("QUORVEX_CUDA_DEVICES", e, "a count from 0 to 16");
    }
    if (const char* e = std::getenv("QUORVEX_CUDA_MEMORY_MB")) {
        // The variable counts MiB, so 512 becomes 536870912 bytes. The upper limit of 2^40 MiB
        // shifts to 2^60 bytes, which still fits a 64-bit size_t.
        if (parseInt(e, 1, (1LL << 40), v))
            memory = size_t(v) << 20;
        else
            warnSetting("QUORVEX_CUDA_MEMORY_MB", e, "a size in MiB");
    }
    if (const char* e = std::getenv("QUORVEX_CUDA_CC")) {
        int ma = 0, mi = 0, used = 0;
        // %n stores how many characters were read and isn't counted in sscanf's result, hence the
        // comparison with 2. "7.2x" gives used = 3 and is refused because e[3] is 'x'. Keeping the
        // minor to one digit matters to sharedMemPerBlockOptin(), which joins the pair as major *
        // 10 + minor.
        if (std::sscanf(e, "%d.%d%n", &ma, &mi, &used) == 2 && e[used] == '\0' && ma >= 1 && ma <= 99 && mi >= 0 &&
            mi <= 9) {
            major = ma;
            minor = mi;
        } else {
            warnSetting("QUORVEX_CUDA_CC", e, "major.minor such as 7.2");
        }
    }
    if (const char* e = std::getenv("QUORVEX_CUDA_DRIVER")) {
        if (parseInt(e, 0, 1000000, v))
            driver = int(v);
        else
            warnSetting("QUORVEX_CUDA_DRIVER", e, "a version number such as 10020");
    }
    size_t sharedMem = 65536;
    if (const char* e = std::getenv("QUORVEX_CUDA_SHARED_MEM")) {
        if (parseInt(e, 0, kMaxSharedMemPerMultiprocessor, v))
            sharedMem = size_t(v);
        else
            warnSetting("QUORVEX_CUDA_SHARED_MEM", e, "bytes from 0 to 1048576");
    }
    bool checking = false;
    if (const char* e = std::getenv("QUORVEX_CUDA_CHECK")) {
        if (parseInt(e, 0, 1, v))
            checking = v == 1;
        else
            warnSetting("QUORVEX_CUDA_CHECK", e, "0 or 1");
    }
    // Values are worked out in locals and each field is stored once, with its final value. During
    // a reload other threads therefore can't see a default that the environment is about to
    // override.
    s.workers.store(workers);
    s.devices.store(devices);
    s.memoryBytes.store(memory);
    s.ccMajor.store(major);
    s.ccMinor.store(minor);
    s.driver.store(driver);
    s.sharedMemPerMultiprocessor.store(sharedMem);
    bool gpuForms = false;
    if (const char* e = std::getenv("QUORVEX_GPU_FORMS")) {
        // Compared as exact text rather than through parseInt(), so "01" is refused with a
        // warning, while an empty value quietly means off.
        if (std::strcmp(e, "1") == 0)
            gpuForms = true;
        else if (std::strcmp(e, "0") != 0 && e[0] != '\0')
            warnSetting("QUORVEX_GPU_FORMS", e, "0 or 1");
    }
    s.gpuForms.store(gpuForms);
    s.checking.store(checking);
    bool pointerChecks = false;
    if (const char* e = std::getenv("QUORVEX_CUDA_CHECK_POINTERS")) {
        if (parseInt(e, 0, 1, v))
            pointerChecks = v == 1;
        else
            warnSetting("QUORVEX_CUDA_CHECK_POINTERS", e, "0 or 1");
    }
    s.pointerChecks.store(pointerChecks);
    int order = cudaCpuOrderIndex;
    unsigned long long seed = 0;
    if (const char* e = std::getenv("QUORVEX_CUDA_ORDER")) {
        if (!parseThreadOrder(e, order, seed)) {
            warnSetting("QUORVEX_CUDA_ORDER", e, "index, reverse or shuffle:<seed>");
            order = cudaCpuOrderIndex;
            seed = 0;
        }
    }
    s.threadOrder.store(order);
    s.orderSeed.store(seed);
}

// Largest shared memory a block may opt in to, in bytes, chosen by compute capability. The default
// 7.2 becomes 72 and yields 98304.
size_t sharedMemPerBlockOptin(int major, int minor) {
    // CUDA's limits per compute capability: Volta and Xavier 96 KiB, Turing 64 KiB,
    // A100 and Orin 163 KiB, the other Ampere and Ada parts 99 KiB, Hopper 227 KiB; older devices
    // have no opt-in.
    const int cc = major * 10 + minor;
    if (cc >= 90) return 232448;
    // The order of the tests carries the meaning. 8.7 has to be caught before the cc >= 86 line,
    // which would give it 101376, and 7.5 before cc >= 70, which would give it 98304. 8.6 and 8.9
    // pass this line and get 101376.
    if (cc == 80 || cc == 87) return 166912;
    if (cc >= 86) return 101376;
    if (cc == 75) return 65536;
    if (cc >= 70) return 98304;
    return 49152;
}

// Single access point to the settings. call_once makes concurrent first callers wait until loading
// has finished, so nobody sees a half-filled object. The object isn't deleted, which keeps the
// reference usable in threads and static destructors that run during exit.
Settings& settings() {
    std::call_once(g_settingsOnce, [] {
        g_settings = new Settings;  // lives as long as the process
        loadSettings(*g_settings);
    });
    return *g_settings;
}

// ------------------------------------------------------------------ errors

namespace {
// The last error and the selected device belong to the calling thread, as in CUDA: a
// cudaSetDevice() or a failed call in one thread isn't seen by another. A new thread starts on
// device 0 without an error.
thread_local cudaError_t t_lastError = cudaSuccess;
thread_local int t_device = 0;
// Process-wide error state in two stages: g_pending holds a fault not yet reported, and
// synchronizeErrors() moves it to g_sticky, which every thread then sees.
std::atomic<int> g_sticky{cudaSuccess};
std::atomic<int> g_pending{cudaSuccess};
// One slot per fault kind, holding the error to inject or cudaSuccess when none is armed. There is
// no initializer because static storage starts at zero, which is cudaSuccess.
std::atomic<int> g_faults[int(Fault::Count)];
}  // namespace

// Records an error for cudaGetLastError() and hands it back, so entry points can write "return
// fail(...)". Success is passed through without clearing the record: an earlier error stays until
// it is fetched or reset.
cudaError_t fail(cudaError_t e) {
    if (e != cudaSuccess) t_lastError = e;
    return e;
}

cudaError_t sticky() { return cudaError_t(g_sticky.load(std::memory_order_acquire)); }

cudaError_t synchronizeErrors() {
    // exchange takes the pending fault and empties the slot in one step, so of several threads
    // synchronizing at once only one gets it, and a fault set just afterwards waits for the next
    // call.
    const int p = g_pending.exchange(cudaSuccess, std::memory_order_acq_rel);
    if (p != cudaSuccess) {
        int expected = cudaSuccess;
        // The first sticky error wins. If one is already set, the exchange fails and the newly
        // taken fault is dropped.
        g_sticky.compare_exchange_strong(expected, p, std::memory_order_acq_rel);
    }
    return sticky();
}

// Keeps the first fault since the last synchronizeErrors(): with one already pending, later ones
// are discarded. The fault stays invisible to sticky() until it is moved over.
void setPendingFault(cudaError_t e) {
    int expected = cudaSuccess;
    g_pending.compare_exchange_strong(expected, int(e), std::memory_order_acq_rel);
}

// Clears the shared error state, but the last error of the calling thread only. Other threads keep
// theirs, as it is thread-local.
void resetErrors() {
    g_pending.store(cudaSuccess);
    g_sticky.store(cudaSuccess);
    t_lastError = cudaSuccess;
}

// Returns the error without recording it; callers wrap it in fail() when it should become the last
// error.
cudaError_t deviceAvailable() { return settings().devices.load() > 0 ? cudaSuccess : cudaErrorNoDevice; }

namespace {
// Matching calls made so far, per kind, and how many more an armed fault lets pass first.
std::atomic<unsigned long long> g_faultCalls[int(Fault::Count)];
// Plain integers, not atomics: read or write them only with g_faultMutex held.
unsigned long long g_faultSkip[int(Fault::Count)];
std::mutex g_faultMutex;
}  // namespace

// Called at each point where a fault of kind f may be injected; returns the error to report, or
// cudaSuccess to go on. A fault fires once. Armed with skip = 2, the first two calls lower the
// count to 1 and 0 and succeed, the third returns the error and the fourth succeeds again.
cudaError_t takeFault(Fault f) {
    // Counted before the slot is looked at, so cudaCpuFaultCalls() also covers calls made while
    // nothing is armed.
    g_faultCalls[int(f)].fetch_add(1, std::memory_order_relaxed);
    std::atomic<int>& slot = g_faults[int(f)];
    // Quick way out without the mutex for the usual case of no armed fault. The lines below don't
    // rely on this read.
    if (slot.load(std::memory_order_relaxed) == cudaSuccess) return cudaSuccess;
    std::lock_guard<std::mutex> lock(g_faultMutex);
    if (g_faultSkip[int(f)] > 0) {
        --g_faultSkip[int(f)];
        return cudaSuccess;
    }
    // Taking the error disarms the slot. If another thread fired or cleared the fault while this
    // one waited for the lock, the slot already holds cudaSuccess and the call simply succeeds.
    return cudaError_t(slot.exchange(cudaSuccess, std::memory_order_acq_rel));
}

// Replaces whatever was armed for this kind, skip count included; faults don't queue up. Passing
// cudaSuccess as e disarms the kind.
void armFault(Fault f, cudaError_t e, unsigned long long skip) {
    std::lock_guard<std::mutex> lock(g_faultMutex);
    // Skip count and error are set under one lock. A thread that sees the new error in takeFault()
    // must still take the mutex, so it can't pair that error with the old count.
    g_faultSkip[int(f)] = skip;
    g_faults[int(f)].store(int(e), std::memory_order_release);
}

// Disarms all kinds and zeroes their skip counts together. The call counters in g_faultCalls keep
// running.
void clearFaults() {
    std::lock_guard<std::mutex> lock(g_faultMutex);
    for (auto& f : g_faults) f.store(cudaSuccess);
    for (auto& s : g_faultSkip) s = 0;
}

namespace {

cudaError_t checkDevice(int device) {
    const int count = settings().devices.load();
    // With no devices the answer is cudaErrorNoDevice for any ordinal, even a negative one;
    // cudaErrorInvalidDevice means that devices exist but this isn't one of them. As in
    // deviceAvailable(), nothing is recorded here.
    if (count <= 0) return cudaErrorNoDevice;
    if (device < 0 || device >= count) return cudaErrorInvalidDevice;
    return cudaSuccess;
}

// Builds the properties afresh on every query, so changes made through the setters show at once.
// Both property entry points use it, which keeps their answers in agreement.
void fillProperties(cudaDeviceProp& p, int device) {
    // Clears the whole struct first, so fields not assigned below read as zero rather than as
    // stack contents.
    std::memset(&p, 0, sizeof(p));
    std::snprintf(p.name, sizeof(p.name), "CPU device");
    Settings& s = settings();
    p.totalGlobalMem = ledgerTotal();
    p.sharedMemPerBlock = 49152;
    p.regsPerBlock = 65536;
    p.warpSize = 32;
    p.memPitch = kMaxPitch;
    p.maxThreadsPerBlock = 1024;
    p.maxThreadsDim[0] = 1024;
    p.maxThreadsDim[1] = 1024;
    p.maxThreadsDim[2] = 64;
    p.maxGridSize[0] = 2147483647;
    p.maxGridSize[1] = 65535;
    p.maxGridSize[2] = 65535;
    p.clockRate = 1377000;
    p.totalConstMem = 65536;
    p.major = s.ccMajor.load();
    p.minor = s.ccMinor.load();
    p.textureAlignment = 512;
    p.texturePitchAlignment = 32;
    p.deviceOverlap = 1;
    // Each worker is presented as one multiprocessor.
    p.multiProcessorCount = workerCount();
    p.kernelExecTimeoutEnabled = 0;
    p.integrated = 1;
    p.canMapHostMemory = 1;
    p.computeMode = cudaComputeModeDefault;
    p.maxTexture1D = 131072;
    p.maxTexture1DLinear = 1 << 27;
    p.maxTexture2D[0] = 131072;
    p.maxTexture2D[1] = 65536;
    p.maxTexture2DLinear[0] = 131072;
    p.maxTexture2DLinear[1] = 65000;
    p.maxTexture2DLinear[2] = 2097120;
    p.maxTexture3D[0] = 16384;
    p.maxTexture3D[1] = 16384;
    p.maxTexture3D[2] = 16384;
    p.concurrentKernels = 1;
    p.ECCEnabled = 0;
    // The ordinal doubles as the bus number, giving each device a distinct PCI address.
    // cudaDeviceGetPCIBusId() formats the same numbers, so change both together.
    p.pciBusID = device;
    p.pciDeviceID = 0;
    p.pciDomainID = 0;
    p.tccDriver = 0;
    p.asyncEngineCount = 1;
    p.unifiedAddressing = 1;
    p.memoryClockRate = 1377000;
    p.memoryBusWidth = 256;
    p.l2CacheSize = 524288;
    p.maxThreadsPerMultiProcessor = 2048;
    p.sharedMemPerMultiprocessor = s.sharedMemPerMultiprocessor.load();
    p.regsPerMultiprocessor = 65536;
    p.managedMemory = 1;
    p.isMultiGpuBoard = 0;
    p.pageableMemoryAccess = 0;
    p.concurrentManagedAccess = 0;
    // Must come after major and minor are filled in. Using the copies in p keeps the limit
    // consistent with the capability reported next to it.
    p.sharedMemPerBlockOptin = sharedMemPerBlockOptin(p.major, p.minor);
}

}  // namespace

}  // namespace internal
}  // namespace cudacpu

using namespace cudacpu::internal;

// ------------------------------------------------------------------ errors

namespace {

// Both strings are literals with static lifetime, so the pointers handed out by the two lookup
// functions stay valid and must not be freed.
struct ErrorText {
    cudaError_t code;
    const char* name;
    const char* text;
};

const ErrorText kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidHostPointer, "cudaErrorInvalidHostPointer", "invalid host pointer"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidTexture, "cudaErrorInvalidTexture", "invalid texture reference"},
    {cudaErrorInvalidChannelDescriptor, "cudaErrorInvalidChannelDescriptor", "invalid channel descriptor"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInvalidFilterSetting, "cudaErrorInvalidFilterSetting",
     "linear filtering not supported for non-float type"},
    {cudaErrorInvalidNormSetting, "cudaErrorInvalidNormSetting",
     "read as normalized float not supported for 32-bit non float type"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorDevicesUnavailable, "cudaErrorDevicesUnavailable", "all CUDA-capable devices are busy or unavailable"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
     "no kernel image is available for execution on the device"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorHostMemoryAlreadyRegistered, "cudaErrorHostMemoryAlreadyRegistered",
     "part or all of the requested memory range is already mapped"},
    {cudaErrorHostMemoryNotRegistered, "cudaErrorHostMemoryNotRegistered",
     "pointer does not correspond to a registered memory region"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// Linear search by code. Null means the code isn't in the table, and both callers turn that into
// "unrecognized error code".
const ErrorText* findError(cudaError_t e) {
    for (const ErrorText& t : kErrors)
        if (t.code == e) return &t;
    return nullptr;
}

}  // namespace

CUDART_FN const char* cudaGetErrorString(cudaError_t error) {
    const ErrorText* t = findError(error);
    return t ? t->text : "unrecognized error code";
}

CUDART_FN const char* cudaGetErrorName(cudaError_t error) {
    const ErrorText* t = findError(error);
    return t ? t->name : "unrecognized error code";
}

// A sticky error takes precedence and isn't consumed: each call returns it until resetErrors()
// runs, and the thread's own error stays stored behind it. Without one, the thread's last error is
// returned and cleared, so a second call gives cudaSuccess.
CUDART_FN cudaError_t cudaGetLastError(void) {
    const cudaError_t s = sticky();
    if (s != cudaSuccess) return s;
    const cudaError_t e = t_lastError;
    t_lastError = cudaSuccess;
    return e;
}

// Same precedence as cudaGetLastError(), but the thread's error is left in place for a later call
// to fetch.
CUDART_FN cudaError_t cudaPeekAtLastError(void) {
    const cudaError_t s = sticky();
    if (s != cudaSuccess) return s;
    return t_lastError;
}

// ------------------------------------------------------------------ device

CUDART_FN cudaError_t cudaGetDeviceCount(int* count) {
    if (!count) return fail(cudaErrorInvalidValue);
    // An injected fault is reported with a count of 0, so a caller that ignores the return value
    // still finds no device to use.
    if (cudaError_t e = takeFault(Fault::DeviceQuery)) {
        *count = 0;
        return fail(e);
    }
    const int n = settings().devices.load();
    *count = n;
    if (n <= 0) {
        *count = 0;
        return fail(cudaErrorNoDevice);
    }
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (!prop) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = checkDevice(device)) return fail(e);
    // Comes after the argument checks, so a call with a bad ordinal neither uses up an armed fault
    // nor adds to the call counter.
    if (cudaError_t e = takeFault(Fault::DeviceQuery)) return fail(e);
    fillProperties(*prop, device);
    return cudaSuccess;
}

// Answers one attribute from a complete property set. *value is written only on success; on any
// error the caller's variable keeps its content.
CUDART_FN cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (!value) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = checkDevice(device)) return fail(e);
    cudaDeviceProp p;
    fillProperties(p, device);
    int v = 0;
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock:
            v = p.maxThreadsPerBlock;
            break;
        case cudaDevAttrMaxBlockDimX:
            v = p.maxThreadsDim[0];
            break;
        case cudaDevAttrMaxBlockDimY:
            v = p.maxThreadsDim[1];
            break;
        case cudaDevAttrMaxBlockDimZ:
            v = p.maxThreadsDim[2];
            break;
        case cudaDevAttrMaxGridDimX:
            v = p.maxGridSize[0];
            break;
        case cudaDevAttrMaxGridDimY:
            v = p.maxGridSize[1];
            break;
        case cudaDevAttrMaxGridDimZ:
            v = p.maxGridSize[2];
            break;
        case cudaDevAttrMaxSharedMemoryPerBlock:
            v = int(p.sharedMemPerBlock);
            break;
        case cudaDevAttrTotalConstantMemory:
            v = int(p.totalConstMem);
            break;
        case cudaDevAttrWarpSize:
            v = p.warpSize;
            break;
        case cudaDevAttrMaxPitch:
            v = int(p.memPitch);
            break;
        case cudaDevAttrMaxRegistersPerBlock:
            v = p.regsPerBlock;
            break;
        case cudaDevAttrClockRate:
            v = p.clockRate;
            break;
        case cudaDevAttrTextureAlignment:
            v = int(p.textureAlignment);
            break;
        case cudaDevAttrGpuOverlap:
            v = p.deviceOverlap;
            break;
        case cudaDevAttrMultiProcessorCount:
            v = p.multiProcessorCount;
            break;
        case cudaDevAttrKernelExecTimeout:
            v = p.kernelExecTimeoutEnabled;
            break;
        case cudaDevAttrIntegrated:
            v = p.integrated;
            break;
        case cudaDevAttrCanMapHostMemory:
            v = p.canMapHostMemory;
            break;
        case cudaDevAttrComputeMode:
            v = p.computeMode;
            break;
        case cudaDevAttrConcurrentKernels:
            v = p.concurrentKernels;
            break;
        case cudaDevAttrEccEnabled:
            v = p.ECCEnabled;
            break;
        case cudaDevAttrPciBusId:
            v = p.pciBusID;
            break;
        case cudaDevAttrPciDeviceId:
            v = p.pciDeviceID;
            break;
        case cudaDevAttrTccDriver:
            v = p.tccDriver;
            break;
        case cudaDevAttrMemoryClockRate:
            v = p.memoryClockRate;
            break;
        case cudaDevAttrGlobalMemoryBusWidth:
            v = p.memoryBusWidth;
            break;
        case cudaDevAttrL2CacheSize:
            v = p.l2CacheSize;
            break;
        case cudaDevAttrMaxThreadsPerMultiProcessor:
            v = p.maxThreadsPerMultiProcessor;
            break;
        case cudaDevAttrAsyncEngineCount:
            v = p.asyncEngineCount;
            break;
        case cudaDevAttrUnifiedAddressing:
            v = p.unifiedAddressing;
            break;
        case cudaDevAttrPciDomainId:
            v = p.pciDomainID;
            break;
        case cudaDevAttrTexturePitchAlignment:
            v = int(p.texturePitchAlignment);
            break;
        case cudaDevAttrComputeCapabilityMajor:
            v = p.major;
            break;
        case cudaDevAttrComputeCapabilityMinor:
            v = p.minor;
            break;
        case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
            // Fits an int because loadSettings() and the setter both cap this size at
            // kMaxSharedMemPerMultiprocessor.
            v = int(p.sharedMemPerMultiprocessor);
            break;
        case cudaDevAttrManagedMemory:
            v = p.managedMemory;
            break;
        default:
            // Attributes not listed above are refused. This return precedes takeFault(), so an
            // unsupported attribute leaves an armed fault for the next valid query.
            return fail(cudaErrorInvalidValue);
    }
    if (cudaError_t e = takeFault(Fault::DeviceQuery)) return fail(e);
    *value = v;
    return cudaSuccess;
}

// Selects the device for the calling thread only. A refused ordinal leaves the earlier selection
// in force.
CUDART_FN cudaError_t cudaSetDevice(int device) {
    if (cudaError_t e = checkDevice(device)) return fail(e);
    t_device = device;
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaGetDevice(int* device) {
    if (!device) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    const int count = settings().devices.load();
    // The device count can shrink after a device was selected. With device 3 selected and the
    // count lowered to 2, the thread falls back to device 0. The fallback is stored, so raising
    // the count again doesn't bring device 3 back.
    if (t_device >= count) t_device = 0;
    *device = t_device;
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaDeviceSynchronize(void) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    // Flush and wait come before synchronizeErrors(), so that a fault set pending by that work is
    // collected by this call instead of a later one.
    flushAll();
    waitForEarlierWork();
    // fail() also copies a sticky error into this thread's last error.
    return fail(synchronizeErrors());
}

CUDART_FN cudaError_t cudaDeviceReset(void) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    // Only the error state goes: device memory stays valid, since a stale
    // device pointer here would be a host crash rather than a device error.
    flushAll();
    waitForEarlierWork();
    // Done after the wait, otherwise a fault raised by work still running would survive the reset.
    // The selected device, the settings and armed faults are left as they are.
    resetErrors();
    return cudaSuccess;
}

// Checks the argument and does nothing else: the preference isn't stored.
CUDART_FN cudaError_t cudaDeviceSetCacheConfig(cudaFuncCache cacheConfig) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (int(cacheConfig) < cudaFuncCachePreferNone || int(cacheConfig) > cudaFuncCachePreferEqual)
        return fail(cudaErrorInvalidValue);
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaDeviceGetPCIBusId(char* pciBusId, int len, int device) {
    // The result, such as "0000:03:00.0" for device 3, has 12 characters plus the NUL. A shorter
    // buffer is refused rather than given a truncated id.
    if (!pciBusId || len < 13) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = checkDevice(device)) return fail(e);
    std::snprintf(pciBusId, size_t(len), "%04x:%02x:%02x.0", 0u, unsigned(device) & 0xffu, 0u);
    return cudaSuccess;
}

// Doesn't check for a device, so the version can be read with a device count of 0. The value comes
// from the settings and can be changed at run time, whereas cudaRuntimeGetVersion() reports a
// constant.
CUDART_FN cudaError_t cudaDriverGetVersion(int* driverVersion) {
    if (!driverVersion) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = takeFault(Fault::DeviceQuery)) {
        *driverVersion = 0;
        return fail(e);
    }
    *driverVersion = settings().driver.load();
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
    if (!runtimeVersion) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = takeFault(Fault::DeviceQuery)) {
        *runtimeVersion = 0;
        return fail(e);
    }
    *runtimeVersion = kRuntimeVersion;
    return cudaSuccess;
}

// ------------------------------------------------------- CPU-only controls

CUDART_FN int cudaCpuWorkerCount(void) { return workerCount(); }

// Out-of-range counts are clamped silently, where the environment variable would be ignored with a
// warning: 0 becomes 1.
CUDART_FN void cudaCpuSetWorkerCount(int count) {
    settings().workers.store(count < 1 ? 1 : (count > kMaxWorkers ? kMaxWorkers : count));
}

// Clamped to 0..kMaxDevices. Threads whose selected device disappears are moved to device 0 by
// their next cudaGetDevice(), provided a device is left.
CUDART_FN void cudaCpuSetDeviceCount(int count) {
    settings().devices.store(count < 0 ? 0 : (count > kMaxDevices ? kMaxDevices : count));
}

CUDART_FN void cudaCpuSetComputeCapability(int major, int minor) {
    settings().ccMajor.store(major);
    settings().ccMinor.store(minor);
}

CUDART_FN void cudaCpuSetDriverVersion(int version) { settings().driver.store(version); }

// Takes bytes, unlike QUORVEX_CUDA_MEMORY_MB, which counts MiB.
CUDART_FN void cudaCpuSetMemoryLimit(size_t bytes) { settings().memoryBytes.store(bytes); }

CUDART_FN void cudaCpuSetSharedMemoryPerMultiprocessor(size_t bytes) {
    settings().sharedMemPerMultiprocessor.store(
        bytes > size_t(kMaxSharedMemPerMultiprocessor) ? size_t(kMaxSharedMemPerMultiprocessor) : bytes);
}

CUDART_FN void cudaCpuSetGpuForms(int on) { settings().gpuForms.store(on != 0); }
CUDART_FN int cudaCpuGpuForms(void) { return settings().gpuForms.load() ? 1 : 0; }

namespace cudacpu {
// A relaxed load is enough because the flag is read by itself and doesn't announce other data.
CUDACPU_API bool gpuFormsRequested() { return settings().gpuForms.load(std::memory_order_relaxed); }
}  // namespace cudacpu
// Switching on is a plain store, but switching off goes through leaveChecking(). Code that ends
// the mode another way has to call it too, as cudaCpuResetSettings() does.
CUDART_FN void cudaCpuSetCheckMode(int on) {
    if (on)
        settings().checking.store(true);
    else
        leaveChecking();
}

CUDART_FN int cudaCpuCheckMode(void) { return checking() ? 1 : 0; }

CUDART_FN void cudaCpuSetPointerChecks(int on) { settings().pointerChecks.store(on != 0); }
CUDART_FN int cudaCpuPointerChecks(void) { return settings().pointerChecks.load() ? 1 : 0; }

CUDART_FN cudaError_t cudaCpuSetThreadOrder(cudaCpuThreadOrder order, unsigned long long seed) {
    const int o = rawEnum(order);
    // The value is compared as an integer, so a number cast to the enum that matches no known
    // order is refused before anything is stored.
    if (o != cudaCpuOrderIndex && o != cudaCpuOrderReverse && o != cudaCpuOrderShuffle)
        return fail(cudaErrorInvalidValue);
    settings().threadOrder.store(o);
    // The seed has meaning only for shuffle. Storing 0 otherwise matches parseThreadOrder() and
    // keeps cudaCpuGetThreadOrder() from returning a stale seed.
    settings().orderSeed.store(o == cudaCpuOrderShuffle ? seed : 0);
    return cudaSuccess;
}

CUDART_FN cudaCpuThreadOrder cudaCpuGetThreadOrder(unsigned long long* seed) {
    if (seed) *seed = settings().orderSeed.load();
    return cudaCpuThreadOrder(settings().threadOrder.load());
}

// Reads the environment again and drops whatever the setters changed, then disarms the faults.
// Error state, fault call counters and device selections are kept.
CUDART_FN void cudaCpuResetSettings(void) {
    // Has to be read before loadSettings() overwrites the flag; afterwards there would be no way
    // to tell that check mode was on and needs leaveChecking().
    const bool was = checking();
    loadSettings(settings());
    if (was && !checking()) leaveChecking();
    clearFaults();
}

// These functions each arm a single fault of one kind. Calling one again before the fault fires
// replaces it, and passing cudaSuccess disarms that kind.
CUDART_FN void cudaCpuFailNextMalloc(cudaError_t e) { armFault(Fault::Malloc, e); }
CUDART_FN void cudaCpuFailNextHostAlloc(cudaError_t e) { armFault(Fault::HostAlloc, e); }
CUDART_FN void cudaCpuFailNextMemcpy(cudaError_t e) { armFault(Fault::Memcpy, e); }
CUDART_FN void cudaCpuFailNextLaunch(cudaError_t e) { armFault(Fault::Launch, e); }
CUDART_FN void cudaCpuFailNextKernelAsync(cudaError_t e) { armFault(Fault::KernelAsync, e); }
CUDART_FN void cudaCpuFailNextEvent(cudaError_t e) { armFault(Fault::Event, e); }
CUDART_FN void cudaCpuFailNextStreamSync(cudaError_t e) { armFault(Fault::StreamSync, e); }
CUDART_FN void cudaCpuFailNextTexture(cudaError_t e) { armFault(Fault::Texture, e); }
CUDART_FN void cudaCpuFailNextDeviceQuery(cudaError_t e) { armFault(Fault::DeviceQuery, e); }
CUDART_FN void cudaCpuFailNextAttach(cudaError_t e) { armFault(Fault::Attach, e); }
CUDART_FN void cudaCpuClearFaults(void) { clearFaults(); }

// Lets skip matching calls pass and fails the one after: with skip = 3 the fourth call gets e. Bad
// arguments are returned directly, not through fail(), so the caller's last error isn't disturbed.
CUDART_FN cudaError_t cudaCpuFailAfter(cudaCpuFaultKind kind, unsigned long long skip, cudaError_t e) {
    if (int(kind) < 0 || int(kind) >= int(Fault::Count) || e == cudaSuccess) return cudaErrorInvalidValue;
    // The public kind is converted by number, so cudaCpuFaultKind and Fault must list their kinds
    // with the same values.
    armFault(Fault(int(kind)), e, skip);
    return cudaSuccess;
}

// Running total for the whole process, which neither clearFaults() nor a settings reset sets back.
// Compare the values before and after a piece of code to learn how many skip positions
// cudaCpuFailAfter() can hit in it. An unknown kind gives 0.
CUDART_FN unsigned long long cudaCpuFaultCalls(cudaCpuFaultKind kind) {
    if (int(kind) < 0 || int(kind) >= int(Fault::Count)) return 0;
    return g_faultCalls[int(kind)].load(std::memory_order_relaxed);
}

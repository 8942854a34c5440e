// GlobalOptions.h - process options (interface synchronisation, kernel trace), the object
// that ends every work call, the run-time binding record and the library's global objects
#pragma once

#include <cstdint>

class BaseTrace;

// Process-wide switches; plain values without locks: set them before other threads call.
class GlobalOptions {
public:
    GlobalOptions() = default;
    ~GlobalOptions() = default;

    void SetInterfaceSynchronization(bool on) { interfaceSynchronization_ = on; }
    bool GetInterfaceSynchronization() const { return interfaceSynchronization_; }
    void SetKernelTrace(bool on) { kernelTrace_ = on; }
    bool GetKernelTrace() const { return kernelTrace_; }
    // Accepts the device chosen at initialisation; stores nothing.
    bool SetDeviceId(int device);
    void* GetNvmlDevice() const { return nvmlDevice_; }
    // Free and total memory of the current device; false (nothing written) on a device error.
    // Null outputs are skipped.
    bool GetNvmlMemoryInfo(unsigned long* freeBytes, unsigned long* totalBytes) const;
    // Copies the other's interface synchronisation and device pointer; kernel trace stays.
    void Init(const GlobalOptions* other);

private:
    bool interfaceSynchronization_ = false;
    bool kernelTrace_ = false;
    void* nvmlDevice_ = nullptr;
};

// Ends every exported work call.
class GlobalMethods {
public:
    explicit GlobalMethods(GlobalOptions* options) : options_(options) {}
    // With interface synchronisation on, waits for the whole device; a device failure:
    // LUMO_INTERNAL_ERROR. Otherwise (or with no options bound) nothing.
    void Synchronize() const;
    void SetOptions(GlobalOptions* options) { options_ = options; }
    GlobalOptions* GetOptions() const { return options_; }

private:
    GlobalOptions* options_;
};

// The record a host hands to every sibling library so that one trace file and one set of
// options serve the process.
struct vevoRizParameters {
    uint32_t signature;
    GlobalOptions* options;
    BaseTrace* trace;
};

// The library's own objects; every library of the process defines its own.
extern GlobalOptions globalOptions;
extern GlobalMethods globalMethods;
// The library's own trace object (the SDK's `trace`).
BaseTrace* GetBaseTrace();

// nvml.h - the NVML subset the program uses: initialisation, devices by index, PCI information, memory figures
#ifndef QUORVEX_NVML_H
#define QUORVEX_NVML_H

#if defined(__GNUC__)
#define NVMLCPU_API __attribute__((visibility("default")))
#else
#define NVMLCPU_API
#endif
#ifdef __cplusplus
#define NVML_FN extern "C" NVMLCPU_API
#else
#define NVML_FN NVMLCPU_API
#endif

typedef enum nvmlReturn_enum {
    NVML_SUCCESS = 0,
    NVML_ERROR_UNINITIALIZED = 1,
    NVML_ERROR_INVALID_ARGUMENT = 2,
    NVML_ERROR_NOT_SUPPORTED = 3,
    NVML_ERROR_NO_PERMISSION = 4,
    NVML_ERROR_ALREADY_INITIALIZED = 5,
    NVML_ERROR_NOT_FOUND = 6,
    NVML_ERROR_INSUFFICIENT_SIZE = 7,
    NVML_ERROR_INSUFFICIENT_POWER = 8,
    NVML_ERROR_DRIVER_NOT_LOADED = 9,
    NVML_ERROR_TIMEOUT = 10,
    NVML_ERROR_IRQ_ISSUE = 11,
    NVML_ERROR_LIBRARY_NOT_FOUND = 12,
    NVML_ERROR_FUNCTION_NOT_FOUND = 13,
    NVML_ERROR_CORRUPTED_INFOROM = 14,
    NVML_ERROR_GPU_IS_LOST = 15,
    NVML_ERROR_RESET_REQUIRED = 16,
    NVML_ERROR_OPERATING_SYSTEM = 17,
    NVML_ERROR_LIB_RM_VERSION_MISMATCH = 18,
    NVML_ERROR_IN_USE = 19,
    NVML_ERROR_MEMORY = 20,
    NVML_ERROR_NO_DATA = 21,
    NVML_ERROR_UNKNOWN = 999
} nvmlReturn_t;

struct nvmlDevice_st;
typedef struct nvmlDevice_st* nvmlDevice_t;

#define NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE 32
#define NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE 16

typedef struct nvmlPciInfo_st {
    char busIdLegacy[NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE];  // "domain:bus:device.0", 4-digit domain
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pciDeviceId;
    unsigned int pciSubSystemId;
    char busId[NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE];  // the same with an 8-digit domain
} nvmlPciInfo_t;

typedef struct nvmlMemory_st {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
} nvmlMemory_t;

// Initialisation is counted: each successful nvmlInit_v2 needs one nvmlShutdown.
// Every other call gives NVML_ERROR_UNINITIALIZED while the count is 0.
NVML_FN nvmlReturn_t nvmlInit_v2(void);
NVML_FN nvmlReturn_t nvmlShutdown(void);
NVML_FN const char* nvmlErrorString(nvmlReturn_t result);
// One NVML device per device of the CUDA device layer, in its order.
NVML_FN nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount);
NVML_FN nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device);
// Its bus id is the CUDA device's (cudaDeviceGetPCIBusId).
NVML_FN nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci);
// Total and free bytes from the device layer's memory ledger.
NVML_FN nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory);

// What only this stand-in offers (tests). Settings are read from the environment at first use:
//   QUORVEX_NVML_INIT_ERROR  an nvmlReturn_t value that every nvmlInit_v2 returns (default 0: works)
NVML_FN void nvmlCpuSetInitResult(nvmlReturn_t result);
// Moves the PCI bus numbers NVML reports by `offset`, so that no CUDA bus id matches.
NVML_FN void nvmlCpuSetBusOffset(unsigned int offset);
// The next nvmlDeviceGetMemoryInfo with valid arguments returns `result`.
NVML_FN void nvmlCpuFailNextMemoryInfo(nvmlReturn_t result);
// Back to the environment's settings; clears the armed fault (not the init count).
NVML_FN void nvmlCpuResetSettings(void);

#endif  // QUORVEX_NVML_H

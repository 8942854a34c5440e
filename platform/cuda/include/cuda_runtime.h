// cuda_runtime.h - the CUDA runtime API subset the project uses, served by the CPU device layer
#ifndef QUORVEX_CUDA_RUNTIME_H
#define QUORVEX_CUDA_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
// Keeps the API functions exported even when the library is built with hidden visibility as its
// default.
#define CUDACPU_API __attribute__((visibility("default")))
#else
#define CUDACPU_API
#endif

#ifdef __cplusplus
// C linkage gives each API function one unmangled symbol, so C and C++ callers link to the same
// entry point. It also means a name can have just one such function; the typed overloads further
// down therefore have C++ linkage.
#define CUDACPU_EXTERN_C extern "C"
// Default arguments exist in C++ alone. A C caller has to pass every argument, for example the
// stream of cudaEventRecord, which a C++ caller may leave out.
#define CUDACPU_DEFAULT(v) = v
#else
#define CUDACPU_EXTERN_C
#define CUDACPU_DEFAULT(v)
#endif
#define CUDART_FN CUDACPU_EXTERN_C CUDACPU_API

// Function space qualifiers mean nothing to the host compiler.
#ifndef __CUDACC__
#ifndef __host__
#define __host__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __forceinline__
// The macro brings its own inline, so a function defined with it in a header can be included by
// several source files without duplicate definitions.
#define __forceinline__ inline __attribute__((always_inline))
#endif
// Constant memory is ordinary host memory here: a __constant__ table is a plain global that
// kernels read through its address, written only with cudaMemcpyToSymbol.
#ifndef __constant__
#define __constant__
#endif
#endif

#define CUDART_VERSION 10020

/* ------------------------------------------------------------------ errors */

enum cudaError {
    // Zero, so a plain truth test on the returned code detects failure.
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorCudartUnloading = 4,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidHostPointer = 16,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidTexture = 18,
    cudaErrorInvalidChannelDescriptor = 20,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInvalidFilterSetting = 26,
    cudaErrorInvalidNormSetting = 27,
    cudaErrorInsufficientDriver = 35,
    cudaErrorDevicesUnavailable = 46,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorNoKernelImageForDevice = 209,
    cudaErrorInvalidResourceHandle = 400,
    // A status rather than a failure: the query calls use it for work that is still pending, so
    // callers should not treat it like the fault codes around it.
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorHostMemoryAlreadyRegistered = 712,
    cudaErrorHostMemoryNotRegistered = 713,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

/* ------------------------------------------------------------ plain types */

enum cudaMemcpyKind {
    // The values are part of the binary interface between callers and the library, so existing
    // entries must keep their numbers.
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    // Leaves the direction to be worked out from the two pointers instead of being stated by the
    // caller.
    cudaMemcpyDefault = 4
};

// Callers asking about a pointer have to test this type and not just the return code, because an
// unknown pointer is also answered with cudaSuccess.
enum cudaMemoryType {
    cudaMemoryTypeUnregistered = 0,
    cudaMemoryTypeHost = 1,
    cudaMemoryTypeDevice = 2,
    cudaMemoryTypeManaged = 3
};

struct cudaPointerAttributes {
    enum cudaMemoryType type;
    int device;
    void* devicePointer;
    void* hostPointer;
};

// Streams and events are declared but not defined here, so callers can hold and pass the pointers
// but not look inside. Two distinct tags let the compiler reject an event passed where a stream is
// expected.
struct CUstream_st;
struct CUevent_st;
typedef struct CUstream_st* cudaStream_t;
typedef struct CUevent_st* cudaEvent_t;

// A marker value in pointer form, not the address of a stream, so it must be compared and never
// dereferenced. Both 0 and this value name the legacy default stream; code that tests for that
// stream has to accept either.
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)

#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01

#define cudaEventDefault 0x00
// The non-zero event flags are separate bits and can be combined with a bitwise or: 0x01 | 0x02
// gives 0x03.
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02
#define cudaEventInterprocess 0x04

// These flags go to cudaHostAlloc, and also to the C++ overloads of cudaMallocHost that take
// flags, since those forward to cudaHostAlloc.
#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaHostAllocWriteCombined 0x04

#define cudaHostRegisterDefault 0x00
#define cudaHostRegisterPortable 0x01
#define cudaHostRegisterMapped 0x02
#define cudaHostRegisterIoMemory 0x04

// The default for cudaMallocManaged, whereas cudaStreamAttachMemAsync defaults to
// cudaMemAttachSingle. Code that relies on the defaults thus gets different flags from the two
// calls.
#define cudaMemAttachGlobal 0x01
#define cudaMemAttachHost 0x02
#define cudaMemAttachSingle 0x04

// Attributes a launch reads from its kernel (cudaFuncSetAttribute).
enum cudaFuncAttribute {
    cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
    cudaFuncAttributePreferredSharedMemoryCarveout = 9
};

enum cudaFuncCache {
    cudaFuncCachePreferNone = 0,
    cudaFuncCachePreferShared = 1,
    cudaFuncCachePreferL1 = 2,
    cudaFuncCachePreferEqual = 3
};

enum cudaComputeMode {
    cudaComputeModeDefault = 0,
    cudaComputeModeExclusive = 1,
    cudaComputeModeProhibited = 2,
    cudaComputeModeExclusiveProcess = 3
};

// The numbering has gaps, for example from 20 to 31, so each entry states its value. An entry
// added without one would silently take the previous value plus one.
enum cudaDeviceAttr {
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrMaxBlockDimX = 2,
    cudaDevAttrMaxBlockDimY = 3,
    cudaDevAttrMaxBlockDimZ = 4,
    cudaDevAttrMaxGridDimX = 5,
    cudaDevAttrMaxGridDimY = 6,
    cudaDevAttrMaxGridDimZ = 7,
    cudaDevAttrMaxSharedMemoryPerBlock = 8,
    cudaDevAttrTotalConstantMemory = 9,
    cudaDevAttrWarpSize = 10,
    cudaDevAttrMaxPitch = 11,
    cudaDevAttrMaxRegistersPerBlock = 12,
    cudaDevAttrClockRate = 13,
    cudaDevAttrTextureAlignment = 14,
    cudaDevAttrGpuOverlap = 15,
    cudaDevAttrMultiProcessorCount = 16,
    cudaDevAttrKernelExecTimeout = 17,
    cudaDevAttrIntegrated = 18,
    cudaDevAttrCanMapHostMemory = 19,
    cudaDevAttrComputeMode = 20,
    cudaDevAttrConcurrentKernels = 31,
    cudaDevAttrEccEnabled = 32,
    cudaDevAttrPciBusId = 33,
    cudaDevAttrPciDeviceId = 34,
    cudaDevAttrTccDriver = 35,
    cudaDevAttrMemoryClockRate = 36,
    cudaDevAttrGlobalMemoryBusWidth = 37,
    cudaDevAttrL2CacheSize = 38,
    cudaDevAttrMaxThreadsPerMultiProcessor = 39,
    cudaDevAttrAsyncEngineCount = 40,
    cudaDevAttrUnifiedAddressing = 41,
    cudaDevAttrPciDomainId = 50,
    cudaDevAttrTexturePitchAlignment = 51,
    cudaDevAttrComputeCapabilityMajor = 75,
    cudaDevAttrComputeCapabilityMinor = 76,
    cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
    cudaDevAttrManagedMemory = 83
};

// The caller provides the storage and cudaGetDeviceProperties fills it. Field order and sizes are
// shared with the compiled library, so adding or moving a field requires rebuilding the library
// and its callers together.
struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    size_t memPitch;
    int maxThreadsPerBlock;
    // Limits per axis in the order x, y, z. A block must respect these and also keep the product
    // of its three sizes within maxThreadsPerBlock.
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;
    size_t totalConstMem;
    int major;
    int minor;
    size_t textureAlignment;
    size_t texturePitchAlignment;
    int deviceOverlap;
    int multiProcessorCount;
    int kernelExecTimeoutEnabled;
    int integrated;
    int canMapHostMemory;
    int computeMode;
    int maxTexture1D;
    int maxTexture1DLinear;
    int maxTexture2D[2];
    int maxTexture2DLinear[3];
    int maxTexture3D[3];
    int concurrentKernels;
    int ECCEnabled;
    int pciBusID;
    int pciDeviceID;
    int pciDomainID;
    int tccDriver;
    int asyncEngineCount;
    int unifiedAddressing;
    int memoryClockRate;
    int memoryBusWidth;
    int l2CacheSize;
    int maxThreadsPerMultiProcessor;
    size_t sharedMemPerMultiprocessor;
    int regsPerMultiprocessor;
    int managedMemory;
    int isMultiGpuBoard;
    int pageableMemoryAccess;
    int concurrentManagedAccess;
    // The larger limit a kernel reaches by opting in through cudaFuncSetAttribute;
    // sharedMemPerBlock is the limit without that step. Static shared memory counts against it:
    // with a maximum of 65536 bytes and 1024 static bytes, 64512 remain for dynamic use.
    size_t sharedMemPerBlockOptin;
};

/* -------------------------------------------------- arrays and 3D copies */

enum cudaChannelFormatKind {
    cudaChannelFormatKindSigned = 0,
    cudaChannelFormatKindUnsigned = 1,
    cudaChannelFormatKindFloat = 2,
    cudaChannelFormatKindNone = 3
};

// The four integers are bits per channel, with zero for an absent channel. A float4 is 32, 32, 32,
// 32, or 128 bits, so one element takes 16 bytes; a uchar2 is 8, 8, 0, 0 and takes 2.
struct cudaChannelFormatDesc {
    int x;
    int y;
    int z;
    int w;
    // One kind covers all channels, so an element cannot mix float and integer channels.
    enum cudaChannelFormatKind f;
};

// Opaque like the stream and event handles: the layout of an array is not visible to callers, who
// reach its contents through the array copies or a texture object.
struct cudaArray;
typedef struct cudaArray* cudaArray_t;
typedef const struct cudaArray* cudaArray_const_t;
struct cudaMipmappedArray;
typedef struct cudaMipmappedArray* cudaMipmappedArray_t;

#define cudaArrayDefault 0x00

struct cudaExtent {
    size_t width;
    size_t height;
    size_t depth;
};

// Describes a volume in linear memory. Row y of slice z starts at ptr + (z * ysize + y) * pitch,
// so with a pitch of 512 and a ysize of 4, slice 2 starts 4096 bytes in. This is why ysize has to
// be the allocated height, not the height of the part being copied.
struct cudaPitchedPtr {
    void* ptr;
    size_t pitch;
    size_t xsize;
    size_t ysize;
};

struct cudaPos {
    size_t x;
    size_t y;
    size_t z;
};

// Each side is given either as an array or as a pitched pointer. Zero the whole structure before
// filling it, because an array handle left with an indeterminate value would look like a chosen
// source or destination.
struct cudaMemcpy3DParms {
    cudaArray_t srcArray;
    struct cudaPos srcPos;
    struct cudaPitchedPtr srcPtr;
    cudaArray_t dstArray;
    struct cudaPos dstPos;
    struct cudaPitchedPtr dstPtr;
    struct cudaExtent extent;
    enum cudaMemcpyKind kind;
};

/* -------------------------------------------------------- texture objects */

typedef unsigned long long cudaTextureObject_t;

enum cudaResourceType {
    cudaResourceTypeArray = 0,
    cudaResourceTypeMipmappedArray = 1,
    cudaResourceTypeLinear = 2,
    cudaResourceTypePitch2D = 3
};

// For an axis of 4 texels, index 5 becomes 1 with wrap, 3 with clamp and 2 with mirror; index -1
// becomes 3, 0 and 0. Border leaves the index alone and supplies the border colour instead. An
// index already in range is unchanged in every mode.
enum cudaTextureAddressMode {
    cudaAddressModeWrap = 0,
    cudaAddressModeClamp = 1,
    cudaAddressModeMirror = 2,
    cudaAddressModeBorder = 3
};

// At unnormalised x = 2.7, point filtering takes texel 2, the floor of x. Linear filtering starts
// from x - 0.5 = 2.2 and blends texels 2 and 3, where texel 3 gets the fraction 0.2 rounded to
// 51/256 and texel 2 the remainder.
enum cudaTextureFilterMode { cudaFilterModePoint = 0, cudaFilterModeLinear = 1 };

// Normalised reads divide 8-bit and 16-bit integers by their largest positive value: an unsigned
// byte of 128 reads as about 0.502. A signed byte of -128 would give slightly less than -1 and is
// clamped to -1. Channels of 32-bit integers are converted without scaling.
enum cudaTextureReadMode { cudaReadModeElementType = 0, cudaReadModeNormalizedFloat = 1 };

// A tagged union: resType says which member of res is valid, so set it together with the matching
// member and read no other.
struct cudaResourceDesc {
    enum cudaResourceType resType;
    union {
        struct {
            cudaArray_t array;
        } array;
        struct {
            cudaMipmappedArray_t mipmap;
        } mipmap;
        struct {
            void* devPtr;
            struct cudaChannelFormatDesc desc;
            // A size in bytes, while tex1Dfetch checks its index against a count of texels: 4096
            // bytes of float4 data hold 256 texels.
            size_t sizeInBytes;
        } linear;
        struct {
            void* devPtr;
            struct cudaChannelFormatDesc desc;
            // Width counts texels but pitchInBytes counts bytes. For float texels, a width of 100
            // and a pitch of 512, texel (3, 2) lies at 2 * 512 + 3 * 4 = 1036 bytes from devPtr.
            size_t width;
            size_t height;
            size_t pitchInBytes;
        } pitch2D;
    } res;
};

struct cudaTextureDesc {
    // One mode per axis, x first. The samplers check all three axes even in a 1D or 2D fetch, but
    // an unused axis has index 0, which is in range, so its mode has no effect.
    enum cudaTextureAddressMode addressMode[3];
    enum cudaTextureFilterMode filterMode;
    enum cudaTextureReadMode readMode;
    int sRGB;
    // With linear filtering, an outside texel contributes this colour with its own weight, so
    // samples near the edge fade into it. Integer fetches truncate each component, so 7.9 becomes
    // 7.
    float borderColor[4];
    // When non-zero, each coordinate is multiplied by the size of its axis before filtering: 0.5
    // on a width of 8 becomes 4.0, the boundary between texels 3 and 4.
    int normalizedCoords;
    unsigned int maxAnisotropy;
    enum cudaTextureFilterMode mipmapFilterMode;
    float mipmapLevelBias;
    float minMipmapLevelClamp;
    float maxMipmapLevelClamp;
};

enum cudaResourceViewFormat { cudaResViewFormatNone = 0 };

struct cudaResourceViewDesc {
    enum cudaResourceViewFormat format;
    size_t width;
    size_t height;
    size_t depth;
    unsigned int firstMipmapLevel;
    unsigned int lastMipmapLevel;
    unsigned int firstLayer;
    unsigned int lastLayer;
};

/* ------------------------------------------------------------ the API
 * Names, signatures, error codes and texts are CUDA's. What follows from
 * running on the CPU:
 *  - work queued on any stream is done when the call that queues it returns
 *    (in order, on the calling thread and the worker pool); events record the
 *    moment their record call ran, so elapsed times measure the work between;
 *  - the legacy default stream (0, cudaStreamLegacy; synchronous copies and
 *    fills use it) and cudaDeviceSynchronize first wait for the work other
 *    host threads started earlier, as on the device;
 *  - a kernel fault is sticky for the whole process: it shows at the next
 *    synchronising call and then in every synchronisation, copy, allocation,
 *    launch and in cudaGetLastError until cudaDeviceReset;
 *  - cudaDeviceReset clears the error state but frees nothing: a stale
 *    device pointer here would be a host crash, not a device error;
 *  - cudaPointerGetAttributes answers for memory it does not know with
 *    cudaMemoryTypeUnregistered and cudaSuccess (newer runtimes' rule);
 *  - the ledger behind cudaMemGetInfo counts device, managed and array
 *    memory, not pinned host memory.
 */

// Errors
CUDART_FN const char* cudaGetErrorString(cudaError_t error);
CUDART_FN const char* cudaGetErrorName(cudaError_t error);
// Returns the last error and resets it to cudaSuccess, except for a sticky kernel fault. Use
// cudaPeekAtLastError to look without resetting.
CUDART_FN cudaError_t cudaGetLastError(void);
CUDART_FN cudaError_t cudaPeekAtLastError(void);

// Device management
CUDART_FN cudaError_t cudaGetDeviceCount(int* count);
CUDART_FN cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp* prop, int device);
CUDART_FN cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device);
CUDART_FN cudaError_t cudaSetDevice(int device);
CUDART_FN cudaError_t cudaGetDevice(int* device);
CUDART_FN cudaError_t cudaDeviceSynchronize(void);
CUDART_FN cudaError_t cudaDeviceReset(void);
CUDART_FN cudaError_t cudaDeviceSetCacheConfig(enum cudaFuncCache cacheConfig);
CUDART_FN cudaError_t cudaDeviceGetPCIBusId(char* pciBusId, int len, int device);
CUDART_FN cudaError_t cudaDriverGetVersion(int* driverVersion);
CUDART_FN cudaError_t cudaRuntimeGetVersion(int* runtimeVersion);

// Memory
CUDART_FN cudaError_t cudaMalloc(void** devPtr, size_t size);
// Rows are spaced by the returned pitch, which may exceed the requested width in bytes. Address
// row y as base + y * pitch; using the width instead would drift into the padding.
CUDART_FN cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height);
CUDART_FN cudaError_t cudaFree(void* devPtr);
CUDART_FN cudaError_t cudaMallocHost(void** ptr, size_t size);
CUDART_FN cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags);
CUDART_FN cudaError_t cudaFreeHost(void* ptr);
// Registering does not transfer ownership: the caller still frees the memory by its own means,
// after cudaHostUnregister.
CUDART_FN cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags);
CUDART_FN cudaError_t cudaHostUnregister(void* ptr);
CUDART_FN cudaError_t cudaMallocManaged(void** devPtr, size_t size,
                                        unsigned int flags CUDACPU_DEFAULT(cudaMemAttachGlobal));
CUDART_FN cudaError_t cudaStreamAttachMemAsync(cudaStream_t stream, void* devPtr, size_t length CUDACPU_DEFAULT(0),
                                               unsigned int flags CUDACPU_DEFAULT(cudaMemAttachSingle));
CUDART_FN cudaError_t cudaMemGetInfo(size_t* free, size_t* total);
CUDART_FN cudaError_t cudaPointerGetAttributes(struct cudaPointerAttributes* attributes, const void* ptr);

// Copies and fills
CUDART_FN cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);
// Omitting the stream selects the legacy default stream, which first waits for work started by
// other host threads. Pass a created stream where that wait is unwanted.
CUDART_FN cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                                      cudaStream_t stream CUDACPU_DEFAULT(0));
// Width and both pitches are in bytes, height in rows, and neither pitch may be smaller than the
// width. With a width of 400, a pitch of 512 and 8 rows, 3200 bytes move across a span of 7 * 512
// + 400 = 3984 bytes; the padding is left untouched.
CUDART_FN cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                   size_t height, enum cudaMemcpyKind kind);
CUDART_FN cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                        size_t height, enum cudaMemcpyKind kind,
                                        cudaStream_t stream CUDACPU_DEFAULT(0));
// Copy into a device symbol of `symbolBytes` bytes (C++ callers use the typed form below, which
// knows the symbol's size): offset + count past the symbol is cudaErrorInvalidValue, a null
// symbol cudaErrorInvalidSymbol, a kind other than host or device to device
// cudaErrorInvalidMemcpyDirection. Synchronous like cudaMemcpy.
CUDART_FN cudaError_t cudaCpuMemcpyToSymbol(void* symbol, size_t symbolBytes, const void* src, size_t count,
                                            size_t offset, enum cudaMemcpyKind kind);
// Fills bytes, not elements: value 1 over an int array yields 0x01010101 in each int. Zero is the
// usual value that also works for wider types.
CUDART_FN cudaError_t cudaMemset(void* devPtr, int value, size_t count);
CUDART_FN cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream CUDACPU_DEFAULT(0));
CUDART_FN cudaError_t cudaMemset2D(void* devPtr, size_t pitch, int value, size_t width, size_t height);
CUDART_FN cudaError_t cudaMemset2DAsync(void* devPtr, size_t pitch, int value, size_t width, size_t height,
                                        cudaStream_t stream CUDACPU_DEFAULT(0));

// Arrays and 3D copies
CUDART_FN struct cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, enum cudaChannelFormatKind f);
// A height of 0 asks for a one-dimensional array. Width and height count elements, unlike the byte
// sizes of cudaMalloc.
CUDART_FN cudaError_t cudaMallocArray(cudaArray_t* array, const struct cudaChannelFormatDesc* desc, size_t width,
                                      size_t height CUDACPU_DEFAULT(0), unsigned int flags CUDACPU_DEFAULT(0));
CUDART_FN cudaError_t cudaMalloc3DArray(cudaArray_t* array, const struct cudaChannelFormatDesc* desc,
                                        struct cudaExtent extent, unsigned int flags CUDACPU_DEFAULT(0));
CUDART_FN cudaError_t cudaFreeArray(cudaArray_t array);
CUDART_FN cudaError_t cudaMemcpy3D(const struct cudaMemcpy3DParms* p);
CUDART_FN cudaError_t cudaMemcpy3DAsync(const struct cudaMemcpy3DParms* p, cudaStream_t stream CUDACPU_DEFAULT(0));
// Here wOffset and width are in bytes while hOffset and height are in rows; starting at column 3
// of a float array needs a wOffset of 12.
CUDART_FN cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                          size_t spitch, size_t width, size_t height, enum cudaMemcpyKind kind);
CUDART_FN cudaError_t cudaMemcpy2DToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                               size_t spitch, size_t width, size_t height, enum cudaMemcpyKind kind,
                                               cudaStream_t stream CUDACPU_DEFAULT(0));

// Texture objects
CUDART_FN cudaError_t cudaCreateTextureObject(cudaTextureObject_t* pTexObject, const struct cudaResourceDesc* pResDesc,
                                              const struct cudaTextureDesc* pTexDesc,
                                              const struct cudaResourceViewDesc* pResViewDesc);
// The handle is the address of the sampler record, and the fetches dereference it without a check.
// Every kernel that uses the texture must have finished before this call, and the handle must not
// be used afterwards.
CUDART_FN cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject);

// Streams
CUDART_FN cudaError_t cudaStreamCreate(cudaStream_t* pStream);
CUDART_FN cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags);
CUDART_FN cudaError_t cudaStreamDestroy(cudaStream_t stream);
CUDART_FN cudaError_t cudaStreamSynchronize(cudaStream_t stream);
CUDART_FN cudaError_t cudaStreamQuery(cudaStream_t stream);
CUDART_FN cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event,
                                          unsigned int flags CUDACPU_DEFAULT(0));

// Events
CUDART_FN cudaError_t cudaEventCreate(cudaEvent_t* event);
CUDART_FN cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
CUDART_FN cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream CUDACPU_DEFAULT(0));
CUDART_FN cudaError_t cudaEventSynchronize(cudaEvent_t event);
CUDART_FN cudaError_t cudaEventQuery(cudaEvent_t event);
// Both events must have been recorded first. The result is in milliseconds, from start to end.
CUDART_FN cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);
CUDART_FN cudaError_t cudaEventDestroy(cudaEvent_t event);

#include "cuda_vector_types.h"

#ifdef __cplusplus

/* Typed conveniences of the C++ API: no casts to void** at the call site. */

template <class T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
    // The cast to void** makes the C function an exact match, and overload resolution prefers a
    // non-template over an equally good template, so this does not call itself. The size remains
    // in bytes: 100 floats need 400, not 100.
    return ::cudaMalloc((void**)(void*)devPtr, size);
}
template <class T>
inline cudaError_t cudaMallocPitch(T** devPtr, size_t* pitch, size_t width, size_t height) {
    return ::cudaMallocPitch((void**)(void*)devPtr, pitch, width, height);
}
template <class T>
inline cudaError_t cudaMallocHost(T** ptr, size_t size, unsigned int flags = 0) {
    // Forwards to cudaHostAlloc because the C function cudaMallocHost has no flags parameter to
    // carry them.
    return ::cudaHostAlloc((void**)(void*)ptr, size, flags);
}
// The flags have no default on purpose of overload resolution: with one, a two-argument call on a
// void** would match both this overload and the C function equally well and be ambiguous.
inline cudaError_t cudaMallocHost(void** ptr, size_t size, unsigned int flags) {
    return ::cudaHostAlloc(ptr, size, flags);
}
template <class T>
inline cudaError_t cudaHostAlloc(T** ptr, size_t size, unsigned int flags) {
    return ::cudaHostAlloc((void**)(void*)ptr, size, flags);
}
template <class T>
inline cudaError_t cudaMallocManaged(T** devPtr, size_t size, unsigned int flags = cudaMemAttachGlobal) {
    return ::cudaMallocManaged((void**)(void*)devPtr, size, flags);
}
template <class T>
inline cudaError_t cudaStreamAttachMemAsync(cudaStream_t stream, T* devPtr, size_t length = 0,
                                            unsigned int flags = cudaMemAttachSingle) {
    // Casting to void* selects the C function over this template, as in the allocation wrappers.
    // All four arguments are passed on, so the defaults used are those of this template.
    return ::cudaStreamAttachMemAsync(stream, (void*)devPtr, length, flags);
}

// Copies count bytes from src into the __constant__ (or __device__) symbol at offset.
template <class T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count, size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    // Taking the symbol by reference keeps an array from decaying, so sizeof(T) is the whole
    // table: 256 bytes for float[64], where a count of 64 at offset 200 is rejected. Passing a
    // pointer variable instead would target the pointer itself. The const_cast is needed because
    // the parameter is a const reference, which also lets symbols declared const bind.
    return ::cudaCpuMemcpyToSymbol(const_cast<void*>(static_cast<const void*>(&symbol)), sizeof(T), src, count, offset,
                                   kind);
}

// The fallback for element types without a specialisation below. Such a type, float3 for example,
// still compiles but yields a description with no channels and kind None, so a missing entry shows
// up at run time rather than as a compile error.
template <class T>
inline cudaChannelFormatDesc cudaCreateChannelDesc() {
    return cudaCreateChannelDesc(0, 0, 0, 0, cudaChannelFormatKindNone);
}
// Each use defines a full specialisation. These must come after the primary template and before
// any use of the same type, and they need the explicit inline because a full specialisation is an
// ordinary function that would otherwise be defined once per including source file.
#define CUDACPU_CHANNEL_DESC(T, X, Y, Z, W, K)                \
    template <>                                               \
    inline cudaChannelFormatDesc cudaCreateChannelDesc<T>() { \
        return cudaCreateChannelDesc(X, Y, Z, W, K);          \
    }
// Plain char is described as signed whatever signedness the host compiler gives it.
CUDACPU_CHANNEL_DESC(char, 8, 0, 0, 0, cudaChannelFormatKindSigned)
CUDACPU_CHANNEL_DESC(signed char, 8, 0, 0, 0, cudaChannelFormatKindSigned)
CUDACPU_CHANNEL_DESC(unsigned char, 8, 0, 0, 0, cudaChannelFormatKindUnsigned)
CUDACPU_CHANNEL_DESC(short, 16, 0, 0, 0, cudaChannelFormatKindSigned)
CUDACPU_CHANNEL_DESC(unsigned short, 16, 0, 0, 0, cudaChannelFormatKindUnsigned)
CUDACPU_CHANNEL_DESC(int, 32, 0, 0, 0, cudaChannelFormatKindSigned)
CUDACPU_CHANNEL_DESC(unsigned int, 32, 0, 0, 0, cudaChannelFormatKindUnsigned)
CUDACPU_CHANNEL_DESC(float, 32, 0, 0, 0, cudaChannelFormatKindFloat)
CUDACPU_CHANNEL_DESC(uchar2, 8, 8, 0, 0, cudaChannelFormatKindUnsigned)
CUDACPU_CHANNEL_DESC(uchar4, 8, 8, 8, 8, cudaChannelFormatKindUnsigned)
CUDACPU_CHANNEL_DESC(ushort2, 16, 16, 0, 0, cudaChannelFormatKindUnsigned)
CUDACPU_CHANNEL_DESC(ushort4, 16, 16, 16, 16, cudaChannelFormatKindUnsigned)
CUDACPU_CHANNEL_DESC(int2, 32, 32, 0, 0, cudaChannelFormatKindSigned)
CUDACPU_CHANNEL_DESC(int4, 32, 32, 32, 32, cudaChannelFormatKindSigned)
CUDACPU_CHANNEL_DESC(uint2, 32, 32, 0, 0, cudaChannelFormatKindUnsigned)
CUDACPU_CHANNEL_DESC(uint4, 32, 32, 32, 32, cudaChannelFormatKindUnsigned)
CUDACPU_CHANNEL_DESC(float2, 32, 32, 0, 0, cudaChannelFormatKindFloat)
CUDACPU_CHANNEL_DESC(float4, 32, 32, 32, 32, cudaChannelFormatKindFloat)
#undef CUDACPU_CHANNEL_DESC

#endif  // __cplusplus

/* Constructors of the copy descriptions. */
static inline struct cudaExtent make_cudaExtent(size_t w, size_t h, size_t d) {
    // Filled field by field, which compiles as both C and C++, and static inline so that each
    // including source file can have its own copy. For a copy, a single slice needs a depth of 1,
    // since a depth of 0 describes an empty volume.
    struct cudaExtent e;
    e.width = w;
    e.height = h;
    e.depth = d;
    return e;
}
// The arguments follow the field order, pitch before xsize. Both are size_t, so the compiler will
// not notice if they are swapped.
static inline struct cudaPitchedPtr make_cudaPitchedPtr(void* d, size_t p, size_t xsz, size_t ysz) {
    struct cudaPitchedPtr s;
    s.ptr = d;
    s.pitch = p;
    s.xsize = xsz;
    s.ysize = ysz;
    return s;
}
static inline struct cudaPos make_cudaPos(size_t x, size_t y, size_t z) {
    struct cudaPos p;
    p.x = x;
    p.y = y;
    p.z = z;
    return p;
}

// Sets an attribute of a kernel of the execution model (cuda_model.h): the dynamic shared memory its
// launches may ask for, up to the device's opt-in maximum less its static shared memory.
CUDART_FN cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value);

#ifdef __cplusplus
// Lets callers pass the kernel itself: a function pointer does not convert implicitly to const
// void*, so the C function alone would not accept it.
template <class T>
inline cudaError_t cudaFuncSetAttribute(T* entry, enum cudaFuncAttribute attr, int value) {
    // A static_cast cannot turn a function pointer into a data pointer, hence the
    // reinterpret_cast. The const void* argument then selects the C function, so there is no
    // recursion.
    return cudaFuncSetAttribute(reinterpret_cast<const void*>(entry), attr, value);
}
#include "cuda_texture.h"
#endif

#endif  // QUORVEX_CUDA_RUNTIME_H

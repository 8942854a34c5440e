// copy.cpp - copies and fills of every kind, 1D, 2D and 3D, and CUDA arrays
#include "internal.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

namespace cudacpu {
namespace internal {

namespace {

// 1 MiB. Smaller copies and fills stay on the calling thread; the tests use <, so exactly 1 MiB
// already goes to parallelFor.
constexpr size_t kParallelCopyBytes = size_t(1) << 20;
// 256 KiB, the grain given to parallelFor for contiguous bytes and the target size when whole rows
// are grouped.
constexpr size_t kCopyBandBytes = size_t(256) << 10;
// Stored in an array's magic field on creation and overwritten with 0 on free. Handle checks in
// findArray do not read it; they use the set of live arrays.
constexpr uint32_t kArrayMagic = 0x41727279u;

// A caller can cast any integer to the enum, so the raw number is range-checked. This relies on
// the kinds being numbered without gaps from HostToHost to Default.
bool validKind(const cudaMemcpyKind& k) {
    const int v = rawEnum(k);
    return v >= cudaMemcpyHostToHost && v <= cudaMemcpyDefault;
}

// An explicit kind is taken at its word and only Default looks the pointer up. A wrong explicit
// kind is then left for the range check to judge.
bool dstIsDevice(cudaMemcpyKind k, const void* p) {
    return k == cudaMemcpyHostToDevice || k == cudaMemcpyDeviceToDevice ||
           (k == cudaMemcpyDefault && isDeviceMemory(p));
}

bool srcIsDevice(cudaMemcpyKind k, const void* p) {
    return k == cudaMemcpyDeviceToHost || k == cudaMemcpyDeviceToDevice ||
           (k == cudaMemcpyDefault && isDeviceMemory(p));
}

// Bytes spanned by `rows` rows of `width` bytes `pitch` apart; false on overflow.
bool span(size_t width, size_t pitch, size_t rows, size_t& out) {
    // The last row counts only its width, so padding after it need not exist: 3 rows of 100 bytes
    // at pitch 256 span 2 * 256 + 100 = 612. rows must be at least 1, since 0 - 1 would wrap.
    size_t t = 0;
    if (__builtin_mul_overflow(rows - 1, pitch, &t)) return false;
    return !__builtin_add_overflow(t, width, &out);
}

// bytes is the whole span from the first to the last byte, including the padding between rows.
cudaError_t checkSide(const void* p, size_t bytes, bool device) {
    return device ? checkDeviceRange(p, bytes) : checkHostRange(p, bytes);
}

// Validation shared by the 1D and 2D copies.
cudaError_t check2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                    cudaMemcpyKind kind, bool& nothing) {
    // Tells an empty copy from one that must run, as both return cudaSuccess.
    nothing = false;
    if (!validKind(kind)) return cudaErrorInvalidMemcpyDirection;
    // Tested before the pointers, so an empty copy with null pointers succeeds. It also keeps
    // height 0 away from span().
    if (width == 0 || height == 0) {
        nothing = true;
        return cudaSuccess;
    }
    if (!dst || !src) return cudaErrorInvalidValue;
    // A single row whose pitches both equal the width is exempt. 1D copies arrive in that form, so
    // a count above kMaxPitch passes, while a single row of 100 bytes with a pitch of 50 is still
    // refused.
    if (width > dpitch || width > spitch || dpitch > kMaxPitch || spitch > kMaxPitch) {
        if (height > 1 || dpitch != width || spitch != width) return cudaErrorInvalidPitchValue;
    }
    size_t dspan = 0, sspan = 0;
    if (!span(width, dpitch, height, dspan) || !span(width, spitch, height, sspan)) return cudaErrorInvalidValue;
    // The destination is checked first, so its error is the one reported when both sides are bad.
    if (cudaError_t e = checkSide(dst, dspan, dstIsDevice(kind, dst))) return e;
    if (cudaError_t e = checkSide(src, sspan, srcIsDevice(kind, src))) return e;
    return cudaSuccess;
}

// Memory the device layer does not know: plain pageable host memory.
bool pageable(const void* p) {
    // Only whether a region was found matters; its contents are not used.
    Region r;
    return !findRegion(p, r);
}

// Must be held for every access to the set returned by arrays().
std::mutex& arraysMutex() {
    static std::mutex* m = new std::mutex;  // lives as long as the process
    return *m;
}

// Handles of the live arrays. They are compared by address, so a stale or foreign handle can be
// refused without reading through it.
std::unordered_set<const void*>& arrays() {
    static auto* s = new std::unordered_set<const void*>;  // lives as long as the process
    return *s;
}

}  // namespace

// Does no checking: the callers have validated both ranges, which also rules out overflow in width
// * height. The rows go through memcpy, so source and destination must not overlap.
void copyRows(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height) {
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    // Without padding on either side the rows form one block, which can be split at any byte
    // rather than only between rows.
    if (dpitch == width && spitch == width) {
        const size_t bytes = width * height;
        if (bytes < kParallelCopyBytes) {
            std::memcpy(d, s, bytes);
            return;
        }
        // Each band copies its own byte range at the same offset on both sides, so bands share no
        // destination bytes and need no lock.
        cudacpu::parallelFor(0, bytes, kCopyBandBytes,
                             [d, s](size_t b, size_t e) { std::memcpy(d + b, s + b, e - b); });
        return;
    }
    if (width * height < kParallelCopyBytes) {
        for (size_t y = 0; y < height; ++y) std::memcpy(d + y * dpitch, s + y * spitch, width);
        return;
    }
    // Rows per band, aiming at 256 KiB: a width of 1000 gives 262 rows. Wider rows would make the
    // division yield 0, hence the explicit 1.
    const size_t grain = width >= kCopyBandBytes ? 1 : kCopyBandBytes / width;
    cudacpu::parallelFor(0, height, grain, [=](size_t b, size_t e) {
        for (size_t y = b; y < e; ++y) std::memcpy(d + y * dpitch, s + y * spitch, width);
    });
}

void fillRows(void* dst, size_t pitch, int value, size_t width, size_t height) {
    unsigned char* d = static_cast<unsigned char*>(dst);
    // Only the low byte is used, as with memset: 0x1ff fills with 0xff and -1 with 255.
    const int v = value & 0xff;
    // Otherwise rows are set one at a time and the padding between them keeps its contents.
    if (pitch == width) {
        const size_t bytes = width * height;
        if (bytes < kParallelCopyBytes) {
            std::memset(d, v, bytes);
            return;
        }
        cudacpu::parallelFor(0, bytes, kCopyBandBytes, [d, v](size_t b, size_t e) { std::memset(d + b, v, e - b); });
        return;
    }
    if (width * height < kParallelCopyBytes) {
        for (size_t y = 0; y < height; ++y) std::memset(d + y * pitch, v, width);
        return;
    }
    // Same grouping as in copyRows: a width of 4096 gives 64 rows per band.
    const size_t grain = width >= kCopyBandBytes ? 1 : kCopyBandBytes / width;
    cudacpu::parallelFor(0, height, grain, [=](size_t b, size_t e) {
        for (size_t y = b; y < e; ++y) std::memset(d + y * pitch, v, width);
    });
}

// Returns the bytes per element, or 0 for a format that is not supported. On 0 the channels output
// is left untouched.
size_t channelElementBytes(const cudaChannelFormatDesc& d, int* channels) {
    const int bits[4] = {d.x, d.y, d.z, d.w};
    const int kind = rawEnum(d.f);
    if (kind != cudaChannelFormatKindSigned && kind != cudaChannelFormatKindUnsigned &&
        kind != cudaChannelFormatKindFloat)
        return 0;
    if (d.x != 8 && d.x != 16 && d.x != 32) return 0;
    // Float channels may be 16 or 32 bits wide.
    if (kind == cudaChannelFormatKindFloat && d.x == 8) return 0;
    // Counts the leading channels in use: (8, 8, 8, 8) gives 4 and (32, 0, 0, 0) gives 1.
    int n = 1;
    while (n < 4 && bits[n] != 0) ++n;
    // Channels in use must share the width of x and the rest must be 0. This refuses (16, 8, 0, 0)
    // for mixed widths and (8, 0, 8, 0) for the gap.
    for (int i = 1; i < 4; ++i) {
        if (i < n && bits[i] != d.x) return 0;
        if (i >= n && bits[i] != 0) return 0;
    }
    if (n == 3) return 0;  // no three-channel formats on the device
    if (channels) *channels = n;
    // Four channels of 32 bits give 4 * 4 = 16 bytes, the largest element possible here.
    return size_t(n) * size_t(d.x / 8);
}

// Null and unknown handles both give null. The lock covers only the lookup, so the caller must not
// let the array be freed while it uses the result.
cudaArray* findArray(cudaArray_const_t a) {
    if (!a) return nullptr;
    std::lock_guard<std::mutex> lock(arraysMutex());
    return arrays().count(a) ? const_cast<cudaArray*>(a) : nullptr;
}

}  // namespace internal
}  // namespace cudacpu

using namespace cudacpu::internal;

namespace {

// Common path of the 1D and 2D copies.
cudaError_t copy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                   cudaMemcpyKind kind, cudaStream_t stream, bool synchronous) {
    // Device, stream and earlier errors are reported before the copy's own arguments are examined,
    // so they win over a bad pointer or pitch.
    if (cudaError_t e = deviceAvailable()) return e;
    if (!synchronous && !validStream(stream)) return cudaErrorInvalidResourceHandle;
    if (cudaError_t e = takeFault(Fault::Memcpy)) return e;
    if (synchronous) {
        if (cudaError_t e = synchronizeErrors()) return e;
    } else if (cudaError_t e = sticky()) {
        return e;
    }
    bool nothing = false;
    if (cudaError_t e = check2D(dst, dpitch, src, spitch, width, height, kind, nothing)) return e;
    // An empty copy ends here, without flushing or queuing anything.
    if (nothing) return cudaSuccess;
    // Three cases for queued streams: a pageable destination drains the stream and copies below on
    // this thread, a pageable source is staged, and otherwise the original pointers are queued.
    if (!synchronous && deferred(stream)) {
        // Into pageable host memory a copy is done when it returns.
        if (pageable(dst)) {
            // Work queued earlier may produce the bytes being copied, so it has to finish before
            // the copy below reads them.
            flushStream(stream);
        } else if (pageable(src)) {
            // From pageable host memory its bytes are taken now (a staging copy).
            auto staged = std::make_shared<std::vector<unsigned char>>();
            // An allocation failure becomes an error code here, so that no exception leaves the
            // API function.
            try {
                staged->resize(width * height);
            } catch (const std::bad_alloc&) {
                return cudaErrorMemoryAllocation;
            }
            // Staged rows are packed, with width as their pitch: 3 rows of 100 bytes at pitch 256
            // take 300 bytes. The queued task therefore passes width as the source pitch.
            copyRows(staged->data(), width, src, spitch, width, height);
            // The task holds the shared_ptr by value, which keeps the staged bytes alive until it
            // has run. Copying the task does not copy the bytes.
            return enqueue(stream, [=] {
                WorkScope scope(false);
                copyRows(dst, dpitch, staged->data(), width, width, height);
            });
        } else {
            // The source is read when the task runs, not now, so both buffers must stay valid and
            // the source unchanged until then.
            return enqueue(stream, [=] {
                WorkScope scope(false);
                copyRows(dst, dpitch, src, spitch, width, height);
            });
        }
    } else if (synchronous || isLegacy(stream)) {
        flushBlocking();
    }
    // Declared before the copy so that the scope lasts until copyRows has returned.
    WorkScope scope(synchronous || isLegacy(stream));
    copyRows(dst, dpitch, src, spitch, width, height);
    return cudaSuccess;
}

// Takes no kind: the target must pass the device range check, so ordinary host memory is not a
// valid target.
cudaError_t fill2D(void* devPtr, size_t pitch, int value, size_t width, size_t height, cudaStream_t stream,
                   bool synchronous) {
    if (cudaError_t e = deviceAvailable()) return e;
    if (!synchronous && !validStream(stream)) return cudaErrorInvalidResourceHandle;
    if (cudaError_t e = sticky()) return e;
    if (width == 0 || height == 0) return cudaSuccess;
    if (!devPtr) return cudaErrorInvalidValue;
    // The pitch has a meaning only between rows, so with a single row any value is accepted, even
    // 0.
    if (height > 1 && (width > pitch || pitch > kMaxPitch)) return cudaErrorInvalidPitchValue;
    size_t bytes = 0;
    if (!span(width, height > 1 ? pitch : width, height, bytes)) return cudaErrorInvalidValue;
    if (cudaError_t e = checkDeviceRange(devPtr, bytes)) return e;
    // Using the width as pitch for a single row sends it down the contiguous path of fillRows,
    // where a long fill can be split into bands.
    const size_t rowPitch = height > 1 ? pitch : width;
    if (!synchronous && deferred(stream)) {
        // Everything the fill needs is captured by value, so no staging is required.
        return enqueue(stream, [=] {
            WorkScope scope(false);
            fillRows(devPtr, rowPitch, value, width, height);
        });
    }
    if (synchronous || isLegacy(stream)) flushBlocking();
    WorkScope scope(synchronous || isLegacy(stream));
    fillRows(devPtr, rowPitch, value, width, height);
    return cudaSuccess;
}

// One side of a 3D copy resolved to a base address and strides.
struct Side3D {
    // Already moved to the first byte to copy; the position is not applied again later.
    unsigned char* base;
    size_t pitch;
    // Bytes from one slice to the next.
    size_t slicePitch;
};

// Validates the request, resolves each side to a base and strides, then copies slice by slice with
// copyRows, at once or from the stream's queue.
cudaError_t copy3D(const cudaMemcpy3DParms* p, cudaStream_t stream, bool synchronous) {
    if (cudaError_t e = deviceAvailable()) return e;
    if (!synchronous && !validStream(stream)) return cudaErrorInvalidResourceHandle;
    if (!p) return cudaErrorInvalidValue;
    if (cudaError_t e = takeFault(Fault::Memcpy)) return e;
    if (synchronous) {
        if (cudaError_t e = synchronizeErrors()) return e;
    } else if (cudaError_t e = sticky()) {
        return e;
    }
    if (!validKind(p->kind)) return cudaErrorInvalidMemcpyDirection;
    const bool srcArr = p->srcArray != nullptr, dstArr = p->dstArray != nullptr;
    // Each side must name exactly one of array and pointer. The comparison is true, and the call
    // refused, both when the two are set and when neither is.
    if (srcArr == (p->srcPtr.ptr != nullptr) || dstArr == (p->dstPtr.ptr != nullptr)) return cudaErrorInvalidValue;
    // The handle is looked up before any of its fields are read.
    cudaArray* sa = srcArr ? findArray(p->srcArray) : nullptr;
    cudaArray* da = dstArr ? findArray(p->dstArray) : nullptr;
    if ((srcArr && !sa) || (dstArr && !da)) return cudaErrorInvalidValue;
    // Arrays are device memory: the kind must agree.
    if (sa && (p->kind == cudaMemcpyHostToHost || p->kind == cudaMemcpyHostToDevice)) return cudaErrorInvalidValue;
    if (da && (p->kind == cudaMemcpyHostToHost || p->kind == cudaMemcpyDeviceToHost)) return cudaErrorInvalidValue;
    // The extent's width is counted in elements and shared by both sides, so their element sizes
    // must agree.
    if (sa && da && sa->elementBytes != da->elementBytes) return cudaErrorInvalidValue;
    // The width is in elements as soon as one side is an array, else in bytes: 64 means 256 bytes
    // per row with 4-byte elements, but 64 bytes between two pointers.
    const size_t elem = sa ? sa->elementBytes : (da ? da->elementBytes : 1);
    const cudaExtent ext = p->extent;
    // From here on no extent is 0, so depth - 1 and height - 1 below cannot wrap.
    if (ext.width == 0 || ext.height == 0 || ext.depth == 0) return cudaSuccess;
    size_t rowBytes = 0;
    if (__builtin_mul_overflow(ext.width, elem, &rowBytes)) return cudaErrorInvalidValue;

    auto resolve = [&](cudaArray* a, const cudaPitchedPtr& ptr, const cudaPos& pos, bool device,
                       Side3D& out) -> cudaError_t {
        // Array positions are in elements. Each limit is tested by subtraction so that a huge
        // value cannot overflow: with width 100 and x 90, an extent of 20 exceeds the remaining 10
        // and is refused.
        if (a) {
            if (pos.x > a->width || ext.width > a->width - pos.x || pos.y > a->height ||
                ext.height > a->height - pos.y || pos.z > a->depth || ext.depth > a->depth - pos.z)
                return cudaErrorInvalidValue;
            out.pitch = a->pitch;
            out.slicePitch = a->slicePitch;
            // With 4-byte elements, pitch 256 and slice pitch 4096, position (2, 3, 1) gives 4096
            // + 768 + 8 = 4872 bytes.
            out.base = a->data + pos.z * a->slicePitch + pos.y * a->pitch + pos.x * a->elementBytes;
            return cudaSuccess;
        }
        // Pitched memory: positions in bytes (x) and rows (y, z); ysize rows per slice.
        if (ptr.pitch > kMaxPitch || pos.x > ptr.pitch || rowBytes > ptr.pitch - pos.x)
            return cudaErrorInvalidPitchValue;
        const size_t rowsPerSlice = ptr.ysize;
        // ysize matters only for stepping between slices. A copy within the first slice may leave
        // it 0 or too small.
        if (ext.depth > 1 || pos.z > 0) {
            if (pos.y > rowsPerSlice || ext.height > rowsPerSlice - pos.y) return cudaErrorInvalidValue;
        }
        // With ysize 10, position y 2 and z 1, height 4 and depth 2, the first row is 12 and the
        // last 25. At pitch 256, x 16 and 64 bytes per row, start is 3088 and the span of 14 rows
        // is 13 * 256 + 64 = 3392 bytes.
        size_t slice = 0, firstRow = 0, lastRow = 0, start = 0, bytes = 0;
        if (__builtin_mul_overflow(ptr.pitch, rowsPerSlice, &slice)) return cudaErrorInvalidValue;
        // Rows from the first touched to the last touched, counted from ptr.
        if (__builtin_mul_overflow(pos.z, rowsPerSlice, &firstRow) ||
            __builtin_add_overflow(firstRow, pos.y, &firstRow))
            return cudaErrorInvalidValue;
        if (__builtin_mul_overflow(ext.depth - 1, rowsPerSlice, &lastRow) ||
            __builtin_add_overflow(lastRow, ext.height - 1, &lastRow) ||
            __builtin_add_overflow(lastRow, firstRow, &lastRow))
            return cudaErrorInvalidValue;
        if (__builtin_mul_overflow(firstRow, ptr.pitch, &start) || __builtin_add_overflow(start, pos.x, &start))
            return cudaErrorInvalidValue;
        // The span also covers rows between slices that the copy skips, so those must lie in valid
        // memory too.
        if (!span(rowBytes, ptr.pitch, lastRow - firstRow + 1, bytes)) return cudaErrorInvalidValue;
        unsigned char* base = static_cast<unsigned char*>(ptr.ptr) + start;
        if (cudaError_t e = device ? checkDeviceRange(base, bytes) : checkHostRange(base, bytes)) return e;
        out.base = base;
        out.pitch = ptr.pitch;
        out.slicePitch = slice;
        return cudaSuccess;
    };

    Side3D s{}, d{};
    const bool srcDevice = sa || srcIsDevice(p->kind, p->srcPtr.ptr);
    const bool dstDevice = da || dstIsDevice(p->kind, p->dstPtr.ptr);
    if (cudaError_t e = resolve(sa, p->srcPtr, p->srcPos, srcDevice, s)) return e;
    if (cudaError_t e = resolve(da, p->dstPtr, p->dstPos, dstDevice, d)) return e;

    // Captures copies of the resolved sides and the extent, not p, so the caller's parameter
    // struct need not outlive an asynchronous call.
    auto copy = [s, d, rowBytes, ext] {
        for (size_t z = 0; z < ext.depth; ++z)
            copyRows(d.base + z * d.slicePitch, d.pitch, s.base + z * s.slicePitch, s.pitch, rowBytes, ext.height);
    };
    if (!synchronous && deferred(stream)) {
        // With pageable host memory on a side it runs now, after the stream's queued work.
        if ((sa || !pageable(s.base)) && (da || !pageable(d.base))) {
            // Unlike copy2D there is no staging here: a pageable source also drains the stream and
            // copies on this thread.
            return enqueue(stream, [copy] {
                WorkScope scope(false);
                copy();
            });
        }
        flushStream(stream);
    } else if (synchronous || isLegacy(stream)) {
        flushBlocking();
    }
    WorkScope scope(synchronous || isLegacy(stream));
    copy();
    return cudaSuccess;
}

}  // namespace

// ------------------------------------------------------------------ copies

CUDART_FN cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    // A 1D copy is one row whose pitches equal count, the form that check2D exempts from the pitch
    // limit and copyRows treats as contiguous.
    return fail(copy2D(dst, count, src, count, count, 1, kind, nullptr, true));
}

CUDART_FN cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                                      cudaStream_t stream) {
    return fail(copy2D(dst, count, src, count, count, 1, kind, stream, false));
}

CUDART_FN cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                   size_t height, cudaMemcpyKind kind) {
    return fail(copy2D(dst, dpitch, src, spitch, width, height, kind, nullptr, true));
}

CUDART_FN cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                        size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
    return fail(copy2D(dst, dpitch, src, spitch, width, height, kind, stream, false));
}

cudaError_t cudacpu::internal::driverCopy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                            size_t height, cudaMemcpyKind kind) {
    // Returns the bare code without passing it through fail(), unlike the public functions around
    // it.
    return copy2D(dst, dpitch, src, spitch, width, height, kind, nullptr, true);
}

CUDART_FN cudaError_t cudaCpuMemcpyToSymbol(void* symbol, size_t symbolBytes, const void* src, size_t count,
                                            size_t offset, cudaMemcpyKind kind) {
    // The lambda lets each early return pass through the single fail() at the end.
    auto run = [&]() -> cudaError_t {
        if (cudaError_t e = deviceAvailable()) return e;
        if (cudaError_t e = takeFault(Fault::Memcpy)) return e;
        if (cudaError_t e = synchronizeErrors()) return e;
        if (!symbol) return cudaErrorInvalidSymbol;
        const int k = rawEnum(kind);
        // The symbol is device memory, so kinds with a host destination are refused.
        if (k != cudaMemcpyHostToDevice && k != cudaMemcpyDeviceToDevice && k != cudaMemcpyDefault)
            return cudaErrorInvalidMemcpyDirection;
        // Testing the offset first keeps the subtraction from wrapping: with 64 bytes and offset
        // 60, a count of 8 exceeds the remaining 4.
        if (offset > symbolBytes || count > symbolBytes - offset) return cudaErrorInvalidValue;
        if (count == 0) return cudaSuccess;
        if (!src) return cudaErrorInvalidValue;
        const bool srcDevice = k == cudaMemcpyDeviceToDevice || (k == cudaMemcpyDefault && isDeviceMemory(src));
        if (cudaError_t e = checkSide(src, count, srcDevice)) return e;
        // Kernels launched earlier may still read the table: the copy waits for them.
        flushBlocking();
        WorkScope scope(true);
        std::memcpy(static_cast<unsigned char*>(symbol) + offset, src, count);
        return cudaSuccess;
    };
    return fail(run());
}

CUDART_FN cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
    // One row with count as its pitch, as for 1D copies.
    return fail(fill2D(devPtr, count, value, count, 1, nullptr, true));
}

CUDART_FN cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
    return fail(fill2D(devPtr, count, value, count, 1, stream, false));
}

CUDART_FN cudaError_t cudaMemset2D(void* devPtr, size_t pitch, int value, size_t width, size_t height) {
    return fail(fill2D(devPtr, pitch, value, width, height, nullptr, true));
}

CUDART_FN cudaError_t cudaMemset2DAsync(void* devPtr, size_t pitch, int value, size_t width, size_t height,
                                        cudaStream_t stream) {
    return fail(fill2D(devPtr, pitch, value, width, height, stream, false));
}

CUDART_FN cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms* p) { return fail(copy3D(p, nullptr, true)); }

CUDART_FN cudaError_t cudaMemcpy3DAsync(const cudaMemcpy3DParms* p, cudaStream_t stream) {
    return fail(copy3D(p, stream, false));
}

namespace {

// Turns byte offsets and widths into the element units that copy3D expects when an array is
// involved.
cudaError_t copyToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t spitch, size_t width,
                        size_t height, cudaMemcpyKind kind, cudaStream_t stream, bool synchronous) {
    cudaArray* a = findArray(dst);
    if (!a) return cudaErrorInvalidValue;
    // Returns before copy3D, so an empty copy does not have its stream or kind examined.
    if (width == 0 || height == 0) return cudaSuccess;
    if (width > spitch) return cudaErrorInvalidPitchValue;
    // With 8-byte elements, offset 24 and width 64 become position 3 and extent 8, which copy3D
    // multiplies back to 64 bytes. An offset of 20 would fall inside an element and is refused.
    if (wOffset % a->elementBytes != 0 || width % a->elementBytes != 0) return cudaErrorInvalidValue;
    cudaMemcpy3DParms p;
    // Clears the unused array and pointer fields, which copy3D's test for exactly one per side
    // depends on, and sets the source position to 0.
    std::memset(&p, 0, sizeof(p));
    p.srcPtr = make_cudaPitchedPtr(const_cast<void*>(src), spitch, width, height);
    p.dstArray = dst;
    p.dstPos = make_cudaPos(wOffset / a->elementBytes, hOffset, 0);
    p.extent = make_cudaExtent(width / a->elementBytes, height, 1);
    p.kind = kind;
    return copy3D(&p, stream, synchronous);
}

}  // namespace

CUDART_FN cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                          size_t spitch, size_t width, size_t height, cudaMemcpyKind kind) {
    return fail(copyToArray(dst, wOffset, hOffset, src, spitch, width, height, kind, nullptr, true));
}

CUDART_FN cudaError_t cudaMemcpy2DToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                               size_t spitch, size_t width, size_t height, cudaMemcpyKind kind,
                                               cudaStream_t stream) {
    return fail(copyToArray(dst, wOffset, hOffset, src, spitch, width, height, kind, stream, false));
}

// ------------------------------------------------------------------ arrays

CUDART_FN cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
    // Nothing is checked here; a combination that is not supported is refused when an array is
    // created from it.
    cudaChannelFormatDesc d;
    d.x = x;
    d.y = y;
    d.z = z;
    d.w = w;
    d.f = f;
    return d;
}

CUDART_FN cudaError_t cudaMalloc3DArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, cudaExtent extent,
                                        unsigned int flags) {
    (void)flags;  // layout hints; every array here is plain dense memory
    if (!array || !desc) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (cudaError_t e = sticky()) return fail(e);
    const size_t elem = channelElementBytes(*desc, nullptr);
    if (elem == 0) return fail(cudaErrorInvalidChannelDescriptor);
    // Width is required, and a depth without a height is refused.
    if (extent.width == 0 || (extent.height == 0 && extent.depth != 0)) return fail(cudaErrorInvalidValue);
    // The first zero extent sets the dimension: (64, 0, 0) is 1D and (64, 64, 0) is 2D, while a
    // depth of 1 already makes it 3D.
    const int dims = extent.depth ? 3 : (extent.height ? 2 : 1);
    const bool fits = dims == 1   ? extent.width <= 131072
                      : dims == 2 ? extent.width <= 131072 && extent.height <= 65536
                                  : extent.width <= 16384 && extent.height <= 16384 && extent.depth <= 16384;
    if (!fits) return fail(cudaErrorInvalidValue);
    // Unused dimensions are stored as 1 so that the sizes and copy3D's bounds work without special
    // cases; dims keeps the real count.
    const size_t w = extent.width, h = extent.height ? extent.height : 1, d = extent.depth ? extent.depth : 1;
    const size_t pitch = w * elem;
    // The largest 3D array has 2^42 elements of at most 16 bytes, or 2^46 bytes, which fits a
    // 64-bit size_t.
    const size_t bytes = pitch * h * d;  // bounded by the limits above
    if (cudaError_t e = takeFault(Fault::Malloc)) return fail(e);
    // Reserved before allocating, so each failure path below has to release the same number of
    // bytes.
    if (cudaError_t e = ledgerReserve(bytes)) return fail(e);
    // In checking mode the data lies in guarded pages, which the host cannot touch outside device
    // work.
    void* mem = checking() ? guardedAllocate(bytes) : allocateAligned(bytes, kAllocAlignment);
    if (!mem) {
        ledgerRelease(bytes);
        return fail(cudaErrorMemoryAllocation);
    }
    cudaArray* a = new (std::nothrow) cudaArray;
    if (!a) {
        freeDeviceBlock(mem);
        ledgerRelease(bytes);
        return fail(cudaErrorMemoryAllocation);
    }
    a->magic = kArrayMagic;
    a->data = static_cast<unsigned char*>(mem);
    a->desc = *desc;
    a->width = w;
    a->height = h;
    a->depth = d;
    a->dims = dims;
    a->elementBytes = elem;
    a->pitch = pitch;
    a->slicePitch = pitch * h;
    a->bytes = bytes;
    {
        // Registered only once its fields are filled in, so a lookup cannot find a half-built
        // array.
        std::lock_guard<std::mutex> lock(arraysMutex());
        // The insert can itself run out of memory. In that case the array, its data and the
        // reservation are all given back.
        try {
            arrays().insert(a);
        } catch (const std::bad_alloc&) {
            delete a;
            freeDeviceBlock(mem);
            ledgerRelease(bytes);
            return fail(cudaErrorMemoryAllocation);
        }
    }
    countAllocation();
    *array = a;
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaMallocArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, size_t width,
                                      size_t height, unsigned int flags) {
    // Depth 0 makes the array 2D, or 1D when height is 0 as well.
    return cudaMalloc3DArray(array, desc, make_cudaExtent(width, height, 0), flags);
}

CUDART_FN cudaError_t cudaFreeArray(cudaArray_t array) {
    if (!array) return cudaSuccess;
    // Queued copies hold raw pointers into the array's data, so they must finish before it is
    // freed.
    flushAll();
    {
        std::lock_guard<std::mutex> lock(arraysMutex());
        // Erasing the handle also claims it: a second free of the same handle finds nothing and
        // returns an error before any field is read.
        if (arrays().erase(array) == 0) return fail(cudaErrorInvalidValue);
    }
    freeDeviceBlock(array->data);
    ledgerRelease(array->bytes);
    array->magic = 0;
    delete array;
    return cudaSuccess;
}

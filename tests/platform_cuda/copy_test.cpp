// copy_test.cpp - copies and fills of every kind and shape against a plain byte-by-byte reference
#include "device_fixture.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Checks copies and fills against results worked out on the host, and checks which error code each
// bad argument gives. Buffer allocates one kind of memory and fills it with a seeded pattern
// through a plain pointer, so the device memory here must be readable and writable by the host.
// The two-dimensional test snapshots both buffers, computes the expected bytes with reference2D,
// then copies and compares. The failure tests snapshot first and compare afterwards, to show that
// refused calls wrote nothing. Array tests send data through a cudaArray_t and read it back, since
// an array has no host pointer to inspect.
enum class Mem { Pageable, Pinned, Device, Managed };

// Gives the label used in trace messages. The return after the switch covers a value outside the
// enumerators and keeps every path returning a string.
const char* memName(Mem m) {
    switch (m) {
        case Mem::Pageable:
            return "pageable";
        case Mem::Pinned:
            return "pinned";
        case Mem::Device:
            return "device";
        case Mem::Managed:
            return "managed";
    }
    return "?";
}

// A buffer of one kind of memory, filled with a pattern that depends on `seed`.
class Buffer {
public:
    // Allocates by kind and then writes the pattern through data() for all four kinds, device
    // memory included. Pageable memory is owned by host_, and ptr_ merely points into it, so host_
    // must not be resized later.
    Buffer(Mem kind, size_t bytes, unsigned seed) : kind_(kind), bytes_(bytes) {
        switch (kind) {
            case Mem::Pageable:
                host_.resize(bytes);
                ptr_ = host_.data();
                break;
            case Mem::Pinned:
                EXPECT_EQ(cudaMallocHost(&ptr_, bytes), cudaSuccess);
                break;
            case Mem::Device:
                EXPECT_EQ(cudaMalloc(&ptr_, bytes), cudaSuccess);
                break;
            case Mem::Managed:
                EXPECT_EQ(cudaMallocManaged(&ptr_, bytes), cudaSuccess);
                break;
        }
        // The i >> 8 term keeps blocks of 256 bytes from being equal, because i * 131 repeats
        // modulo 256. With seed 1, byte 0 is 17 and byte 256 is 18, so a copy that is off by
        // exactly 256 bytes still shows up.
        for (size_t i = 0; i < bytes; ++i)
            data()[i] = static_cast<unsigned char>((i * 131u + seed * 17u + (i >> 8)) & 0xff);
    }
    // Pinned memory goes back through cudaFreeHost, device and managed memory through cudaFree.
    // Pageable memory needs no call because host_ releases it.
    ~Buffer() {
        if (kind_ == Mem::Pinned) cudaFreeHost(ptr_);
        if (kind_ == Mem::Device || kind_ == Mem::Managed) cudaFree(ptr_);
    }
    // A copy would free the same ptr_ twice, or for pageable memory point into the vector of
    // another Buffer.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    unsigned char* data() { return static_cast<unsigned char*>(ptr_); }
    // Returns an independent copy of the bytes, so a snapshot taken before a call stays valid for
    // comparison after it.
    std::vector<unsigned char> snapshot() { return std::vector<unsigned char>(data(), data() + bytes_); }

private:
    Mem kind_;
    size_t bytes_;
    void* ptr_ = nullptr;
    std::vector<unsigned char> host_;
};

// Managed memory counts as device memory here, which decides the explicit direction that kindFor
// picks.
bool isDeviceSide(Mem m) { return m == Mem::Device || m == Mem::Managed; }

// Derives the explicit direction from the two kinds of memory. Managed to pinned, for example,
// gives cudaMemcpyDeviceToHost, and pageable to pinned gives cudaMemcpyHostToHost.
cudaMemcpyKind kindFor(Mem src, Mem dst) {
    const bool s = isDeviceSide(src), d = isDeviceSide(dst);
    if (s && d) return cudaMemcpyDeviceToDevice;
    if (s) return cudaMemcpyDeviceToHost;
    if (d) return cudaMemcpyHostToDevice;
    return cudaMemcpyHostToHost;
}

// The reference: row by row, byte by byte.
std::vector<unsigned char> reference2D(std::vector<unsigned char> dst, size_t dpitch,
                                       const std::vector<unsigned char>& src, size_t spitch, size_t width,
                                       size_t height) {
    // Writes just the first width bytes of each row, so the gap up to dpitch keeps what dst held
    // before. Since dst is taken by value, the result holds both the copied bytes and the old
    // padding, and a copy that spills into the padding fails the comparison.
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x) dst[y * dpitch + x] = src[y * spitch + x];
    return dst;
}

using Copies = DeviceTest;

// Runs each shape through all 16 pairs of memory kinds, once with the explicit direction and once
// with cudaMemcpyDefault, which makes 160 copies.
TEST_F(Copies, TwoDimensionalCopiesOfEveryKindMatchTheReference) {
    struct Shape {
        size_t width, height, spitch, dpitch;
    };
    // Both pitches must be at least the width, or the call would be refused. Rows are as long as
    // the pitch on one side in some shapes and padded on both sides in others, and the last shape
    // has a single dense row.
    const Shape shapes[] = {
        {37, 5, 37, 512},  // dense source into a pitched destination
        {1, 33, 3, 7},  // one byte per row
        {255, 9, 513, 256},  // odd pitches
        {4895, 300, 5120, 4896},  // large: spread over the workers
        {64, 1, 64, 64},
    };
    const Mem mems[] = {Mem::Pageable, Mem::Pinned, Mem::Device, Mem::Managed};
    for (const Shape& sh : shapes) {
        for (Mem sm : mems) {
            for (Mem dm : mems) {
                for (bool useDefault : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << sh.width << "x" << sh.height << " spitch " << sh.spitch << " dpitch " << sh.dpitch
                                 << " " << memName(sm) << " -> " << memName(dm) << (useDefault ? " (default)" : ""));
                    // The last row has no padding after it, so the buffer ends exactly where the
                    // copy must end. For 37 x 5 with pitches 37 and 512 the source has 4 * 37 + 37
                    // = 185 bytes and the destination 4 * 512 + 37 = 2085.
                    Buffer src(sm, (sh.height - 1) * sh.spitch + sh.width, 1);
                    // Seed 2 differs from the source's seed 1, so bytes that were not copied do
                    // not pass for copied ones.
                    Buffer dst(dm, (sh.height - 1) * sh.dpitch + sh.width, 2);
                    // Must be computed before the copy, because the old destination bytes are part
                    // of the expected result.
                    const auto expected =
                        reference2D(dst.snapshot(), sh.dpitch, src.snapshot(), sh.spitch, sh.width, sh.height);
                    // With cudaMemcpyDefault the runtime has to work out the direction from the
                    // pointers, and the outcome must equal that of the explicit kind.
                    const cudaMemcpyKind kind = useDefault ? cudaMemcpyDefault : kindFor(sm, dm);
                    ASSERT_EQ(cudaMemcpy2D(dst.data(), sh.dpitch, src.data(), sh.spitch, sh.width, sh.height, kind),
                              cudaSuccess);
                    EXPECT_TRUE(dst.snapshot() == expected);
                }
            }
        }
    }
}

// Sends a block to the device with a one-dimensional copy and back with a two-dimensional one on
// the same stream, then checks that bad stream handles are refused.
TEST_F(Copies, AsyncAndOneDimensionalFormsOnStreams) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    // Covers the null handle, the two predefined handles and a stream created here, all of which
    // must accept the same calls.
    const cudaStream_t streams[] = {nullptr, cudaStreamLegacy, cudaStreamPerThread, s};
    for (cudaStream_t st : streams) {
        // Three different seeds make sure that back can equal h only if both copies ran, and ran
        // in order.
        Buffer h(Mem::Pinned, 3000, 3), d(Mem::Device, 3000, 4), back(Mem::Pageable, 3000, 5);
        const auto want = h.snapshot();
        ASSERT_EQ(cudaMemcpyAsync(d.data(), h.data(), 3000, cudaMemcpyHostToDevice, st), cudaSuccess);
        // 30 rows of 100 bytes with a pitch of 100 have no gaps, so they cover the same 3000 bytes
        // as the one-dimensional copy. The copy reads what the previous call wrote, and relies on
        // the stream keeping its order.
        ASSERT_EQ(cudaMemcpy2DAsync(back.data(), 100, d.data(), 100, 100, 30, cudaMemcpyDeviceToHost, st), cudaSuccess);
        // Asynchronous copies may still be running until this returns, so back must not be read
        // earlier.
        ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
        EXPECT_TRUE(back.snapshot() == want);
    }
    Buffer h(Mem::Pageable, 64, 1), d(Mem::Device, 64, 2);
    const auto before = d.snapshot();
    // 0x55 is not a handle that any call returned. It must be reported as an error rather than
    // followed as a pointer.
    EXPECT_EQ(cudaMemcpyAsync(d.data(), h.data(), 64, cudaMemcpyHostToDevice, reinterpret_cast<cudaStream_t>(0x55)),
              cudaErrorInvalidResourceHandle);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    // The handle was valid until the line above, so this checks that a destroyed stream is
    // recognised as gone. The comparison with before then covers both refused copies.
    EXPECT_EQ(cudaMemcpyAsync(d.data(), h.data(), 64, cudaMemcpyHostToDevice, s), cudaErrorInvalidResourceHandle);
    EXPECT_TRUE(d.snapshot() == before);
}

// Feeds one table of bad arguments to the synchronous and the asynchronous two-dimensional copy,
// which must agree on the error, and compares snapshots at the end.
TEST_F(Copies, InvalidCopiesFailAsCudaDoesAndTouchNothing) {
    Buffer dev(Mem::Device, 4096, 1), dev2(Mem::Device, 4096, 2), pinned(Mem::Pinned, 4096, 3),
        host(Mem::Pageable, 4096, 4), managed(Mem::Managed, 4096, 5);
    unsigned char* d = dev.data();
    unsigned char* d2 = dev2.data();
    unsigned char* p = pinned.data();
    unsigned char* h = host.data();
    struct Case {
        const char* what;
        void* dst;
        size_t dpitch;
        const void* src;
        size_t spitch, width, height;
        // Held as int so that the table can carry values outside the enum, such as 5 and -1. The
        // cast happens at the call.
        int kind;
        cudaError_t expected;
    };
    // Ranges are measured as (height - 1) * pitch + width against blocks of 4096 bytes. From d +
    // 4000 four rows of 64 need 256 bytes and 96 are left; from d + 4090 one row of 8 finds 6;
    // five rows with pitch 1024 need 4 * 1024 + 64 = 4160. A width above the pitch is an error
    // even for one row, where the pitch is never used to step.
    const Case cases[] = {
        {"width above source pitch", d, 64, h, 32, 40, 4, cudaMemcpyHostToDevice, cudaErrorInvalidPitchValue},
        {"width above destination pitch", h, 32, d, 64, 40, 4, cudaMemcpyDeviceToHost, cudaErrorInvalidPitchValue},
        {"width above pitch in one row", h, 32, d, 64, 40, 1, cudaMemcpyDeviceToHost, cudaErrorInvalidPitchValue},
        {"pitch above the device limit", d, size_t(1) << 32, h, 64, 40, 2, cudaMemcpyHostToDevice,
         cudaErrorInvalidPitchValue},
        {"null destination", nullptr, 64, h, 64, 64, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"null source", d, 64, nullptr, 64, 64, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"kind out of range", d, 64, h, 64, 64, 4, 5, cudaErrorInvalidMemcpyDirection},
        {"negative kind", d, 64, h, 64, 64, 4, -1, cudaErrorInvalidMemcpyDirection},
        {"host pointer as device destination", h, 64, h + 1024, 64, 64, 4, cudaMemcpyHostToDevice,
         cudaErrorInvalidValue},
        {"host pointer as device source", h, 64, h + 1024, 64, 64, 4, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {"pinned pointer as device destination", p, 64, h, 64, 64, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"device destination past the end", d + 4000, 64, h, 64, 64, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"device source past the end", d2, 64, d + 4090, 64, 8, 1, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
        {"last row past the end", d, 1024, h, 64, 64, 5, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"pinned source past the end", d, 64, p + 4000, 64, 64, 2, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"default kind past the end", d + 4000, 64, managed.data(), 64, 64, 4, cudaMemcpyDefault,
         cudaErrorInvalidValue},
    };
    // Taken before the first case, so one comparison after the loop covers writes by any of them.
    const auto snapD = dev.snapshot(), snapD2 = dev2.snapshot(), snapP = pinned.snapshot(), snapH = host.snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cudaMemcpy2D(c.dst, c.dpitch, c.src, c.spitch, c.width, c.height, cudaMemcpyKind(c.kind)),
                  c.expected);
        // Reading the error clears it, hence cudaSuccess on the next read. The asynchronous call
        // below leaves its own error pending, so the following round also shows that a newer
        // failure replaces an older one.
        EXPECT_EQ(cudaGetLastError(), c.expected);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // not sticky
        EXPECT_EQ(cudaMemcpy2DAsync(c.dst, c.dpitch, c.src, c.spitch, c.width, c.height, cudaMemcpyKind(c.kind),
                                    cudaStreamPerThread),
                  c.expected);
    }
    // These comparisons have to come before the successful copy further down, which changes dev.
    EXPECT_TRUE(dev.snapshot() == snapD);
    EXPECT_TRUE(dev2.snapshot() == snapD2);
    EXPECT_TRUE(pinned.snapshot() == snapP);
    EXPECT_TRUE(host.snapshot() == snapH);

    // One-dimensional forms share the rules; an empty copy is no copy at all.
    EXPECT_EQ(cudaMemcpy(d, h, 4097, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    // Starting one byte in, 4096 bytes end one byte past the block.
    EXPECT_EQ(cudaMemcpy(h, d + 1, 4096, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(d, h, 4096, cudaMemcpyKind(9)), cudaErrorInvalidMemcpyDirection);
    // Null pointers are accepted here because the count is zero; with a nonzero count they are
    // refused, as in the table above.
    EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(d + 100, h, 3996, cudaMemcpyHostToDevice), cudaSuccess);  // interior, up to the end
    EXPECT_EQ(std::memcmp(d + 100, h, 3996), 0);
}

// Checks that fills stop at the exact byte, then that host memory, overruns and short pitches are
// refused without a write.
TEST_F(Copies, FillsOfDeviceMemory) {
    void* p = nullptr;
    size_t pitch = 0;
    ASSERT_EQ(cudaMallocPitch(&p, &pitch, 301, 7), cudaSuccess);
    unsigned char* d = static_cast<unsigned char*>(p);
    // Marks the whole block, padding included, so that the loop below can tell whether the
    // two-dimensional fill went past column 300.
    std::memset(d, 0x11, pitch * 7);
    ASSERT_EQ(cudaMemset2D(d, pitch, 0x1A7, 301, 7), cudaSuccess);  // only the low byte counts
    for (size_t y = 0; y < 7; ++y)
        for (size_t x = 0; x < pitch; ++x) ASSERT_EQ(d[y * pitch + x], x < 301 ? 0xA7 : 0x11) << x << "," << y;
    // Covers bytes 5 to 14. The checks look at both ends and at the neighbours 4 and 15, which
    // must still hold the value of the earlier fill.
    ASSERT_EQ(cudaMemsetAsync(d + 5, 3, 10, cudaStreamPerThread), cudaSuccess);
    EXPECT_EQ(d[4], 0xA7);
    EXPECT_EQ(d[5], 3);
    EXPECT_EQ(d[14], 3);
    EXPECT_EQ(d[15], 0xA7);

    std::vector<unsigned char> host(64, 9);
    void* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
    EXPECT_EQ(cudaMemset(host.data(), 0, 64), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemset(pinned, 0, 64), cudaErrorInvalidValue);
    // Ten bytes remain at this address and eleven are asked for.
    EXPECT_EQ(cudaMemset(d + pitch * 7 - 10, 0, 11), cudaErrorInvalidValue);
    // The pitch is one byte less than the width, which is a pitch error and not a range error.
    EXPECT_EQ(cudaMemset2D(d, 300, 0, 301, 2), cudaErrorInvalidPitchValue);
    // Asks for eight rows of a block allocated with seven.
    EXPECT_EQ(cudaMemset2D(d, pitch, 0, 301, 8), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemset(nullptr, 0, 10), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemset(d, 0, 0), cudaSuccess);
    EXPECT_EQ(host[0], 9);
    // Still the value from the first fill, so neither the refused fills nor the empty one reached
    // the start of the block.
    EXPECT_EQ(d[0], 0xA7);
    cudaFreeHost(pinned);
    cudaFree(p);
}

using ArrayCopies = DeviceTest;

TEST_F(ArrayCopies, ThreeDimensionalCopiesThroughAnArray) {
    // A float volume of 6 x 5 x 4 goes into the corner (1, 2, 1) of a 9 x 8 x 6 array and back.
    const size_t W = 6, H = 5, D = 4;
    std::vector<float> volume(W * H * D);
    // Values run from 1.0 to 60.5 and are all different, so none can be mistaken for the 0 of an
    // untouched array element or the -1 of an untouched host element. Halves are exact in float,
    // which allows comparison with ASSERT_EQ.
    for (size_t i = 0; i < volume.size(); ++i) volume[i] = float(i) * 0.5f + 1.0f;
    cudaArray_t arr = nullptr;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    ASSERT_EQ(cudaMalloc3DArray(&arr, &desc, make_cudaExtent(9, 8, 6)), cudaSuccess);

    cudaMemcpy3DParms up;
    // Clears the fields that are not set below. A leftover srcArray or dstPtr would name a second
    // source or destination, which the call refuses.
    std::memset(&up, 0, sizeof up);
    // The pitch is in bytes, while the position and extent below count elements because an array
    // takes part in the copy.
    up.srcPtr = make_cudaPitchedPtr(volume.data(), W * sizeof(float), W, H);
    up.dstArray = arr;
    up.dstPos = make_cudaPos(1, 2, 1);
    up.extent = make_cudaExtent(W, H, D);
    up.kind = cudaMemcpyHostToDevice;
    ASSERT_EQ(cudaMemcpy3D(&up), cudaSuccess);

    // Read the whole array back into a pitched host block (pitch 40 floats, 10 rows per slice).
    std::vector<float> whole(40 * 10 * 6, -1.0f);
    cudaMemcpy3DParms down;
    std::memset(&down, 0, sizeof down);
    down.srcArray = arr;
    // The last argument is the number of rows from one slice to the next, so slices lie 10 * 160 =
    // 1600 bytes apart although only 8 rows of each are written.
    down.dstPtr = make_cudaPitchedPtr(whole.data(), 40 * sizeof(float), 9, 10);
    down.extent = make_cudaExtent(9, 8, 6);
    down.kind = cudaMemcpyDeviceToHost;
    ASSERT_EQ(cudaMemcpy3DAsync(&down, cudaStreamPerThread), cudaSuccess);
    // The download is asynchronous, so whole may be read only after this.
    ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    for (size_t z = 0; z < 6; ++z)
        for (size_t y = 0; y < 10; ++y)
            for (size_t x = 0; x < 40; ++x) {
                const float got = whole[(z * 10 + y) * 40 + x];
                float want = -1.0f;  // untouched outside the array's rows and columns
                if (x < 9 && y < 8) {
                    // Shifts by the upload position to find the source element. Array element (1,
                    // 2, 1) maps to volume[0], and the opposite corner (6, 6, 4) maps to volume[(3
                    // * 5 + 4) * 6 + 5], which is volume[119], the last one.
                    const bool inside = x >= 1 && x < 1 + W && y >= 2 && y < 2 + H && z >= 1 && z < 1 + D;
                    want = inside ? volume[((z - 1) * H + (y - 2)) * W + (x - 1)] : 0.0f;  // arrays start zeroed
                }
                ASSERT_EQ(got, want) << x << "," << y << "," << z;
            }

    // A 2D upload into row 7 of slice 0, from byte offset 8 (element 2).
    const float row[3] = {7.0f, 8.0f, 9.0f};
    ASSERT_EQ(cudaMemcpy2DToArray(arr, 8, 7, row, sizeof row, sizeof row, 1, cudaMemcpyHostToDevice), cudaSuccess);
    std::vector<float> back(9 * 8, 0.0f);
    // Reuses the earlier parameters with a dense destination and a depth of one, so just slice 0
    // is read. The first upload began at slice 1, so everything in slice 0 outside the new row is
    // still zero.
    down.dstPtr = make_cudaPitchedPtr(back.data(), 9 * sizeof(float), 9, 8);
    down.extent = make_cudaExtent(9, 8, 1);
    ASSERT_EQ(cudaMemcpy3D(&down), cudaSuccess);
    // Elements 2 to 4 were written; 1 and 5 are the neighbours on either side and must stay zero.
    EXPECT_EQ(back[7 * 9 + 1], 0.0f);
    EXPECT_EQ(back[7 * 9 + 2], 7.0f);
    EXPECT_EQ(back[7 * 9 + 4], 9.0f);
    EXPECT_EQ(back[7 * 9 + 5], 0.0f);
    EXPECT_EQ(cudaFreeArray(arr), cudaSuccess);
}

// Starts from parameters that are valid, as the first case proves, and lets each later case spoil
// them in one respect, so the expected error has a single cause.
TEST_F(ArrayCopies, InvalidThreeDimensionalCopies) {
    cudaArray_t arr = nullptr;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<unsigned short>();
    ASSERT_EQ(cudaMalloc3DArray(&arr, &desc, make_cudaExtent(8, 4, 2)), cudaSuccess);
    std::vector<unsigned short> host(1024, 0);
    void* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 64), cudaSuccess);
    auto base = [&] {
        cudaMemcpy3DParms p;
        std::memset(&p, 0, sizeof p);
        // Eight elements of two bytes fill the 16-byte pitch exactly, and four rows make a slice,
        // so there is no slack in either direction.
        p.srcPtr = make_cudaPitchedPtr(host.data(), 16, 8, 4);
        p.dstArray = arr;
        p.extent = make_cudaExtent(8, 4, 2);
        p.kind = cudaMemcpyHostToDevice;
        return p;
    };
    struct Case {
        const char* what;
        // A plain function pointer, which works because the lambdas capture nothing. That is why
        // the device block is passed as an argument.
        void (*edit)(cudaMemcpy3DParms&, void* dev);
        cudaError_t expected;
    };
    const Case cases[] = {
        {"valid", [](cudaMemcpy3DParms&, void*) {}, cudaSuccess},
        {"extent past the array",
         [](cudaMemcpy3DParms& p, void*) {
             // Nine elements need 18 bytes, more than the base pitch of 16. The pitch is raised
             // along with the width so that the array bound is what fails and not the pitch check.
             p.extent.width = 9;
             p.srcPtr.pitch = 32;
         },
         cudaErrorInvalidValue},
        {"position past the array", [](cudaMemcpy3DParms& p, void*) { p.dstPos.z = 1; }, cudaErrorInvalidValue},
        {"source pitch below the row", [](cudaMemcpy3DParms& p, void*) { p.srcPtr.pitch = 15; },
         cudaErrorInvalidPitchValue},
        {"rows per slice below the height", [](cudaMemcpy3DParms& p, void*) { p.srcPtr.ysize = 3; },
         cudaErrorInvalidValue},
        {"source and destination both set",
         [](cudaMemcpy3DParms& p, void*) { p.dstPtr = make_cudaPitchedPtr(&p, 16, 8, 4); }, cudaErrorInvalidValue},
        {"no source", [](cudaMemcpy3DParms& p, void*) { p.srcPtr.ptr = nullptr; }, cudaErrorInvalidValue},
        {"array read as host memory", [](cudaMemcpy3DParms& p, void*) { p.kind = cudaMemcpyHostToHost; },
         cudaErrorInvalidValue},
        {"bad kind", [](cudaMemcpy3DParms& p, void*) { p.kind = cudaMemcpyKind(7); }, cudaErrorInvalidMemcpyDirection},
        {"device source too small",
         [](cudaMemcpy3DParms& p, void* dev) {
             // The block has 64 bytes, but two slices of four rows of 16 bytes need 128.
             p.srcPtr.ptr = dev;
             p.kind = cudaMemcpyDeviceToDevice;
         },
         cudaErrorInvalidValue},
        {"stale array", [](cudaMemcpy3DParms& p, void*) { p.dstArray = reinterpret_cast<cudaArray_t>(&p); },
         cudaErrorInvalidValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case so that edits do not pile up.
        cudaMemcpy3DParms p = base();
        c.edit(p, dev);
        EXPECT_EQ(cudaMemcpy3D(&p), c.expected);
    }
    EXPECT_EQ(cudaMemcpy3D(nullptr), cudaErrorInvalidValue);
    const unsigned short row[4] = {1, 2, 3, 4};
    // Offsets into an array are in bytes, and 1 is not a multiple of the two-byte element.
    EXPECT_EQ(cudaMemcpy2DToArray(arr, 1, 0, row, 8, 8, 1, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    // 10 + 8 = 18 bytes is past the 16-byte row of the array.
    EXPECT_EQ(cudaMemcpy2DToArray(arr, 10, 0, row, 8, 8, 1, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy2DToArray(arr, 0, 0, row, 6, 8, 1, cudaMemcpyHostToDevice), cudaErrorInvalidPitchValue);
    EXPECT_EQ(cudaFreeArray(arr), cudaSuccess);
    // The second free must notice that the handle is no longer live and report it.
    EXPECT_EQ(cudaFreeArray(arr), cudaErrorInvalidValue);
    cudaFree(dev);
}

// Tries extents and channel layouts, first through cudaMalloc3DArray and then through
// cudaMallocArray.
TEST_F(ArrayCopies, ArrayShapesAndChannelFormats) {
    struct Case {
        cudaChannelFormatDesc desc;
        cudaExtent extent;
        cudaError_t expected;
    };
    // A zero depth means a two-dimensional array, and zero height with zero depth a
    // one-dimensional one. A zero width, or a zero height under a nonzero depth, is invalid. The
    // descriptor cases have three channels, a 12-bit channel, an 8-bit float, no format kind, and
    // channels of unequal width.
    const Case cases[] = {
        {cudaCreateChannelDesc<float>(), make_cudaExtent(16, 0, 0), cudaSuccess},
        {cudaCreateChannelDesc<uchar4>(), make_cudaExtent(16, 16, 0), cudaSuccess},
        {cudaCreateChannelDesc<float>(), make_cudaExtent(33, 17, 65), cudaSuccess},
        {cudaCreateChannelDesc<float>(), make_cudaExtent(0, 4, 4), cudaErrorInvalidValue},
        {cudaCreateChannelDesc<float>(), make_cudaExtent(4, 0, 4), cudaErrorInvalidValue},
        {cudaCreateChannelDesc<float>(), make_cudaExtent(16385, 2, 2), cudaErrorInvalidValue},
        {cudaCreateChannelDesc(8, 8, 8, 0, cudaChannelFormatKindUnsigned), make_cudaExtent(4, 4, 0),
         cudaErrorInvalidChannelDescriptor},
        {cudaCreateChannelDesc(12, 0, 0, 0, cudaChannelFormatKindUnsigned), make_cudaExtent(4, 4, 0),
         cudaErrorInvalidChannelDescriptor},
        {cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindFloat), make_cudaExtent(4, 4, 0),
         cudaErrorInvalidChannelDescriptor},
        {cudaCreateChannelDesc(16, 0, 0, 0, cudaChannelFormatKindNone), make_cudaExtent(4, 4, 0),
         cudaErrorInvalidChannelDescriptor},
        {cudaCreateChannelDesc(16, 8, 0, 0, cudaChannelFormatKindSigned), make_cudaExtent(4, 4, 0),
         cudaErrorInvalidChannelDescriptor},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        // Starts as null so that the check below frees an array only when one was handed out.
        cudaArray_t a = nullptr;
        EXPECT_EQ(cudaMalloc3DArray(&a, &cases[i].desc, cases[i].extent), cases[i].expected);
        if (a) {
            EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
        }
    }
    cudaArray_t a = nullptr;
    const cudaChannelFormatDesc d = cudaCreateChannelDesc<ushort2>();
    EXPECT_EQ(cudaMallocArray(&a, &d, 10, 3), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
    EXPECT_EQ(cudaMallocArray(nullptr, &d, 10, 3), cudaErrorInvalidValue);
    // Freeing null succeeds, unlike freeing a handle that has already been freed.
    EXPECT_EQ(cudaFreeArray(nullptr), cudaSuccess);
}

}  // namespace

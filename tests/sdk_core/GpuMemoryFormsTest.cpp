// GpuMemoryFormsTest.cpp - the GPU forms of the fill, copy-with-offset, border (apron) and clamp
// routines, run in CUDA's execution model, write the bytes of the fused passes at the device's
// configurations, for every format each routine takes and images inside larger planes
#include <gtest/gtest.h>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/GpuMemory.h"
#include "core/ImageClamp.h"
#include "test_support.h"

namespace {

// Device memory preset to a fixed random pattern before every run, so that both forms start from
// the same bytes and every byte a form writes or leaves shows.
class Plane {
public:
    Plane(unsigned pitch, unsigned rows, unsigned planes, uint32_t seed)
        : pitch_(pitch), rows_(rows), pattern_(size_t(pitch) * rows * planes) {
        testsupport::Random random(seed);
        for (auto& b : pattern_) b = static_cast<uint8_t>(random.Next());
        EXPECT_EQ(cudaMalloc(&data_, pattern_.size()), cudaSuccess);
    }
    ~Plane() { cudaFree(data_); }
    Plane(const Plane&) = delete;
    Plane& operator=(const Plane&) = delete;

    void Preset() const {
        ASSERT_EQ(cudaMemcpy(data_, pattern_.data(), pattern_.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out(pattern_.size());
        EXPECT_EQ(cudaMemcpy(out.data(), data_, out.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }
    unsigned char* At(unsigned plane) const {
        return static_cast<unsigned char*>(data_) + size_t(plane) * pitch_ * rows_;
    }
    // The image of `format` and size at (0, 0) of the plane(s); planar formats take three planes.
    ImageInfo Info(lumoSurfaceFormat_t format, unsigned width, unsigned height) const {
        ImageInfo info;
        info.surfaceFmt = format;
        info.r = At(0);
        if (format == LUMO_RGB12_PLANAR || format == LUMO_RGB16_PLANAR) {
            info.g = At(1);
            info.b = At(2);
        }
        info.pitch = pitch_;
        info.width = width;
        info.height = height;
        return info;
    }
    unsigned pitch() const { return pitch_; }

private:
    unsigned pitch_, rows_;
    std::vector<uint8_t> pattern_;
    void* data_ = nullptr;
};

unsigned CeilDiv(unsigned a, unsigned b) { return (a + b - 1) / b; }
unsigned PlanesOf(lumoSurfaceFormat_t f) { return f == LUMO_RGB12_PLANAR || f == LUMO_RGB16_PLANAR ? 3 : 1; }
unsigned BytesPerPixel(lumoSurfaceFormat_t f) { return f == LUMO_I8 ? 1 : f == LUMO_RGB8 ? 3 : 2; }

// Runs `call` once with the fused passes and once with the GPU forms, from the same preset planes,
// and compares every byte of the planes; the GPU forms' last launch must have `block` and `grid`.
void ExpectFormsAgree(const std::vector<const Plane*>& planes, const std::function<void()>& call, dim3 block,
                      dim3 grid) {
    for (const Plane* p : planes) p->Preset();
    call();
    std::vector<std::vector<uint8_t>> fused;
    for (const Plane* p : planes) fused.push_back(p->Bytes());
    for (const Plane* p : planes) p->Preset();
    cudaCpuSetGpuForms(1);
    call();
    cudaCpuSetGpuForms(0);
    ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    dim3 g, b;
    size_t shared = 1;
    ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &g, &b, &shared), cudaSuccess);
    EXPECT_EQ(b.x, block.x);
    EXPECT_EQ(b.y, block.y);
    EXPECT_EQ(g.x, grid.x);
    EXPECT_EQ(g.y, grid.y);
    EXPECT_EQ(shared, 0u);
    for (size_t i = 0; i < planes.size(); ++i) EXPECT_EQ(planes[i]->Bytes(), fused[i]) << "plane block " << i;
}

struct Size {
    unsigned w, h;
};
const Size kSizes[] = {{1, 1}, {7, 3}, {130, 129}, {3, 200}, {515, 9}};

// Fills of whole images and of their border bands: 32 x 32 threads over 128 rows, 32 words a
// block row (four pixels a thread for RGB8).
TEST(GpuMemoryForms, FillsWriteTheFusedPassBytes) {
    const uint3 value = make_uint3(0x1A5, 0x2B7C, 0x3C9);
    const Size kApron[] = {{3, 2}, {5, 0}, {0, 4}, {1, 1}};
    for (lumoSurfaceFormat_t f : {LUMO_I8, LUMO_I12, LUMO_I16, LUMO_RGB8, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
        for (const Size s : kSizes) {
            SCOPED_TRACE("format " + std::to_string(f) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
            const unsigned pitch = (s.w * BytesPerPixel(f) + 3) / 4 * 4 + 8;
            Plane plane(pitch, s.h + 2, PlanesOf(f), s.w * 3 + f);
            const ImageInfo image = plane.Info(f, s.w, s.h);
            const unsigned perBlock = f == LUMO_I8 || f == LUMO_RGB8 ? 128 : 64;
            ExpectFormsAgree(
                {&plane}, [&] { GpuMemset(image, value); }, dim3(32, 32),
                dim3(CeilDiv(s.w, perBlock), CeilDiv(s.h, 128)));
            for (const Size a : kApron) {
                if (a.w > s.w || a.h > s.h) continue;
                SCOPED_TRACE("apron " + std::to_string(a.w) + "," + std::to_string(a.h));
                // The last fill is the right strip, else the bottom band.
                const unsigned start = (s.w - a.w) / 4 * 4;
                const dim3 grid = a.w > 0 ? dim3(CeilDiv(s.w - start, perBlock), CeilDiv(s.h, 128))
                                          : dim3(CeilDiv(s.w, perBlock), CeilDiv(a.h, 128));
                ExpectFormsAgree(
                    {&plane}, [&] { GpuApronMemset(image, value, make_uint2(a.w, a.h)); }, dim3(32, 32), grid);
            }
        }
}

// Copies to an offset, at every byte phase of the destination column: 256 x 1 threads over
// 1024 bytes of 8 rows.
TEST(GpuMemoryForms, CopiesWithOffsetWriteTheFusedPassBytes) {
    const Size kOffsets[] = {{0, 0}, {1, 2}, {2, 1}, {3, 0}, {5, 3}};
    for (lumoSurfaceFormat_t f :
         {LUMO_I8, LUMO_I10, LUMO_I12, LUMO_I14, LUMO_I16, LUMO_RGB8, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
        for (const Size s : kSizes)
            for (const Size o : kOffsets) {
                SCOPED_TRACE("format " + std::to_string(f) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                             " offset " + std::to_string(o.w) + "," + std::to_string(o.h));
                const unsigned bpp = BytesPerPixel(f);
                Plane src((s.w * bpp + 3) / 4 * 4, s.h, PlanesOf(f), s.w + f);
                Plane dst(((s.w + o.w) * bpp + 3) / 4 * 4 + 4, s.h + o.h + 1, PlanesOf(f), s.h + f);
                ExpectFormsAgree(
                    {&src, &dst},
                    [&] { MemCopyWithOffset(src.Info(f, s.w, s.h), dst.Info(f, s.w, s.h), make_uint2(o.w, o.h)); },
                    dim3(256, 1), dim3(CeilDiv(s.w * bpp, 1024), CeilDiv(s.h, 8)));
            }
}

// Mirrored extensions, plain and Bayer at every parity, with aprons below 8 and below 16: the
// side bands 256 x 1 threads over 8 or 16 rows (the last launch); the 8-bit vertical bands in one
// launch of 256 x 1 threads over 1024 bytes of 8 rows.
TEST(GpuMemoryForms, ApronExtensionsWriteTheFusedPassBytes) {
    const Size sizes[] = {{1, 1}, {2, 2}, {7, 5}, {64, 64}, {131, 37}, {3, 40}};
    for (lumoSurfaceFormat_t f : {LUMO_I8, LUMO_I10, LUMO_I12, LUMO_I14, LUMO_I16})
        for (const Size s : sizes) {
            const unsigned bpp = BytesPerPixel(f);
            Plane src((s.w * bpp + 3) / 4 * 4, s.h, 1, s.w + 7 * f);
            const ImageInfo image = src.Info(f, s.w, s.h);
            for (const Size a : {Size{1, 1}, Size{2, 2}, Size{7, 3}, Size{9, 12}}) {
                SCOPED_TRACE("format " + std::to_string(f) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                             " apron " + std::to_string(a.w) + "," + std::to_string(a.h));
                const unsigned W = s.w + 2 * a.w, H = s.h + 2 * a.h;
                Plane dst((W * bpp + 3) / 4 * 4 + 4, H + 1, 1, W + H);
                const unsigned rows = (a.w + 7) / 8 * 8;
                ExpectFormsAgree(
                    {&src, &dst}, [&] { ExtendImageWithApronCopy(image, dst.Info(f, W, H), make_uint2(a.w, a.h)); },
                    dim3(256, 1), dim3(1, CeilDiv(H, rows)));
            }
            for (unsigned apron : {2u, 3u, 6u, 12u})
                for (const Size parity : {Size{0, 0}, Size{1, 1}, Size{0, 1}, Size{1, 0}}) {
                    SCOPED_TRACE("format " + std::to_string(f) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                                 " Bayer apron " + std::to_string(apron) + " parity " + std::to_string(parity.w) + "," +
                                 std::to_string(parity.h));
                    const unsigned W = s.w + parity.w + 2 * apron, H = s.h + parity.h + 2 * apron;
                    Plane dst((W * bpp + 3) / 4 * 4, H, 1, W * H);
                    ExpectFormsAgree(
                        {&src, &dst},
                        [&] {
                            ExtendBayerImageWithApronCopy(image, dst.Info(f, W, H), apron,
                                                          make_uint2(parity.w, parity.h));
                        },
                        dim3(256, 1), dim3(1, CeilDiv(H, (apron + 7) / 8 * 8)));
                }
        }
    // The 8-bit single launch on its own, also refilling the bands around an image in place (null
    // source), at byte columns of every phase.
    for (const Size s : sizes)
        for (unsigned x : {0u, 1u, 2u, 3u, 6u})
            for (unsigned bands : {0u, 2u, 5u}) {
                SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " column " + std::to_string(x) +
                             " bands " + std::to_string(bands));
                Plane src((s.w + 3) / 4 * 4, s.h, 1, s.w + x);
                const unsigned H = s.h + 2 * bands + 1;
                Plane dst((s.w + x + 3) / 4 * 4 + 4, H, 1, H + x);
                for (bool inPlace : {false, true})
                    ExpectFormsAgree(
                        {&src, &dst},
                        [&] {
                            GpuMemCopyWithOffsetAndFillApronVertically(dst.At(0), dst.pitch(),
                                                                       inPlace ? nullptr : src.At(0), src.pitch(),
                                                                       bands, make_uint2(x, bands + (x & 1)), s.w, s.h);
                        },
                        dim3(256, 1), dim3(CeilDiv(s.w, 1024), CeilDiv(s.h, 8)));
            }
}

// The 12-bit clamp, out of place and in place, on one plane and on three: 32 x 32 threads over 64
// samples of 128 rows.
TEST(GpuMemoryForms, ClampWritesTheFusedPassBytes) {
    for (lumoSurfaceFormat_t f : {LUMO_I12, LUMO_RGB12_PLANAR})
        for (const Size s : kSizes) {
            SCOPED_TRACE("format " + std::to_string(f) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
            const unsigned pitch = (2 * s.w + 3) / 4 * 4;
            Plane src(pitch, s.h, 3, s.w * s.h + f);
            Plane dst(pitch + 8, s.h, 3, s.w + s.h);
            auto planes16 = [](const Plane& p, unsigned i) {
                return reinterpret_cast<uint16_t*>(p.At(i));
            };
            const dim3 grid(CeilDiv(s.w, 64), CeilDiv(s.h, 128));
            ExpectFormsAgree(
                {&src, &dst},
                [&] {
                    GPUImageClamp(f, planes16(src, 0), planes16(src, 1), planes16(src, 2), src.pitch(),
                                  planes16(dst, 0), planes16(dst, 1), planes16(dst, 2), dst.pitch(), s.w, s.h);
                },
                dim3(32, 32), grid);
            ExpectFormsAgree(
                {&src},
                [&] {
                    GPUImageClamp(f, planes16(src, 0), planes16(src, 1), planes16(src, 2), src.pitch(),
                                  planes16(src, 0), planes16(src, 1), planes16(src, 2), src.pitch(), s.w, s.h);
                },
                dim3(32, 32), grid);
        }
}

}  // namespace

// AffineLaunchers.cpp - flip, flop and rotations, plane by plane for the planar formats
#include "AffineLaunchers.h"

#include "AffineGpuKernels.h"
#include "AffineKernels.h"
#include "core/CudaHelpers.h"
#include "core/Rotate90.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"

namespace {

struct Rgb8 {
    unsigned char c[3];
};

unsigned CeilDiv(unsigned a, unsigned b) { return (a + b - 1) / b; }

bool Planar(lumoSurfaceFormat_t f) { return f == LUMO_RGB12_PLANAR || f == LUMO_RGB16_PLANAR; }

// Bytes of one pixel of a plane: 1 (I8), 2 (16-bit planes), 3 (RGB8); 0 for others.
unsigned PixelBytes(lumoSurfaceFormat_t f) {
    switch (static_cast<int>(f)) {
        case LUMO_I8:
            return 1;
        case LUMO_I12:
        case LUMO_I16:
        case LUMO_RGB12_PLANAR:
        case LUMO_RGB16_PLANAR:
            return 2;
        case LUMO_RGB8:
            return 3;
        default:
            return 0;
    }
}

template <class Fn>
void ForPlanes(lumoSurfaceFormat_t f, void* s1, void* s2, void* s3, void* d1, void* d2, void* d3, Fn fn) {
    fn(s1, d1);
    if (Planar(f)) {
        fn(s2, d2);
        fn(s3, d3);
    }
}

// The form of the three-byte mirror rows on this host, asked once.
filters::RowIsa MirrorRgbIsa() {
    static const filters::RowIsa isa = filters::PickRowIsa(filters::HostHasAvx2(), false, false);
    return isa;
}

template <bool Rotate>
void MirrorPlane(unsigned bytes, const void* s, unsigned sp, void* d, unsigned dp, unsigned w, unsigned h, dim3 grid,
                 dim3 block) {
    const auto* src = static_cast<const unsigned char*>(s);
    auto* dst = static_cast<unsigned char*>(d);
    const cudaStream_t stream = GetDefaultStream();
    cudacpu::pickForm(
        [&](auto) {
            if (bytes == 1)
                (void)cudacpu::launchRows(grid, block, stream, h,
                                          MirrorRowKernel<uint8_t, Rotate>{src, sp, dst, dp, w, h});
            else if (bytes == 2)
                (void)cudacpu::launchRows(grid, block, stream, h,
                                          MirrorRowKernel<uint16_t, Rotate>{src, sp, dst, dp, w, h});
            else
                // Three-byte rows have an AVX2 form.
                filters::WithRowIsa<filters::RowIsa::Avx2>(MirrorRgbIsa(), [&](auto form) {
                    (void)cudacpu::launchRows(grid, block, stream, h,
                                              MirrorRowKernel<Rgb8, Rotate, decltype(form)::value>{src, sp, dst, dp, w,
                                                                                                   h});
                });
        },
        [&](auto) {
            if (bytes == 1)
                (void)cudacpu::launchKernel(&affine::MirrorGpu<1, Rotate>, grid, block, 0, stream, src, sp, dst, dp, w,
                                            h);
            else if (bytes == 2)
                (void)cudacpu::launchKernel(&affine::MirrorGpu<2, Rotate>, grid, block, 0, stream, src, sp, dst, dp, w,
                                            h);
            else if (3 * w % 4 == 0)
                (void)cudacpu::launchKernel(&affine::MirrorRgbGpu<Rotate, false>, grid, block, 0, stream, src, sp, dst,
                                            dp, w, h);
            else
                (void)cudacpu::launchKernel(&affine::MirrorRgbGpu<Rotate, true>, grid, block, 0, stream, src, sp, dst,
                                            dp, w, h);
        });
}

}  // namespace

void GPUMirror(lumoSurfaceFormat_t format, lumoAffineTransformations_t type, void* src1, void* src2, void* src3,
               unsigned srcPitch, void* dst1, void* dst2, void* dst3, unsigned dstPitch, unsigned width,
               unsigned height) {
    if (srcPitch % 4 != 0) LUMO_THROW(LUMO_UNAPPLICABLE_OPERATION);
    const unsigned bytes = PixelBytes(format);
    if (bytes == 0) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const unsigned words = srcPitch / 4;
    if (type == LUMO_FLIP) {
        const dim3 block(32, 8, 1), grid(CeilDiv(words, 64), CeilDiv(height, 32), 1);
        if (width != 0 && height != 0)
            ForPlanes(format, src1, src2, src3, dst1, dst2, dst3, [&](void* s, void* d) {
                cudacpu::pickForm(
                    [&](auto) {
                        FlipRowKernel k{static_cast<const unsigned char*>(s),
                                        srcPitch,
                                        static_cast<unsigned char*>(d),
                                        dstPitch,
                                        size_t(width) * bytes,
                                        height};
                        (void)cudacpu::launchRows(grid, block, GetDefaultStream(), height, k);
                    },
                    [&](auto) {
                        (void)cudacpu::launchKernel(&affine::FlipGpu, grid, block, 0, GetDefaultStream(),
                                                    static_cast<const unsigned char*>(s), srcPitch,
                                                    static_cast<unsigned char*>(d), dstPitch, width * bytes, height);
                    });
            });
    } else if (type == LUMO_FLOP) {
        const bool colour = format == LUMO_RGB8;
        const dim3 block = colour ? dim3(32, 4, 1) : dim3(256, 1, 1);
        const dim3 grid(CeilDiv(words, colour ? 96 : 256), CeilDiv(height, colour ? 32 : 8), 1);
        if (width != 0 && height != 0)
            ForPlanes(format, src1, src2, src3, dst1, dst2, dst3, [&](void* s, void* d) {
                MirrorPlane<false>(bytes, s, srcPitch, d, dstPitch, width, height, grid, block);
            });
    } else {
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    LogCudaError("Mirror");
}

void GPURotate(lumoSurfaceFormat_t format, lumoAffineTransformations_t type, void* src1, void* src2, void* src3,
               unsigned srcPitch, void* dst1, void* dst2, void* dst3, unsigned dstPitch, unsigned width,
               unsigned height) {
    if (srcPitch % 4 != 0) LUMO_THROW(LUMO_UNAPPLICABLE_OPERATION);
    const unsigned bytes = PixelBytes(format);
    switch (static_cast<int>(type)) {
        case LUMO_ROTATION_180: {
            if (bytes == 0) LUMO_THROW(LUMO_INTERNAL_ERROR);
            const bool colour = format == LUMO_RGB8;
            const unsigned words = srcPitch / 4;
            const dim3 block = colour ? dim3(32, 32, 1) : dim3(256, 1, 1);
            const dim3 grid(CeilDiv(words, colour ? 96 : 256), CeilDiv(height, colour ? 32 : 8), 1);
            if (width != 0 && height != 0)
                ForPlanes(format, src1, src2, src3, dst1, dst2, dst3, [&](void* s, void* d) {
                    MirrorPlane<true>(bytes, s, srcPitch, d, dstPitch, width, height, grid, block);
                });
            break;
        }
        case LUMO_ROTATION_90_LEFT:
        case LUMO_ROTATION_90_LEFT_ALT:
        case LUMO_ROTATION_90_RIGHT:
        case LUMO_ROTATION_90_RIGHT_ALT: {
            ImageInfo s{format, src1, src2, src3, srcPitch, width, height};
            ImageInfo d{format, dst1, dst2, dst3, dstPitch, height, width};
            const bool flag = type == LUMO_ROTATION_90_LEFT_ALT || type == LUMO_ROTATION_90_RIGHT_ALT;
            if (type == LUMO_ROTATION_90_LEFT || type == LUMO_ROTATION_90_LEFT_ALT)
                GpuImageRotate90Left(s, d, flag);
            else
                GpuImageRotate90Right(s, d, flag);
            break;
        }
        default:
            LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    LogCudaError("Rotate");
}

// Rotate90.cpp - launchers of the 90-degree rotations
#include "core/Rotate90.h"

#include "core/Rotate90GpuKernels.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"

namespace {

struct Rgb8 {
    unsigned char c[3];
};
static_assert(sizeof(Rgb8) == 3, "three packed bytes");

template <class Pixel, bool Left, bool Flag>
void RotatePlane(const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned w, unsigned h) {
    if (w == 0 || h == 0) return;
    const dim3 block(16, 16, 1);
    const dim3 grid((w + 63) / 64, (h + 63) / 64, 1);
    cudacpu::pickForm(
        [&](auto) {
            // Only three-byte pixels have forms that differ by instruction set.
            constexpr filters::RowIsa kTop = sizeof(Pixel) == 3 ? filters::RowIsa::Avx2 : filters::RowIsa::Scalar;
            static const filters::RowIsa isa = filters::PickRowIsa(filters::HostHasAvx2(), false, false);
            filters::WithRowIsa<kTop>(isa, [&](auto form) {
                Rotate90TileKernel<Pixel, Left, Flag, decltype(form)::value> k{
                    static_cast<const unsigned char*>(src), srcPitch, static_cast<unsigned char*>(dst), dstPitch, w, h};
                (void)cudacpu::launchBlocks(grid, block, GetDefaultStream(), k);
            });
        },
        [&](auto) {
            (void)cudacpu::launchKernel(&rot90::Rotate90Gpu<unsigned(sizeof(Pixel)), Left, Flag>, grid, block, 0,
                                        GetDefaultStream(), static_cast<const unsigned char*>(src), size_t(srcPitch),
                                        static_cast<unsigned char*>(dst), size_t(dstPitch), w, h);
        });
}

template <bool Left, bool Flag>
void Rotate(ImageInfo& s, ImageInfo& d) {
    switch (static_cast<int>(s.surfaceFmt)) {
        case LUMO_I8:
            RotatePlane<uint8_t, Left, Flag>(s.r, s.pitch, d.r, d.pitch, s.width, s.height);
            break;
        case LUMO_I12:
        case LUMO_I16:
            RotatePlane<uint16_t, Left, Flag>(s.r, s.pitch, d.r, d.pitch, s.width, s.height);
            break;
        case LUMO_RGB8:
            RotatePlane<Rgb8, Left, Flag>(s.r, s.pitch, d.r, d.pitch, s.width, s.height);
            break;
        case LUMO_RGB12_PLANAR:
        case LUMO_RGB16_PLANAR:
            RotatePlane<uint16_t, Left, Flag>(s.r, s.pitch, d.r, d.pitch, s.width, s.height);
            RotatePlane<uint16_t, Left, Flag>(s.g, s.pitch, d.g, d.pitch, s.width, s.height);
            RotatePlane<uint16_t, Left, Flag>(s.b, s.pitch, d.b, d.pitch, s.width, s.height);
            break;
        default:
            LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
}

}  // namespace

int GpuImageRotate90Left(ImageInfo& source, ImageInfo& destination, bool flag) {
    if (flag)
        Rotate<true, true>(source, destination);
    else
        Rotate<true, false>(source, destination);
    return 0;
}

int GpuImageRotate90Right(ImageInfo& source, ImageInfo& destination, bool flag) {
    if (flag)
        Rotate<false, true>(source, destination);
    else
        Rotate<false, false>(source, destination);
    return 0;
}

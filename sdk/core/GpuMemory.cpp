// GpuMemory.cpp - fill, copy-with-offset and mirrored border (apron) routines over device images
#include "core/GpuMemory.h"

#include <algorithm>
#include <cstdint>

#include <cuda_kernel.h>

#include "core/CudaHelpers.h"
#include "core/GpuMemoryGpuKernels.h"
#include "core/GpuMemoryKernels.h"
#include "core/MemSpace.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"

namespace {

// Rounds up, so a partly filled last block or word is still counted: 130 over 128 gives 2, and 0
// gives 0. The sum is made in 64 bits, so adding divisor - 1 can't wrap for a 32-bit value. The
// divisor must not be 0.
unsigned CeilDiv(uint64_t value, uint64_t divisor) { return static_cast<unsigned>((value + divisor - 1) / divisor); }

// Queues a kernel: on the CPU the fused pass over whole rows, else the GPU form written for the
// device (also run on the CPU device layer when its GPU forms are asked for). A failed launch is
// left as the thread's last error for the check that follows.
template <class Kernel, class... P, class... A>
void LaunchRows(dim3 grid, dim3 block, unsigned rows, const Kernel& kernel, void (*gpuForm)(P...), A... gpuArgs) {
    // The two branches take their input from different arguments: the host pass uses the kernel
    // object and the row count, the GPU form uses only the grid, the block and gpuArgs. A caller
    // must make both describe the same work, since a change to one alone would make the results
    // differ between devices.
    if (cudacpu::hostPasses())
        (void)cudacpu::launchRows(grid, block, GetDefaultStream(), rows, kernel);
    else
        (void)cudacpu::launchKernel(gpuForm, grid, block, 0, GetDefaultStream(), gpuArgs...);
}

// The offset is in bytes whatever the sample size, and 64 bits wide so that row times pitch fits
// for large images. Null is not tested here, so callers test the plane first; otherwise a null
// plane would turn into a small non-null address.
unsigned char* Advance(void* plane, uint64_t bytes) { return static_cast<unsigned char*>(plane) + bytes; }

// Fills one 8-bit (Wide false) or 16-bit plane of `rowWords` words per row; nothing for an empty
// image or a null plane.
template <bool Wide>
void FillPlane(void* plane, unsigned pitch, unsigned width, unsigned height, unsigned rowWords, unsigned value) {
    if (plane == nullptr || width == 0 || height == 0) return;
    // One block spans 32 words across, which is 128 samples of 8 bits or 64 of 16 bits, and 128
    // rows. A 1920 x 1080 plane takes 15 x 9 blocks at 8 bits and 30 x 9 at 16 bits.
    const dim3 grid(CeilDiv(width, Wide ? 64 : 128), CeilDiv(height, 128));
    // The host pass gets this prepared 32-bit word, while the GPU form below is handed the plain
    // value.
    const uint32_t word = Wide ? gpumem::FillWord16(value) : gpumem::FillWord8(value);
    // The fill works in whole 32-bit words, so the plane must be aligned to 4 bytes and the pitch
    // a multiple of 4. Since rowWords is rounded up, a row may be written slightly past its width:
    // 5 samples of 8 bits take 2 words, or 8 bytes. The pitch has to leave room for that.
    const MemsetWordsKernel<32u, 32u, 4u> kernel{static_cast<uint32_t*>(plane), pitch / 4u, rowWords, height, word};
    LaunchRows(grid, dim3(32, 32), height, kernel,
               Wide ? &gpumem::Memset16Kernel<32u, 32u, 4u> : &gpumem::Memset8Kernel<32u, 32u, 4u>,
               static_cast<uint32_t*>(plane), pitch / 4u, rowWords, height, value);
}

// Rows above the image that the vertical bands fill: the band count, or one more when the
// image sits one row lower (odd row parity); never more than there are rows above it.
unsigned TopBandRows(unsigned offsetY, unsigned bands, unsigned height) {
    // An empty image has no rows to mirror, so nothing is filled above it.
    if (height == 0) return 0;
    if (offsetY <= bands) return offsetY;
    // With 4 bands, an offset of 2 gives 2 rows, 4 gives 4, 5 gives 5 and 10 still gives 5. The
    // result never exceeds offsetY, which keeps the callers' row numbers from going below 0.
    return std::min(offsetY, bands + 1);
}

}  // namespace

lumoStatus_t GpuMemset(ImageInfo image, uint3 value) {
    const unsigned w = image.width, h = image.height;
    switch (image.surfaceFmt) {
        case LUMO_I8:
            FillPlane<false>(image.r, image.pitch, w, h, CeilDiv(w, 4), value.x);
            break;
        case LUMO_I12:
        case LUMO_I16:
            FillPlane<true>(image.r, image.pitch, w, h, CeilDiv(w, 2), value.x);
            break;
        case LUMO_RGB12_PLANAR:
        case LUMO_RGB16_PLANAR:
            FillPlane<true>(image.r, image.pitch, w, h, CeilDiv(w, 2), value.x);
            FillPlane<true>(image.g, image.pitch, w, h, CeilDiv(w, 2), value.y);
            FillPlane<true>(image.b, image.pitch, w, h, CeilDiv(w, 2), value.z);
            break;
        case LUMO_RGB8:
            if (image.r != nullptr && w != 0 && h != 0) {
                // Pixels are three interleaved bytes, so the row is measured in bytes before
                // rounding up to words: 5 pixels are 15 bytes and take 4 words.
                const unsigned rowWords = CeilDiv(3ull * w, 4);
                // The colour pattern repeats every 12 bytes, that is 4 pixels or 3 words, so three
                // different words are enough for a whole row. The row must start on a pixel
                // boundary that is also a pattern start, or the channels would be swapped.
                MemsetRgbKernel<32u, 32u, 4u> kernel{static_cast<uint32_t*>(image.r),
                                                     image.pitch / 4u,
                                                     rowWords,
                                                     h,
                                                     {gpumem::FillWordRgb(value.x, value.y, value.z, 0),
                                                      gpumem::FillWordRgb(value.x, value.y, value.z, 1),
                                                      gpumem::FillWordRgb(value.x, value.y, value.z, 2)}};
                // A block still counts 128 pixels across, but here they are 384 bytes or 96 words,
                // which is 32 repeats of the three-word pattern.
                LaunchRows(dim3(CeilDiv(w, 128), CeilDiv(h, 128)), dim3(32, 32), h, kernel,
                           &gpumem::MemsetRgbKernel<32u, 32u, 4u>, static_cast<uint32_t*>(image.r), image.pitch / 4u,
                           rowWords, h, value);
            }
            break;
        default:
            LUMO_THROW(LUMO_INVALID_VALUE);
    }
    // One check covers all launches above, up to three for planar formats. It also runs when
    // nothing was launched, so an error already pending on the thread surfaces here.
    LogCudaError("GpuMemset");
    return LUMO_OK;
}

// Fills a frame along the inside edges of the image by calling GpuMemset on up to four sub-images:
// top and bottom at full width, then left and right at full height. The corners are written twice
// with the same value. The image's width and height must therefore already include the apron.
lumoStatus_t GpuApronMemset(ImageInfo image, uint3 value, uint2 apron) {
    // The bands never reach outside the image, also for an apron larger than it.
    const unsigned ax = std::min(apron.x, image.width);
    // The limit also keeps the unsigned subtractions below from wrapping: an apron of 10 rows on a
    // height of 6 becomes 6, and the bottom band starts at row 0.
    const unsigned ay = std::min(apron.y, image.height);
    const bool planar = IsPlanarSurface(image.surfaceFmt);
    // The g and b planes are moved only when both exist. Adding an offset to a null pointer would
    // get it past GpuMemset's null test.
    const bool secondPlanes = image.g != nullptr && image.b != nullptr;
    // Returns a copy of the image whose planes start `bytes` further on. Pitch and format are
    // kept, so a band steps through the same rows as the full image; the caller then cuts the
    // width or height.
    auto advanced = [&](uint64_t bytes) {
        ImageInfo band = image;
        band.r = image.r != nullptr ? Advance(image.r, bytes) : nullptr;
        if (secondPlanes) {
            band.g = Advance(image.g, bytes);
            band.b = Advance(image.b, bytes);
        }
        return band;
    };
    if (ay > 0) {
        ImageInfo top = image;
        top.height = ay;
        GpuMemset(top, value);
        // The product is made in 64 bits, because rows times pitch can exceed 32 bits.
        ImageInfo bottom = advanced(uint64_t(image.height - ay) * image.pitch);
        bottom.height = ay;
        GpuMemset(bottom, value);
    }
    if (ax > 0) {
        ImageInfo left = image;
        left.width = ax;
        GpuMemset(left, value);
        // The start is rounded down to a multiple of 4 columns because the fill writes 32-bit
        // words and needs an aligned address. Four RGB8 pixels are also exactly one 12-byte
        // pattern, so the colours stay in step. With width 100 and an apron of 6, 94 becomes 92,
        // so the band begins up to three columns early.
        const unsigned start = (image.width - ax) / 4u * 4u;
        // In a planar image each plane holds one channel, so a column is one sample wide;
        // interleaved pixels count all their channels. Column 92 is byte 276 in RGB8 and byte 184
        // in each plane of RGB16.
        const unsigned bytesPerColumn = GetBytesPerChannelFromSurface(image.surfaceFmt) *
                                        (planar ? 1u : GetNumberOfChannelsFromSurface(image.surfaceFmt));
        ImageInfo right = advanced(uint64_t(start) * bytesPerColumn);
        // The width is taken from the rounded start and not from ax, so the band still ends
        // exactly at the image edge: 100 - 92 = 8.
        right.width = image.width - start;
        GpuMemset(right, value);
    }
    return LUMO_OK;
}

// Copies one plane with an offset whose x is in bytes and y in rows; widthBytes is in bytes too,
// so callers scale by the sample size first. A null pointer or an empty size copies nothing and
// still returns LUMO_OK.
lumoStatus_t GpuMemCopyWithOffset(void* destination, unsigned destinationPitch, const void* source,
                                  unsigned sourcePitch, uint2 offset, unsigned widthBytes, unsigned height) {
    if (destination != nullptr && source != nullptr && widthBytes != 0 && height != 0) {
        const MemCopyWithOffsetKernel<256u, 1u, 8u> kernel{static_cast<uint32_t*>(destination),
                                                           destinationPitch / 4u,
                                                           static_cast<const uint32_t*>(source),
                                                           sourcePitch / 4u,
                                                           offset.x,
                                                           offset.y,
                                                           widthBytes,
                                                           height};
        // A block handles 1024 bytes, 256 words, by 8 rows: 3840 bytes by 1080 rows need 4 x 135
        // blocks. The GPU arguments are read back from the kernel object, so both forms work from
        // the same numbers.
        LaunchRows(dim3(CeilDiv(widthBytes, 1024), CeilDiv(height, 8)), dim3(256, 1), height, kernel,
                   &gpumem::MemCopyWithOffsetKernel<256u, 1u, 8u>, kernel.dst, kernel.dstPitchWords, kernel.src,
                   kernel.srcPitchWords, kernel.xBytes, kernel.offsetY, kernel.widthBytes, kernel.height);
    }
    LogCudaError("GpuMemCopyWithOffset");
    return LUMO_OK;
}

// Turns pixel offsets and widths into bytes and copies each plane. The format and size come from
// the source alone; the destination supplies only its planes and pitch, so it must have the same
// format and room for the offset image.
lumoStatus_t MemCopyWithOffset(ImageInfo source, ImageInfo destination, uint2 offset) {
    const unsigned w = source.width, h = source.height;
    switch (source.surfaceFmt) {
        case LUMO_I8:
        case LUMO_RGB8: {
            // One byte per channel makes the channel count the bytes per pixel: in RGB8 an offset
            // of 10 becomes 30 bytes and a width of 640 becomes 1920.
            const unsigned channels = GetNumberOfChannelsFromSurface(source.surfaceFmt);
            GpuMemCopyWithOffset(destination.r, destination.pitch, source.r, source.pitch,
                                 make_uint2(offset.x * channels, offset.y), w * channels, h);
            break;
        }
        // These formats keep each sample in two bytes whatever their bit depth, hence the factor
        // 2.
        case LUMO_I10:
        case LUMO_I12:
        case LUMO_I14:
        case LUMO_I16:
            GpuMemCopyWithOffset(destination.r, destination.pitch, source.r, source.pitch,
                                 make_uint2(offset.x * 2u, offset.y), w * 2u, h);
            break;
        case LUMO_RGB12_PLANAR:
        case LUMO_RGB16_PLANAR: {
            const uint2 bytes = make_uint2(offset.x * 2u, offset.y);
            GpuMemCopyWithOffset(destination.r, destination.pitch, source.r, source.pitch, bytes, w * 2u, h);
            GpuMemCopyWithOffset(destination.g, destination.pitch, source.g, source.pitch, bytes, w * 2u, h);
            GpuMemCopyWithOffset(destination.b, destination.pitch, source.b, source.pitch, bytes, w * 2u, h);
            break;
        }
        // Unlisted formats copy nothing and still report LUMO_OK, unlike GpuMemset, which refuses
        // them.
        default:
            break;
    }
    return LUMO_OK;
}

// Does the work with plain device copies: one for the image, then one per border row. The source
// comes before the destination here, the reverse of GpuMemCopyWithOffsetAndFillApronVertically. A
// null source skips the image copy but still builds the borders from what already lies at the
// offset in the destination.
lumoStatus_t CudaMemCopyWithOffsetAndFillApronVertically(const void* source, unsigned sourcePitch, void* destination,
                                                         unsigned destinationPitch, unsigned bands, uint2 offset,
                                                         unsigned widthBytes, unsigned height) {
    if (destination == nullptr || widthBytes == 0) return LUMO_OK;
    unsigned char* dst = static_cast<unsigned char*>(destination);
    // Rows are counted from the top of the destination, not of the image, and offset.x is in
    // bytes. Only widthBytes of a border row are copied from there, so the side bands and corners
    // are left to GpuCopyApron.
    auto row = [&](int r) {
        return dst + int64_t(r) * destinationPitch + offset.x;
    };
    const int oy = int(offset.y);
    // This copy has to be queued before the border copies, which read their rows from the
    // destination.
    if (source != nullptr && height != 0)
        Copy2DAsync(row(oy), destinationPitch, static_cast<const unsigned char*>(source), sourcePitch, widthBytes,
                    height, cudaMemcpyDeviceToDevice);
    if (height == 0) return LUMO_OK;
    const int h = int(height);
    const int top = int(TopBandRows(offset.y, bands, height));
    // Walks upwards from the row just above the image, taking each row from its mirrored place
    // inside. With offset.y 4 and 4 bands, k = 0 writes row 3 and k = 3 writes row 0.
    for (int k = 0; k < top; ++k)
        CopyAsync(row(oy - 1 - k), row(oy + gpumem::MirrorIndex(-1 - k, h)), widthBytes, cudaMemcpyDeviceToDevice);
    // The lower side always gets exactly `bands` rows, so the destination needs at least offset.y
    // + height + bands rows. With offset 4 and height 100, 4 bands fill rows 104 to 107.
    for (int k = 0; k < int(bands); ++k)
        CopyAsync(row(oy + h + k), row(oy + gpumem::MirrorIndex(h + k, h)), widthBytes, cudaMemcpyDeviceToDevice);
    return LUMO_OK;
}

// Copies the image and fills the upper and lower borders in a single launch. It makes no error
// check of its own; MemCopyWithOffsetAndFillApronVertically does that after the call, and any
// other caller has to do the same.
lumoStatus_t GpuMemCopyWithOffsetAndFillApronVertically(void* destination, unsigned destinationPitch,
                                                        const void* source, unsigned sourcePitch, unsigned bands,
                                                        uint2 offset, unsigned widthBytes, unsigned height) {
    if (destination == nullptr || widthBytes == 0 || height == 0) return LUMO_OK;
    const unsigned top = TopBandRows(offset.y, bands, height);
    const MemCopyWithOffsetAndFillApronVerticallyKernel<256u, 1u, 8u> kernel{static_cast<uint32_t*>(destination),
                                                                             destinationPitch / 4u,
                                                                             static_cast<const uint32_t*>(source),
                                                                             sourcePitch / 4u,
                                                                             bands,
                                                                             offset.x,
                                                                             offset.y,
                                                                             widthBytes,
                                                                             height,
                                                                             top};
    // The host pass covers border and image rows together, for example 4 + 1080 + 4 = 1088, while
    // the grid is sized from the image height alone.
    LaunchRows(dim3(CeilDiv(widthBytes, 1024), CeilDiv(height, 8)), dim3(256, 1), top + height + bands, kernel,
               &gpumem::MemCopyWithOffsetAndFillApronVerticallyKernel<256u, 1u, 8u>, kernel.dst, kernel.dstPitchWords,
               kernel.src, kernel.srcPitchWords, kernel.bands, kernel.xBytes, kernel.offsetY, kernel.widthBytes,
               kernel.height, kernel.topRows);
    return LUMO_OK;
}

lumoStatus_t MemCopyWithOffsetAndFillApronVertically(ImageInfo source, ImageInfo destination, unsigned bands,
                                                     uint2 offset) {
    switch (source.surfaceFmt) {
        case LUMO_I8:
            // An 8-bit image goes through the kernel as soon as it has a side offset or bands;
            // without either, plain copies do. Samples are single bytes, so offset.x and the width
            // need no scaling.
            if (offset.x != 0 || bands != 0)
                GpuMemCopyWithOffsetAndFillApronVertically(destination.r, destination.pitch, source.r, source.pitch,
                                                           bands, offset, source.width, source.height);
            else
                CudaMemCopyWithOffsetAndFillApronVertically(source.r, source.pitch, destination.r, destination.pitch, 0,
                                                            make_uint2(0, offset.y), source.width, source.height);
            break;
        case LUMO_I10:
        case LUMO_I12:
        case LUMO_I14:
        case LUMO_I16:
            // Offset and width are doubled into bytes, while bands and offset.y stay in rows.
            CudaMemCopyWithOffsetAndFillApronVertically(source.r, source.pitch, destination.r, destination.pitch, bands,
                                                        make_uint2(offset.x * 2u, offset.y), source.width * 2u,
                                                        source.height);
            break;
        default:
            break;
    }
    // Catches a failed launch from the kernel route, and runs for formats that copied nothing as
    // well.
    LogCudaError("MemCopyWithOffsetAndFillApronVertically");
    return LUMO_OK;
}

// Fills the left and right side bands of a plane in place. Width and height are those of the
// extended image, borders included, as the two Extend functions pass them.
template <unsigned F>
lumoStatus_t GpuCopyApron(uint32_t* plane, unsigned pitch, unsigned width, unsigned height, unsigned apron,
                          unsigned extra) {
    static_assert(F <= 4, "side bands serve the single-channel formats 0 to 4");
    // Only aprons of 1 to 15 are handled; 0 or 16 and more leave the plane as it is and still
    // return LUMO_OK.
    if (plane != nullptr && height != 0 && apron != 0 && apron < 16) {
        // Rows per block are the apron rounded up to a multiple of 8: 5 and 8 give 8, 9 gives 16.
        // A height of 1088 then takes 136 or 68 blocks, in a single column.
        const unsigned rowsPerBlock = (apron + 7u) / 8u * 8u;
        const dim3 grid(1, CeilDiv(height, rowsPerBlock));
        // The kernels count the pitch in samples: 4096 bytes stay 4096 for format 0 and become
        // 2048 for the 16-bit formats.
        const unsigned pitchSamples = pitch / (F == 0 ? 1u : 2u);
        // An apron of exactly 8 goes to the second kernel, despite the first one's name.
        if (apron < 8)
            LaunchRows(grid, dim3(256, 1), height,
                       CopyApronUpTo8Kernel<F>{plane, pitchSamples, width, height, apron, extra},
                       &gpumem::CopyApronUpTo8Kernel<F>, plane, pitchSamples, width, height, apron, extra);
        else
            LaunchRows(grid, dim3(256, 1), height,
                       CopyApronUpTo16Kernel<F>{plane, pitchSamples, width, height, apron, extra},
                       &gpumem::CopyApronUpTo16Kernel<F>, plane, pitchSamples, width, height, apron, extra);
    }
    LogCudaError("GpuCopyApron");
    return LUMO_OK;
}

// The template's body is in this source file, so other files can link only to the instances listed
// here. A further format needs its own line as well as a wider static_assert.
template lumoStatus_t GpuCopyApron<0>(uint32_t*, unsigned, unsigned, unsigned, unsigned, unsigned);
template lumoStatus_t GpuCopyApron<1>(uint32_t*, unsigned, unsigned, unsigned, unsigned, unsigned);
template lumoStatus_t GpuCopyApron<2>(uint32_t*, unsigned, unsigned, unsigned, unsigned, unsigned);
template lumoStatus_t GpuCopyApron<3>(uint32_t*, unsigned, unsigned, unsigned, unsigned, unsigned);
template lumoStatus_t GpuCopyApron<4>(uint32_t*, unsigned, unsigned, unsigned, unsigned, unsigned);

// Maps a run-time format to its compile-time instance. The template argument must equal the
// format's number, as it also selects the sample size. Other formats return LUMO_OK with the plane
// untouched and no error check made.
lumoStatus_t GpuCopyApron(lumoSurfaceFormat_t format, uint32_t* plane, unsigned pitch, unsigned width, unsigned height,
                          unsigned apron, unsigned extra) {
    switch (format) {
        case LUMO_I8:
            return GpuCopyApron<0>(plane, pitch, width, height, apron, extra);
        case LUMO_I10:
            return GpuCopyApron<1>(plane, pitch, width, height, apron, extra);
        case LUMO_I12:
            return GpuCopyApron<2>(plane, pitch, width, height, apron, extra);
        case LUMO_I14:
            return GpuCopyApron<3>(plane, pitch, width, height, apron, extra);
        case LUMO_I16:
            return GpuCopyApron<4>(plane, pitch, width, height, apron, extra);
        default:
            return LUMO_OK;
    }
}

// Places the image at (apron.x, apron.y) in the destination and mirrors its edges all round. The
// vertical step must come first: the side step runs over the full extended height, so it builds
// the corners from border rows already filled. The destination needs room for the width and height
// plus twice the apron, for example 1928 x 1088 for 1920 x 1080 and an apron of 4.
lumoStatus_t ExtendImageWithApronCopy(ImageInfo source, ImageInfo destination, uint2 apron) {
    MemCopyWithOffsetAndFillApronVertically(source, destination, apron.y, apron);
    GpuCopyApron(source.surfaceFmt, static_cast<uint32_t*>(destination.r), destination.pitch,
                 source.width + 2u * apron.x, source.height + 2u * apron.y, apron.x, 0);
    return LUMO_OK;
}

// Works like ExtendImageWithApronCopy, but moves the image a further parity.x columns right and
// parity.y rows down, and hands parity.x to the side step as `extra`. With apron 4, parity (1, 1)
// and a 1920 x 1080 source, the offset is (5, 5), TopBandRows gives 5 so that row 0 is filled too,
// and the extended size is 1929 x 1089.
lumoStatus_t ExtendBayerImageWithApronCopy(ImageInfo source, ImageInfo destination, unsigned apron, uint2 parity) {
    MemCopyWithOffsetAndFillApronVertically(source, destination, apron, make_uint2(apron + parity.x, apron + parity.y));
    GpuCopyApron(source.surfaceFmt, static_cast<uint32_t*>(destination.r), destination.pitch,
                 source.width + parity.x + 2u * apron, source.height + parity.y + 2u * apron, apron, parity.x);
    return LUMO_OK;
}

// lumoDebayer.cpp - the apron-based debayer base: creation checks, apron geometry, Bayer parity,
// the apron copy and the call of the algorithm
#include "debayer/lumoDebayer.h"

#include <limits>

#include "core/BaseTrace.h"
#include "core/Checks.h"
#include "core/GlobalOptions.h"
#include "core/GpuMemory.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"

namespace {

// Prepares frames for the demosaicing algorithms. Create checks the limits, attaches the source,
// makes the destination surface and sizes the apron buffer for the largest frame; BeforeAllocation
// registers both buffers. Transform turns the Bayer pattern into a shift of zero or one pixel, has
// the source copied into the apron buffer with a border around it unless the algorithm mirrors by
// itself, and passes the apron image and the destination planes to CallGPU. Create must have
// succeeded before Transform, which refuses to run without a source and a destination.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

lumoSurfaceFormat_t DestinationFormat(lumoSurfaceFormat_t source) {
    switch (source) {
        case LUMO_I8:
            return LUMO_RGB8;
        case LUMO_I12:
            return LUMO_RGB12_PLANAR;
        case LUMO_I16:
            return LUMO_RGB16_PLANAR;
        default:
            LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
    }
}

}  // namespace

// The full shift equals the position of R in the pattern's 2x2 cell, x for the column and y for
// the row. In BGGR the first R is at (1, 1), and shifting by (1, 1) puts it at (A + 2, A + 2), an
// even distance from the RGGB start.
uint2 DebayerParity(lumoDebayerType_t type, lumoBayerPattern_t pattern, unsigned bytesPerChannel) {
    uint2 full;
    switch (pattern) {
        case LUMO_BAYER_RGGB:
            full = make_uint2(0, 0);
            break;
        case LUMO_BAYER_BGGR:
            full = make_uint2(1, 1);
            break;
        case LUMO_BAYER_GBRG:
            full = make_uint2(0, 1);
            break;
        case LUMO_BAYER_GRBG:
            full = make_uint2(1, 0);
            break;
        default:
            LUMO_THROW(LUMO_UNKNOWN_ERROR);
    }
    // Where part of the shift is dropped, the phase of the apron image still depends on the
    // pattern, which CallGPU receives for that reason among its arguments. DFPD at 16 bits keeps
    // y, so BGGR gives (0, 1) and GRBG gives (0, 0).
    if (bytesPerChannel == 1 || type == LUMO_HQLI) return full;
    if (type == LUMO_DFPD) return make_uint2(0, full.y);
    return make_uint2(0, 0);
}

DebayerApronGeometry ComputeDebayerApron(unsigned apron, unsigned maxWidth, unsigned maxHeight,
                                         unsigned bytesPerChannel) {
    DebayerApronGeometry g;
    // Computed in 64 bits so that Create can compare the true size with the 32-bit limit. For 1920
    // x 1080 at one byte and an apron of 2, the width is 1925, the pitch 2048, the height 1085,
    // the rows 1088 and the size 2228224 bytes.
    g.width = uint64_t(maxWidth) + 2u * apron + 1u;
    g.pitch = AlignUp(g.width * bytesPerChannel, kDebayerApronPitchAlignment);
    g.height = uint64_t(maxHeight) + 2u * apron + 1u;
    g.rows = AlignUp(g.height, kDebayerApronRowAlignment);
    g.size = g.pitch * g.rows;
    return g;
}

template <lumoDebayerType_t T>
lumoDebayer<T>::~lumoDebayer() {
    // The component owns the destination, so the pointer that Create handed out is dead once the
    // component is destroyed.
    delete dstBuffer;
}

template <lumoDebayerType_t T>
void lumoDebayer<T>::Create(lumoSurfaceFormat_t format, lumoDebayerType_t, unsigned maxWidth, unsigned maxHeight,
                            lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    CheckSurfaceWidthCompareToMaxAlgorithmWidth(maxWidth, kDebayerMaxSize);
    CheckSurfaceHeightCompareToMaxAlgorithHeight(maxHeight, kDebayerMaxSize);
    CheckInputWidth(maxWidth, src->maxWidth);
    CheckInputHeight(maxHeight, src->maxHeight);
    CheckHeightLessComponentMin(src->maxHeight, kDebayerMinSize);
    CheckWidthLessComponentMin(src->maxWidth, kDebayerMinSize);
    AttachSource(src);
    srcFormat = format;
    const lumoSurfaceFormat_t dstFormat = DestinationFormat(format);
    // Kept in the member at once, so the destructor frees it if a later step throws.
    dstBuffer = new lumoDeviceSurfaceBuffer_t(src->maxWidth, src->maxHeight, dstFormat);

    const DebayerApronGeometry g =
        ComputeDebayerApron(kApron, src->maxWidth, src->maxHeight, GetBytesPerChannelFromSurface(format));
    // The side limits alone do not prevent this: 65535 x 65535 at one byte with an apron of 2
    // needs a pitch of 65664 and 65568 rows, which is more than 32 bits can hold.
    if (g.size > std::numeric_limits<unsigned>::max()) LUMO_THROW(LUMO_INVALID_SIZE);
    apronWidth = unsigned(g.width);
    apronPitch = unsigned(g.pitch);
    apronHeight = unsigned(g.height);
    apronRows = unsigned(g.rows);
    apronSize = unsigned(g.size);

    // BeforeAllocation reads apronSize and dstBuffer, so both must be set before this call.
    BaseComponent::Create(GetBaseTrace());
    // Touch the destination once now, so the first frame does not pay for it.
    if (cudaMemsetAsync(dstBuffer->GetChannelR(), 0, size_t(dstBuffer->GetBufferSize()), GetDefaultStream()) !=
        cudaSuccess)
        (void)cudaGetLastError();
    *dst = dstBuffer;
}

template <lumoDebayerType_t T>
void lumoDebayer<T>::BeforeAllocation() {
    Register(apronBuffer, apronSize);
    RegisterSurface(dstBuffer);
}

template <lumoDebayerType_t T>
DebayerBuffer lumoDebayer<T>::SourceImage() const {
    const ImageInfo source = srcBuffer->GetImageInfo();
    DebayerBuffer image;
    image.width = source.width;
    image.height = source.height;
    image.pitch = source.pitch;
    image.data = source.r;
    return image;
}

template <lumoDebayerType_t T>
void lumoDebayer<T>::Transform(lumoBayerPattern_t pattern, unsigned width, unsigned height) {
    if (BaseTrace* trace = GetBaseTrace()) trace->Write("source buffer", srcBuffer);
    if (srcBuffer == nullptr || dstBuffer == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    RequireSourceFormat(*GetBaseTrace());
    CheckInputWidth(width, srcBuffer->width);
    CheckInputHeight(height, srcBuffer->height);
    const unsigned bytesPerChannel = GetBytesPerChannelFromSurface(srcFormat);
    const uint2 parity = DebayerParity(T, pattern, bytesPerChannel);
    dstBuffer->SetImageSize(width, height);

    ImageInfo apron;
    apron.surfaceFmt = srcFormat;
    apron.r = apronBuffer.GetBase();
    // The border is added on both sides and the parity once. Parity is at most 1, which is the
    // extra column and row that ComputeDebayerApron reserves.
    apron.width = width + 2u * kApron + parity.x;
    apron.height = height + 2u * kApron + parity.y;
    // The pitch follows the current frame, not apronPitch, which belongs to the largest one. At
    // one byte, width 640, apron 2 and parity 1 give 645 bytes and a pitch of 768, so readers of
    // the apron image must use in.pitch.
    apron.pitch = unsigned(AlignUp(uint64_t(apron.width) * bytesPerChannel, kDebayerApronPitchAlignment));
    if (!ReadsSourceThroughMirror()) ExtendBayerImageWithApronCopy(srcBuffer->GetImageInfo(), apron, kApron, parity);

    DebayerBuffer in;
    in.width = apron.width;
    in.height = apron.height;
    in.pitch = apron.pitch;
    in.data = apron.r;
    DebayerBuffer out;
    out.width = width;
    out.height = height;
    out.pitch = dstBuffer->pitch;
    out.data = out.r = dstBuffer->GetChannelR();
    out.g = dstBuffer->GetChannelG();
    out.b = dstBuffer->GetChannelB();
    (void)CallGPU(pattern, in, out);
}

// The member definitions are in this source file, so another algorithm needs a line here, an
// extern line in the header and its own width in DebayerApron, which otherwise returns 0.
template class lumoDebayer<LUMO_DFPD>;
template class lumoDebayer<LUMO_HQLI>;
template class lumoDebayer<LUMO_MG>;
template class lumoDebayer<LUMO_L7>;

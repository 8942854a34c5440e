// Dispatcher.cpp - the wavelet denoiser component
#include "denoise/Dispatcher.h"

#include <cuda_runtime.h>

#include "core/BaseTrace.h"
#include "core/CudaHelpers.h"
#include "core/GlobalOptions.h"
#include "core/SdkTrace.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"
#include "dataTransfer/BufferGeometry.h"
#include "denoise/WaveletTransforms.h"

namespace {

// Denoises one image, or four stacked Bayer planes, with a float work area that is allocated once
// and reused. Create attaches the source, makes a destination of the same format and cuts the work
// area into planes. The transforms check the source and the sizes, then run DenoiseGrayFused for
// one channel, or ForwardMCT_shift, RunDenoiseGPU and InverseMCT_shift for three. CheckStages ends
// each set of launches by waiting for the default stream, so the results are finished on return
// and the work planes are free for the next image.
bool Supported(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_I8:
        case LUMO_I10:
        case LUMO_I12:
        case LUMO_I14:
        case LUMO_I16:
        case LUMO_RGB8:
        case LUMO_RGB12_PLANAR:
        case LUMO_RGB16_PLANAR:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The loop leaves the smallest count whose power of two reaches the larger side, unless the
// request is lower. For a 10 x 6 image and a request of 11, it steps down while 2^levels is at
// least 20: 32 still is, 16 is not, so 4 remains. A larger side of 0 or 1 gives 0.
int EffectiveDenoiseLevels(int dwtLevels, unsigned width, unsigned height) {
    int levels = dwtLevels < 0 ? 0 : (dwtLevels > kDenoiseMaxLevels ? kDenoiseMaxLevels : dwtLevels);
    // Held in 64 bits so that doubling it in the loop cannot wrap.
    const uint64_t larger = width > height ? width : height;
    while (levels > 0 && (uint64_t(1) << levels) >= 2 * larger) --levels;
    return levels;
}

// The quarter plane is what planes[5] points to, behind the full planes. For 1920 x 1080 and one
// channel, N is 2073600 and the result is 518400 + 6220800 = 6739200 floats. Any change here must
// match the cutting in Create.
uint64_t DenoiseWorkAreaFloats(unsigned maxWidth, unsigned maxHeight, unsigned channels) {
    const uint64_t n = uint64_t(maxWidth) * maxHeight;
    return n / 4 + (channels == 1 ? 3 : 5) * n;
}

Dispatcher::~Dispatcher() { delete dstBuffer; }

// The format argument is ignored: the source's own format decides the support check, the
// destination and the plane layout.
void Dispatcher::Create(lumoSurfaceFormat_t, void* parameters, unsigned maxWidth, unsigned maxHeight,
                        lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr || parameters == nullptr || dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (!Supported(src->surfaceFmt)) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    if (maxWidth != src->maxWidth || maxHeight != src->maxHeight) LUMO_THROW(LUMO_INVALID_VALUE);
    // Must come before BaseComponent::Create, because BeforeAllocation takes the size of the work
    // area from srcBuffer.
    AttachSource(src);
    dstBuffer = new lumoDeviceSurfaceBuffer_t(src->maxWidth, src->maxHeight, src->surfaceFmt);
    BaseComponent::Create(GetBaseTrace());
    // Copied by value, so the caller's record need not outlive this call.
    staticParameters = *static_cast<const lumoDenoiseStaticParameters_t*>(parameters);
    trace.Write(&staticParameters);
    // Cut the work area into planes of N floats.
    float* base = workBuffer.GetBase();
    if (base == nullptr && workBuffer.GetCount() != 0) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const uint64_t n = uint64_t(src->maxWidth) * src->maxHeight;
    if (GetNumberOfChannelsFromSurface(src->surfaceFmt) == 1) {
        // One channel uses three full planes and the quarter plane. Entries 1 and 2 stay null, so
        // code on the gray path must not touch them.
        planes[0] = base;
        planes[3] = base + n;
        planes[4] = base + 2 * n;
        planes[5] = base + 3 * n;
    } else {
        // Colour fills entries 0 to 4 with full planes, and the quarter plane starts at 5N, where
        // N/4 floats are left.
        for (int i = 0; i < 5; ++i) planes[i] = base + uint64_t(i) * n;
        planes[5] = base + 5 * n;
    }
    // Touch the work area and the destination once now, so the first frame does not pay for it.
    if (cudaMemsetAsync(base, 0, size_t(workBuffer.GetBytes()), GetDefaultStream()) != cudaSuccess ||
        cudaMemsetAsync(dstBuffer->GetChannelR(), 0, size_t(dstBuffer->GetBufferSize()), GetDefaultStream()) !=
            cudaSuccess)
        (void)cudaGetLastError();
    *dst = dstBuffer;
}

void Dispatcher::BeforeAllocation() {
    RegisterSurface(dstBuffer);
    // Sized from the source's maxima, not its current image, so later frames of other sizes fit
    // without a new allocation.
    Register(workBuffer, DenoiseWorkAreaFloats(srcBuffer->maxWidth, srcBuffer->maxHeight,
                                               GetNumberOfChannelsFromSurface(srcBuffer->surfaceFmt)));
}

void Dispatcher::Transform(void* parameters, unsigned width, unsigned height) {
    if (srcBuffer == nullptr || dstBuffer == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    RequireSourceFormat(trace);
    // The size must match exactly; a part of the current image cannot be denoised.
    if (width != srcBuffer->width || height != srcBuffer->height) LUMO_THROW(LUMO_INVALID_SIZE);
    if (parameters == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    dstBuffer->SetImageSize(width, height);
    const auto* record = static_cast<const lumoDenoiseParameters_t*>(parameters);
    trace.Write(record);
    trace.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
    Transform(record, static_cast<unsigned char*>(srcBuffer->GetChannelR()),
              static_cast<unsigned char*>(srcBuffer->GetChannelG()),
              static_cast<unsigned char*>(srcBuffer->GetChannelB()),
              static_cast<unsigned char*>(dstBuffer->GetChannelR()),
              static_cast<unsigned char*>(dstBuffer->GetChannelG()),
              static_cast<unsigned char*>(dstBuffer->GetChannelB()), width, height);
}

void Dispatcher::TransformBayerPlanes(void* parameters, unsigned width, unsigned height) {
    if (srcBuffer == nullptr || dstBuffer == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    RequireSourceFormat(trace);
    const lumoSurfaceFormat_t format = srcBuffer->surfaceFmt;
    if (format != LUMO_I8 && format != LUMO_I12 && format != LUMO_I16) {
        trace.Write("Unsupported surface format", format);
        LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    }
    if (parameters == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    const auto* record = static_cast<const lumoDenoiseParameters_t*>(parameters);
    trace.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
    trace.Write(record);
    // The geometry in 64 bits first, so that no size of a caller wraps before it is checked.
    const uint64_t planeWidth64 = (uint64_t(width) + 1) / 2;
    const uint64_t rowsA64 = (uint64_t(height) + 1) / 2;
    const uint64_t rowsB64 = uint64_t(height) / 2;
    // The first three planes are padded to a multiple of 8 rows and the last is not. For a height
    // of 1080, both row counts are 540, padded to 544, so the stack has 3 * 544 + 540 = 2172 rows.
    const uint64_t stackHeight = 2 * ((rowsA64 + 7) / 8 * 8) + (rowsB64 + 7) / 8 * 8 + rowsB64;
    // Compared with the plane width, about half the frame width, because the planes are stacked
    // vertically in the source surface.
    if (srcBuffer->maxWidth < planeWidth64) {
        trace.WriteMessage("Input width does not match surface width");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    if (srcBuffer->maxHeight < stackHeight) {
        trace.WriteMessage("Input height does not match surface height");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    const unsigned planeWidth = GetBayerPlaneWidth(width);
    const unsigned rowsA = GetBayerPlaneHeight(height, true);
    const unsigned rowsB = GetBayerPlaneHeight(height, false);
    dstBuffer->SetImageSize(planeWidth, unsigned(stackHeight));
    const uint64_t o0 = GetBayerPlaneOffset(format, width, height, LUMO_BAYER_PLANE_EVEN);
    const uint64_t o1 = GetBayerPlaneOffset(format, width, height, LUMO_BAYER_PLANE_ODD);
    unsigned char* src = static_cast<unsigned char*>(srcBuffer->GetChannelR());
    unsigned char* dst = static_cast<unsigned char*>(dstBuffer->GetChannelR());
    // An odd height fails this test, since 1081 gives 541 and 540 rows, and takes the loop below.
    // An empty frame also goes there, where Transform returns at once.
    if (rowsA == rowsB && o0 == o1 && planeWidth != 0 && rowsA != 0) {
        // Four planes of one size, equally spaced: each launch of the denoise covers all four
        // (their work areas a quarter of each work plane apart), with the results of one plane
        // at a time.
        const size_t quarter = size_t(planeWidth) * rowsA;
        const int levels = EffectiveDenoiseLevels(record->dwtLevels, planeWidth, rowsA);
        DenoiseGrayFused(format, src, dst, planes, int(planeWidth), int(rowsA), staticParameters.thresholdFunction,
                         record->threshold[0], &record->thresholdPerLevel[0][0], staticParameters.wavelet, levels,
                         record->enhance[0], 4, size_t(o0), quarter);
        CheckStages();
        return;
    }
    // Byte offsets of the planes, two of rowsA rows followed by two of rowsB. The first three
    // steps pass over a larger or equal padded plane: o0 twice, then o1.
    const uint64_t offsets[4] = {0, o0, 2 * o0, 2 * o0 + o1};
    const unsigned rows[4] = {rowsA, rowsA, rowsB, rowsB};
    // The planes share one set of work planes. Each call ends in CheckStages, so one plane has
    // finished before the next overwrites them.
    for (int p = 0; p < 4; ++p)
        Transform(record, src + offsets[p], nullptr, nullptr, dst + offsets[p], nullptr, nullptr, planeWidth, rows[p]);
}

void Dispatcher::Transform(const lumoDenoiseParameters_t* parameters, unsigned char* srcR, unsigned char* srcG,
                           unsigned char* srcB, unsigned char* dstR, unsigned char* dstG, unsigned char* dstB,
                           unsigned width, unsigned height) {
    // An empty image is a successful call without launches, so nothing is checked or waited for.
    if (width == 0 || height == 0) return;
    const int levels = EffectiveDenoiseLevels(parameters->dwtLevels, width, height);
    const lumoSurfaceFormat_t format = srcBuffer->surfaceFmt;
    const unsigned channels = GetNumberOfChannelsFromSurface(format);
    // Only entry 0 of the threshold and enhance arrays counts for one channel, and the G and B
    // pointers are not used, which is why the plane loop may pass null.
    if (channels == 1) {
        // On the CPU device the level shift runs inside the first and last transform levels.
        DenoiseGrayFused(format, srcR, dstR, planes, int(width), int(height), staticParameters.thresholdFunction,
                         parameters->threshold[0], &parameters->thresholdPerLevel[0][0], staticParameters.wavelet,
                         levels, parameters->enhance[0]);
        CheckStages();
        return;
    }
    // The stages work on the float planes, so the source has to be converted into them first. The
    // colour path passes the whole threshold and enhance arrays, unlike the gray one.
    if (channels == 3) ForwardMCT_shift(format, planes, srcR, srcG, srcB, int(width), int(height));
    RunDenoiseGPU(planes, int(width), int(height), staticParameters.thresholdFunction, parameters->threshold,
                  &parameters->thresholdPerLevel[0][0], staticParameters.wavelet, levels, parameters->enhance);
    if (channels == 3) {
        // The order R, G, B must match the order of the source arguments to ForwardMCT_shift.
        unsigned char* dst[3] = {dstR, dstG, dstB};
        InverseMCT_shift(format, dst, planes, int(width), int(height));
    }
    CheckStages();
}

// Runs once for all four planes on the fused Bayer path, but once per plane in the loop.
void Dispatcher::CheckStages() {
    // The stages queue their launches without checking them and no copy between levels follows
    // that would report a failure: a failed launch is reported here (14, "Denoise failure: ..."),
    // a kernel that failed while running by the wait for the stream (13).
    LogCudaError("Denoise");
    DefaultStreamSynchronize();
}

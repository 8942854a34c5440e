// EncoderExports.cpp - the exported functions of libbrenholt_encoder_j2k: binding and the
// encoder handle family
#include "Encoder_J2K.h"
#include "EncoderTrace.h"
#include "core/CallFrame.h"
#include "core/PluginBinding.h"
#include "core/SurfaceTraits.h"
#include "lumo/lumoEncoderJ2k.h"

// Exposes the encoder engine as C functions that return a status instead of throwing. The work
// calls copy the global trace, then give frame::Work a title, the handle, a lambda that writes the
// arguments and one that runs the engine; Create takes similar steps by hand, as no handle exists
// yet. The state queries go through Query and leave no trace. For a batch, pictures are added one
// by one, TransformBatch codes them and writes the first codestream, and GetNextEncodedImage
// writes the others one per call.
struct lumoEncoderJ2kHandleStruct : ComponentHandle<Encoder_J2K> {};

namespace {

// Throws on a handle without an engine, so it belongs inside the lambdas run by frame::Work, where
// the throw becomes a status.
Encoder_J2K& Engine(lumoEncoderJ2kHandleStruct& h) {
    if (h.component == nullptr) LUMO_THROW(LUMO_INVALID_HANDLE);
    return *h.component;
}

// The untraced queries read the engine without looking at the signature; a null handle or
// output is refused instead of being read.
template <class Fn>
lumoStatus_t Query(lumoEncoderJ2kHandle_t handle, const void* out, Fn fn) noexcept {
    // These tests come before fn, which uses both the component and out. A missing engine gives
    // LUMO_INVALID_VALUE here, but LUMO_INVALID_HANDLE in the work calls.
    if (handle == nullptr || handle->component == nullptr || out == nullptr) return LUMO_INVALID_VALUE;
    return frame::Guard([&] { fn(*handle->component); });
}

}  // namespace

LUMO_API lumoStatus_t lumoEncoderJ2kLibraryInit(vevoRizParameters* sdkParametersHandle) {
    return plugin::Bind(j2kTrace, sdkParametersHandle, "J2K Encoder", "5.0.0.0");
}

// Channel count and sample bytes come from surfaceFmt, not srcBuffer, so that the engine can
// compare the two: a three-channel format over a one-channel source is refused with
// LUMO_INVALID_VALUE. The engine keeps the srcBuffer pointer and reads it for each picture, so the
// surface must outlive the encoding calls.
LUMO_API lumoStatus_t lumoEncoderJ2kCreate(lumoEncoderJ2kHandle_t* handle,
                                           lumoEncoderJ2kStaticParameters_t* staticParameters,
                                           lumoSurfaceFormat_t surfaceFmt, uint32_t maxWidth, uint32_t maxHeight,
                                           uint32_t maxBatchSize, lumoDeviceSurfaceBuffer_t* srcBuffer) {
    J2KTrace trace(j2kTrace);
    const lumoStatus_t status = frame::Guard([&] {
        trace.FlushStream();
        if (trace.IsActive()) {
            trace.WriteMessage("J2K encoder. Create");
            trace.Write(staticParameters);
            trace.Write("surface format", surfaceFmt);
            trace.Write("max width", maxWidth);
            trace.Write("max height", maxHeight);
            trace.Write("max batch size", maxBatchSize);
            trace.Write("source buffer", srcBuffer);
            trace.WriteMemInfo(0);
        }
        frame::RequireOut(handle);
        // The wrapper stays owned here until the engine is built: if the constructor throws, it is
        // freed and never reaches the caller.
        std::unique_ptr<lumoEncoderJ2kHandleStruct> made(new lumoEncoderJ2kHandleStruct());
        made->component = new Encoder_J2K(staticParameters, surfaceFmt, maxWidth, maxHeight, maxBatchSize,
                                          GetBytesPerChannelFromSurface(surfaceFmt),
                                          GetNumberOfChannelsFromSurface(surfaceFmt), srcBuffer);
        *handle = made.release();
        if (trace.IsActive()) {
            trace.Write("handle", static_cast<const void*>(*handle));
            size_t size = 0;
            (*handle)->component->GetAllocatedGpuMemorySize(&size);
            trace.WriteMemInfo(size);
        }
        if (!(*handle)->component->IsInitialized()) LUMO_THROW(LUMO_INTERNAL_ERROR);
    });
    return frame::detail::Finish(trace, status);
}

// The source surface stays the one bound at Create. An accepted plan drops every picture still in
// the batch, even coded ones not yet fetched. A plan refused by the checks leaves them in their
// slots, but encoding calls then fail with LUMO_INTERNAL_ERROR until a Reconfigure succeeds;
// GetNextEncodedImage still works.
LUMO_API lumoStatus_t lumoEncoderJ2kReconfigure(lumoEncoderJ2kHandle_t handle,
                                                lumoEncoderJ2kStaticParameters_t* staticParameters,
                                                lumoSurfaceFormat_t surfaceFmt, uint32_t maxWidth, uint32_t maxHeight,
                                                uint32_t maxBatchSize) {
    J2KTrace trace(j2kTrace);
    return frame::Work(
        trace, "J2K encoder. Reconfigure", handle,
        [&](J2KTrace& t) {
            t.Write(staticParameters);
            t.Write("surface format", surfaceFmt);
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
            t.Write("max batch size", maxBatchSize);
        },
        [&](lumoEncoderJ2kHandleStruct& h) {
            Encoder_J2K& e = Engine(h);
            try {
                e.Reconfigure(staticParameters, surfaceFmt, maxWidth, maxHeight, maxBatchSize,
                              GetBytesPerChannelFromSurface(surfaceFmt), GetNumberOfChannelsFromSurface(surfaceFmt));
            } catch (...) {
                // The failure can come after slots or device memory have changed, so the size is
                // traced on this way out too.
                size_t size = 0;
                e.GetAllocatedGpuMemorySize(&size);
                trace.WriteMemInfo(size);
                throw;
            }
            size_t size = 0;
            e.GetAllocatedGpuMemorySize(&size);
            trace.WriteMemInfo(size);
            if (!e.IsInitialized()) LUMO_THROW(LUMO_INTERNAL_ERROR);
        });
}

// Works in slot 0, so pictures added but not yet coded make it fail with
// LUMO_UNAPPLICABLE_OPERATION; pictures only waiting to be fetched do not. A null report is
// accepted, a null output is not.
LUMO_API lumoStatus_t lumoEncoderJ2kTransform(lumoEncoderJ2kHandle_t handle,
                                              lumoEncoderJ2kDynamicParameters_t* dynamicParameters, uint32_t width,
                                              uint32_t height, lumoEncoderJ2kOutput_t* output,
                                              lumoEncoderJ2kReport_t* report) {
    J2KTrace trace(j2kTrace);
    return frame::Work(
        trace, "J2K encoder. Transform", handle,
        [&](J2KTrace& t) {
            t.Write(dynamicParameters);
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](lumoEncoderJ2kHandleStruct& h) {
            Engine(h).Transform(dynamicParameters, width, height, output, report);
            trace.Write("output", static_cast<const void*>(output));
            trace.Write("report", static_cast<const void*>(report));
        });
}

// Returns once preprocessing has run, so the caller may then refill the source surface. With no
// free slot it fails with LUMO_INVALID_VALUE.
LUMO_API lumoStatus_t lumoEncoderJ2kAddImageToBatch(lumoEncoderJ2kHandle_t handle,
                                                    lumoEncoderJ2kDynamicParameters_t* dynamicParameters,
                                                    uint32_t width, uint32_t height) {
    J2KTrace trace(j2kTrace);
    return frame::Work(
        trace, "J2K encoder. Add image to batch", handle,
        [&](J2KTrace& t) {
            t.Write("parameters", static_cast<const void*>(dynamicParameters));
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](lumoEncoderJ2kHandleStruct& h) { Engine(h).AddImageToBatch(dynamicParameters, width, height); });
}

// An empty batch succeeds at once and leaves output and report untouched. A failure drops the
// pictures this call was coding.
LUMO_API lumoStatus_t lumoEncoderJ2kTransformBatch(lumoEncoderJ2kHandle_t handle, lumoEncoderJ2kOutput_t* output,
                                                   lumoEncoderJ2kReport_t* report) {
    J2KTrace trace(j2kTrace);
    return frame::Work(
        trace, "J2K encoder. Transform batch", handle, [&](J2KTrace&) {},
        [&](lumoEncoderJ2kHandleStruct& h) {
            Engine(h).TransformBatch(output, report);
            trace.Write("output", static_cast<const void*>(output));
        });
}

// With three pictures added, TransformBatch writes the first; this call then writes the second
// with imagesLeft 1 and the third with 0. A further call succeeds with streamSize 0. The time is
// added to the totalTime found in report, so the caller passes the earlier report or a zeroed one.
LUMO_API lumoStatus_t lumoEncoderJ2kGetNextEncodedImage(lumoEncoderJ2kHandle_t handle, lumoEncoderJ2kOutput_t* output,
                                                        lumoEncoderJ2kReport_t* report, int* imagesLeft) {
    J2KTrace trace(j2kTrace);
    return frame::Work(
        trace, "J2K encoder. Get next decoded image", handle, [&](J2KTrace&) {},
        [&](lumoEncoderJ2kHandleStruct& h) {
            Engine(h).GetNextEncodedImage(output, report, imagesLeft);
            trace.Write("output", static_cast<const void*>(output));
            trace.Write("images left", imagesLeft != nullptr ? *imagesLeft : 0);
        });
}

LUMO_API lumoStatus_t lumoEncoderJ2kDestroy(lumoEncoderJ2kHandle_t handle) {
    J2KTrace trace(j2kTrace);
    return frame::Destroy(trace, "J2K encoder", handle);
}

LUMO_API lumoStatus_t lumoEncoderJ2kFreeSlotsInBatch(lumoEncoderJ2kHandle_t handle, uint32_t* count) {
    return Query(handle, count, [&](Encoder_J2K& e) { *count = e.FreeSlotsInBatch(); });
}

// Counts every slot that is not free, so coded pictures waiting to be fetched are included: with
// two pictures added it gives 2, and 1 after TransformBatch has written the first.
LUMO_API lumoStatus_t lumoEncoderJ2kUnprocessedImagesCount(lumoEncoderJ2kHandle_t handle, uint32_t* count) {
    return Query(handle, count, [&](Encoder_J2K& e) { *count = e.UnprocessedImagesCount(); });
}

LUMO_API lumoStatus_t lumoEncoderJ2kIsInitialized(lumoEncoderJ2kHandle_t handle, bool* initialized) {
    return Query(handle, initialized, [&](Encoder_J2K& e) { *initialized = e.IsInitialized(); });
}

LUMO_API lumoStatus_t lumoEncoderJ2kGetAllocatedGpuMemorySize(lumoEncoderJ2kHandle_t handle, size_t* size) {
    return Query(handle, size, [&](Encoder_J2K& e) { e.GetAllocatedGpuMemorySize(size); });
}

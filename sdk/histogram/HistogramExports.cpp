// HistogramExports.cpp - the exported histogram family
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"
#include "histogram/Histogram.h"
#include "lumo/lumoHistogram.h"

struct lumoHistogramHandleStruct : ComponentHandle<HistogramBase> {};

namespace {

// The class of a type after the checks of type and source format.
HistogramBase* MakeHistogram(lumoHistogramType_t type, const lumoDeviceSurfaceBuffer_t* src) {
    if (int(type) < 0 || int(type) > 3) LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    const lumoSurfaceFormat_t f = src->surfaceFmt;
    const bool gray = f == LUMO_I8 || f == LUMO_I12 || f == LUMO_I16;
    switch (type) {
        case LUMO_HISTOGRAM_COMMON:
            if (!gray && f != LUMO_RGB8) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
            return new HistogramDefault();
        case LUMO_HISTOGRAM_BAYER:
        case LUMO_HISTOGRAM_BAYER_G1G2:
            if (!gray) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
            return new HistogramBayer();
        default:
            if (f != LUMO_RGB8) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
            return new HistogramParade();
    }
}

using frame::Component;

}  // namespace

LUMO_API lumoStatus_t lumoHistogramCreate(lumoHistogramHandle_t* handle, lumoHistogramType_t type, void* parameters,
                                          unsigned bins, unsigned maxWidth, unsigned maxHeight,
                                          lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::Create(
        trace, "Histogram. Create", handle,
        [&](SdkTrace& t) {
            t.Write("histogram type", type);
            t.Write("histogram parameters", static_cast<const void*>(parameters));
            t.Write("bin count ", bins);
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
        },
        [&](lumoHistogramHandleStruct& h) {
            h.component = MakeHistogram(type, srcBuffer);
            h.component->Create(type, parameters, bins, maxWidth, maxHeight, srcBuffer);
        },
        [&](SdkTrace&, lumoHistogramHandleStruct&) {});
}

LUMO_API lumoStatus_t lumoHistogramCalculate(lumoHistogramHandle_t handle, void* parameters, unsigned roiLeftTopX,
                                             unsigned roiLeftTopY, unsigned roiWidth, unsigned roiHeight,
                                             unsigned* result) {
    return frame::Work(
        trace, "Histogram. Calculate", handle,
        [&](SdkTrace& t) {
            t.Write("Histogram parameters", static_cast<const void*>(parameters));
            t.Write("roiLeftTopX", roiLeftTopX);
            t.Write("roiLeftTopY", roiLeftTopY);
            t.Write("roiWidth", roiWidth);
            t.Write("roiHeight", roiHeight);
        },
        [&](lumoHistogramHandleStruct& h) {
            Component(h).Calculate(parameters, roiLeftTopX, roiLeftTopY, roiWidth, roiHeight, result);
        });
}

LUMO_API lumoStatus_t lumoHistogramChangeSrcBuffer(lumoHistogramHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::ChangeSrcBuffer(trace, "Histogram. Change source buffer", handle, srcBuffer, trace);
}

LUMO_API lumoStatus_t lumoHistogramGetAllocatedGpuMemorySize(lumoHistogramHandle_t handle, size_t* size) {
    return frame::GetSize(handle, size);
}

// Writes its lines without flushing them and without a "Status" line: they reach the file with
// the thread's next flushed call.
LUMO_API lumoStatus_t lumoHistogramDestroy(lumoHistogramHandle_t handle) {
    return frame::Guard([&] {
        CheckHandle(handle);
        unsigned long size = 0;
        if (handle->component != nullptr) handle->component->GetAllocatedGpuMemorySize(&size);
        if (trace.IsActive()) {
            trace.WriteMessage("Histogram. Destroy");
            trace.WriteMemInfo(size);
        }
        delete handle;
        if (trace.IsActive()) {
            trace.WriteMessage("Histogram. Destroyed.");
            trace.WriteMemInfo(0);
        }
    });
}

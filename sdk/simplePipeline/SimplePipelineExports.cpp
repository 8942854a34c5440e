// SimplePipelineExports.cpp - the exported lumoSimplePipeline family
#include "SimplePipeline.h"
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "lumo/lumoPipeline.h"

struct lumoSimplePipelineHandleStruct : ComponentHandle<SimplePipeline> {};

namespace {
const lumoPipelineParam_t* First(const lumoPipelineParam_t* list) { return list; }
}  // namespace

LUMO_API lumoStatus_t lumoSimplePipelineCreate(lumoSimplePipelineHandle_t* handle, lumoPipelineParam_t* params,
                                               size_t count, unsigned maxWidth, unsigned maxHeight) {
    return frame::Create(
        trace, "SimplePipeline. Create", handle,
        [&](SdkTrace& t) {
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
            t.Write("params count", static_cast<unsigned long>(count));
            t.Write(First(params));
        },
        [&](lumoSimplePipelineHandleStruct& h) {
            h.component = new SimplePipeline();
            h.component->Create(params, count, maxWidth, maxHeight);
        },
        [&](SdkTrace&, lumoSimplePipelineHandleStruct&) {});
}

LUMO_API lumoStatus_t lumoSimplePipelineTransform(lumoSimplePipelineHandle_t handle, lumoPipelineParam_t* params,
                                                  size_t count, unsigned width, unsigned height, void* src,
                                                  size_t srcSize, void* dst, size_t dstSize) {
    return frame::Work(
        trace, "SimplePipeline. Transform", handle,
        [&](SdkTrace& t) {
            t.Write("width", width);
            t.Write("height", height);
            t.Write("params count", static_cast<unsigned long>(count));
            t.Write(First(params));
            t.Write("d_src", static_cast<const void*>(src));
            t.Write("srcSize", static_cast<unsigned long>(srcSize));
            t.Write("d_dst", static_cast<const void*>(dst));
            t.Write("srcSize", static_cast<unsigned long>(dstSize));
        },
        [&](lumoSimplePipelineHandleStruct& h) {
            if (h.component == nullptr) LUMO_THROW(LUMO_INVALID_HANDLE);
            h.component->Transform(params, count, width, height, src, srcSize, dst, dstSize);
        });
}

LUMO_API lumoStatus_t lumoSimplePipelineGetAllocatedGpuMemorySize(lumoSimplePipelineHandle_t handle, size_t* size) {
    unsigned long s = 0;
    const lumoStatus_t status = frame::GetSize(handle, size == nullptr ? nullptr : &s);
    if (status == LUMO_OK) *size = s;
    return status;
}

LUMO_API lumoStatus_t lumoSimplePipelineDestroy(lumoSimplePipelineHandle_t handle) {
    return frame::Destroy(trace, "SimplePipeline", handle);
}

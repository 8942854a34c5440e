// DataExport.cpp - staging, merge, R/B exchange and copy of the export families
#include "dataTransfer/DataExport.h"

#include <cuda_kernel.h>

#include "core/Checks.h"
#include "core/Component.h"
#include "core/SdkTrace.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"
#include "dataTransfer/CallerMemory.h"

namespace {

void RequireLaunched(int result) {
    if (result < 0) LUMO_THROW(LUMO_INTERNAL_ERROR);
}

// Runs a step that reads a surface's memory, copies or waits; its failure is described by
// three trace lines before it goes on to the exported function.
template <class Step>
void DescribedStep(Step&& step) {
    try {
        step();
    } catch (const lumoException& e) {
        trace.Write("Status", e.GetStatus());
        trace.Write("CUDA Error", static_cast<int>(e.GetCudaError()));
        trace.Write("Func Name", e.GetCudaFunction() != nullptr);
        throw;
    }
}

bool Exportable(lumoSurfaceFormat_t format) {
    return (format >= LUMO_I8 && format <= LUMO_RGB16) || IsPlanarSurface(format);
}

}  // namespace

void DataExport::Create(lumoSurfaceFormat_t* reportedFormat, lumoDeviceSurfaceBuffer_t* src) {
    if (reportedFormat == nullptr || src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    MemoryAdapter::Create(src->surfaceFmt, src->maxWidth, src->maxHeight, host);
    if (!Exportable(src->surfaceFmt)) {
        trace.Write("Unsupported surface format", src->surfaceFmt);
        LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    }
    if (IsPlanarSurface(src->surfaceFmt))
        secondSurface =
            new lumoDeviceSurfaceBuffer_t(src->maxWidth, src->maxHeight, GetUserSurfaceFromInternal(src->surfaceFmt));
    if (secondSurface != nullptr) RegisterSurface(secondSurface);
    Allocate(trace);
    firstSurface = src;
    madeMaxWidth = src->maxWidth;
    madeMaxHeight = src->maxHeight;
    *reportedFormat = GetUserSurfaceFromInternal(src->surfaceFmt);
}

void DataExport::Export(void* dst, unsigned width, unsigned pitch, unsigned height,
                        const lumoExportParameters_t* parameters) {
    lumoDeviceSurfaceBuffer_t* source = Source();
    if (source == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    trace.Write("source buffer", source);
    trace.Write(parameters);
    // The adapter's format is the one the export was made for (its staging and row size follow it).
    RequireSourceFormat(source, surfaceFmt, trace);
    CheckInputWidth(width, source->width);
    CheckInputHeight(height, source->height);

    const uint64_t rowBytes = RowBytes(width);
    const cudaMemcpyKind kind = host ? cudaMemcpyDeviceToHost : cudaMemcpyDeviceToDevice;
    unsigned char* out = static_cast<unsigned char*>(dst);
    const bool exchange =
        parameters != nullptr && parameters->convert == LUMO_CONVERT_BGR && source->surfaceFmt == LUMO_RGB8;

    if (IsPlanarSurface(source->surfaceFmt)) {
        lumoDeviceSurfaceBuffer_t* staging = Staging();
        staging->SetImageSize(width, height);
        void *r = nullptr, *g = nullptr, *b = nullptr;
        unsigned char* stagingData = nullptr;
        DescribedStep([&] {
            r = source->GetChannelR();
            g = source->GetChannelG();
            b = source->GetChannelB();
            stagingData = static_cast<unsigned char*>(staging->GetChannelR());
        });
        RequireLaunched(ColorChannelMerge(stagingData, staging->pitch, r, g, b, source->pitch, width, height));
        DescribedStep([&] { Copy2DAsync(out, pitch, stagingData, staging->pitch, rowBytes, height, kind); });
    } else if (exchange && host && !cudacpu::hostPasses()) {
        // A device's kernels do not write the caller's host rows: the exchange runs on the source in
        // place, the rows are copied out, and a second exchange gives the source its bytes back (also
        // when the copy fails).
        unsigned char* data = nullptr;
        DescribedStep([&] {
            data = static_cast<unsigned char*>(source->GetChannelR());
            callermem::RequireHostRows(dst, pitch, rowBytes, height);
        });
        RequireLaunched(ColorChannelReplace(data, source->pitch, data, source->pitch, width, height));
        try {
            DescribedStep([&] { Copy2DAsync(out, pitch, data, source->pitch, rowBytes, height, kind); });
        } catch (...) {
            try {
                ColorChannelReplace(data, source->pitch, data, source->pitch, width, height);
            } catch (...) {
                // The copy's failure is the one reported.
            }
            throw;
        }
        RequireLaunched(ColorChannelReplace(data, source->pitch, data, source->pitch, width, height));
    } else if (exchange) {
        // Exchange straight into the caller's rows, host or device; the source keeps its bytes.
        const void* data = nullptr;
        DescribedStep([&] {
            data = source->GetChannelR();
            if (host)
                callermem::RequireHostRows(dst, pitch, rowBytes, height);
            else
                callermem::RequireDeviceRows(dst, pitch, rowBytes, height);
        });
        RequireLaunched(ColorChannelReplace(data, source->pitch, dst, pitch, width, height));
    } else {
        DescribedStep([&] {
            const unsigned char* data = static_cast<const unsigned char*>(source->GetChannelR());
            Copy2DAsync(out, pitch, data, source->pitch, rowBytes, height, kind);
        });
    }
    if (host) DescribedStep([] { DefaultStreamSynchronize(); });
}

void DataExport::ChangeSrcBuffer(lumoDeviceSurfaceBuffer_t* src) {
    lumoDeviceSurfaceBuffer_t* source = Source();
    if (src == nullptr || source == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    // The maxima and the format the export was made for, not the current source's: those may have
    // changed since.
    CheckComponentMaxWidthAndSrcMaxWidth(src->maxWidth, madeMaxWidth);
    CheckComponentMaxHeightAndSrcMaxHeight(src->maxHeight, madeMaxHeight);
    RequireSourceFormat(src, surfaceFmt, trace);
    firstSurface = src;
}

void DataExport::GetAllocatedGpuMemorySize(unsigned long* size) const {
    if (size == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    *size = static_cast<unsigned long>(deviceSpace.GetRequestedSize());
}

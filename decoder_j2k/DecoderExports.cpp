// DecoderExports.cpp - the exported functions of libbrenholt_decoder_j2k: binding, header
// information and the decoder handle family
#include "DecoderTrace.h"
#include "Decoder_J2K.h"
#include "HeaderInfo.h"
#include "J2kExceptions.h"
#include "core/CallFrame.h"
#include "core/PluginBinding.h"

#include <memory>

namespace {

// A traced call: flush, header and argument lines, body, "Status"; a format exception writes
// its message line and returns 14 without a "Status" line.
template <class ArgsFn, class BodyFn>
lumoStatus_t Traced(J2KDecoderTrace& trace, const char* header, ArgsFn&& args, BodyFn&& body) noexcept {
    lumoStatus_t status = LUMO_OK;
    try {
        trace.FlushStream();
        if (trace.IsActive()) {
            trace.WriteMessage(header);
            args(trace);
        }
        body();
    } catch (const j2k::JP2Exception& e) {
        frame::ClearPendingDeviceError();
        try {
            trace.WriteMessage(e.Message());
        } catch (...) {}
        return LUMO_INTERNAL_ERROR;
    } catch (const lumoException& e) {
        frame::ClearPendingDeviceError();
        status = e.GetStatus();
    } catch (...) {
        frame::ClearPendingDeviceError();
        status = LUMO_UNKNOWN_ERROR;
    }
    try {
        trace.Write("Status", status);
        trace.FlushStream();
    } catch (...) {}
    return status;
}

}  // namespace

LUMO_API lumoStatus_t lumoDecoderJ2kLibraryInit(vevoRizParameters* sdkParametersHandle) {
    return plugin::Bind(j2kDecoderTrace, sdkParametersHandle, "J2K Decoder", "7.1.0.0");
}

LUMO_API lumoStatus_t lumoDecoderJ2kPredecode(lumoJ2kImageInfo_t* info, const unsigned char* byteStream,
                                              size_t streamSize) {
    J2KDecoderTrace trace(j2kDecoderTrace);
    return Traced(
        trace, "J2K decoder. Predecode",
        [&](J2KDecoderTrace& t) {
            t.Write("byte stream", static_cast<const void*>(byteStream));
            t.Write("stream size", static_cast<unsigned long>(streamSize));
        },
        [&] {
            try {
                j2k::GetHeaderInfo(info, byteStream, streamSize);
            } catch (const char*) {
                LUMO_THROW(LUMO_UNKNOWN_ERROR);
            }
        });
}

struct lumoDecoderJ2kHandleStruct {
    uint32_t signature = kLumoHandleSignature;
    j2k::Decoder_J2K* engine = nullptr;
    ~lumoDecoderJ2kHandleStruct() { delete engine; }
};

namespace {

void CheckDecoderHandle(lumoDecoderJ2kHandle_t handle) {
    if (handle == nullptr || handle->signature != kLumoHandleSignature) LUMO_THROW(LUMO_INVALID_HANDLE);
}

j2k::Decoder_J2K& Engine(lumoDecoderJ2kHandle_t handle) {
    CheckDecoderHandle(handle);
    if (handle->engine == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    return *handle->engine;
}

unsigned long EngineMemory(lumoDecoderJ2kHandle_t handle) {
    size_t size = 0;
    if (handle != nullptr && handle->engine != nullptr) handle->engine->GetAllocatedGpuMemorySize(&size);
    return size;
}

// Runs a call that fills `report`. A call that fails hands out no comment copy: a copy it made
// before failing (a late device error) is freed and the caller's comment fields are put back, so
// the caller only ever frees what a successful call gave it.
template <class Fn>
void FillingReport(lumoDecoderJ2kReport_t* report, Fn&& call) {
    char* const comment = report != nullptr ? report->comment : nullptr;
    const uint32_t length = report != nullptr ? report->commentLength : 0;
    try {
        call();
    } catch (...) {
        if (report != nullptr && report->comment != comment) {
            delete[] report->comment;
            report->comment = comment;
            report->commentLength = length;
        }
        throw;
    }
}

}  // namespace

LUMO_API lumoStatus_t lumoDecoderJ2kCreate(lumoDecoderJ2kHandle_t* handle,
                                           lumoDecoderJ2kStaticParameters_t* staticParameters, unsigned maxWidth,
                                           unsigned maxHeight, unsigned maxBatchSize,
                                           lumoDeviceSurfaceBuffer_t** dstBuffer) {
    J2KDecoderTrace trace(j2kDecoderTrace);
    lumoDecoderJ2kHandle_t made = nullptr;
    return Traced(
        trace, "J2K decoder. Create",
        [&](J2KDecoderTrace& t) {
            t.Write(staticParameters);
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
            t.Write("max batch size", maxBatchSize);
            t.WriteMemInfo(0);
        },
        [&] {
            frame::RequireOut(handle);
            frame::RequireOut(dstBuffer);
            std::unique_ptr<lumoDecoderJ2kHandleStruct> record(new lumoDecoderJ2kHandleStruct());
            record->engine = new j2k::Decoder_J2K(staticParameters, maxWidth, maxHeight, maxBatchSize, dstBuffer);
            made = record.release();
            *handle = made;
            if (!made->engine->IsInitialized()) LUMO_THROW(LUMO_INTERNAL_ERROR);
            if (trace.IsActive()) {
                trace.Write("handle", static_cast<const void*>(made));
                trace.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(*dstBuffer));
                trace.WriteMemInfo(EngineMemory(made));
            }
        });
}

LUMO_API lumoStatus_t lumoDecoderJ2kReconfigure(lumoDecoderJ2kHandle_t handle,
                                                lumoDecoderJ2kStaticParameters_t* staticParameters, unsigned maxWidth,
                                                unsigned maxHeight, unsigned maxBatchSize,
                                                lumoDeviceSurfaceBuffer_t** dstBuffer, bool* bufferRecreated) {
    J2KDecoderTrace trace(j2kDecoderTrace);
    return Traced(
        trace, "J2K decoder. Reconfigure",
        [&](J2KDecoderTrace& t) {
            t.Write(staticParameters);
            t.Write("handle", static_cast<const void*>(handle));
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
            t.Write("max batch size", maxBatchSize);
            t.WriteMemInfo(0);
        },
        [&] {
            j2k::Decoder_J2K& engine = Engine(handle);
            // The engine refuses a new surface it cannot report (a null flag) with 7.
            engine.Reconfigure(staticParameters, maxWidth, maxHeight, maxBatchSize, dstBuffer, bufferRecreated);
            const bool recreated = bufferRecreated != nullptr && *bufferRecreated;
            if (!engine.IsInitialized()) LUMO_THROW(LUMO_INTERNAL_ERROR);
            if (trace.IsActive()) {
                trace.Write("buffer recreated", recreated);
                trace.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(*dstBuffer));
                trace.WriteMemInfo(EngineMemory(handle));
            }
        });
}

LUMO_API lumoStatus_t lumoDecoderJ2kTransform(lumoDecoderJ2kHandle_t handle,
                                              lumoDecoderJ2kDynamicParameters_t* dynamicParameters,
                                              unsigned char* byteStream, size_t streamSize, lumoJ2kDecodingHeredity_t,
                                              lumoDecoderJ2kReport_t* report) {
    J2KDecoderTrace trace(j2kDecoderTrace);
    return Traced(
        trace, "J2K decoder. Transform",
        [&](J2KDecoderTrace& t) {
            t.Write("handle", static_cast<const void*>(handle));
            t.Write(dynamicParameters);
            t.Write("byte stream", static_cast<const void*>(byteStream));
            t.Write("stream size", static_cast<unsigned long>(streamSize));
        },
        [&] {
            j2k::Decoder_J2K& engine = Engine(handle);
            FillingReport(report, [&] {
                try {
                    engine.Transform(dynamicParameters, byteStream, streamSize, report);
                } catch (const char*) {
                    LUMO_THROW(LUMO_UNKNOWN_ERROR);
                }
                trace.Write("report", static_cast<const void*>(report));
                globalMethods.Synchronize();
            });
        });
}

LUMO_API lumoStatus_t lumoDecoderJ2kAddImageToBatch(lumoDecoderJ2kHandle_t handle,
                                                    lumoDecoderJ2kDynamicParameters_t* dyn, unsigned char* byteStream,
                                                    size_t streamSize) {
    J2KDecoderTrace trace(j2kDecoderTrace);
    return Traced(
        trace, "J2K decoder. Add image to batch",
        [&](J2KDecoderTrace& t) {
            t.Write("handle", static_cast<const void*>(handle));
            t.Write(dyn);
            t.Write("byte stream", static_cast<const void*>(byteStream));
            t.Write("stream size", static_cast<unsigned long>(streamSize));
        },
        [&] {
            j2k::Decoder_J2K& engine = Engine(handle);
            try {
                engine.AddImageToBatch(dyn, byteStream, streamSize);
            } catch (const char*) {
                LUMO_THROW(LUMO_UNKNOWN_ERROR);
            }
            globalMethods.Synchronize();
        });
}

LUMO_API lumoStatus_t lumoDecoderJ2kTransformBatch(lumoDecoderJ2kHandle_t handle, lumoDecoderJ2kReport_t* report) {
    J2KDecoderTrace trace(j2kDecoderTrace);
    return Traced(
        trace, "J2K decoder. Transform batch",
        [&](J2KDecoderTrace& t) {
            t.Write("handle", static_cast<const void*>(handle));
            t.Write("report", static_cast<const void*>(report));
        },
        [&] {
            j2k::Decoder_J2K& engine = Engine(handle);
            FillingReport(report, [&] {
                try {
                    engine.TransformBatch(report);
                } catch (const char*) {
                    LUMO_THROW(LUMO_UNKNOWN_ERROR);
                }
                globalMethods.Synchronize();
            });
        });
}

LUMO_API lumoStatus_t lumoDecoderJ2kGetNextDecodedImage(lumoDecoderJ2kHandle_t handle, lumoDecoderJ2kReport_t* report,
                                                        int* imagesLeft) {
    J2KDecoderTrace trace(j2kDecoderTrace);
    return Traced(
        trace, "J2K decoder. Get next decoded image",
        [&](J2KDecoderTrace& t) {
            t.Write("handle", static_cast<const void*>(handle));
            t.Write("report", static_cast<const void*>(report));
        },
        [&] {
            j2k::Decoder_J2K& engine = Engine(handle);
            FillingReport(report, [&] {
                engine.GetNextDecodedImage(report, imagesLeft);
                if (trace.IsActive()) trace.Write("images left", imagesLeft ? *imagesLeft : 0);
                globalMethods.Synchronize();
            });
        });
}

LUMO_API lumoStatus_t lumoDecoderJ2kFreeSlotsInBatch(lumoDecoderJ2kHandle_t handle, unsigned* count) {
    return frame::Untraced([&] {
        frame::RequireOut(count);
        *count = Engine(handle).FreeSlots();
    });
}

LUMO_API lumoStatus_t lumoDecoderJ2kUnprocessedImagesCount(lumoDecoderJ2kHandle_t handle, unsigned* count) {
    return frame::Untraced([&] {
        frame::RequireOut(count);
        *count = Engine(handle).OccupiedSlots();
    });
}

LUMO_API lumoStatus_t lumoDecoderJ2kIsInitialized(lumoDecoderJ2kHandle_t handle, bool* initialized) {
    return frame::Untraced([&] {
        frame::RequireOut(initialized);
        CheckDecoderHandle(handle);
        *initialized = handle->engine != nullptr && handle->engine->IsInitialized();
    });
}

LUMO_API lumoStatus_t lumoDecoderJ2kGetAllocatedGpuMemorySize(lumoDecoderJ2kHandle_t handle, size_t* size) {
    return frame::Untraced([&] {
        frame::RequireOut(size);
        CheckDecoderHandle(handle);
        *size = EngineMemory(handle);
    });
}

LUMO_API lumoStatus_t lumoDecoderJ2kDestroy(lumoDecoderJ2kHandle_t handle) {
    J2KDecoderTrace trace(j2kDecoderTrace);
    return Traced(
        trace, "J2K decoder. Destroy", [&](J2KDecoderTrace& t) { t.Write("handle", static_cast<const void*>(handle)); },
        [&] {
            CheckDecoderHandle(handle);
            if (trace.IsActive()) trace.WriteMemInfo(EngineMemory(handle));
            delete handle;
            if (trace.IsActive()) {
                trace.WriteMessage("J2K decoder. Destroyed.");
                trace.WriteMemInfo(0);
            }
        });
}

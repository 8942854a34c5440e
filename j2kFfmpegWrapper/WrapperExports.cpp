// WrapperExports.cpp - the exported functions of libbrenholt_j2kFfmpegWrapper: binding, and the
// encoder and decoder handle families
#include <new>

#include "J2kDecoderProcessor.h"
#include "J2kEncoderProcessor.h"
#include "WrapperTrace.h"
#include "core/CallFrame.h"
#include "core/GlobalOptions.h"
#include "core/PluginBinding.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

struct lumoJ2kEncoderFfmpegWrapperHandleStruct {
    uint32_t signature = kLumoHandleSignature;
    j2kwrap::J2kEncoderProcessor processor;
};

struct lumoJ2kDecoderFfmpegWrapperHandleStruct {
    uint32_t signature = kLumoHandleSignature;
    j2kwrap::J2kDecoderProcessor processor;
};

namespace {

// A traced call: flush, the lines of `args`, the body, the "Status" line and a flush; an SDK
// exception gives its status, any other 23.
template <class ArgsFn, class BodyFn>
lumoStatus_t Traced(const char* header, ArgsFn&& args, BodyFn&& body) noexcept {
    J2kFfmpegWrapperTrace trace(j2kFfmpegWrapperTrace);
    lumoStatus_t status = LUMO_OK;
    try {
        trace.FlushStream();
        if (trace.IsActive()) {
            trace.WriteMessage(header);
            args(trace);
        }
        status = body(trace);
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

template <class H>
void Check(H handle) {
    if (handle == nullptr || handle->signature != kLumoHandleSignature) LUMO_THROW(LUMO_INVALID_HANDLE);
}

size_t AvailableMemory() { return 0; }

void PairLines(J2kFfmpegWrapperTrace& t, AVPacket* packet, AVFrame* frame) {
    if (!t.IsActive()) return;
    if (packet != nullptr) {
        t.Write("packet.data", static_cast<const void*>(packet->data));
        t.Write("packet.size", packet->size);
    } else {
        t.WriteMessage("packet: nullptr");
    }
    if (frame != nullptr)
        t.Write("frame", static_cast<const void*>(frame));
    else
        t.WriteMessage("frame: nullptr");
}

// The argument lines of a call that takes a handle, or a handle and a pair.
template <class H>
auto HandleArgs(H handle) {
    return [handle](J2kFfmpegWrapperTrace& t) {
        t.Write("handle", static_cast<const void*>(handle));
    };
}

template <class H>
auto PairArgs(H handle, AVPacket* packet, AVFrame* frame) {
    return [handle, packet, frame](J2kFfmpegWrapperTrace& t) {
        t.Write("handle", static_cast<const void*>(handle));
        t.Write("packet", static_cast<const void*>(packet));
        t.Write("frame", static_cast<const void*>(frame));
    };
}

// The close of every call that moved a pair: the memory line, then the device is waited for.
void Settle(J2kFfmpegWrapperTrace& t) {
    t.WriteMemInfo(AvailableMemory());
    globalMethods.Synchronize();
}

// Destroy of either family: the workers stop, the handle is invalidated and freed.
template <class H>
lumoStatus_t DestroyTraced(const char* header, H handle) {
    return Traced(header, HandleArgs(handle), [&](J2kFfmpegWrapperTrace&) {
        Check(handle);
        handle->processor.Close();
        handle->signature = 0;
        delete handle;
        return LUMO_OK;
    });
}

}  // namespace

LUMO_API lumoStatus_t lumoJ2kEncoderFfmpegWrapperLibraryInit(vevoRizParameters* sdkParametersHandle) {
    return plugin::Bind(j2kFfmpegWrapperTrace, sdkParametersHandle, "J2K Ffmpeg Wrapper", "7.1.0.0");
}

LUMO_API lumoStatus_t lumoJ2kDecoderFfmpegWrapperLibraryInit(vevoRizParameters* sdkParametersHandle) {
    return plugin::Bind(j2kFfmpegWrapperTrace, sdkParametersHandle, "J2K Ffmpeg Wrapper", "7.1.0.0");
}

LUMO_API lumoStatus_t lumoJ2kEncoderFfmpegWrapperCreate(lumoJ2kEncoderFfmpegWrapperHandle_t* handle,
                                                        AVPixelFormat pixelFmt,
                                                        lumoJ2kEncoderFfmpegWrapperOptions_t* options) {
    return Traced(
        "J2K Encoder Ffmpeg Wrapper. Create",
        [&](J2kFfmpegWrapperTrace& t) {
            t.Write("pixelFmt", int(pixelFmt));
            t.Write("Options", static_cast<const void*>(options));
        },
        [&](J2kFfmpegWrapperTrace& t) {
            if (handle == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
            if (*handle != nullptr) {
                t.Write("handle", static_cast<const void*>(*handle));
                return LUMO_OK;
            }
            *handle = new lumoJ2kEncoderFfmpegWrapperHandleStruct();
            t.Write("handle", static_cast<const void*>(*handle));
            return (*handle)->processor.Create(pixelFmt, options);
        });
}

LUMO_API lumoStatus_t lumoJ2kEncoderFfmpegWrapperSendFrame(lumoJ2kEncoderFfmpegWrapperHandle_t handle, AVPacket* packet,
                                                           AVFrame* frame) {
    return Traced("J2K Encoder Ffmpeg Wrapper. Send Frame", PairArgs(handle, packet, frame),
                  [&](J2kFfmpegWrapperTrace& t) {
                      Check(handle);
                      const lumoStatus_t s = handle->processor.AddNewFrame(packet, frame);
                      Settle(t);
                      return s;
                  });
}

LUMO_API lumoStatus_t lumoJ2kEncoderFfmpegWrapperReceivePacket(lumoJ2kEncoderFfmpegWrapperHandle_t handle,
                                                               AVPacket** packet, AVFrame** frame) {
    return Traced("J2K Encoder Ffmpeg Wrapper. Receive Packet", HandleArgs(handle), [&](J2kFfmpegWrapperTrace& t) {
        Check(handle);
        if (packet == nullptr || frame == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
        const lumoStatus_t s = handle->processor.ReceivePacket(packet, frame);
        PairLines(t, *packet, *frame);
        Settle(t);
        return s;
    });
}

LUMO_API lumoStatus_t lumoJ2kEncoderFfmpegWrapperDestroy(lumoJ2kEncoderFfmpegWrapperHandle_t handle) {
    return DestroyTraced("J2K Encoder Ffmpeg Wrapper. Destroy", handle);
}

LUMO_API lumoStatus_t lumoJ2kDecoderFfmpegWrapperCreate(lumoJ2kDecoderFfmpegWrapperHandle_t* handle,
                                                        lumoJ2kImageInfo_t* imageInfo,
                                                        lumoJ2kDecoderFfmpegWrapperOptions_t* options) {
    return Traced(
        "J2K Decoder Ffmpeg Wrapper. Create",
        [&](J2kFfmpegWrapperTrace& t) { t.Write("Options", static_cast<const void*>(options)); },
        [&](J2kFfmpegWrapperTrace& t) {
            if (handle == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
            if (*handle != nullptr) {
                t.Write("handle", static_cast<const void*>(*handle));
                return LUMO_OK;
            }
            *handle = new lumoJ2kDecoderFfmpegWrapperHandleStruct();
            const lumoStatus_t s = (*handle)->processor.Create(imageInfo, options);
            t.Write("Status", s);
            t.Write("handle", static_cast<const void*>(*handle));
            return s;
        });
}

LUMO_API lumoStatus_t lumoJ2kDecoderFfmpegWrapperSendPacket(lumoJ2kDecoderFfmpegWrapperHandle_t handle,
                                                            AVPacket* packet, AVFrame* frame) {
    return Traced("J2K Decoder Ffmpeg Wrapper. Send Packet", PairArgs(handle, packet, frame),
                  [&](J2kFfmpegWrapperTrace& t) {
                      Check(handle);
                      const lumoStatus_t s = handle->processor.AddNewPacket(packet, frame);
                      t.Write("Status", s);
                      Settle(t);
                      return s;
                  });
}

LUMO_API lumoStatus_t lumoJ2kDecoderFfmpegWrapperReceiveFrame(lumoJ2kDecoderFfmpegWrapperHandle_t handle,
                                                              AVPacket** packet, AVFrame** frame) {
    return Traced("J2K Decoder Ffmpeg Wrapper. Receive Frame", HandleArgs(handle), [&](J2kFfmpegWrapperTrace& t) {
        Check(handle);
        if (packet == nullptr || frame == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
        const lumoStatus_t s = handle->processor.ReceiveFrame(packet, frame);
        t.Write("Status", s);
        PairLines(t, *packet, *frame);
        Settle(t);
        return s;
    });
}

LUMO_API lumoStatus_t lumoJ2kDecoderFfmpegWrapperDestroy(lumoJ2kDecoderFfmpegWrapperHandle_t handle) {
    return DestroyTraced("J2K Decoder Ffmpeg Wrapper. Destroy", handle);
}

// JpegExports.cpp - the exported functions of the JPEG encoder and decoder families
#include "JpegCodec.h"
#include "JpegDecoder.h"
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace {

// The encoder class of a source format: I8, RGB8, I12 or planar 12-bit RGB.
IEncoder* MakeEncoder(const lumoDeviceSurfaceBuffer_t* src) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    switch (src->surfaceFmt) {
        case LUMO_I8:
            return new JpegEncoder<SurfaceTrait<LUMO_I8>>();
        case LUMO_RGB8:
            return new JpegEncoder<SurfaceTrait<LUMO_RGB8>>();
        case LUMO_I12:
            return new JpegEncoder<SurfaceTrait<LUMO_I12>>();
        case LUMO_RGB12_PLANAR:
            return new JpegEncoder<SurfaceTrait<LUMO_RGB12_PLANAR>>();
        default:
            LUMO_THROW(LUMO_INVALID_VALUE);
    }
}

IDecoder* MakeDecoder(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight, bool check,
                      lumoDeviceSurfaceBuffer_t** dst) {
    switch (format) {
        case LUMO_I8:
            return new JpegDecoder<SurfaceTrait<LUMO_I8>>(maxWidth, maxHeight, check, dst);
        case LUMO_RGB8:
            return new JpegDecoder<SurfaceTrait<LUMO_RGB8>>(maxWidth, maxHeight, check, dst);
        case LUMO_CRCBY:
            return new JpegDecoder<SurfaceTrait<LUMO_CRCBY>>(maxWidth, maxHeight, check, dst);
        case LUMO_YCBCR:
            return new JpegDecoder<SurfaceTrait<LUMO_YCBCR>>(maxWidth, maxHeight, check, dst);
        case LUMO_C3X32:
            return new JpegDecoder<SurfaceTrait<LUMO_C3X32>>(maxWidth, maxHeight, check, dst);
        default:
            LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    }
}

template <class Record>
lumoStatus_t EncodeCall(lumoJpegEncoderHandle_t handle, unsigned quality, Record* info, bool async) {
    return frame::Work(
        trace, async ? "JPEG encoder. Encode async" : "JPEG encoder. Encode", handle,
        [&](SdkTrace& t) {
            t.Write("quality", quality);
            t.Write(info);
        },
        [&](lumoJpegEncoderHandleStruct& h) { h.component->Encode(quality, async, info); });
}

template <class Record>
lumoStatus_t EncodeWithTableCall(lumoJpegEncoderHandle_t handle, lumoJpegQuantState_t* quantState, Record* info,
                                 bool async) {
    return frame::Work(
        trace, "JPEG encoder. Encode", handle,
        [&](SdkTrace& t) {
            t.Write(info);
            t.Write(quantState);
        },
        [&](lumoJpegEncoderHandleStruct& h) { h.component->Encode(quantState, async, info); });
}

}  // namespace

LUMO_API lumoStatus_t lumoJpegEncoderCreate(lumoJpegEncoderHandle_t* handle, unsigned maxWidth, unsigned maxHeight,
                                            lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::Create(
        trace, "JPEG encoder. Create", handle,
        [&](SdkTrace& t) {
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
        },
        [&](lumoJpegEncoderHandleStruct& h) {
            h.component = MakeEncoder(srcBuffer);
            h.component->Create(maxWidth, maxHeight, srcBuffer);
        },
        [](SdkTrace&, lumoJpegEncoderHandleStruct&) {});
}

LUMO_API lumoStatus_t lumoJpegEncode(lumoJpegEncoderHandle_t handle, unsigned quality, lumoJfifInfo_t* info) {
    return EncodeCall(handle, quality, info, false);
}

LUMO_API lumoStatus_t lumoJpegEncodeAsync(lumoJpegEncoderHandle_t handle, unsigned quality, lumoJfifInfoAsync_t* info) {
    return EncodeCall(handle, quality, info, true);
}

LUMO_API lumoStatus_t lumoJpegEncodeWithQuantTable(lumoJpegEncoderHandle_t handle, lumoJpegQuantState_t* quantState,
                                                   lumoJfifInfo_t* info) {
    return EncodeWithTableCall(handle, quantState, info, false);
}

LUMO_API lumoStatus_t lumoJpegEncodeAsyncWithQuantTable(lumoJpegEncoderHandle_t handle,
                                                        lumoJpegQuantState_t* quantState, lumoJfifInfoAsync_t* info) {
    return EncodeWithTableCall(handle, quantState, info, true);
}

LUMO_API lumoStatus_t lumoJpegEncoderChangeSrcBuffer(lumoJpegEncoderHandle_t handle,
                                                     lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::Work(
        trace, "JPEG Encoder. Change source buffer", handle,
        [&](SdkTrace& t) { t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer)); },
        [&](lumoJpegEncoderHandleStruct& h) { h.component->ChangeSrcBuffer(srcBuffer, trace); }, frame::Sync::None);
}

LUMO_API lumoStatus_t lumoJpegEncoderGetAllocatedGpuMemorySize(lumoJpegEncoderHandle_t handle, size_t* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoJpegEncoderDestroy(lumoJpegEncoderHandle_t handle) {
    return frame::Destroy(trace, "JPEG encoder", handle);
}

LUMO_API lumoStatus_t lumoJpegDecoderCreate(lumoJpegDecoderHandle_t* handle, lumoSurfaceFormat_t surfaceFmt,
                                            unsigned maxWidth, unsigned maxHeight, bool checkBytestream,
                                            lumoDeviceSurfaceBuffer_t** dstBuffer) {
    return frame::Create(
        trace, "JPEG decoder. Create", handle,
        [&](SdkTrace& t) {
            t.Write("surface format", surfaceFmt);
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
            t.Write("check Bytestream", checkBytestream);
        },
        [&](lumoJpegDecoderHandleStruct& h) {
            frame::RequireOut(dstBuffer);
            h.component = MakeDecoder(surfaceFmt, maxWidth, maxHeight, checkBytestream, dstBuffer);
        },
        [&](SdkTrace& t, lumoJpegDecoderHandleStruct&) {
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(*dstBuffer));
        });
}

LUMO_API lumoStatus_t lumoJpegDecode(lumoJpegDecoderHandle_t handle, lumoJfifInfo_t* info) {
    return frame::Work(
        trace, "JPEG decoder. Decode", handle, [](SdkTrace&) {},
        [&](lumoJpegDecoderHandleStruct& h) {
            h.component->Decode(info);
            trace.Write(info);
        });
}

LUMO_API lumoStatus_t lumoJpegDecoderGetAllocatedGpuMemorySize(lumoJpegDecoderHandle_t handle, size_t* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoJpegDecoderDestroy(lumoJpegDecoderHandle_t handle) {
    return frame::Destroy(trace, "JPEG decoder", handle);
}

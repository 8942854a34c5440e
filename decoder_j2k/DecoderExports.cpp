// DecoderExports.cpp - the exported functions of libbrenholt_decoder_j2k: binding, header
// information and the decoder handle family
#include "DecoderTrace.h"
#include "HeaderInfo.h"
#include "J2kExceptions.h"
#include "core/CallFrame.h"
#include "core/PluginBinding.h"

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
        } catch (...) {
        }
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
    } catch (...) {
    }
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

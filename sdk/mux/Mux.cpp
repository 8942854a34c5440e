// Mux.cpp - the surface multiplexer: input checks, selection and the exported functions
#include "mux/Mux.h"

#include <string>

#include "core/CallFrame.h"
#include "core/Component.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"
#include "lumo/lumoMux.h"

namespace {

// The four properties all inputs share, checked in this order.
bool Mismatch(const lumoDeviceSurfaceBuffer_t& input, const lumoDeviceSurfaceBuffer_t& reference, unsigned index) {
    const char* message = nullptr;
    if (input.maxWidth != reference.maxWidth)
        message = "maxWidth does not match appropriate value from surface buffer ";
    else if (input.maxHeight != reference.maxHeight)
        message = "maxHeight does not match appropriate value from surface buffer ";
    else if (input.maxPitch != reference.maxPitch)
        message = "maxPitch does not match appropriate value from surface buffer ";
    else if (input.surfaceFmt != reference.surfaceFmt)
        message = "Surface format does not match appropriate value from surface buffer ";
    if (message == nullptr) return false;
    trace.WriteWithIndex(message, static_cast<int>(index));
    return true;
}

void WriteInputs(SdkTrace& t, lumoDeviceSurfaceBuffer_t* const* inputs, unsigned count) {
    t.Write("Number of inputs", count);
    if (inputs == nullptr) return;
    for (unsigned i = 0; i < count; ++i) t.Write("Buffer", inputs[i]);
}

}  // namespace

void lumoMuxHandleStruct::Create(lumoDeviceSurfaceBuffer_t** srcBuffers, unsigned numberOfInputs,
                                 lumoDeviceSurfaceBuffer_t** dst) {
    if (numberOfInputs == 0) {
        trace.WriteMessage("NumberOfInputs has to be 1 or greater");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    if (srcBuffers == nullptr) {
        trace.WriteMessage("srcBuffers array has not to be NULL");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    frame::RequireOut(dst);
    inputs = new lumoDeviceSurfaceBuffer_t*[numberOfInputs];
    madeFormats.reset(new lumoSurfaceFormat_t[numberOfInputs]);
    count = numberOfInputs;
    const lumoDeviceSurfaceBuffer_t* reference = nullptr;
    for (unsigned i = 0; i < numberOfInputs; ++i) {
        lumoDeviceSurfaceBuffer_t* input = srcBuffers[i];
        if (input == nullptr) {
            const std::string message = "\tsrcBuffers[" + std::to_string(i) + "] has not to be NULL";
            trace.WriteMessage(message.c_str());
            LUMO_THROW(LUMO_INVALID_VALUE);
        }
        // A reference without its full geometry is replaced by the next input instead of
        // being compared against.
        if (reference != nullptr && reference->maxWidth != 0 && reference->maxHeight != 0 && reference->maxPitch != 0) {
            if (Mismatch(*input, *reference, i)) LUMO_THROW(LUMO_INVALID_FORMAT);
        } else {
            reference = input;
        }
        inputs[i] = input;
        madeFormats[i] = input->surfaceFmt;
    }
    output = new lumoDeviceSurfaceBuffer_t(inputs[0]);
    output->Replace(inputs[0]);
    *dst = output;
}

void lumoMuxHandleStruct::Select(unsigned index) {
    if (index >= count) {
        trace.WriteMessage("Index of source buffer is out of range");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    // The output never relays a format the components behind it were not made for.
    RequireSourceFormat(inputs[index], madeFormats[index], trace);
    output->Replace(inputs[index]);
}

LUMO_API lumoStatus_t lumoMuxCreate(lumoMuxHandle_t* handle, lumoDeviceSurfaceBuffer_t** srcBuffers,
                                    unsigned numberOfInputs, lumoDeviceSurfaceBuffer_t** dstBuffer) {
    return frame::Create(
        trace, "Mux. Create", handle, [&](SdkTrace& t) { WriteInputs(t, srcBuffers, numberOfInputs); },
        [&](lumoMuxHandleStruct& h) { h.Create(srcBuffers, numberOfInputs, dstBuffer); },
        [&](SdkTrace& t, lumoMuxHandleStruct&) { t.Write("destination buffer", *dstBuffer); });
}

// The inputs and the index are traced after the handle check; selecting launches nothing.
LUMO_API lumoStatus_t lumoMuxSelect(lumoMuxHandle_t handle, unsigned index) {
    return frame::Work(
        trace, "Mux. Select", handle, [](SdkTrace&) {},
        [&](lumoMuxHandleStruct& h) {
            if (trace.IsActive()) {
                WriteInputs(trace, h.inputs, h.count);
                trace.Write("Selected input", index);
            }
            h.Select(index);
        },
        frame::Sync::None);
}

LUMO_API lumoStatus_t lumoMuxDestroy(lumoMuxHandle_t handle) { return frame::Destroy(trace, "Mux", handle); }

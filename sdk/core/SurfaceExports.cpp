// SurfaceExports.cpp - the exported functions on device surface descriptors
#include "lumo/lumoSurface.h"

#include "core/CallFrame.h"
#include "core/lumoDeviceSurfaceBuffer.h"

// Creates, destroys and describes device surface descriptors, each of these bodies running inside
// frame::Untraced, which supplies the returned status. Creation converts the caller's format to
// the internal one and allocates the descriptor with new; the destroy call deletes it and clears
// the caller's handle. The two calls for external and raw device memory ignore their arguments and
// answer LUMO_INVALID_VALUE.
LUMO_API lumoStatus_t lumoDeviceSurfaceBufferStubCreate(lumoSurfaceFormat_t format, unsigned width, unsigned height,
                                                        lumoDeviceSurfaceBuffer_t** buffer) {
    return frame::Untraced([&] {
        frame::RequireOut(buffer);
        *buffer = new lumoDeviceSurfaceBuffer_t(width, height, GetInternalSurfaceFromUser(format));
    });
}

LUMO_API lumoStatus_t lumoDeviceSurfaceBufferStubDestroy(lumoDeviceSurfaceBuffer_t** buffer) {
    return frame::Untraced([&] {
        frame::RequireOut(buffer);
        // Deleting null does nothing, so a second destroy through the same variable frees nothing
        // more. Other copies of the pointer are not cleared.
        delete *buffer;
        *buffer = nullptr;
    });
}

LUMO_API lumoStatus_t lumoGetDeviceSurfaceBufferInfo(const lumoDeviceSurfaceBuffer_t* buffer,
                                                     lumoDeviceSurfaceBufferInfo_t* info) {
    return frame::Untraced([&] {
        frame::RequireOut(info);
        *info = lumoDeviceSurfaceBufferInfo_t{};
        // The caller's struct is already zeroed, so a null descriptor reads as all zeros.
        if (buffer == nullptr) return;
        info->surfaceFmt = static_cast<uint32_t>(buffer->surfaceFmt);
        info->width = buffer->width;
        info->height = buffer->height;
        info->pitch = buffer->pitch;
        info->maxWidth = buffer->maxWidth;
        info->maxHeight = buffer->maxHeight;
        info->maxPitch = buffer->maxPitch;
    });
}

LUMO_API lumoStatus_t lumoSetExternalBufferToDeviceSurfaceBuffer(lumoDeviceSurfaceBuffer_t* /*buffer*/,
                                                                 void* /*pointer*/, unsigned /*pitch*/) {
    return LUMO_INVALID_VALUE;
}

LUMO_API lumoStatus_t lumoGetDeviceBufferFromDeviceSurfaceBuffer(lumoDeviceSurfaceBuffer_t* /*buffer*/,
                                                                 void** /*pointer*/) {
    return LUMO_INVALID_VALUE;
}

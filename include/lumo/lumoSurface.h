/* lumoSurface.h - exported functions on device surface descriptors */
#ifndef LUMO_SURFACE_H
#define LUMO_SURFACE_H

#include "lumoBase.h"

/* A descriptor without memory, of the given format (12- and 16-bit RGB become the
   library's planar formats) and maximum size; the caller owns it. */
LUMO_API lumoStatus_t lumoDeviceSurfaceBufferStubCreate(lumoSurfaceFormat_t format, unsigned width, unsigned height,
                                                        lumoDeviceSurfaceBuffer_t** buffer);
/* Deletes a stub descriptor and sets the caller's pointer to null; a null pointer is left alone. */
LUMO_API lumoStatus_t lumoDeviceSurfaceBufferStubDestroy(lumoDeviceSurfaceBuffer_t** buffer);
/* Format and geometry of a descriptor; a null descriptor gives seven zeros. */
LUMO_API lumoStatus_t lumoGetDeviceSurfaceBufferInfo(const lumoDeviceSurfaceBuffer_t* buffer,
                                                     lumoDeviceSurfaceBufferInfo_t* info);
/* Not supported: always LUMO_INVALID_VALUE. */
LUMO_API lumoStatus_t lumoSetExternalBufferToDeviceSurfaceBuffer(lumoDeviceSurfaceBuffer_t* buffer, void* pointer,
                                                                 unsigned pitch);
/* Not supported: always LUMO_INVALID_VALUE. */
LUMO_API lumoStatus_t lumoGetDeviceBufferFromDeviceSurfaceBuffer(lumoDeviceSurfaceBuffer_t* buffer, void** pointer);

#endif

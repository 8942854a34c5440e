// ImageFilterFactory.h - the handle of the image-filter family and the factory that maps a
// filter type and a source format to the filter class that serves them
#pragma once

#include <cstdint>

#include "ImageFilterBase.h"
#include "core/HandleSignature.h"
#include "lumo/lumoBase.h"

// True when the factory accepts `format` as the source of `type` (types 1 and 43 accept any).
bool IsFilterSourceFormat(lumoImageFilterType_t type, lumoSurfaceFormat_t format);

// The new, not yet created filter of a type for a source format. A type outside 1..46:
// LUMO_INVALID_VALUE; a format outside the type's list, or a type this library does not
// build: LUMO_UNSUPPORTED_SURFACE.
IImageFilter* MakeImageFilter(lumoImageFilterType_t type, lumoSurfaceFormat_t format);

// The caller's handle: the signature, then the filter it owns.
struct lumoImageFiltersHandleStruct {
    uint32_t signature = kLumoHandleSignature;
    IImageFilter* filter = nullptr;

    lumoImageFiltersHandleStruct() = default;
    ~lumoImageFiltersHandleStruct() { delete filter; }
    lumoImageFiltersHandleStruct(const lumoImageFiltersHandleStruct&) = delete;
    lumoImageFiltersHandleStruct& operator=(const lumoImageFiltersHandleStruct&) = delete;

    // The factory: builds the filter of the type for the source's format and creates it. On
    // failure the filter is deleted (its destructor frees what it allocated) and nothing stays.
    void Build(lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
               lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer);

    void GetAllocatedGpuMemorySize(unsigned long* size) const;
};

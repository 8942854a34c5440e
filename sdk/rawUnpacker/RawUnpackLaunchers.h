// RawUnpackLaunchers.h - launchers of the raw unpacking kernels
#pragma once

#include "lumo/lumoBase.h"

// Both take the raw format, the destination format (I10, I12 or I16), device pointers and
// byte pitches (multiples of 4: the kernels walk 32-bit words), run one kernel over width x
// height on the calling thread's stream and return 0. An odd width: LUMO_INVALID_VALUE; a raw
// format the launcher does not serve: LUMO_INTERNAL_ERROR; a launch failure:
// LUMO_INTERNAL_ERROR after the "Raw10Unpack" or "Raw12Unpack" line.
int GPURaw10Unpack(lumoRawFormat_t rawFormat, lumoSurfaceFormat_t dstFormat, void* dst, unsigned dstPitch,
                   const void* src, unsigned srcPitch, unsigned width, unsigned height);
int GPURaw12Unpack(lumoRawFormat_t rawFormat, lumoSurfaceFormat_t dstFormat, void* dst, unsigned dstPitch,
                   const void* src, unsigned srcPitch, unsigned width, unsigned height);

// AffineLaunchers.h - the launchers of flip, flop and the rotations
#pragma once

#include "lumo/lumoBase.h"

// Type 1 flips, 2 flops; any other type: LUMO_INTERNAL_ERROR. Ends with the launch check "Mirror".
// A source pitch that is not a multiple of 4: LUMO_UNAPPLICABLE_OPERATION.
void GPUMirror(lumoSurfaceFormat_t format, lumoAffineTransformations_t type, void* src1, void* src2, void* src3,
               unsigned srcPitch, void* dst1, void* dst2, void* dst3, unsigned dstPitch, unsigned width,
               unsigned height);
// Type 4 turns by 180 degrees, 8 and 16 by 90 to the left, 32 and 64 to the right; any other
// type: LUMO_INTERNAL_ERROR. Ends with the launch check "Rotate". Pitch rule as GPUMirror's.
void GPURotate(lumoSurfaceFormat_t format, lumoAffineTransformations_t type, void* src1, void* src2, void* src3,
               unsigned srcPitch, void* dst1, void* dst2, void* dst3, unsigned dstPitch, unsigned width,
               unsigned height);

// Checks.cpp - argument validators shared by every component
#include "core/Checks.h"

#include <cstdio>

#include "core/BaseTrace.h"
#include "core/GlobalOptions.h"
#include "core/lumoException.h"

namespace {

[[noreturn]] void Fail(const char* message, lumoStatus_t status, int line) {
    if (BaseTrace* trace = GetBaseTrace()) trace->WriteMessage(message);
    lumoException::Throw(status, __FILE__, line);
}

void CheckAligned(unsigned value, unsigned alignment, const char* format, int line) {
    const bool aligned = alignment == 0 ? value == 0 : value % alignment == 0;
    if (aligned) return;
    char message[255];
    std::snprintf(message, sizeof(message), format, alignment);
    Fail(message, LUMO_INVALID_SIZE, line);
}

}  // namespace

void CheckSurfaceWidthCompareToMaxWidth(unsigned width, unsigned limit) {
    if (width > limit) Fail("Surface width greater than MaxWidth", LUMO_INVALID_SIZE, __LINE__);
}

void CheckSurfaceHeightCompareToMaxHeight(unsigned height, unsigned limit) {
    if (height > limit) Fail("Surface height greater than MaxHeight", LUMO_INVALID_SIZE, __LINE__);
}

void CheckSurfacePitchCompareToMaxPitch(unsigned pitch, unsigned limit) {
    if (pitch > limit) Fail("Surface pitch greater than MaxPitch", LUMO_INVALID_SIZE, __LINE__);
}

void CheckBufferSizeCompareToMaxAllocated(uint64_t needed, uint64_t allocated) {
    if (needed > allocated) Fail("Buffer size greater than allocated size", LUMO_INVALID_SIZE, __LINE__);
}

void CheckSurfaceWidthCompareToMaxAlgorithmWidth(unsigned maxWidth, unsigned componentLimit) {
    if (maxWidth > componentLimit) Fail("MaxWidth exceeds max component width", LUMO_INVALID_SIZE, __LINE__);
}

void CheckSurfaceHeightCompareToMaxAlgorithHeight(unsigned maxHeight, unsigned componentLimit) {
    if (maxHeight > componentLimit) Fail("MaxHeight exceeds max component height", LUMO_INVALID_SIZE, __LINE__);
}

void CheckWidthLessComponentMin(unsigned width, unsigned componentMin) {
    if (width < componentMin)
        Fail("Output image width less than minimal width of component", LUMO_INVALID_VALUE, __LINE__);
}

void CheckHeightLessComponentMin(unsigned height, unsigned componentMin) {
    if (height < componentMin)
        Fail("Output image height less than minimal height of component", LUMO_INVALID_VALUE, __LINE__);
}

void CheckComponentMaxWidthAndSrcMaxWidth(unsigned maxWidth, unsigned sourceMaxWidth) {
    if (maxWidth != sourceMaxWidth) Fail("Input maxWidth does not match surface maxWidth", LUMO_INVALID_SIZE, __LINE__);
}

void CheckComponentMaxHeightAndSrcMaxHeight(unsigned maxHeight, unsigned sourceMaxHeight) {
    if (maxHeight != sourceMaxHeight)
        Fail("Input maxHeight does not match surface maxHeight", LUMO_INVALID_SIZE, __LINE__);
}

void CheckWidthAlign(unsigned width, unsigned alignment) {
    CheckAligned(width, alignment, "Unsupported image width. Image width has to be aligned on %u", __LINE__);
}

void CheckPitchAlign(unsigned pitch, unsigned alignment) {
    CheckAligned(pitch, alignment, "Unsupported image pitch. Image pitch has to be aligned on %u", __LINE__);
}

void CheckHeightAlign(unsigned height, unsigned alignment) {
    CheckAligned(height, alignment, "Unsupported image height. Image height has to be aligned on %u", __LINE__);
}

void CheckInputWidth(unsigned width, unsigned surfaceWidth) {
    if (width != surfaceWidth) Fail("Input width does not match surface width", LUMO_INVALID_SIZE, __LINE__);
}

void CheckInputHeight(unsigned height, unsigned surfaceHeight) {
    if (height != surfaceHeight) Fail("Input height does not match surface height", LUMO_INVALID_SIZE, __LINE__);
}

// Checks.h - argument validators: each compares one value with one limit, writes its fixed
// message to the library's trace and fails with LUMO_INVALID_SIZE or LUMO_INVALID_VALUE
#pragma once

#include <cstdint>

// width > limit: "Surface width greater than MaxWidth", 9
void CheckSurfaceWidthCompareToMaxWidth(unsigned width, unsigned limit);
// height > limit: "Surface height greater than MaxHeight", 9
void CheckSurfaceHeightCompareToMaxHeight(unsigned height, unsigned limit);
// pitch > limit: "Surface pitch greater than MaxPitch", 9
void CheckSurfacePitchCompareToMaxPitch(unsigned pitch, unsigned limit);
// needed > allocated: "Buffer size greater than allocated size", 9
void CheckBufferSizeCompareToMaxAllocated(uint64_t needed, uint64_t allocated);
// maxWidth > componentLimit: "MaxWidth exceeds max component width", 9
void CheckSurfaceWidthCompareToMaxAlgorithmWidth(unsigned maxWidth, unsigned componentLimit);
// maxHeight > componentLimit: "MaxHeight exceeds max component height", 9
void CheckSurfaceHeightCompareToMaxAlgorithHeight(unsigned maxHeight, unsigned componentLimit);
// width < componentMin: "Output image width less than minimal width of component", 7
void CheckWidthLessComponentMin(unsigned width, unsigned componentMin);
// height < componentMin: "Output image height less than minimal height of component", 7
void CheckHeightLessComponentMin(unsigned height, unsigned componentMin);
// maxWidth != sourceMaxWidth: "Input maxWidth does not match surface maxWidth", 9
void CheckComponentMaxWidthAndSrcMaxWidth(unsigned maxWidth, unsigned sourceMaxWidth);
// maxHeight != sourceMaxHeight: "Input maxHeight does not match surface maxHeight", 9
void CheckComponentMaxHeightAndSrcMaxHeight(unsigned maxHeight, unsigned sourceMaxHeight);
// width not a multiple of alignment (alignment 0: any non-zero width):
// "Unsupported image width. Image width has to be aligned on <alignment>", 9
void CheckWidthAlign(unsigned width, unsigned alignment);
// the same for a pitch: "Unsupported image pitch. Image pitch has to be aligned on <alignment>", 9
void CheckPitchAlign(unsigned pitch, unsigned alignment);
// the same for a height: "Unsupported image height. Image height has to be aligned on <alignment>", 9
void CheckHeightAlign(unsigned height, unsigned alignment);
// width != surfaceWidth: "Input width does not match surface width", 9
void CheckInputWidth(unsigned width, unsigned surfaceWidth);
// height != surfaceHeight: "Input height does not match surface height", 9
void CheckInputHeight(unsigned height, unsigned surfaceHeight);

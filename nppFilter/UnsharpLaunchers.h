// UnsharpLaunchers.h - launchers of the unsharp-mask kernels; each ends with the launch check
// and its tag
#pragma once

#include "UnsharpKernels.h"
#include "lumo/lumoNpp.h"

// The image (width x height) into the extended plane at (border1, border2), borders replicated
// (border1 left, border2 top and bottom, border3 right). Tag "Extend and copy".
void GPUExtendAndCopy(const unsigned char* src, unsigned srcPitch, unsigned char* dst, unsigned dstPitch,
                      unsigned border1, unsigned border2, unsigned border3, unsigned width, unsigned height,
                      unsigned extWidth, unsigned extHeight);

// The sharpen step, SOFT or HARD by type; 8-bit formats read input and blurred at the offset.
// `weights` is the envelope table of the source's sample range; 8-bit formats read the pair
// table `table8` (BuildSharpenTable8 of the same weights) instead when it is not null. Tag "Sharpen".
void GPUSharpen(lumoSurfaceFormat_t format, lumoNPPImageFilterType_t type, unsigned char* input, unsigned inputPitch,
                unsigned char* dst, unsigned dstPitch, unsigned char* blurred, unsigned blurredPitch, unsigned width,
                unsigned height, int offsetX, int offsetY, Envelop envelop, const float* weights,
                const uint32_t* table8 = nullptr);

// Full-range BT.601 of three 12-bit (format 13) or 16-bit (format 14) planes; any other
// format: LUMO_INVALID_VALUE. Tag "RGB to YCbCr" for both directions.
void GPURgb2YCbCr(lumoSurfaceFormat_t format, unsigned short* srcR, unsigned short* srcG, unsigned short* srcB,
                  unsigned srcPitch, unsigned short* dstY, unsigned short* dstCb, unsigned short* dstCr,
                  unsigned dstPitch, unsigned width, unsigned height);
void GPUYCbCr2Rgb(lumoSurfaceFormat_t format, unsigned short* srcY, unsigned short* srcCb, unsigned short* srcCr,
                  unsigned srcPitch, unsigned short* dstR, unsigned short* dstG, unsigned short* dstB,
                  unsigned dstPitch, unsigned width, unsigned height);

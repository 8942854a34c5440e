// LutLaunchers.h - launchers of the one-dimensional table kernels: argument checks, kernel
// choice by filter type and format, launch geometry, launch check
#pragma once

#include "lumo/lumoBase.h"

// 8-bit sources (types 2 to 7): I8 or interleaved RGB8 into I8, RGB8 or 16-bit planes.
// `table` is the record's device address (colour records: R, G, B one after another).
void GPULut(lumoSurfaceFormat_t format, lumoImageFilterType_t type, const void* src, unsigned srcPitch, void* dstR,
            void* dstG, void* dstB, unsigned dstPitch, unsigned width, unsigned height, const void* table);

// 10- to 16-bit sources to 16-bit planes with tables in device memory (types 9, 13 to 16, 18,
// 20, 21); G and B tables may be null for one-table types.
void GPULut16(lumoSurfaceFormat_t format, lumoImageFilterType_t type, const void* srcR, const void* srcG,
              const void* srcB, unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch,
              unsigned width, unsigned height, const unsigned short* tableR, const unsigned short* tableG,
              const unsigned short* tableB);

// The full-range tables (types 25, 26) read through texture objects: textures[0..2] are the R,
// G and B handles, 0 meaning none (G and B then read through R).
void GPULut16(lumoSurfaceFormat_t format, lumoImageFilterType_t type, const void* srcR, const void* srcG,
              const void* srcB, unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch,
              unsigned width, unsigned height, const unsigned long long* textures);

// 12- and 16-bit sources to I8 or interleaved RGB8 (types 11, 12, 22, 23).
void GPULutTo8(lumoSurfaceFormat_t format, lumoImageFilterType_t type, const void* srcR, const void* srcG,
               const void* srcB, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width, unsigned height,
               const unsigned char* tableR, const unsigned char* tableG, const unsigned char* tableB);

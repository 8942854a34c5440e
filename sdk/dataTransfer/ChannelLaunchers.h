// ChannelLaunchers.h - launchers of the channel kernels of import and export
#pragma once

#include "lumo/lumoBase.h"

// Each launcher runs one kernel over width x height on the calling thread's stream, checks the
// launch (LUMO_INTERNAL_ERROR with its tag on failure) and returns 0. Pointers are device
// addresses, pitches bytes. An empty image launches nothing.

// R/B exchange of 3-byte pixels; source and destination may be the same rows. Tag
// "GPUColorChannelReplace".
int GPUColorChannelReplace(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                           unsigned width, unsigned height);
// Interleaved 16-bit RGB into three planes; the format must be RGB12 or RGB16, else
// LUMO_INTERNAL_ERROR. Tag "Color channel Splitter".
int GPUColorChannelSplit(lumoSurfaceFormat_t format, void* r, void* g, void* b, unsigned planePitch, const void* src,
                         unsigned srcPitch, unsigned width, unsigned height);
// Three 16-bit planes into interleaved RGB: format 13 or 14; any other format launches
// nothing. Tag "Color Channel Merger".
int GPUColorChannelMerge(lumoSurfaceFormat_t format, void* dst, unsigned dstPitch, const void* r, const void* g,
                         const void* b, unsigned planePitch, unsigned width, unsigned height);
// B, G, R, X pixels into RGB8; the format must be LUMO_BGRX8, else LUMO_INTERNAL_ERROR. Tag
// "GPUBGRXPacker".
int GPUBGRXPacker(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                  unsigned width, unsigned height);

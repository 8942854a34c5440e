// GpuMemory.h - fill, copy-with-offset and mirrored border (apron) routines over device images;
// each only queues work on the calling thread's default stream and returns LUMO_OK, failures
// are raised as lumoException
#pragma once

#include <cuda_runtime.h>

#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoBase.h"

// Fills the whole image with the value (x: single channel or R / first plane, y: G, z: B).
// Rows are written in whole 32-bit words, so up to one word past the width (never past the
// pitch) takes the value too. Formats I8, I12, I16, RGB8 and the planar 13 and 14; any other:
// LUMO_INVALID_VALUE, nothing written.
lumoStatus_t GpuMemset(ImageInfo image, uint3 value);

// Fills the top and bottom bands (apron.y rows) and the left and right strips (apron.x
// columns) with the value. The strips are written in whole words and the right one starts
// at a multiple of 4 columns, so up to 3 image columns next to each strip take the value as
// well: write the image after the fill.
lumoStatus_t GpuApronMemset(ImageInfo image, uint3 value, uint2 apron);

// Copies the source into the destination with its top-left pixel at (offset.x, offset.y);
// every plane of the planar formats. Formats other than 0..5, 13, 14 copy nothing.
lumoStatus_t MemCopyWithOffset(ImageInfo source, ImageInfo destination, uint2 offset);

// One plane of the above: offset.x in bytes, offset.y in rows; only the image bytes of the
// destination change.
lumoStatus_t GpuMemCopyWithOffset(void* destination, unsigned destinationPitch, const void* source,
                                  unsigned sourcePitch, uint2 offset, unsigned widthBytes, unsigned height);

// Copies the image to the offset and fills `bands` mirrored rows above and below it
// (formats 0..4; any other copies nothing). With offset.y = bands + 1 (the odd row parity of
// a Bayer extension) the bands + 1 rows above the image are filled, each from the image row
// of the same Bayer phase: row offset.y-1-k from row offset.y+1+k.
lumoStatus_t MemCopyWithOffsetAndFillApronVertically(ImageInfo source, ImageInfo destination, unsigned bands,
                                                     uint2 offset);

// Copy form of the above for one plane: one 2D copy (skipped for a null source, so the
// bands can be refilled around an image already in place), then one copy per band row.
lumoStatus_t CudaMemCopyWithOffsetAndFillApronVertically(const void* source, unsigned sourcePitch, void* destination,
                                                         unsigned destinationPitch, unsigned bands, uint2 offset,
                                                         unsigned widthBytes, unsigned height);

// Single-launch form (note the destination first); the same rows as the copy form. No launch
// check of its own.
lumoStatus_t GpuMemCopyWithOffsetAndFillApronVertically(void* destination, unsigned destinationPitch,
                                                        const void* source, unsigned sourcePitch, unsigned bands,
                                                        uint2 offset, unsigned widthBytes, unsigned height);

// Fills, in place on every row of an extended plane of width x height samples, the
// apron + extra columns left of the image and the apron columns right of it, mirrored about
// the first and last image columns. Formats 0..4; an apron of 0 or of 16 and more launches
// nothing.
lumoStatus_t GpuCopyApron(lumoSurfaceFormat_t format, uint32_t* plane, unsigned pitch, unsigned width, unsigned height,
                          unsigned apron, unsigned extra);
template <unsigned F>
lumoStatus_t GpuCopyApron(uint32_t* plane, unsigned pitch, unsigned width, unsigned height, unsigned apron,
                          unsigned extra);

// The image at (apron.x, apron.y) of an extended plane of at least (w + 2 apron.x) x
// (h + 2 apron.y), with mirrored borders on every side. Formats 0..4; any other leaves the
// destination untouched.
lumoStatus_t ExtendImageWithApronCopy(ImageInfo source, ImageInfo destination, uint2 apron);

// The Bayer form: the image at (apron + parity.x, apron + parity.y) of an extended plane of
// at least (w + parity.x + 2 apron) x (h + parity.y + 2 apron). Every border sample is the
// mirror of an image sample of the same Bayer phase, on all four sides and at any parity.
lumoStatus_t ExtendBayerImageWithApronCopy(ImageInfo source, ImageInfo destination, unsigned apron, uint2 parity);

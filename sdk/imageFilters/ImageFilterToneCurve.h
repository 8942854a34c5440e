// ImageFilterToneCurve.h - hue-preserving tone curve on planar 16-bit RGB (filter type 30): a
// 1024-entry curve on the largest and smallest channel, the middle one kept in proportion
#pragma once

#include "ImageFilterBase.h"

#include <cstdint>
#include <memory>

// Entries of the expanded curve: one per 16-bit value and one of padding (vector rows read
// each entry together with the next).
constexpr unsigned kToneCurveEntries = 65537;

// The forms of a 1024-entry curve the kernel reads: the curve of every 16-bit value (one look-up a
// sample), and the entries offset by -2^15 that its AVX-512 rows of 32 pixels blend from instead
// (2 KB stay in the first-level cache, 128 KB do not).
struct ToneCurveExpansion {
    uint16_t table[1024];
    int16_t entries[1025];  // the table offset by -2^15, one entry of padding equal to the last
    uint16_t curve[kToneCurveEntries];  // the curve of every 16-bit value, one entry of padding
    bool valid = false;
};

// Fills `entries` and `curve` of `e` from the 1024 entries of a host table.
void ExpandToneCurve(const unsigned short* table, ToneCurveExpansion& e);

// Pitches in bytes, `table` the 1024 entries on the device (the GPU form stages them), `curve`
// and `entries` a ToneCurveExpansion's on the device (the fused pass reads them); a null one or a
// format other than planar 16-bit RGB: LUMO_INTERNAL_ERROR.
int GPUToneCurve(lumoSurfaceFormat_t format, unsigned short* srcR, unsigned short* srcG, unsigned short* srcB,
                 unsigned srcPitch, unsigned short* dstR, unsigned short* dstG, unsigned short* dstB, unsigned dstPitch,
                 unsigned width, unsigned height, const unsigned short* table, const unsigned short* curve,
                 const short* entries);

class ImageFilterToneCurve : public ImageFilterBase {
public:
    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;
    // Uploads the caller's 1024 entries; null keeps the table.
    void ToneCurveTableReinit(void* table);

private:
    DeviceMem<unsigned short> table;
    DeviceMem<unsigned short> curve;  // the expansion's curve and entries, on the device
    DeviceMem<short> entries;
    std::unique_ptr<ToneCurveExpansion> expanded;  // host copy of the last record expanded
    MemSpace<DeviceAllocator> expansionMemory;
};

IImageFilter* MakeToneCurveFilter(lumoSurfaceFormat_t format);

// ImageFilterColorSaturation.h - colour saturation in HSL (type 36) or HSV (type 37): three
// 1024-entry float tables on the device, each applied to its component by replace, add or multiply
#pragma once

#include "ImageFilterBase.h"
#include "lumo/lumoImageFilters.h"

// Launchers, pitches in bytes; type 36 runs the HSL kernels, any other type the HSV ones. Each
// ends with LogCudaError and its own name.
int GPUColorSaturation8(lumoImageFilterType_t type, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                        unsigned width, unsigned height, const float* tableH, const float* tableS, const float* tableL,
                        const lumoColorSaturationOperationType_t (&operation)[3],
                        const lumoColorSaturationChannelType_t (&channel)[3]);
// Planar 12-bit (format 13) or 16-bit (14); a null second or third plane: LUMO_INTERNAL_ERROR.
// `paddedTables`: each table holds a 1025th entry equal to entry 1023; bit k of `unitTables`:
// every entry of table k lies in [+0, 1] (see UnitSaturationTables); of `nonNegativeTables`: no
// entry of table k lies below zero; of `rampTables`: table k follows `rampSteps[k]` and
// `rampStepsLow[k]` (see RampSaturationTables); `hueInside`: see HueTableInside.
int GPUColorSaturation12(lumoSurfaceFormat_t format, lumoImageFilterType_t type, const void* srcR, const void* srcG,
                         const void* srcB, unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch,
                         unsigned width, unsigned height, const float* tableH, const float* tableS, const float* tableL,
                         const lumoColorSaturationOperationType_t (&operation)[3],
                         const lumoColorSaturationChannelType_t (&channel)[3], unsigned flatTables = 0,
                         const float* flatValues = nullptr, bool paddedTables = false, unsigned unitTables = 0,
                         unsigned nonNegativeTables = 0, unsigned rampTables = 0, const float* rampSteps = nullptr,
                         const float* rampStepsLow = nullptr, bool hueInside = false);

// Bit k set when every entry of table k holds the same bits; `values[k]` is then that entry.
unsigned FlatSaturationTables(const float (&tables)[3][1024], float (&values)[3]);
// Bit k set when every entry of table k lies in [+0, 1] (no -0, no NaN).
unsigned UnitSaturationTables(const float (&tables)[3][1024]);
// Bit k set when no entry of table k compares below zero (NaN and -0 may occur).
unsigned NonNegativeSaturationTables(const float (&tables)[3][1024]);
// Bit k set when table k holds entry i = i (a + b) for every i, as the AVX-512 rows compute it:
// with b = 0 and a = entry 1 (entry i = i a, each product rounded once), or with a + b carrying
// the leading 48 bits of t / 1023, t = entry 1023 (entry i = i t / 1023 correctly rounded where
// i t is exact); `steps[k]` and `stepsLow[k]` then hold a and b. Always 0 on hosts whose rows
// read every table.
unsigned RampSaturationTables(const float (&tables)[3][1024], float (&steps)[3], float (&stepsLow)[3]);
// True when every value a read of the hue table can blend lies in [+0, 360], so that a hue it
// replaces needs no wrap; always false on hosts whose rows check every hue.
bool HueTableInside(const float (&table)[1024]);

template <class Trait>
class ImageFilterColorSaturation : public ImageFilterBase {
public:
    ImageFilterColorSaturation() = default;
    ~ImageFilterColorSaturation() override = default;

    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;
    virtual int KernelCall();

    // Traces the record; a record uploads its tables and keeps its operations and selectors.
    void ParametersReload(const lumoColorSaturation_t* record);

private:
    DeviceMem<float> table[3];  // 1024 entries and a copy of the last
    lumoColorSaturationOperationType_t operation[3] = {LUMO_OP_REPLACE, LUMO_OP_REPLACE, LUMO_OP_REPLACE};
    lumoColorSaturationChannelType_t channel[3] = {LUMO_SATURATION_CHANNEL_H, LUMO_SATURATION_CHANNEL_H,
                                                   LUMO_SATURATION_CHANNEL_H};
    // Tables of one value (see FlatSaturationTables): the vector rows read no entries of those.
    unsigned flatTables = 0;
    float flatValues[3] = {0.0f, 0.0f, 0.0f};
    unsigned unitTables = 0;  // see UnitSaturationTables
    unsigned nonNegativeTables = 0;  // see NonNegativeSaturationTables
    // Tables the vector rows compute (see RampSaturationTables).
    unsigned rampTables = 0;
    float rampSteps[3] = {0.0f, 0.0f, 0.0f};
    float rampStepsLow[3] = {0.0f, 0.0f, 0.0f};
    bool hueInside = false;  // see HueTableInside
};

// The colour-saturation filter of a source format (RGB8, planar 12- and 16-bit RGB), or null.
IImageFilter* MakeColorSaturationFilter(lumoSurfaceFormat_t format);

// dng_hue_sat_map.h - hue/saturation/value delta tables of camera profiles
#pragma once

#include "dng_types.h"

#include <vector>

class dng_hue_sat_map {
public:
    // One table entry: hue shift in degrees, saturation and value scales.
    struct HSBModify {
        real32 fHueShift = 0.0f;
        real32 fSatScale = 1.0f;
        real32 fValScale = 1.0f;
    };

    dng_hue_sat_map() = default;

    uint32 HueDivisions() const { return fHueDivisions; }
    uint32 SatDivisions() const { return fSatDivisions; }
    uint32 ValDivisions() const { return fValDivisions; }
    void GetDivisions(uint32& hue, uint32& sat, uint32& val) const;
    // Resizes the table; every entry becomes (0, 1, 1). A division of 0 (or sizes whose product
    // exceeds 2^24 entries) leaves an empty, invalid table.
    void SetDivisions(uint32 hue, uint32 sat, uint32 val = 1);
    // Empties the table (all divisions 0, data released).
    void SetInvalid();
    // At least one hue and value division, two saturation divisions, and data.
    bool IsValid() const;
    bool NotValid() const { return !IsValid(); }

    // The entry at a grid point. The hue index wraps around the hue divisions; saturation and
    // value indices are pinned to the table. An empty table reads as (0, 1, 1).
    void GetDelta(uint32 hue, uint32 sat, uint32 val, HSBModify& modify) const;
    // Writes an entry; indices outside the table change nothing.
    void SetDelta(uint32 hue, uint32 sat, uint32 val, const HSBModify& modify);

    uint32 DeltasCount() const { return static_cast<uint32>(fDeltas.size()); }
    const HSBModify* GetConstDeltas() const { return fDeltas.empty() ? nullptr : fDeltas.data(); }

    bool operator==(const dng_hue_sat_map& m) const;
    bool operator!=(const dng_hue_sat_map& m) const { return !(*this == m); }

private:
    uint32 index(uint32 hue, uint32 sat, uint32 val) const { return (val * fHueDivisions + hue) * fSatDivisions + sat; }

    uint32 fHueDivisions = 0;
    uint32 fSatDivisions = 0;
    uint32 fValDivisions = 0;
    std::vector<HSBModify> fDeltas;  // value slowest, then hue, then saturation
};

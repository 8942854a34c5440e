// dng_hue_sat_map.cpp - hue/saturation/value delta tables
#include "dng_hue_sat_map.h"

// Keeps hue, saturation and value deltas in one flat vector addressed through index().
// SetDivisions sizes the table and must precede SetDelta, which ignores positions outside it,
// whereas GetDelta brings them back into range.
void dng_hue_sat_map::GetDivisions(uint32& hue, uint32& sat, uint32& val) const {
    hue = fHueDivisions;
    sat = fSatDivisions;
    val = fValDivisions;
}

void dng_hue_sat_map::SetDivisions(uint32 hue, uint32 sat, uint32 val) {
    const unsigned long long count = static_cast<unsigned long long>(hue) * sat * val;
    // A count of zero or above 2^24 empties the table; otherwise old entries are replaced by
    // defaults.
    if (count == 0 || count > (1ull << 24)) {
        SetInvalid();
        return;
    }
    fHueDivisions = hue;
    fSatDivisions = sat;
    fValDivisions = val;
    fDeltas.assign(static_cast<size_t>(count), HSBModify());
}

void dng_hue_sat_map::SetInvalid() {
    fHueDivisions = fSatDivisions = fValDivisions = 0;
    // Swapping with a temporary releases the memory, which clear() need not do.
    std::vector<HSBModify>().swap(fDeltas);
}

bool dng_hue_sat_map::IsValid() const {
    // One saturation division can be stored but does not count as valid.
    return fHueDivisions > 0 && fSatDivisions > 1 && fValDivisions > 0 && !fDeltas.empty();
}

void dng_hue_sat_map::GetDelta(uint32 hue, uint32 sat, uint32 val, HSBModify& modify) const {
    if (fDeltas.empty()) {
        modify = HSBModify();
        return;
    }
    // Hue is circular, so with 90 divisions hue 90 reads entry 0; saturation and value stop at
    // their last entry. The empty check above prevents a modulo by zero.
    hue %= fHueDivisions;
    if (sat >= fSatDivisions) sat = fSatDivisions - 1;
    if (val >= fValDivisions) val = fValDivisions - 1;
    modify = fDeltas[index(hue, sat, val)];
}

void dng_hue_sat_map::SetDelta(uint32 hue, uint32 sat, uint32 val, const HSBModify& modify) {
    if (hue >= fHueDivisions || sat >= fSatDivisions || val >= fValDivisions) return;
    fDeltas[index(hue, sat, val)] = modify;
}

bool dng_hue_sat_map::operator==(const dng_hue_sat_map& m) const {
    if (fHueDivisions != m.fHueDivisions || fSatDivisions != m.fSatDivisions || fValDivisions != m.fValDivisions)
        return false;
    for (size_t i = 0; i < fDeltas.size(); ++i) {
        const HSBModify& a = fDeltas[i];
        const HSBModify& b = m.fDeltas[i];
        if (a.fHueShift != b.fHueShift || a.fSatScale != b.fSatScale || a.fValScale != b.fValScale) return false;
    }
    return true;
}

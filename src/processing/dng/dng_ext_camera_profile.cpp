// dng_ext_camera_profile.cpp - profile copy and the folding of the look table into the hue/saturation tables
#include "dng_ext_camera_profile.h"

#include <cmath>
#include <cstdio>

dng_ext_camera_profile::dng_ext_camera_profile(const dng_camera_profile* profile) {
    if (!profile) return;
    SetUniqueCameraModelRestriction(profile->UniqueCameraModelRestriction());
    ClearFingerprint();
    if (!profile->Name().empty()) {
        SetName(profile->Name());
        ClearFingerprint();
    }
    SetCopyright(profile->Copyright());
    ClearFingerprint();
    SetEmbedPolicy(profile->EmbedPolicy());
    ClearFingerprint();
    SetCalibrationIlluminant1(profile->CalibrationIlluminant1());
    ClearFingerprint();
    SetColorMatrix1(profile->ColorMatrix1());
    ClearFingerprint();
    if (profile->ForwardMatrix1().NotEmpty()) {
        SetForwardMatrix1(profile->ForwardMatrix1());
        ClearFingerprint();
    }
    if (profile->ReductionMatrix1().NotEmpty()) {
        SetReductionMatrix1(profile->ReductionMatrix1());
        ClearFingerprint();
    }
    if (profile->ColorMatrix2().NotEmpty()) {
        SetCalibrationIlluminant2(profile->CalibrationIlluminant2());
        ClearFingerprint();
        SetColorMatrix2(profile->ColorMatrix2());
        ClearFingerprint();
        if (profile->ForwardMatrix2().NotEmpty()) {
            SetForwardMatrix2(profile->ForwardMatrix2());
            ClearFingerprint();
        }
        if (profile->ReductionMatrix2().NotEmpty()) {
            SetReductionMatrix2(profile->ReductionMatrix2());
            ClearFingerprint();
        }
    }
    SetProfileCalibrationSignature(profile->ProfileCalibrationSignature());
    ClearFingerprint();
    SetHueSatMapEncoding(profile->HueSatMapEncoding());
    ClearFingerprint();
    if (profile->HueSatDeltas1().IsValid()) {
        SetHueSatDeltas1(profile->HueSatDeltas1());
        ClearFingerprint();
    }
    if (profile->HueSatDeltas2().IsValid()) {
        SetHueSatDeltas2(profile->HueSatDeltas2());
        ClearFingerprint();
    }
    SetLookTableEncoding(profile->LookTableEncoding());
    ClearFingerprint();
    if (profile->LookTable().IsValid()) {
        SetLookTable(profile->LookTable());
        ClearFingerprint();
    }
    if (profile->ToneCurve().IsValid()) {
        SetToneCurve(profile->ToneCurve());
        ClearFingerprint();
    }
    SetBaselineExposureOffset(profile->BaselineExposureOffset().As_real64());
    ClearFingerprint();
    SetDefaultBlackRender(profile->DefaultBlackRender());
    ClearFingerprint();
}

void dng_ext_camera_profile::makeInvariate() {
    if (!fLookTable.IsValid()) {
        std::fputs("*** File is already invariant, nothing to do.\n", stderr);
        return;
    }
    if (fHueSatDeltas1.IsValid()) {
        combineTables(fHueSatDeltas1);
        if (fHueSatDeltas2.IsValid()) combineTables(fHueSatDeltas2);
    } else {
        fHueSatDeltas1 = fLookTable;
        fHueSatDeltas2 = fLookTable;
    }
    fLookTable.SetInvalid();
    fName += " dcpTool Invariant";
    ClearFingerprint();
}

void dng_ext_camera_profile::combineTables(dng_hue_sat_map& table) {
    const dng_hue_sat_map copy = table;
    uint32 hue = copy.HueDivisions(), sat = copy.SatDivisions(), val = copy.ValDivisions();
    if (fLookTable.HueDivisions() > hue) hue = fLookTable.HueDivisions();
    if (fLookTable.SatDivisions() > sat) sat = fLookTable.SatDivisions();
    if (fLookTable.ValDivisions() > val) val = fLookTable.ValDivisions();
    table.SetDivisions(hue, sat, val);
    if (!table.IsValid()) return;

    // Relative positions come from the resized table's own grid (the profile's hue/saturation
    // tables share their divisions, so this is the grid of table 1).
    for (uint32 v = 0; v < val; ++v)
        for (uint32 h = 0; h < hue; ++h)
            for (uint32 s = 0; s < sat; ++s) {
                real32 hueShift = 0.0f, satScale = 1.0f, valScale = 1.0f;
                getInterpolatedHSVDeltas(h, s, v, table, hueShift, satScale, valScale, copy);
                getInterpolatedHSVDeltas(h, s, v, table, hueShift, satScale, valScale, fLookTable);
                dng_hue_sat_map::HSBModify m;
                m.fHueShift = hueShift;
                m.fSatScale = satScale;
                m.fValScale = s == 0 ? 1.0f : valScale;
                table.SetDelta(h, s, v, m);
            }
    ClearFingerprint();
}

void getInterpolatedHSVDeltas(uint32 hueIndex, uint32 satIndex, uint32 valIndex, const dng_hue_sat_map& grid,
                              real32& hue, real32& sat, real32& val, const dng_hue_sat_map& table) {
    if (!table.IsValid() || grid.HueDivisions() == 0 || grid.SatDivisions() < 2) return;
    const uint32 tableHue = table.HueDivisions(), tableSat = table.SatDivisions(), tableVal = table.ValDivisions();

    const real64 s = static_cast<real64>(satIndex) / (grid.SatDivisions() - 1);
    const real64 v = grid.ValDivisions() > 1 ? static_cast<real64>(valIndex) / (grid.ValDivisions() - 1) : 0.0;
    const real64 S = s * (tableSat - 1);
    const real64 V = v * (tableVal - 1);
    const real64 H = static_cast<real64>(hueIndex) * tableHue / grid.HueDivisions();

    const uint32 h0 = static_cast<uint32>(H) % tableHue;
    const uint32 h1 = (h0 + 1) % tableHue;
    const uint32 s0 = static_cast<uint32>(S);
    const uint32 v0 = static_cast<uint32>(V);
    const real64 hf = H - std::floor(H);
    real64 sf = S - s0;
    real64 vf = V - v0;
    const bool twoSat = sf >= 1e-7 && s0 + 1 < tableSat;
    const bool twoVal = vf >= 1e-7 && v0 + 1 < tableVal;
    if (!twoSat) sf = 0.0;
    if (!twoVal) vf = 0.0;

    real64 shift = 0.0, satScale = 0.0, valScale = 0.0;
    for (int dv = 0; dv <= (twoVal ? 1 : 0); ++dv)
        for (int ds = 0; ds <= (twoSat ? 1 : 0); ++ds)
            for (int dh = 0; dh <= 1; ++dh) {
                const real64 w = (dh ? hf : 1.0 - hf) * (ds ? sf : 1.0 - sf) * (dv ? vf : 1.0 - vf);
                if (w == 0.0) continue;
                dng_hue_sat_map::HSBModify m;
                table.GetDelta(dh ? h1 : h0, s0 + ds, v0 + dv, m);
                shift += w * m.fHueShift;
                satScale += w * m.fSatScale;
                valScale += w * m.fValScale;
            }

    real64 h = hue + shift;
    if (h > 180.0)
        h -= 360.0;
    else if (h < -180.0)
        h += 360.0;
    hue = static_cast<real32>(h);
    sat = static_cast<real32>(sat * satScale);
    val = static_cast<real32>(val * valScale);
}

// Reconstruction.h - the CPU reconstruction routines: the 5/3 and 9/7 synthesis filters (the
// scalar reference of the inverse wavelet transform), a whole inverse transform of one plane,
// the component bit depths after a component transform, code-block style flags and the
// quantization style texts
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lumo/lumoDecoderJ2k.h"

namespace j2k {

enum Tier1Flags : int {
    T1_NONE = 0,
    T1_BYPASS = 1,
    T1_RESET = 2,
    T1_TERMALL = 4,
    T1_VCAUSAL = 8,
    T1_PTERM = 16,
    T1_SEGSYM = 32
};
inline Tier1Flags operator|(Tier1Flags a, Tier1Flags b) { return Tier1Flags(int(a) | int(b)); }
inline Tier1Flags& operator|=(Tier1Flags& a, Tier1Flags b) { return a = a | b; }

enum QuantizationStyle : int { NoQuantization = 0, ScalarDerived = 1, ScalarExpounded = 2 };
const char* QuantizationToString(int style);

// One-dimensional synthesis of lowCount + highCount samples (ISO/IEC 15444-1 F.3.8 with
// symmetric extension). LowPassFirst: the first output sample has an even coordinate.
class ASynthesisFilter {
public:
    virtual ~ASynthesisFilter() = default;
    virtual int GetImplementationType() const { return 0; }
    virtual int GetDataType() const = 0;  // 0 integer, 1 float
    virtual bool IsReversible() const = 0;
    virtual void Transform_LowPassFirst(void* low, int lowOffset, int lowCount, int lowStep, void* high,
                                        int highOffset, int highCount, int highStep, void* out, int outOffset,
                                        int outStep) = 0;
    virtual void Transform_HighPassFirst(void* low, int lowOffset, int lowCount, int lowStep, void* high,
                                         int highOffset, int highCount, int highStep, void* out, int outOffset,
                                         int outStep) = 0;
    // 0: 9/7, 1: 5/3; anything else: JP2Exception "Invalid wavelet type".
    static ASynthesisFilter* CreateFilter(int waveletType);
};

class SynthesisFilterCDF53 final : public ASynthesisFilter {
public:
    int GetDataType() const override { return 0; }
    bool IsReversible() const override { return true; }
    void Transform_LowPassFirst(void* l, int lo, int ln, int ls, void* h, int ho, int hn, int hs, void* o, int oo,
                                int os) override {
        Synthesize(static_cast<int*>(l) + lo, ln, ls, static_cast<int*>(h) + ho, hn, hs, static_cast<int*>(o) + oo,
                   os, 0);
    }
    void Transform_HighPassFirst(void* l, int lo, int ln, int ls, void* h, int ho, int hn, int hs, void* o, int oo,
                                 int os) override {
        Synthesize(static_cast<int*>(l) + lo, ln, ls, static_cast<int*>(h) + ho, hn, hs, static_cast<int*>(o) + oo,
                   os, 1);
    }
    // Output sample i has the coordinate parity (i + parity) & 1: even ones come from the low
    // band, odd ones from the high band.
    static void Synthesize(const int* low, int lowCount, int lowStep, const int* high, int highCount, int highStep,
                           int* out, int outStep, int parity);
};

class SynthesisFilterCDF97 final : public ASynthesisFilter {
public:
    static constexpr float alpha = -1.586134342f;
    static constexpr float beta = -0.052980118f;
    static constexpr float gamma = 0.882911076f;
    static constexpr float delta = 0.443506852f;
    static constexpr float invK = 0.812893066f;
    static constexpr float K = 1.230174105f;
    int GetDataType() const override { return 1; }
    bool IsReversible() const override { return false; }
    void Transform_LowPassFirst(void* l, int lo, int ln, int ls, void* h, int ho, int hn, int hs, void* o, int oo,
                                int os) override {
        Synthesize(static_cast<float*>(l) + lo, ln, ls, static_cast<float*>(h) + ho, hn, hs,
                   static_cast<float*>(o) + oo, os, 0);
    }
    void Transform_HighPassFirst(void* l, int lo, int ln, int ls, void* h, int ho, int hn, int hs, void* o, int oo,
                                 int os) override {
        Synthesize(static_cast<float*>(l) + lo, ln, ls, static_cast<float*>(h) + ho, hn, hs,
                   static_cast<float*>(o) + oo, os, 1);
    }
    static void Synthesize(const float* low, int lowCount, int lowStep, const float* high, int highCount,
                           int highStep, float* out, int outStep, int parity);
};

// The whole inverse transform of one tile-component held in the packed subband layout (the
// lowest LL, then HL, LH, HH of each level from the lowest up, each band dense with its own
// width as stride): reconstructs `levels` levels of a w x h plane whose origin on the
// component grid is (x0, y0), into `out` (w x h, row-major). The plain reference of the
// decoder's inverse wavelet stage and of the encoder's analysis.
void InverseDWT53(const int* packed, int w, int h, int x0, int y0, int levels, int* out);
void InverseDWT97(const float* packed, int w, int h, int x0, int y0, int levels, float* out);

struct InverseMCT {
    // Bit depths of the components as the component transform leaves them.
    static std::vector<int> CalculateMixedBitDepths(std::vector<int>& bitDepths, int mct);
};

}  // namespace j2k

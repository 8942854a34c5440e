// Reconstruction.h - the CPU reconstruction routines: the 5/3 and 9/7 synthesis filters (the
// scalar reference of the inverse wavelet transform), a whole inverse transform of one plane,
// sample blocks with their dequantisation, region-of-interest de-scaling and inverse component
// transforms, the component bit depths after a component transform, code-block style flags and
// the quantization style texts
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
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
    virtual void Transform_LowPassFirst(void* low, int lowOffset, int lowCount, int lowStep, void* high, int highOffset,
                                        int highCount, int highStep, void* out, int outOffset, int outStep) = 0;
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
        Synthesize(static_cast<int*>(l) + lo, ln, ls, static_cast<int*>(h) + ho, hn, hs, static_cast<int*>(o) + oo, os,
                   0);
    }
    void Transform_HighPassFirst(void* l, int lo, int ln, int ls, void* h, int ho, int hn, int hs, void* o, int oo,
                                 int os) override {
        Synthesize(static_cast<int*>(l) + lo, ln, ls, static_cast<int*>(h) + ho, hn, hs, static_cast<int*>(o) + oo, os,
                   1);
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
    static void Synthesize(const float* low, int lowCount, int lowStep, const float* high, int highCount, int highStep,
                           float* out, int outStep, int parity);
};

// The whole inverse transform of one tile-component held in the packed subband layout (the
// lowest LL, then HL, LH, HH of each level from the lowest up, each band dense with its own
// width as stride): reconstructs `levels` levels of a w x h plane whose origin on the
// component grid is (x0, y0), into `out` (w x h, row-major). The plain reference of the
// decoder's inverse wavelet stage and of the encoder's analysis.
void InverseDWT53(const int* packed, int w, int h, int x0, int y0, int levels, int* out);
void InverseDWT97(const float* packed, int w, int h, int x0, int y0, int levels, float* out);

// A rectangular block of samples: its origin and size on its band's grid, where its first
// sample lies in the sample array and the array's row stride, and whether the samples are not
// final yet (more data may refine them).
enum DataBlockElementType : int { DATA_BLOCK_INT32 = 0, DATA_BLOCK_FLOAT32 = 1 };
class ADataBlock {
public:
    virtual ~ADataBlock() = default;
    virtual int GetElementType() const = 0;  // a DataBlockElementType
    virtual void* GetData() = 0;
    // The samples become a copy of `count` elements at `samples`.
    virtual void SetData(const void* samples, int count) = 0;
    // The samples become a copy of the std::vector of the element type at `vector`.
    virtual void SetVector(const void* vector) = 0;

    int x0 = 0, y0 = 0;
    int width = 0, height = 0;
    int offset = 0;  // index of the first sample
    int stride = 0;  // samples from one row to the next
    bool progressive = false;
};

template <class T>
class DataBlock final : public ADataBlock {
public:
    int GetElementType() const override {
        return std::is_same<T, float>::value ? DATA_BLOCK_FLOAT32 : DATA_BLOCK_INT32;
    }
    void* GetData() override { return samples.data(); }
    void SetData(const void* data, int count) override {
        const T* from = static_cast<const T*>(data);
        samples.assign(from, from + (count > 0 ? count : 0));
    }
    void SetVector(const void* vector) override { samples = *static_cast<const std::vector<T>*>(vector); }
    // Sample (x, y) of the block.
    T& At(int x, int y) { return samples[size_t(offset) + size_t(y) * size_t(stride) + size_t(x)]; }
    const T& At(int x, int y) const { return samples[size_t(offset) + size_t(y) * size_t(stride) + size_t(x)]; }
    // A dense block of width x height zero samples with the given origin.
    void Reshape(int originX, int originY, int w, int h) {
        x0 = originX;
        y0 = originY;
        width = w > 0 ? w : 0;
        height = h > 0 ? h : 0;
        offset = 0;
        stride = width;
        samples.assign(size_t(width) * size_t(height), T());
    }

    std::vector<T> samples;
};

class Image;
class Subband;
struct TileComponent;

// A code-block's samples as these routines take them from Tier-1: sign in bit 31, magnitude in
// bits 0-30 with the band's most significant bit-plane at bit 30 (the magnitude counted in units
// of 2^(31 - Mb) for a band of Mb magnitude bit-planes), the reconstruction's half step included
// below the last bit-plane decoded.

// Annex E dequantisation of such samples, in place. Without quantisation (style 0) each becomes
// its integer value (the magnitude shifted down by 31 - Mb, with its sign). Otherwise each is
// multiplied by the band's step 2^(R - exponent) (1 + mantissa / 2048), R being the component's
// nominal range bits plus the band's gain (derived steps scaled by the levels below the band):
// into floats (their bit patterns in the block's int32 samples) when the tile-component's filter
// works on floats, or truncated to integers when it works on integers. A filter on floats with
// unquantised samples is a JP2Exception "Reversible quantization supports only Int32 data type".
struct Dequantizer {
    static void Process(Image* image, int tile, int component, Subband* subband, DataBlock<int>* block);
    // The band's step, or 1 without quantisation.
    static float StepSize(Image* image, int tile, int component, const Subband* subband);
};

// Annex H max-shift de-scaling of a code-block decoded with `magnitudeBits` + the RGN shift
// bit-planes, in place; only when `enableROI` is set and the tile-component has a shift. A sample
// with a bit in the top `magnitudeBits` magnitude positions belongs to the region: it keeps those
// bits, and bits decoded below them give way to the half step just below. Any other sample is a
// background one, shifted up by the RGN shift with its sign kept. Afterwards every sample has the
// band's `magnitudeBits` bit-planes from bit 30 down.
struct ROIDeScaler {
    static void Process(TileComponent* tileComponent, int magnitudeBits, DataBlock<int>* block,
                        const lumoDecoderJ2kStaticParameters_t* params);
};

struct InverseMCT {
    // Bit depths of the components as the component transform leaves them.
    static std::vector<int> CalculateMixedBitDepths(std::vector<int>& bitDepths, int mct);
    // By the tile's component transform: reversible, the inverse RCT of Annex G.2 (components 0
    // to 2 into R, G, B); none, a copy; irreversible is a JP2Exception "InverseMCT: invalid type for
    // irreversible MCT". Output blocks take the inputs' geometry, dense.
    static void Process(Image* image, std::vector<DataBlock<int>>& out, std::vector<DataBlock<int>>& in, int tile);
    // Irreversible: the inverse ICT into integers, each value plus 0.5 and truncated; none: each
    // float truncated; reversible is a JP2Exception "InverseMCT: invalid type for reversible MCT".
    static void Process(Image* image, std::vector<DataBlock<int>>& out, std::vector<DataBlock<float>>& in, int tile);
    // Components from the fourth on are copied (truncated). Block lists of different lengths, or
    // fewer than three blocks, are a JP2Exception "Not enough components for MCT".
    static void ReversibleTransform(std::vector<DataBlock<int>>& out, std::vector<DataBlock<int>>& in);
    static void IrreversibleTransform(std::vector<DataBlock<int>>& out, std::vector<DataBlock<float>>& in);
};

}  // namespace j2k

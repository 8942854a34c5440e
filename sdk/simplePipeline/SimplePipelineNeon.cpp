// SimplePipelineNeon.cpp - the simple pipeline's row pass for aarch64 hosts (NEON, always there);
// the same operations in the same order as the portable pass
#include "simplePipeline/SimplePipelineRows.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <cuda_kernel.h>

#include "core/GpuMemoryKernels.h"
#include "core/SurfaceTraits.h"
#include "core_common/VectorIsa.h"
#include "debayer/DebayerTypes.h"
#include "debayer/MalvarKernel.h"
#include "lumo/lumoBase.h"
#include "simplePipeline/SimplePipelineColour.h"

#if LUMO_NEON

#include <arm_neon.h>

bool SimpleRowsNeonAvailable() { return true; }

namespace {

namespace mv = malvar;
#include "simplePipeline/SimplePipelineRowPass.h"

// A float clamped to [0, top] and truncated, as the portable pass does it, with the clamp taken
// after the conversion: the unsigned truncation takes every negative value and NaN to 0 (as
// the comparison with 0 does) and saturates, and the integer top is the float top's truncation.
inline uint32x4_t TruncateClamped(float32x4_t v, uint32x4_t top) { return vminq_u32(vcvtq_u32_f32(v), top); }

// Four samples the unpack kernel's way with an identity input table: times the gain, rounded
// to nearest, clamped to [0, top]; the same float operations (the product rounded on its own,
// as the build contracts nothing).
inline uint32x4_t Place4(uint32x4_t p, float32x4_t gain, uint32x4_t top) {
    return TruncateClamped(vaddq_f32(vmulq_f32(vcvtq_f32_u32(p), gain), vdupq_n_f32(0.5f)), top);
}

// Eight samples of one site: placed in 16 bits for I16, then Place4 on each half.
template <bool Wide>
inline uint16x8_t Place8(uint16x8_t p, float32x4_t gain) {
    if (Wide) p = vorrq_u16(vshlq_n_u16(p, 4), vshrq_n_u16(p, 8));
    const uint32x4_t top = vdupq_n_u32(Wide ? 65535u : 4095u);
    const uint32x4_t lo = Place4(vmovl_u16(vget_low_u16(p)), gain, top);
    const uint32x4_t hi = Place4(vmovl_u16(vget_high_u16(p)), gain, top);
    return vcombine_u16(vmovn_u32(lo), vmovn_u32(hi));
}

// One packed row j (two samples in three bytes, least significant bits first) through the
// site tables of its row parity, or computed where the input table is the identity: eight
// pairs a step, the three bytes of each split by the de-interleaving load and the two samples
// stored interleaved.
template <bool Wide>
void UnpackRow(const SimpleRowsArgs& a, unsigned j, uint16_t* __restrict d) {
    const uint8_t* __restrict s = a.packed + size_t(j) * a.packedPitch;
    const uint16_t* __restrict even = a.unpack + size_t(j & 1u) * 2u * 4096u;
    const uint16_t* __restrict odd = even + 4096;
    const unsigned pairs = a.width / 2;
    unsigned k = 0;
    if (a.identityInput) {
        const float32x4_t evenGain = vdupq_n_f32(a.gains[(j & 1u) * 2u]);
        const float32x4_t oddGain = vdupq_n_f32(a.gains[(j & 1u) * 2u + 1u]);
        for (; k + 8 <= pairs; k += 8) {
            const uint8x8x3_t b = vld3_u8(s + 3 * k);
            const uint16x8_t e =
                vorrq_u16(vmovl_u8(b.val[0]), vshlq_n_u16(vmovl_u8(vand_u8(b.val[1], vdup_n_u8(15))), 8));
            const uint16x8_t o = vorrq_u16(vmovl_u8(vshr_n_u8(b.val[1], 4)), vshlq_n_u16(vmovl_u8(b.val[2]), 4));
            vst2q_u16(d + 2 * k, uint16x8x2_t{{Place8<Wide>(e, evenGain), Place8<Wide>(o, oddGain)}});
        }
    }
    for (; k < pairs; ++k) {
        const unsigned v = s[3 * k] | (unsigned(s[3 * k + 1]) << 8) | (unsigned(s[3 * k + 2]) << 16);
        d[2 * k] = even[v & 0xFFFu];
        d[2 * k + 1] = odd[v >> 12];
    }
}

// The HQLI interior pairs of a row.
struct Interior {
    static void Run(const uint16_t* const rows[5], int begin, int pairs, bool redRow, uint16_t* r, uint16_t* g,
                    uint16_t* b, int top) {
        mv::InteriorPlanar16{r, g, b, top}(rows, begin, pairs, redRow);
    }
};

struct Coeffs : ScalarCoeffs {
    float32x4_t m[12];
    float32x4_t wr, wg, wb;
    uint32x4_t top;
    bool shiftTable;  // the output table's entry i is i >> 4
};

// The output table's entries for the colour matrix channel ch of eight pixels (inputs already
// limited to the white levels): ((m2 b + (0.5 - m3)) + m1 g) + m0 r in fused multiply-adds,
// clamped to [0, top], truncated, shifted to 12 bits, looked up one by one (no gathers), or
// computed where the table is the default one.
template <unsigned Shift>
inline uint16x8_t Channel(const Coeffs& c, int ch, const float32x4_t r[2], const float32x4_t g[2],
                          const float32x4_t b[2], const uint16_t* table) {
    uint32x4_t i[2];
    for (int h = 0; h < 2; ++h) {
        float32x4_t v = vfmaq_f32(c.m[4 * ch + 3], c.m[4 * ch + 2], b[h]);
        v = vfmaq_f32(v, c.m[4 * ch + 1], g[h]);
        v = vfmaq_f32(v, c.m[4 * ch], r[h]);
        i[h] = TruncateClamped(v, c.top);
        if constexpr (Shift != 0) i[h] = vshrq_n_u32(i[h], Shift);
    }
    if (c.shiftTable) return vcombine_u16(vshrn_n_u32(i[0], 4), vshrn_n_u32(i[1], 4));
    uint32_t index[8];
    vst1q_u32(index, i[0]);
    vst1q_u32(index + 4, i[1]);
    uint16_t entry[8];
    for (int k = 0; k < 8; ++k) entry[k] = table[index[k]];
    return vld1q_u16(entry);
}

// Eight samples of a plane as two float vectors, each limited to the white level.
inline void Load8(const uint16_t* p, float32x4_t white, float32x4_t out[2]) {
    const uint16x8_t v = vld1q_u16(p);
    out[0] = vminq_f32(vcvtq_f32_u32(vmovl_u16(vget_low_u16(v))), white);
    out[1] = vminq_f32(vcvtq_f32_u32(vmovl_u16(vget_high_u16(v))), white);
}

struct Pixel8 {
    uint16x8_t r, g, b;  // 8-bit R, G, B
};

// (wr r + wg g + wb b + bias) >> 15 of four pixels, in 32 bits (every term is positive).
inline uint16x4_t Luma4(uint16x4_t r, uint16x4_t g, uint16x4_t b) {
    using namespace simplepipe;
    uint32x4_t y = vmlal_n_u16(vdupq_n_u32(uint32_t(kLumaBias)), r, uint16_t(kLumaR));
    y = vmlal_n_u16(y, g, uint16_t(kLumaG));
    y = vmlal_n_u16(y, b, uint16_t(kLumaB));
    return vshrn_n_u32(y, 15);
}

// Eight pixels of one row: luma stored, R, G, B returned.
template <unsigned Shift>
inline Pixel8 Colour8(const Coeffs& c, const uint16_t* r, const uint16_t* g, const uint16_t* b, const uint16_t* table,
                      uint8_t* luma) {
    float32x4_t fr[2], fg[2], fb[2];
    Load8(r, c.wr, fr);
    Load8(g, c.wg, fg);
    Load8(b, c.wb, fb);
    Pixel8 p;
    p.r = Channel<Shift>(c, 0, fr, fg, fb, table);
    p.g = Channel<Shift>(c, 1, fr, fg, fb, table);
    p.b = Channel<Shift>(c, 2, fr, fg, fb, table);
    const uint16x4_t lo = Luma4(vget_low_u16(p.r), vget_low_u16(p.g), vget_low_u16(p.b));
    const uint16x4_t hi = Luma4(vget_high_u16(p.r), vget_high_u16(p.g), vget_high_u16(p.b));
    vst1_u8(luma, vmovn_u16(vcombine_u16(lo, hi)));
    return p;
}

// (wr sr + wg sg + wb sb + bias) >> 16 of four 2 x 2 blocks, in signed 32 bits.
inline int32x4_t Chroma4(int wr, int wg, int wb, int32x4_t sr, int32x4_t sg, int32x4_t sb) {
    int32x4_t v = vmlaq_n_s32(vdupq_n_s32(simplepipe::kChromaBias), sr, wr);
    v = vmlaq_n_s32(v, sg, wg);
    v = vmlaq_n_s32(v, sb, wb);
    return vshrq_n_s32(v, 16);
}

// Cb and Cr of four 2 x 2 blocks from the sums of their eight columns' R, G, B over the block's
// rows: the chroma row's eight bytes Cb0, Cr0, ... Cr3, clamped to 255.
inline void Chroma8(uint8_t* out, uint16x8_t sr, uint16x8_t sg, uint16x8_t sb) {
    using namespace simplepipe;
    const int32x4_t r = vreinterpretq_s32_u32(vmovl_u16(vpadd_u16(vget_low_u16(sr), vget_high_u16(sr))));
    const int32x4_t g = vreinterpretq_s32_u32(vmovl_u16(vpadd_u16(vget_low_u16(sg), vget_high_u16(sg))));
    const int32x4_t b = vreinterpretq_s32_u32(vmovl_u16(vpadd_u16(vget_low_u16(sb), vget_high_u16(sb))));
    const uint16x4_t cb = vqmovun_s32(Chroma4(kCbR, kCbG, kCbB, r, g, b));
    const uint16x4_t cr = vqmovun_s32(Chroma4(kCrR, kCrG, kCrB, r, g, b));
    const uint16x4x2_t z = vzip_u16(cb, cr);
    vst1_u8(out, vqmovn_u16(vcombine_u16(z.val[0], z.val[1])));
}

template <unsigned X, unsigned Y, bool Wide>
struct SimpleRowsNeon {
    LUMO_HOST_PASS
    SimpleRowsArgs a;

    void operator()(unsigned unit) const {
        constexpr int kTop = Wide ? 65535 : 4095;
        constexpr unsigned kShift = Wide ? 4u : 0u;
        Scratch& s = tScratch;
        const unsigned w = a.width, h = a.height;
        s.Prepare(w, a.frame);
        Coeffs c;
        c.Set(a, kTop);
        for (int i = 0; i < 12; ++i) c.m[i] = vdupq_n_f32(c.sm[i]);
        c.wr = vdupq_n_f32(c.swr), c.wg = vdupq_n_f32(c.swg), c.wb = vdupq_n_f32(c.swb);
        c.top = vdupq_n_u32(uint32_t(kTop));
        c.shiftTable = a.shiftOutput;

        const unsigned y0 = 2 * unit;
        const unsigned rowsHere = y0 + 1 < h ? 2u : 1u;
        auto ringRow = [&](int row) {
            return s.Row(row, w, h, [&](unsigned j, uint16_t* d) { UnpackRow<Wide>(a, j, d); });
        };
        uint16_t* planes[2][3] = {};
        for (unsigned dy = 0; dy < rowsHere; ++dy) {
            const int j = int(y0 + dy);
            const uint16_t* rows[5];
            for (int k = 0; k < 5; ++k) rows[k] = ringRow(j - 2 + k);
            for (int p = 0; p < 3; ++p) planes[dy][p] = s.planes.data() + size_t(3 * dy + p) * s.stride;
            DemosaicRow<X, Y, Interior>(rows, int(w), j, kTop, planes[dy][0], planes[dy][1], planes[dy][2]);
        }

        // Colour stages eight pixels a step over both rows; the chroma of each 2 x 2 block from
        // the sums of its pixels' R, G, B.
        const uint16_t* table = a.output;
        uint8_t* l0 = a.luma + size_t(y0) * a.lumaPitch;
        uint8_t* l1 = l0 + a.lumaPitch;
        uint8_t* cOut = a.chroma + size_t(unit) * a.chromaPitch;
        unsigned x = 0;
        for (; x + 8 <= w; x += 8) {
            const Pixel8 p0 = Colour8<kShift>(c, planes[0][0] + x, planes[0][1] + x, planes[0][2] + x, table, l0 + x);
            // A block cut by an odd height counts its one row twice.
            const Pixel8 p1 =
                rowsHere == 2 ? Colour8<kShift>(c, planes[1][0] + x, planes[1][1] + x, planes[1][2] + x, table, l1 + x)
                              : p0;
            Chroma8(cOut + x, vaddq_u16(p0.r, p1.r), vaddq_u16(p0.g, p1.g), vaddq_u16(p0.b, p1.b));
        }
        ColourTail<kShift>(c, planes, rowsHere, x, w, table, l0, l1, cOut);
    }
};

template <unsigned X, unsigned Y>
void LaunchParity(const SimpleRowsArgs& a, dim3 grid, dim3 block, cudaStream_t stream) {
    const unsigned units = (a.height + 1) / 2;
    if (a.wide)
        (void)cudacpu::launchRows(grid, block, stream, units, SimpleRowsNeon<X, Y, true>{a});
    else
        (void)cudacpu::launchRows(grid, block, stream, units, SimpleRowsNeon<X, Y, false>{a});
}

}  // namespace

void SimpleRowsNeonLaunch(const SimpleRowsArgs& a, dim3 grid, dim3 block, cudaStream_t stream) {
    ForPhase(a, [&](auto x, auto y) { LaunchParity<decltype(x)::value, decltype(y)::value>(a, grid, block, stream); });
}

#else

bool SimpleRowsNeonAvailable() { return false; }

void SimpleRowsNeonLaunch(const SimpleRowsArgs&, dim3, dim3, cudaStream_t) {}

#endif

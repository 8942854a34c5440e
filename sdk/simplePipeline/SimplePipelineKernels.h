// SimplePipelineKernels.h - the simple pipeline's two kernels: packed 12-bit unpacking with the
// input table and white balance, and the fused HQLI + colour matrix + output table + NV12 step
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <cuda_kernel.h>

#include "SimplePipelineColour.h"
#include "debayer/MalvarKernel.h"

namespace simplepipe {

// Rounded to nearest (halves up) and clamped to [0, top].
LUMO_DEVICE int RoundClamp(float v, float top) {
    v = v + 0.5f;
    v = v > 0.f ? v : 0.f;
    v = v < top ? v : top;
    return int(v);
}

}  // namespace simplepipe

// One packed row (raw format 0: two pixels in three bytes, least significant bits first) into
// one row of 16-bit samples: each 12-bit sample is looked up in the input table (entries
// clamped to 4095), placed in 16 bits (for I16 as v << 4 | v >> 8, so full scale stays full
// scale) and multiplied by the gain of its site; rounded to nearest, clamped to the format's
// range. `even` and `odd` are the gains of the even and odd columns of the row.
template <unsigned BlockX, unsigned BlockY, unsigned RawFormat>
struct Raw12UnpackKernel {
    unsigned bits;  // 12 or 16
    uint16_t* dst;
    unsigned dstPitchWords;
    const uint8_t* src;
    unsigned srcPitchWords;
    unsigned width;
    unsigned height;
    const uint16_t* table;
    float gains[4];  // R, G1, G2, B placed by the caller: [row parity][column parity]

    LUMO_DEVICE void operator()(unsigned y) const {
        const uint8_t* s = src + size_t(y) * srcPitchWords * 4u;
        uint16_t* d = dst + size_t(y) * dstPitchWords * 2u;
        const float even = gains[(y & 1u) * 2u], odd = gains[(y & 1u) * 2u + 1u];
        const float top = bits == 16 ? 65535.f : 4095.f;
        for (unsigned x = 0; x < width; x += 2) {
            const unsigned b0 = s[3 * (x / 2)], b1 = s[3 * (x / 2) + 1], b2 = s[3 * (x / 2) + 2];
            unsigned p0 = b0 | ((b1 & 0x0Fu) << 8);
            unsigned p1 = (b1 >> 4) | (b2 << 4);
            p0 = table[p0] > 4095u ? 4095u : table[p0];
            p1 = table[p1] > 4095u ? 4095u : table[p1];
            if (bits == 16) {
                p0 = (p0 << 4) | (p0 >> 8);
                p1 = (p1 << 4) | (p1 >> 8);
            }
            d[x] = uint16_t(simplepipe::RoundClamp(float(p0) * even, top));
            if (x + 1 < width) d[x + 1] = uint16_t(simplepipe::RoundClamp(float(p1) * odd, top));
        }
    }
};

namespace simplepipe {

// The colour stages of one demosaiced pixel. The matrix: inputs limited to the white levels,
// each channel evaluated as ((m2 b + (0.5 - m3)) + m1 g) + m0 r, every step one fused
// multiply-add (0.5 - m3 rounded once, when the matrix is read), clamped to [0, Top] and
// truncated: the channel rounded to nearest, halves up. The output table is indexed by the
// 12-bit value (v >> Shift, the top 12 bits of a 16-bit value) and gives the pixel's 8-bit
// R, G, B.
struct Colour {
    float m[12];  // column 3 holds 0.5 - m3
    float wr, wg, wb;
    const uint8_t* table;

    // Read once per unit of work from the device tables.
    static LUMO_DEVICE Colour From(const float* matrix, const int* white, const uint8_t* outputTable) {
        Colour c;
        for (int i = 0; i < 12; ++i) c.m[i] = (i & 3) == 3 ? 0.5f - matrix[i] : matrix[i];
        c.wr = float(white[0]);
        c.wg = float(white[1]);
        c.wb = float(white[2]);
        c.table = outputTable;
        return c;
    }

    template <int Top>
    static LUMO_DEVICE int Index(const float* row, float r, float g, float b) {
        float v = fmaf(row[0], r, fmaf(row[1], g, fmaf(row[2], b, row[3])));
        v = v > 0.f ? v : 0.f;
        v = v < float(Top) ? v : float(Top);
        return int(v);
    }

    template <int Top, unsigned Shift>
    LUMO_DEVICE void Apply(int r, int g, int b, int& R, int& G, int& B) const {
        const float fr = float(r) < wr ? float(r) : wr;
        const float fg = float(g) < wg ? float(g) : wg;
        const float fb = float(b) < wb ? float(b) : wb;
        R = table[unsigned(Index<Top>(m, fr, fg, fb)) >> Shift];
        G = table[unsigned(Index<Top>(m + 4, fr, fg, fb)) >> Shift];
        B = table[unsigned(Index<Top>(m + 8, fr, fg, fb)) >> Shift];
    }
};

}  // namespace simplepipe

// Two image rows per unit (one chroma row): HQLI from the apron image (the image at
// (2 + px, 2 + py), RGGB phase at even apron coordinates), then the colour stages per pixel;
// Cb and Cr of a 2 x 2 block from the sums of its pixels' 8-bit R, G, B (simplepipe::Chroma).
template <unsigned TileW, unsigned TileH, unsigned Px, unsigned Py, unsigned Apron, lumoSurfaceFormat_t Format>
struct MalvarKernel2_16 {
    const uint16_t* apron;
    size_t apronPitch;  // samples
    uint64_t apronWidth, apronHeight;
    const float* matrix;
    const int* white;
    const uint8_t* table;
    uint8_t* luma;
    unsigned lumaPitch;  // bytes
    uint8_t* chroma;
    unsigned chromaPitch;
    unsigned width;  // image
    unsigned height;

    LUMO_DEVICE void operator()(unsigned unit) const {
        constexpr int kTop = Format == LUMO_I16 ? 65535 : 4095;
        constexpr unsigned kShift = Format == LUMO_I16 ? 4u : 0u;
        const simplepipe::Colour colour = simplepipe::Colour::From(matrix, white, table);
        const unsigned y0 = 2 * unit;
        const unsigned rowsHere = y0 + 1 < height ? 2u : 1u;
        uint8_t* c = chroma + size_t(unit) * chromaPitch;
        for (unsigned x0 = 0; x0 < width; x0 += 2) {
            int sr = 0, sg = 0, sb = 0;
            for (unsigned dy = 0; dy < rowsHere; ++dy) {
                const unsigned y = y0 + dy;
                const unsigned ay = y + Apron + Py;
                const uint16_t* rows[5];
                for (int k = 0; k < 5; ++k) rows[k] = apron + size_t(ay - 2 + k) * apronPitch;
                uint8_t* l = luma + size_t(y) * lumaPitch;
                for (unsigned dx = 0; dx < 2 && x0 + dx < width; ++dx) {
                    const unsigned ax = x0 + dx + Apron + Px;
                    int r, g, b;
                    malvar::Pixel(rows, int(ax), int(apronWidth), (ay & 1u) == 0, (ax & 1u) == 0, kTop, r, g, b);
                    int R, G, B;
                    colour.template Apply<kTop, kShift>(r, g, b, R, G, B);
                    l[x0 + dx] = simplepipe::Luma(R, G, B);
                    sr += R, sg += G, sb += B;
                }
            }
            if (rowsHere == 1) sr *= 2, sg *= 2, sb *= 2;
            c[x0] = simplepipe::Chroma(simplepipe::kCbR, simplepipe::kCbG, simplepipe::kCbB, sr, sg, sb);
            c[x0 + 1] = simplepipe::Chroma(simplepipe::kCrR, simplepipe::kCrG, simplepipe::kCrB, sr, sg, sb);
        }
    }
};

// MalvarKernel.h - high-quality linear interpolation (Malvar, He and Cutler): the 5 x 5
// gradient-corrected filters and the row kernels for 8-bit interleaved and 16-bit planar output
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_kernel.h>

#include "core/GpuMemoryKernels.h"
#include "core/SurfaceTraits.h"
#include "lumo/lumoBase.h"

namespace malvar {

// The filters, scaled by 16, over the sums of the neighbourhood taps of a pixel:
//   c  the pixel,                   h1 = left + right,         h2 = the two 2 columns away,
//   v1 = up + down,                 v2 = the two 2 rows away,  d  = the four diagonal neighbours.
// G at an R or B site.
LUMO_DEVICE int Cross(int c, int h1, int h2, int v1, int v2) { return 8 * c + 4 * (h1 + v1) - 2 * (h2 + v2); }
// R or B at a G site whose neighbours of that colour are left and right of it.
LUMO_DEVICE int Horizontal(int c, int h1, int h2, int v2, int d) { return 10 * c + 8 * h1 - 2 * (h2 + d) + v2; }
// R or B at a G site whose neighbours of that colour are above and below it.
LUMO_DEVICE int Vertical(int c, int v1, int v2, int h2, int d) { return 10 * c + 8 * v1 - 2 * (v2 + d) + h2; }
// B at an R site, R at a B site.
LUMO_DEVICE int Diagonal(int c, int h2, int v2, int d) { return 12 * c + 4 * d - 3 * (h2 + v2); }

// A filter sum (scaled by 16) to a sample: rounded half up, clamped to 0..maxValue.
LUMO_DEVICE int ToSample(int sum, int maxValue) {
    const int v = (sum + 8) >> 4;
    return v < 0 ? 0 : (v > maxValue ? maxValue : v);
}

// One pixel at any column, with the columns around it mirrored at the row ends. `redRow` and
// `evenColumn` give the pixel's place in the RGGB cell of the shifted mosaic.
template <class S>
LUMO_DEVICE void Pixel(const S* const rows[5], int i, int width, bool redRow, bool evenColumn, int maxValue,
                       int& r, int& g, int& b) {
    const int l2 = gpumem::MirrorIndex(i - 2, width), l1 = gpumem::MirrorIndex(i - 1, width);
    const int r1 = gpumem::MirrorIndex(i + 1, width), r2 = gpumem::MirrorIndex(i + 2, width);
    const int c = rows[2][i];
    const int h1 = rows[2][l1] + rows[2][r1];
    const int h2 = rows[2][l2] + rows[2][r2];
    const int v1 = rows[1][i] + rows[3][i];
    const int v2 = rows[0][i] + rows[4][i];
    const int d = rows[1][l1] + rows[1][r1] + rows[3][l1] + rows[3][r1];
    const int own = c * 16;
    int rs, gs, bs;
    if (redRow && evenColumn) {  // R site
        rs = own, gs = Cross(c, h1, h2, v1, v2), bs = Diagonal(c, h2, v2, d);
    } else if (redRow) {  // G between R samples
        rs = Horizontal(c, h1, h2, v2, d), gs = own, bs = Vertical(c, v1, v2, h2, d);
    } else if (evenColumn) {  // G between B samples
        rs = Vertical(c, v1, v2, h2, d), gs = own, bs = Horizontal(c, h1, h2, v2, d);
    } else {  // B site
        rs = Diagonal(c, h2, v2, d), gs = Cross(c, h1, h2, v1, v2), bs = own;
    }
    r = ToSample(rs, maxValue);
    g = ToSample(gs, maxValue);
    b = ToSample(bs, maxValue);
}

// Interior columns [begin, end) of one row (every tap inside the row), R row or B row of the
// shifted mosaic; `X` is the column shift, so column i has the cell's even phase when i + X
// is even. Out(i, r, g, b) stores one pixel.
template <bool RedRow, unsigned X, class S, class Out>
LUMO_DEVICE void InteriorRun(const S* __restrict r0, const S* __restrict r1, const S* __restrict r2,
                             const S* __restrict r3, const S* __restrict r4, int begin, int end, int maxValue,
                             const Out& out) {
    for (int i = begin; i < end; ++i) {
        const int c = r2[i];
        const int h1 = r2[i - 1] + r2[i + 1];
        const int h2 = r2[i - 2] + r2[i + 2];
        const int v1 = r1[i] + r3[i];
        const int v2 = r0[i] + r4[i];
        const int d = r1[i - 1] + r1[i + 1] + r3[i - 1] + r3[i + 1];
        const int own = c * 16;
        const int cross = Cross(c, h1, h2, v1, v2);
        const int diag = Diagonal(c, h2, v2, d);
        const int hor = Horizontal(c, h1, h2, v2, d);
        const int ver = Vertical(c, v1, v2, h2, d);
        const bool odd = ((unsigned(i) + X) & 1u) != 0;
        int rs, gs, bs;
        if (RedRow) {
            rs = odd ? hor : own;
            gs = odd ? own : cross;
            bs = odd ? ver : diag;
        } else {
            rs = odd ? diag : ver;
            gs = odd ? cross : own;
            bs = odd ? own : hor;
        }
        out(i, ToSample(rs, maxValue), ToSample(gs, maxValue), ToSample(bs, maxValue));
    }
}

// One output row j of a w x h image: the five source rows around it (mirrored at the top and
// bottom), the interior columns in one run and the two columns at each end one by one.
template <unsigned X, unsigned Y, class S, class Out>
LUMO_DEVICE void Row(const S* src, size_t srcPitch, int w, int h, int j, int maxValue, const Out& out) {
    const S* rows[5];
    for (int k = 0; k < 5; ++k) rows[k] = src + size_t(gpumem::MirrorIndex(j - 2 + k, h)) * srcPitch;
    const bool redRow = ((unsigned(j) + Y) & 1u) == 0;
    const int begin = w >= 5 ? 2 : w;
    const int end = w >= 5 ? w - 2 : w;
    for (int i = 0; i < begin; ++i) {
        int r, g, b;
        Pixel(rows, i, w, redRow, ((unsigned(i) + X) & 1u) == 0, maxValue, r, g, b);
        out(i, r, g, b);
    }
    if (redRow)
        InteriorRun<true, X>(rows[0], rows[1], rows[2], rows[3], rows[4], begin, end, maxValue, out);
    else
        InteriorRun<false, X>(rows[0], rows[1], rows[2], rows[3], rows[4], begin, end, maxValue, out);
    for (int i = end > begin ? end : begin; i < w; ++i) {
        int r, g, b;
        Pixel(rows, i, w, redRow, ((unsigned(i) + X) & 1u) == 0, maxValue, r, g, b);
        out(i, r, g, b);
    }
}

struct StoreRgb8 {
    uint8_t* row;
    LUMO_DEVICE void operator()(int i, int r, int g, int b) const {
        row[3 * i] = uint8_t(r);
        row[3 * i + 1] = uint8_t(g);
        row[3 * i + 2] = uint8_t(b);
    }
};

struct StorePlanar16 {
    uint16_t* __restrict r;
    uint16_t* __restrict g;
    uint16_t* __restrict b;
    LUMO_DEVICE void operator()(int i, int rv, int gv, int bv) const {
        r[i] = uint16_t(rv);
        g[i] = uint16_t(gv);
        b[i] = uint16_t(bv);
    }
};

}  // namespace malvar

// 8-bit mosaic to interleaved RGB8. Reads the source image (w x h) itself: the apron samples
// around it are the mirrored image samples, the values an extension with apron A and parity
// (X, Y) would hold. W x H is the size of that apron image; output row j of w = W - 2A - X
// pixels is written per call.
template <size_t TileW, size_t TileH, unsigned X, unsigned Y, unsigned A, lumoSurfaceFormat_t F>
struct MalvarKernel {
    const uint8_t* src;
    size_t srcPitch;  // bytes
    uint8_t* dst;
    size_t dstPitch;  // bytes
    size_t W;
    size_t H;

    LUMO_DEVICE void operator()(unsigned j) const {
        const int w = int(W - 2 * A - X), h = int(H - 2 * A - Y);
        malvar::Row<X, Y>(src, srcPitch, w, h, int(j), int(SurfaceTrait<F>::maxValue),
                          malvar::StoreRgb8{dst + size_t(j) * dstPitch});
    }
};

// 12- or 16-bit mosaic to three 16-bit planes sharing one pitch; samples are clamped to the
// source depth. As MalvarKernel otherwise.
template <size_t TileW, size_t TileH, unsigned X, unsigned Y, unsigned A, lumoSurfaceFormat_t F>
struct MalvarKernel16 {
    const uint16_t* src;
    size_t srcPitch;  // samples
    uint16_t* r;
    uint16_t* g;
    uint16_t* b;
    size_t dstPitch;  // samples
    size_t W;
    size_t H;

    LUMO_DEVICE void operator()(unsigned j) const {
        const int w = int(W - 2 * A - X), h = int(H - 2 * A - Y);
        const size_t row = size_t(j) * dstPitch;
        malvar::Row<X, Y>(src, srcPitch, w, h, int(j), int(SurfaceTrait<F>::maxValue),
                          malvar::StorePlanar16{r + row, g + row, b + row});
    }
};

// DirectionalKernel.h - the directional demosaicers (DFPD, MG, L7) as one tiled pass over the
// mosaic on the CPU device: each tile loads its 2 x 2 Bayer cells (with a halo) as four
// half-resolution planes, runs the method's stages on them and writes its pixels. This file holds
// what both forms of the pass share (the cell grid, the loads, the stores); the forms follow in
// DirectionalTileKernel.h and DirectionalRowKernel.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_kernel.h>

#include "core/GpuMemoryKernels.h"
#include "debayer/DirectionalSite.h"

namespace directional {

// The three methods. All of them interpolate green at the red and blue sites from the
// horizontal and the vertical estimate of the directional filters
//   G_h = (left + right) / 2 + (2 c - c[-2] - c[+2]) / 4   (and G_v along the column),
// then rebuild red and blue from the colour differences K = R - G at red and K = B - G at blue
// sites.
//   DFPD: demosaicing with directional filtering and a posteriori decision (Menon, Andriani and
//     Calvagno): the classifiers sum the gradients of the directional colour differences over
//     a 5 x 5 neighbourhood; the smaller one picks the direction (equal: horizontal); red and
//     blue at green sites are the colour differences of the two neighbours, red at blue sites
//     (and blue at red sites) follow the decided direction.
//   MG: the same classifiers weigh the two estimates instead of picking one (weights
//     1 / (d + e)^2, e one 8-bit step of the source range), then the method's refining step
//     runs on the result: the colour differences at the red and blue sites are smoothed along
//     the decided direction, green there and red and blue at green sites follow from them, and
//     red at blue (blue at red) is smoothed along the direction once more.
//   L7: every output pixel from its 7 x 7 window: the two estimates are weighed by the local
//     gradients 1 / (|g[-1] - g[+1]| + |2 c - c[-2] - c[+2]| + e)^2, and red and blue are the
//     means of the colour differences of the nearest sites of that colour.
enum class Method { DFPD, MG, L7 };

// Cells a tile holds across (a cell is 2 x 2 pixels); the rows of cells a tile holds are a
// parameter of the kernel (16 or 32).
constexpr int kTileCellsX = 128;

// Cells beyond the tile that a method reads, on every side.
template <Method M>
constexpr int Halo() {
    return M == Method::MG ? 4 : M == Method::DFPD ? 3 : 2;
}

// Where the cells of a frame lie: cell (u, v) holds R at image pixel (2u + rx, 2v + ry), the
// green of the red row right of it, the green of the blue row below it and B diagonally. The
// cells that hold image pixels run from (u0, v0) over cellsX x cellsY.
struct CellGrid {
    int w = 0, h = 0;  // image
    int rx = 0, ry = 0;  // red site of the pattern in the first cell
    int u0 = 0, v0 = 0;
    int cellsX = 0, cellsY = 0;
    int tilesX = 0, tilesY = 0;
    int tileCellsY = 16;
};

// Red site of a pattern (1 RGGB, 2 BGGR, 3 GBRG, 4 GRBG).
inline void RedSite(int pattern, int& rx, int& ry) {
    rx = (pattern == 2 || pattern == 4) ? 1 : 0;
    ry = (pattern == 2 || pattern == 3) ? 1 : 0;
}

inline CellGrid MakeCellGrid(int w, int h, int pattern, int tileCellsY, int tileCellsX = kTileCellsX) {
    CellGrid g;
    g.tileCellsY = tileCellsY;
    g.w = w, g.h = h;
    RedSite(pattern, g.rx, g.ry);
    if (w <= 0 || h <= 0) return g;
    g.u0 = -g.rx, g.v0 = -g.ry;  // the cell holding pixel 0 starts one pixel left (above) when R is odd
    g.cellsX = ((w - 1 + g.rx) >> 1) + 1;
    g.cellsY = ((h - 1 + g.ry) >> 1) + 1;
    g.tilesX = (g.cellsX + tileCellsX - 1) / tileCellsX;
    g.tilesY = (g.cellsY + tileCellsY - 1) / tileCellsY;
    return g;
}

// Four samples of a cell into float planes; pixels outside the image follow the mirror rule
// about the edge samples (which keeps the Bayer phase).
template <class S>
struct Source {
    const S* data;
    size_t pitch;  // samples
    int w, h;
    LUMO_DEVICE float At(int x, int y) const {
        return float(data[size_t(gpumem::MirrorIndex(y, h)) * pitch + size_t(gpumem::MirrorIndex(x, w))]);
    }
};

template <int NX, int NY>
using Plane = float[NY][NX];

// Asks for every cache line of the bytes [begin, end) ahead of their reads (the first and the
// last line too when the run does not start or end on a line boundary).
LUMO_DEVICE void PrefetchLines(const void* begin, const void* end) {
    const uintptr_t last = reinterpret_cast<uintptr_t>(end);
    for (uintptr_t p = reinterpret_cast<uintptr_t>(begin) & ~uintptr_t(63); p < last; p += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(p));
}

// Cells cu .. cu + NX - 1 of cell row cv + i (source rows y0 + 2i and y0 + 2i + 1) split into
// their four sites as values of type V, the cells outside the image mirrored about its edges;
// the source rows of the cells two rows further down are fetched while these are read.
template <int NX, class V, class S>
LUMO_DEVICE void LoadCellRow(const Source<S>& src, const CellGrid& grid, int cu, int cv, int i, V* __restrict r,
                             V* __restrict gr, V* __restrict gb, V* __restrict b) {
    const int x0 = 2 * cu + grid.rx, y0 = 2 * cv + grid.ry;
    int j0 = x0 >= 0 ? 0 : (-x0 + 1) / 2;
    int j1 = (grid.w - x0) / 2 < NX ? (grid.w - x0) / 2 : NX;
    if (j1 < j0) j1 = j0;
    if (j0 > NX) j0 = j1 = NX;
    const int y = y0 + 2 * i;
    const S* row0 = src.data + size_t(gpumem::MirrorIndex(y, grid.h)) * src.pitch;
    const S* row1 = src.data + size_t(gpumem::MirrorIndex(y + 1, grid.h)) * src.pitch;
#pragma GCC ivdep
    for (int j = 0; j < j0; ++j) {
        const int x = x0 + 2 * j, xa = gpumem::MirrorIndex(x, grid.w), xb = gpumem::MirrorIndex(x + 1, grid.w);
        r[j] = V(row0[xa]), gr[j] = V(row0[xb]);
        gb[j] = V(row1[xa]), b[j] = V(row1[xb]);
    }
    const S* __restrict p0 = row0 + x0;
    const S* __restrict p1 = row1 + x0;
    if (j1 > j0) {
        const S* n0 = src.data + size_t(gpumem::MirrorIndex(y + 4, grid.h)) * src.pitch + x0;
        const S* n1 = src.data + size_t(gpumem::MirrorIndex(y + 5, grid.h)) * src.pitch + x0;
        PrefetchLines(n0 + 2 * j0, n0 + 2 * j1);
        PrefetchLines(n1 + 2 * j0, n1 + 2 * j1);
    }
#pragma GCC ivdep
    for (int j = j0; j < j1; ++j) {
        r[j] = V(p0[2 * j]);
        gr[j] = V(p0[2 * j + 1]);
        gb[j] = V(p1[2 * j]);
        b[j] = V(p1[2 * j + 1]);
    }
#pragma GCC ivdep
    for (int j = j1; j < NX; ++j) {
        const int x = x0 + 2 * j, xa = gpumem::MirrorIndex(x, grid.w), xb = gpumem::MirrorIndex(x + 1, grid.w);
        r[j] = V(row0[xa]), gr[j] = V(row0[xb]);
        gb[j] = V(row1[xa]), b[j] = V(row1[xb]);
    }
}

// Magnitude by clearing the sign bit (one vector operation; only a zero's sign differs from a
// compare-and-negate, and no result depends on it).
LUMO_DEVICE float Abs(float v) { return __builtin_fabsf(v); }

// Writers of one pixel row: quantised values of the two sites of cells [0, n), site a at
// column x0 + 2k and site b at x0 + 2k + 1; columns outside 0..w - 1 are skipped.
struct StorePlanar16 {
    uint16_t* r;
    uint16_t* g;
    uint16_t* b;
    size_t pitch;  // samples
    float top;
    LUMO_DEVICE float Top() const { return top; }
    using Sample = uint16_t;
    LUMO_DEVICE void Row(int y, int x0, int n, int w, const Sample* const a[3], const Sample* const bb[3]) const {
        uint16_t* planes[3] = {r + size_t(y) * pitch, g + size_t(y) * pitch, b + size_t(y) * pitch};
        // Cells whose two pixels both lie inside, then the pixels of the cells at the ends.
        const int k0 = x0 >= 0 ? 0 : (-x0 + 1) / 2, k1 = (w - x0) / 2 < n ? (w - x0) / 2 : n;
        for (int c = 0; c < 3; ++c) {
            uint16_t* __restrict p = planes[c] + x0;
            const Sample* __restrict sa = a[c];
            const Sample* __restrict sb = bb[c];
            for (int k = k0; k < k1; ++k) {
                p[2 * k] = sa[k];
                p[2 * k + 1] = sb[k];
            }
            auto edge = [&](int k) {
                const int xa = x0 + 2 * k;
                if (xa >= 0 && xa < w) p[2 * k] = sa[k];
                if (xa + 1 >= 0 && xa + 1 < w) p[2 * k + 1] = sb[k];
            };
            for (int k = 0; k < (k0 < n ? k0 : n); ++k) edge(k);
            for (int k = k1 > k0 ? k1 : k0; k < n; ++k) edge(k);
        }
    }
};

struct StoreRgb8 {
    uint8_t* data;
    size_t pitch;  // bytes
    float top;
    LUMO_DEVICE float Top() const { return top; }
    using Sample = uint8_t;
    LUMO_DEVICE void Row(int y, int x0, int n, int w, const Sample* const a[3], const Sample* const bb[3]) const {
        uint8_t* row = data + size_t(y) * pitch;
        const int k0 = x0 >= 0 ? 0 : (-x0 + 1) / 2, k1 = (w - x0) / 2 < n ? (w - x0) / 2 : n;
        uint8_t* __restrict p = row + 3 * x0;
        for (int k = k0; k < k1; ++k) {
            p[6 * k] = a[0][k], p[6 * k + 1] = a[1][k], p[6 * k + 2] = a[2][k];
            p[6 * k + 3] = bb[0][k], p[6 * k + 4] = bb[1][k], p[6 * k + 5] = bb[2][k];
        }
        auto edge = [&](int k) {
            const int xa = x0 + 2 * k;
            if (xa >= 0 && xa < w) row[3 * xa] = a[0][k], row[3 * xa + 1] = a[1][k], row[3 * xa + 2] = a[2][k];
            if (xa + 1 >= 0 && xa + 1 < w)
                row[3 * xa + 3] = bb[0][k], row[3 * xa + 4] = bb[1][k], row[3 * xa + 5] = bb[2][k];
        };
        for (int k = 0; k < (k0 < n ? k0 : n); ++k) edge(k);
        for (int k = k1 > k0 ? k1 : k0; k < n; ++k) edge(k);
    }
};

}  // namespace directional

// The two forms of the pass: whole tiles, and the row pipeline.
#include "debayer/DirectionalTileKernel.h"

#include "debayer/DirectionalRowKernel.h"

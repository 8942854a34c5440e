// DirectionalKernel.h - the directional demosaicers (DFPD, MG, L7) as one tiled pass over the
// mosaic on the CPU device: each tile loads its 2 x 2 Bayer cells (with a halo) as four
// half-resolution planes, runs the method's stages on them and writes its pixels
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

// One tile's work for method M on samples S, written through Store. `eps` is the weight's
// offset (one 8-bit step of the source range) and `top` the largest sample value.
template <Method M, int TY, class S, class Store>
struct TileKernel {
    Source<S> src;
    CellGrid grid;
    Store store;
    float eps;

    static constexpr int H = Halo<M>();
    static constexpr int NX = kTileCellsX + 2 * H;
    static constexpr int NY = TY + 2 * H;

    struct Scratch {
        Plane<NX, NY> r, gr, gb, b;  // the mosaic's cells
        Plane<NX, NY> ghR, gvR, ghB, gvB;  // directional green estimates at R and B
        Plane<NX, NY> dhR, dvR, dhB, dvB;  // gradients of the colour differences (DFPD, MG)
        Plane<NX, NY> gR, gB;  // green at R and B
        Plane<NX, NY> kr, kb;  // R - G at R, B - G at B
        Plane<NX, NY> kr2, kb2;  // refined differences (MG)
        Plane<NX, NY> hR, hB;  // decided direction: 1 horizontal, 0 vertical
    };

    LUMO_DEVICE void operator()(size_t tile) const {
        Scratch s;
        const int tx = int(tile % size_t(grid.tilesX)), ty = int(tile / size_t(grid.tilesX));
        // Cell of plane index (0, 0).
        const int cu = grid.u0 + tx * kTileCellsX - H, cv = grid.v0 + ty * TY - H;
        const int nu = grid.cellsX - tx * kTileCellsX < kTileCellsX ? grid.cellsX - tx * kTileCellsX : kTileCellsX;
        const int nv = grid.cellsY - ty * TY < TY ? grid.cellsY - ty * TY : TY;
        Load(s, cu, cv);
        if (M == Method::L7)
            GreenLocal(s);
        else
            GreenClassified(s);
        if (M == Method::MG) Refine(s);
        Write(s, cu, cv, nu, nv);
    }

    LUMO_DEVICE void Load(Scratch& s, int cu, int cv) const {
        const int x0 = 2 * cu + grid.rx, y0 = 2 * cv + grid.ry;  // R of plane cell (0, 0)
        // Cells [j0, j1) lie inside the image's columns and are read directly.
        int j0 = x0 >= 0 ? 0 : (-x0 + 1) / 2;
        int j1 = (grid.w - x0) / 2 < NX ? (grid.w - x0) / 2 : NX;
        if (j1 < j0) j1 = j0;
        if (j0 > NX) j0 = j1 = NX;
        for (int i = 0; i < NY; ++i) {
            const int y = y0 + 2 * i;
            const S* row0 = src.data + size_t(gpumem::MirrorIndex(y, grid.h)) * src.pitch;
            const S* row1 = src.data + size_t(gpumem::MirrorIndex(y + 1, grid.h)) * src.pitch;
            for (int j = 0; j < j0; ++j) {
                const int x = x0 + 2 * j, xa = gpumem::MirrorIndex(x, grid.w), xb = gpumem::MirrorIndex(x + 1, grid.w);
                s.r[i][j] = float(row0[xa]), s.gr[i][j] = float(row0[xb]);
                s.gb[i][j] = float(row1[xa]), s.b[i][j] = float(row1[xb]);
            }
            const S* __restrict p0 = row0 + x0;
            const S* __restrict p1 = row1 + x0;
            for (int j = j0; j < j1; ++j) {
                s.r[i][j] = float(p0[2 * j]);
                s.gr[i][j] = float(p0[2 * j + 1]);
                s.gb[i][j] = float(p1[2 * j]);
                s.b[i][j] = float(p1[2 * j + 1]);
            }
            for (int j = j1; j < NX; ++j) {
                const int x = x0 + 2 * j, xa = gpumem::MirrorIndex(x, grid.w), xb = gpumem::MirrorIndex(x + 1, grid.w);
                s.r[i][j] = float(row0[xa]), s.gr[i][j] = float(row0[xb]);
                s.gb[i][j] = float(row1[xa]), s.b[i][j] = float(row1[xb]);
            }
        }
    }

    // The directional estimates at R and B over the planes less one cell on every side.
    LUMO_DEVICE void Estimates(Scratch& s) const {
        for (int i = 1; i < NY - 1; ++i)
            for (int j = 1; j < NX - 1; ++j) {
                const float r = s.r[i][j], b = s.b[i][j];
                s.ghR[i][j] = Estimate(s.gr[i][j - 1], s.gr[i][j], r, s.r[i][j - 1], s.r[i][j + 1]);
                s.gvR[i][j] = Estimate(s.gb[i - 1][j], s.gb[i][j], r, s.r[i - 1][j], s.r[i + 1][j]);
                s.ghB[i][j] = Estimate(s.gb[i][j], s.gb[i][j + 1], b, s.b[i][j - 1], s.b[i][j + 1]);
                s.gvB[i][j] = Estimate(s.gr[i][j], s.gr[i + 1][j], b, s.b[i - 1][j], s.b[i + 1][j]);
            }
    }

    // Weighted mean of the two estimates: weights 1 / (d + e)^2 for the gradients dh, dv.
    static LUMO_DEVICE float Blend(float gh, float gv, float dh, float dv, float e) {
        return directional::Blend(gh, gv, dh, dv, e);
    }

    LUMO_DEVICE void GreenClassified(Scratch& s) const {
        Estimates(s);
        // Gradients of the colour differences between sites two pixels apart: the horizontal
        // one of site (i, j) spans it and its right neighbour, the vertical one the site below.
        for (int i = 1; i < NY - 1; ++i)
            for (int j = 1; j < NX - 2; ++j) {
                s.dhR[i][j] = Gradient(s.r[i][j], s.ghR[i][j], s.r[i][j + 1], s.ghR[i][j + 1]);
                s.dhB[i][j] = Gradient(s.b[i][j], s.ghB[i][j], s.b[i][j + 1], s.ghB[i][j + 1]);
            }
        for (int i = 1; i < NY - 2; ++i)
            for (int j = 1; j < NX - 1; ++j) {
                s.dvR[i][j] = Gradient(s.r[i][j], s.gvR[i][j], s.r[i + 1][j], s.gvR[i + 1][j]);
                s.dvB[i][j] = Gradient(s.b[i][j], s.gvB[i][j], s.b[i + 1][j], s.gvB[i + 1][j]);
            }
        // The classifiers: over the 5 x 5 neighbourhood, the gradients through the site (weight
        // 3), those of the rows (columns) two away and those of the other colour's sites between.
        for (int i = 2; i < NY - 2; ++i)
            for (int j = 2; j < NX - 2; ++j) {
                const float chR =
                    Classifier(s.dhR[i][j], s.dhR[i][j - 1], s.dhB[i - 1][j - 1], s.dhB[i][j - 1], s.dhR[i - 1][j],
                               s.dhR[i + 1][j], s.dhR[i - 1][j - 1], s.dhR[i + 1][j - 1]);
                const float cvR =
                    Classifier(s.dvR[i][j], s.dvR[i - 1][j], s.dvB[i - 1][j - 1], s.dvB[i - 1][j], s.dvR[i][j - 1],
                               s.dvR[i][j + 1], s.dvR[i - 1][j - 1], s.dvR[i - 1][j + 1]);
                const float chB =
                    Classifier(s.dhB[i][j], s.dhB[i][j - 1], s.dhR[i][j], s.dhR[i + 1][j], s.dhB[i - 1][j],
                               s.dhB[i + 1][j], s.dhB[i - 1][j - 1], s.dhB[i + 1][j - 1]);
                const float cvB =
                    Classifier(s.dvB[i][j], s.dvB[i - 1][j], s.dvR[i][j], s.dvR[i][j + 1], s.dvB[i][j - 1],
                               s.dvB[i][j + 1], s.dvB[i - 1][j - 1], s.dvB[i - 1][j + 1]);
                const bool horizontalR = cvR >= chR, horizontalB = cvB >= chB;
                s.hR[i][j] = horizontalR ? 1.f : 0.f;
                s.hB[i][j] = horizontalB ? 1.f : 0.f;
                // Both estimates are read before the choice, so the choice is a select.
                const float ghR = s.ghR[i][j], gvR = s.gvR[i][j], ghB = s.ghB[i][j], gvB = s.gvB[i][j];
                float gR, gB;
                if (M == Method::MG) {
                    gR = Blend(ghR, gvR, chR, cvR, eps);
                    gB = Blend(ghB, gvB, chB, cvB, eps);
                } else {
                    gR = horizontalR ? ghR : gvR;
                    gB = horizontalB ? ghB : gvB;
                }
                s.gR[i][j] = gR;
                s.gB[i][j] = gB;
                s.kr[i][j] = s.r[i][j] - gR;
                s.kb[i][j] = s.b[i][j] - gB;
            }
    }

    // L7: the estimates weighed by the gradients of the site's own row and column.
    LUMO_DEVICE void GreenLocal(Scratch& s) const {
        Estimates(s);
        for (int i = 1; i < NY - 1; ++i)
            for (int j = 1; j < NX - 1; ++j) {
                const float r = s.r[i][j], b = s.b[i][j];
                const float hR = Abs(s.gr[i][j - 1] - s.gr[i][j]) + Abs(2.f * r - s.r[i][j - 1] - s.r[i][j + 1]);
                const float vR = Abs(s.gb[i - 1][j] - s.gb[i][j]) + Abs(2.f * r - s.r[i - 1][j] - s.r[i + 1][j]);
                const float hB = Abs(s.gb[i][j] - s.gb[i][j + 1]) + Abs(2.f * b - s.b[i][j - 1] - s.b[i][j + 1]);
                const float vB = Abs(s.gr[i][j] - s.gr[i + 1][j]) + Abs(2.f * b - s.b[i - 1][j] - s.b[i + 1][j]);
                const float gR = Blend(s.ghR[i][j], s.gvR[i][j], hR, vR, eps);
                const float gB = Blend(s.ghB[i][j], s.gvB[i][j], hB, vB, eps);
                s.gR[i][j] = gR;
                s.gB[i][j] = gB;
                s.kr[i][j] = r - gR;
                s.kb[i][j] = b - gB;
            }
    }

    // MG: the colour differences at R and B smoothed along the decided direction.
    LUMO_DEVICE void Refine(Scratch& s) const {
        for (int i = 3; i < NY - 3; ++i)
            for (int j = 3; j < NX - 3; ++j) {
                const float hR = s.kr[i][j - 1] + s.kr[i][j + 1], vR = s.kr[i - 1][j] + s.kr[i + 1][j];
                const float hB = s.kb[i][j - 1] + s.kb[i][j + 1], vB = s.kb[i - 1][j] + s.kb[i + 1][j];
                const float nR = s.hR[i][j] != 0.f ? hR : vR;
                const float nB = s.hB[i][j] != 0.f ? hB : vB;
                s.kr2[i][j] = directional::Refine(s.kr[i][j], nR);
                s.kb2[i][j] = directional::Refine(s.kb[i][j], nB);
            }
    }

    // The four pixels of every tile cell that lie in the image, one row of cells at a time:
    // the twelve values of each cell in vector-friendly loops, then two pixel rows.
    LUMO_DEVICE void Write(Scratch& s, int cu, int cv, int nu, int nv) const {
        using Sample = typename Store::Sample;
        Sample q[4][3][kTileCellsX];  // site (R, green right, green below, B), channel, cell
        const float top = store.Top();
        for (int i = H; i < H + nv; ++i) {
            const int yR = 2 * (cv + i) + grid.ry;  // the cell's red row
            if (yR + 1 < 0 || yR >= grid.h) continue;
            CellRow(s, i, nu, top, q);
            const int x0 = 2 * (cu + H) + grid.rx;
            const Sample* const a0[3] = {q[0][0], q[0][1], q[0][2]};
            const Sample* const b0[3] = {q[1][0], q[1][1], q[1][2]};
            const Sample* const a1[3] = {q[2][0], q[2][1], q[2][2]};
            const Sample* const b1[3] = {q[3][0], q[3][1], q[3][2]};
            if (yR >= 0) store.Row(yR, x0, nu, grid.w, a0, b0);
            if (yR + 1 < grid.h) store.Row(yR + 1, x0, nu, grid.w, a1, b1);
        }
    }

    template <class Sample>
    static LUMO_DEVICE Sample Q(float v, float top) {
        float x = v + 0.5f;
        x = x < 0.f ? 0.f : x;
        x = x > top ? top : x;
        return Sample(int(x));
    }

    template <class Sample>
    LUMO_DEVICE void CellRow(const Scratch& s, int i, int nu, float top, Sample (&q)[4][3][kTileCellsX]) const {
        const bool refined = M == Method::MG;
        const auto& kr = refined ? s.kr2 : s.kr;
        const auto& kb = refined ? s.kb2 : s.kb;
        const float* __restrict r = s.r[i] + H;
        const float* __restrict gr = s.gr[i] + H;
        const float* __restrict gb = s.gb[i] + H;
        const float* __restrict b = s.b[i] + H;
        for (int k = 0; k < nu; ++k) {
            const int j = H + k;
            // Green sites: the colour differences of the two nearest sites of each colour.
            const float rv = r[k], grv = gr[k], gbv = gb[k], bv = b[k];
            q[1][0][k] = Q<Sample>(grv + Half(kr[i][j], kr[i][j + 1]), top);
            q[1][1][k] = Q<Sample>(grv, top);
            q[1][2][k] = Q<Sample>(grv + Half(kb[i - 1][j], kb[i][j]), top);
            q[2][0][k] = Q<Sample>(gbv + Half(kr[i][j], kr[i + 1][j]), top);
            q[2][1][k] = Q<Sample>(gbv, top);
            q[2][2][k] = Q<Sample>(gbv + Half(kb[i][j - 1], kb[i][j]), top);
            q[0][0][k] = Q<Sample>(rv, top);
            q[3][2][k] = Q<Sample>(bv, top);
            // The unrefined differences of the diagonal neighbours.
            const float m4b = Mean4(s.kb[i - 1][j - 1], s.kb[i - 1][j], s.kb[i][j - 1], s.kb[i][j]);
            const float m4r = Mean4(s.kr[i][j], s.kr[i][j + 1], s.kr[i + 1][j], s.kr[i + 1][j + 1]);
            const bool hR = s.hR[i][j] != 0.f, hB = s.hB[i][j] != 0.f;
            if (M == Method::MG) {
                // R - B at the green sites right of and below a cell, from the refined differences.
                auto rbRight = [&](int a, int c) {
                    return RedLessBlue(kr[a][c], kr[a][c + 1], kb[a - 1][c], kb[a][c]);
                };
                auto rbBelow = [&](int a, int c) {
                    return RedLessBlue(kr[a][c], kr[a + 1][c], kb[a][c - 1], kb[a][c]);
                };
                const float hNR = s.kr[i][j - 1] + s.kr[i][j + 1], vNR = s.kr[i - 1][j] + s.kr[i + 1][j];
                const float hNB = s.kb[i][j - 1] + s.kb[i][j + 1], vNB = s.kb[i - 1][j] + s.kb[i + 1][j];
                const float hAR = rbRight(i, j - 1) + rbRight(i, j), vAR = rbBelow(i - 1, j) + rbBelow(i, j);
                const float hAB = rbBelow(i, j) + rbBelow(i, j + 1), vAB = rbRight(i, j) + rbRight(i + 1, j);
                const float nR = hR ? hNR : vNR, nB = hB ? hNB : vNB;
                const float aroundR = hR ? hAR : vAR, aroundB = hB ? hAB : vAB;
                const float bAtR = BlueAtRed(rv, aroundR, s.kr[i][j], nR, m4b);
                const float rAtB = RedAtBlue(bv, aroundB, s.kb[i][j], nB, m4r);
                q[0][1][k] = Q<Sample>(rv - kr[i][j], top);
                q[0][2][k] = Q<Sample>(bAtR, top);
                q[3][0][k] = Q<Sample>(rAtB, top);
                q[3][1][k] = Q<Sample>(bv - kb[i][j], top);
            } else if (M == Method::DFPD) {
                Column<Sample> left, right;
                LeftColumn(kr, kb, i, j, rv, gbv, s.gR[i][j], hR, top, left);
                RightColumn(kr, kb, i, j, grv, bv, s.gB[i][j], hB, top, right);
                for (int c = 0; c < 3; ++c) {
                    q[0][c][k] = left.top[c];
                    q[2][c][k] = left.bottom[c];
                    q[1][c][k] = right.top[c];
                    q[3][c][k] = right.bottom[c];
                }
            } else {
                const float bAtR = s.gR[i][j] + m4b, rAtB = s.gB[i][j] + m4r;
                q[0][1][k] = Q<Sample>(s.gR[i][j], top);
                q[0][2][k] = Q<Sample>(bAtR, top);
                q[3][0][k] = Q<Sample>(rAtB, top);
                q[3][1][k] = Q<Sample>(s.gB[i][j], top);
            }
        }
    }
};

// The same method as TileKernel, computed row by row: a tile of kRowTileCellsY rows of cells
// runs its stages as a pipeline down the tile, each stage one row of cells behind the rows it
// reads, and every plane keeps only its last rows (a ring of eight or four). The working set
// of a tile stays in the first-level cache and the halo rows are computed once per tile
// instead of once per 32 rows. Every value is the same expression on the same inputs as in TileKernel, so both
// write the same bytes.
constexpr int kRowTileCellsY = 64;
constexpr int kRowTileCellsX = 64;

// A lambda a loop calls, inlined so that the loop stays one vector loop.
#if defined(__CUDACC__)
#define DIRECTIONAL_INLINE_LAMBDA
#else
#define DIRECTIONAL_INLINE_LAMBDA __attribute__((always_inline))
#endif

template <Method M, class S, class Store>
struct RowKernel {
    Source<S> src;
    CellGrid grid;  // tileCellsY = kRowTileCellsY
    Store store;
    float eps;

    static constexpr int H = Halo<M>();
    static constexpr int NX = kRowTileCellsX + 2 * H;
    // Cells of a written row: the tile's, one more (odd first columns) and the rest of a vector.
    static constexpr int kQ = kRowTileCellsX + 16;
    // Every stage but the load runs from column 0 (its first columns, like the ones past its
    // last, hold values no written pixel depends on) over a whole number of eight-float steps
    // (kEnd...): whole vectors and at most one half vector, so no loop has a scalar tail, its
    // stores are aligned and no more than seven columns past the last needed one are computed.
    // The reads one column left of the first row fall into a guard; everything stays finite, as
    // the scratch starts zeroed.
    static constexpr int kVector = 16;
    static constexpr int NXP = (NX + kVector - 1) / kVector * kVector + kVector;
    static constexpr int kStep = 8;
    static constexpr int kEnd1 = (NX - 1 + kStep - 1) / kStep * kStep;  // columns [1, NX - 1)
    static constexpr int kEnd1H = (NX - 2 + kStep - 1) / kStep * kStep;  // [1, NX - 2)
    static constexpr int kEnd2 = (NX - 2 + kStep - 1) / kStep * kStep;  // [2, NX - 2)
    static constexpr int kEnd3 = (NX - 3 + kStep - 1) / kStep * kStep;  // [3, NX - 3)
    // A plane's last N rows, each aligned to 64 bytes.
    template <int N>
    struct Ring {
        alignas(64) float guard[kVector];
        float rows[N][NXP];
        LUMO_DEVICE float* operator[](int i) { return rows[i]; }
        LUMO_DEVICE const float* operator[](int i) const { return rows[i]; }
    };
    // The mosaic's planes are read from their loaded row to the written one (at most six rows
    // apart); every derived plane from its computed row to three rows behind it.
    using Ring8 = Ring<8>;
    using Ring4 = Ring<4>;
    static LUMO_DEVICE int R8(int i) { return i & 7; }
    static LUMO_DEVICE int R(int i) { return i & 3; }

    struct Scratch {
        Ring8 r, gr, gb, b;
        Ring4 ghR, gvR, ghB, gvB;
        Ring4 dhR, dvR, dhB, dvB;
        Ring4 gR, gB;
        Ring4 kr, kb;
        Ring4 kr2, kb2;
        Ring4 hR, hB;
    };

    // Rows behind the loaded row at which each stage runs (see the reads of each stage).
    static constexpr int kLagEstimate = 1, kLagDv = 2;
    static constexpr int kLagGreen = M == Method::L7 ? 1 : 3;
    static constexpr int kLagRefine = kLagGreen + 1;
    static constexpr int kLagWrite = M == Method::MG ? kLagRefine + 1 : kLagGreen + 1;

    // Tile `tile`, with scratch `s` that was zeroed once and has only been used by tiles since.
    LUMO_DEVICE void Tile(Scratch& s, size_t tile) const {
        const int tx = int(tile % size_t(grid.tilesX)), ty = int(tile / size_t(grid.tilesX));
        const int cu = grid.u0 + tx * kRowTileCellsX - H, cv = grid.v0 + ty * kRowTileCellsY - H;
        const int nu =
            grid.cellsX - tx * kRowTileCellsX < kRowTileCellsX ? grid.cellsX - tx * kRowTileCellsX : kRowTileCellsX;
        const int nv =
            grid.cellsY - ty * kRowTileCellsY < kRowTileCellsY ? grid.cellsY - ty * kRowTileCellsY : kRowTileCellsY;
        const int NY = nv + 2 * H;  // rows of cells the tile reads
        using Sample = typename Store::Sample;
        alignas(64) Sample q[4][3][kQ];
        const float top = store.Top();
        for (int t = 0; t < NY + kLagWrite; ++t) {
            if (t < NY) Load(s, cu, cv, t);
            const int e = t - kLagEstimate;
            // L7 reads its estimates in the row they are made: they are made there (GreenLocal).
            if (M != Method::L7 && e >= 1 && e <= NY - 2) {
                Estimates(s, e);
                GradientsH(s, e);
            }
            const int d = t - kLagDv;
            if (M != Method::L7 && d >= 1 && d <= NY - 3) GradientsV(s, d);
            const int c = t - kLagGreen;
            if (M == Method::L7) {
                if (c >= 1 && c <= NY - 2) GreenLocal(s, c);
            } else if (c >= 2 && c <= NY - 3) {
                GreenClassified(s, c);
            }
            const int f = t - kLagRefine;
            if (M == Method::MG && f >= 3 && f <= NY - 4) Refine(s, f);
            const int i = t - kLagWrite;
            if (i >= H && i < H + nv) WriteRow(s, cu, cv, nu, i, top, q);
        }
    }

    // Two cells past the halo are loaded too: with them the cell right of the tile's last comes
    // out whole (see WriteRow).
    LUMO_DEVICE void Load(Scratch& s, int cu, int cv, int i) const {
        LoadCellRow<NX + 2>(src, grid, cu, cv, i, s.r[R8(i)], s.gr[R8(i)], s.gb[R8(i)], s.b[R8(i)]);
    }

    LUMO_DEVICE void Estimates(Scratch& s, int i) const {
        const float* __restrict r = s.r[R8(i)];
        const float* __restrict rU = s.r[R8(i - 1)];
        const float* __restrict rD = s.r[R8(i + 1)];
        const float* __restrict b = s.b[R8(i)];
        const float* __restrict bU = s.b[R8(i - 1)];
        const float* __restrict bD = s.b[R8(i + 1)];
        const float* __restrict gr = s.gr[R8(i)];
        const float* __restrict grD = s.gr[R8(i + 1)];
        const float* __restrict gb = s.gb[R8(i)];
        const float* __restrict gbU = s.gb[R8(i - 1)];
        float* __restrict ghR = s.ghR[R(i)];
        float* __restrict gvR = s.gvR[R(i)];
        float* __restrict ghB = s.ghB[R(i)];
        float* __restrict gvB = s.gvB[R(i)];
#pragma GCC ivdep
        for (int j = 0; j < kEnd1; ++j) {
            const float rv = r[j], bv = b[j];
            ghR[j] = 0.5f * (gr[j - 1] + gr[j]) + 0.25f * (2.f * rv - r[j - 1] - r[j + 1]);
            gvR[j] = 0.5f * (gbU[j] + gb[j]) + 0.25f * (2.f * rv - rU[j] - rD[j]);
            ghB[j] = 0.5f * (gb[j] + gb[j + 1]) + 0.25f * (2.f * bv - b[j - 1] - b[j + 1]);
            gvB[j] = 0.5f * (gr[j] + grD[j]) + 0.25f * (2.f * bv - bU[j] - bD[j]);
        }
    }

    static LUMO_DEVICE float Blend(float gh, float gv, float dh, float dv, float e) {
        return directional::Blend(gh, gv, dh, dv, e);
    }

    LUMO_DEVICE void GradientsH(Scratch& s, int i) const {
        const float* __restrict r = s.r[R8(i)];
        const float* __restrict b = s.b[R8(i)];
        const float* __restrict ghR = s.ghR[R(i)];
        const float* __restrict ghB = s.ghB[R(i)];
        float* __restrict dhR = s.dhR[R(i)];
        float* __restrict dhB = s.dhB[R(i)];
#pragma GCC ivdep
        for (int j = 0; j < kEnd1H; ++j) {
            dhR[j] = Abs((r[j] - ghR[j]) - (r[j + 1] - ghR[j + 1]));
            dhB[j] = Abs((b[j] - ghB[j]) - (b[j + 1] - ghB[j + 1]));
        }
    }

    LUMO_DEVICE void GradientsV(Scratch& s, int i) const {
        const float* __restrict r = s.r[R8(i)];
        const float* __restrict rD = s.r[R8(i + 1)];
        const float* __restrict b = s.b[R8(i)];
        const float* __restrict bD = s.b[R8(i + 1)];
        const float* __restrict gvR = s.gvR[R(i)];
        const float* __restrict gvRD = s.gvR[R(i + 1)];
        const float* __restrict gvB = s.gvB[R(i)];
        const float* __restrict gvBD = s.gvB[R(i + 1)];
        float* __restrict dvR = s.dvR[R(i)];
        float* __restrict dvB = s.dvB[R(i)];
#pragma GCC ivdep
        for (int j = 0; j < kEnd1; ++j) {
            dvR[j] = Abs((r[j] - gvR[j]) - (rD[j] - gvRD[j]));
            dvB[j] = Abs((b[j] - gvB[j]) - (bD[j] - gvBD[j]));
        }
    }

    LUMO_DEVICE void GreenClassified(Scratch& s, int i) const {
        const float* __restrict dhR = s.dhR[R(i)];
        const float* __restrict dhRU = s.dhR[R(i - 1)];
        const float* __restrict dhRD = s.dhR[R(i + 1)];
        const float* __restrict dhB = s.dhB[R(i)];
        const float* __restrict dhBU = s.dhB[R(i - 1)];
        const float* __restrict dhBD = s.dhB[R(i + 1)];
        const float* __restrict dvR = s.dvR[R(i)];
        const float* __restrict dvRU = s.dvR[R(i - 1)];
        const float* __restrict dvB = s.dvB[R(i)];
        const float* __restrict dvBU = s.dvB[R(i - 1)];
        const float* __restrict ghRp = s.ghR[R(i)];
        const float* __restrict gvRp = s.gvR[R(i)];
        const float* __restrict ghBp = s.ghB[R(i)];
        const float* __restrict gvBp = s.gvB[R(i)];
        const float* __restrict r = s.r[R8(i)];
        const float* __restrict b = s.b[R8(i)];
        float* __restrict hRo = s.hR[R(i)];
        float* __restrict hBo = s.hB[R(i)];
        float* __restrict kro = s.kr[R(i)];
        float* __restrict kbo = s.kb[R(i)];
#pragma GCC ivdep
        for (int j = 0; j < kEnd2; ++j) {
            const float chR =
                3.f * (dhR[j] + dhR[j - 1]) + dhBU[j - 1] + dhB[j - 1] + dhRU[j] + dhRD[j] + dhRU[j - 1] + dhRD[j - 1];
            const float cvR =
                3.f * (dvR[j] + dvRU[j]) + dvBU[j - 1] + dvBU[j] + dvR[j - 1] + dvR[j + 1] + dvRU[j - 1] + dvRU[j + 1];
            const float chB =
                3.f * (dhB[j] + dhB[j - 1]) + dhR[j] + dhRD[j] + dhBU[j] + dhBD[j] + dhBU[j - 1] + dhBD[j - 1];
            const float cvB =
                3.f * (dvB[j] + dvBU[j]) + dvR[j] + dvR[j + 1] + dvB[j - 1] + dvB[j + 1] + dvBU[j - 1] + dvBU[j + 1];
            const bool horizontalR = cvR >= chR, horizontalB = cvB >= chB;
            hRo[j] = horizontalR ? 1.f : 0.f;
            hBo[j] = horizontalB ? 1.f : 0.f;
            const float ghR = ghRp[j], gvR = gvRp[j], ghB = ghBp[j], gvB = gvBp[j];
            float gR, gB;
            if (M == Method::MG) {
                gR = Blend(ghR, gvR, chR, cvR, eps);
                gB = Blend(ghB, gvB, chB, cvB, eps);
            } else {
                gR = horizontalR ? ghR : gvR;
                gB = horizontalB ? ghB : gvB;
            }
            kro[j] = r[j] - gR;
            kbo[j] = b[j] - gB;
        }
    }

    LUMO_DEVICE void GreenLocal(Scratch& s, int i) const {
        const float* __restrict rp = s.r[R8(i)];
        const float* __restrict rU = s.r[R8(i - 1)];
        const float* __restrict rD = s.r[R8(i + 1)];
        const float* __restrict bp = s.b[R8(i)];
        const float* __restrict bU = s.b[R8(i - 1)];
        const float* __restrict bD = s.b[R8(i + 1)];
        const float* __restrict gr = s.gr[R8(i)];
        const float* __restrict grD = s.gr[R8(i + 1)];
        const float* __restrict gb = s.gb[R8(i)];
        const float* __restrict gbU = s.gb[R8(i - 1)];
        float* __restrict gRo = s.gR[R(i)];
        float* __restrict gBo = s.gB[R(i)];
        float* __restrict kro = s.kr[R(i)];
        float* __restrict kbo = s.kb[R(i)];
#pragma GCC ivdep
        for (int j = 0; j < kEnd1; ++j) {
            const float r = rp[j], b = bp[j];
            // The estimates (as Estimates makes them) and the gradients share the second differences.
            const float d2hR = 2.f * r - rp[j - 1] - rp[j + 1], d2vR = 2.f * r - rU[j] - rD[j];
            const float d2hB = 2.f * b - bp[j - 1] - bp[j + 1], d2vB = 2.f * b - bU[j] - bD[j];
            const float ghR = 0.5f * (gr[j - 1] + gr[j]) + 0.25f * d2hR;
            const float gvR = 0.5f * (gbU[j] + gb[j]) + 0.25f * d2vR;
            const float ghB = 0.5f * (gb[j] + gb[j + 1]) + 0.25f * d2hB;
            const float gvB = 0.5f * (gr[j] + grD[j]) + 0.25f * d2vB;
            const float hR = Abs(gr[j - 1] - gr[j]) + Abs(d2hR);
            const float vR = Abs(gbU[j] - gb[j]) + Abs(d2vR);
            const float hB = Abs(gb[j] - gb[j + 1]) + Abs(d2hB);
            const float vB = Abs(gr[j] - grD[j]) + Abs(d2vB);
            const float gR = Blend(ghR, gvR, hR, vR, eps);
            const float gB = Blend(ghB, gvB, hB, vB, eps);
            gRo[j] = gR;
            gBo[j] = gB;
            kro[j] = r - gR;
            kbo[j] = b - gB;
        }
    }

    LUMO_DEVICE void Refine(Scratch& s, int i) const {
        const float* __restrict kr = s.kr[R(i)];
        const float* __restrict krU = s.kr[R(i - 1)];
        const float* __restrict krD = s.kr[R(i + 1)];
        const float* __restrict kb = s.kb[R(i)];
        const float* __restrict kbU = s.kb[R(i - 1)];
        const float* __restrict kbD = s.kb[R(i + 1)];
        const float* __restrict hRp = s.hR[R(i)];
        const float* __restrict hBp = s.hB[R(i)];
        float* __restrict kr2 = s.kr2[R(i)];
        float* __restrict kb2 = s.kb2[R(i)];
#pragma GCC ivdep
        for (int j = 0; j < kEnd3; ++j) {
            const float hR = kr[j - 1] + kr[j + 1], vR = krU[j] + krD[j];
            const float hB = kb[j - 1] + kb[j + 1], vB = kbU[j] + kbD[j];
            const float nR = hRp[j] != 0.f ? hR : vR;
            const float nB = hBp[j] != 0.f ? hB : vB;
            kr2[j] = directional::Refine(kr[j], nR);
            kb2[j] = directional::Refine(kb[j], nB);
        }
    }

    template <class Sample>
    LUMO_DEVICE void WriteRow(const Scratch& s, int cu, int cv, int nu, int i, float top, Sample (&q)[4][3][kQ]) const {
        const int yR = 2 * (cv + i) + grid.ry;
        if (yR + 1 < 0 || yR >= grid.h) return;
        const int x0 = 2 * (cu + H) + grid.rx;
        if (grid.rx != 0) {
            // Cells begin on odd columns: the tile writes from the second pixel of its first cell
            // to the first pixel of the cell right of its last, so its rows begin and end on the
            // same even columns as a pattern with R in column 0 (whole blocks for the writers; a
            // block shared by two tiles costs a row its stores). The first pixel of its first
            // cell is the previous tile's last.
            CellRow(s, i, nu + 1, top, q);
            const Sample* const a0[3] = {q[1][0], q[1][1], q[1][2]};
            const Sample* const b0[3] = {q[0][0] + 1, q[0][1] + 1, q[0][2] + 1};
            const Sample* const a1[3] = {q[3][0], q[3][1], q[3][2]};
            const Sample* const b1[3] = {q[2][0] + 1, q[2][1] + 1, q[2][2] + 1};
            if (yR >= 0) store.Row(yR, x0 + 1, nu, grid.w, a0, b0);
            if (yR + 1 < grid.h) store.Row(yR + 1, x0 + 1, nu, grid.w, a1, b1);
            return;
        }
        CellRow(s, i, nu, top, q);
        const Sample* const a0[3] = {q[0][0], q[0][1], q[0][2]};
        const Sample* const b0[3] = {q[1][0], q[1][1], q[1][2]};
        const Sample* const a1[3] = {q[2][0], q[2][1], q[2][2]};
        const Sample* const b1[3] = {q[3][0], q[3][1], q[3][2]};
        if (yR >= 0) store.Row(yR, x0, nu, grid.w, a0, b0);
        if (yR + 1 < grid.h) store.Row(yR + 1, x0, nu, grid.w, a1, b1);
    }

    template <class Sample>
    static LUMO_DEVICE Sample Q(float v, float top) {
        // As TileKernel's, the lower clamp taken after the truncation (a truncated value below
        // zero came from one below zero): an integer maximum instead of a compare and a select.
        float x = v + 0.5f;
        x = x > top ? top : x;
        const int t = int(x);
        return Sample(t < 0 ? 0 : t);
    }

    template <class Sample>
    LUMO_DEVICE void CellRow(const Scratch& s, int i, int count, float top, Sample (&q)[4][3][kQ]) const {
        const bool refined = M == Method::MG;
        // Refined (MG) or plain differences of the rows above, of this row and below.
        const float* __restrict kU = (refined ? s.kr2 : s.kr)[R(i - 1)] + H;
        const float* __restrict k0 = (refined ? s.kr2 : s.kr)[R(i)] + H;
        const float* __restrict kD = (refined ? s.kr2 : s.kr)[R(i + 1)] + H;
        const float* __restrict lU = (refined ? s.kb2 : s.kb)[R(i - 1)] + H;
        const float* __restrict l0 = (refined ? s.kb2 : s.kb)[R(i)] + H;
        const float* __restrict lD = (refined ? s.kb2 : s.kb)[R(i + 1)] + H;
        // The unrefined differences.
        const float* __restrict pkrU = s.kr[R(i - 1)] + H;
        const float* __restrict pkr0 = s.kr[R(i)] + H;
        const float* __restrict pkrD = s.kr[R(i + 1)] + H;
        const float* __restrict pkbU = s.kb[R(i - 1)] + H;
        const float* __restrict pkb0 = s.kb[R(i)] + H;
        const float* __restrict pkbD = s.kb[R(i + 1)] + H;
        const float* __restrict gRp = s.gR[R(i)] + H;
        const float* __restrict gBp = s.gB[R(i)] + H;
        const float* __restrict hRp = s.hR[R(i)] + H;
        const float* __restrict hBp = s.hB[R(i)] + H;
        const float* __restrict r = s.r[R8(i)] + H;
        const float* __restrict gr = s.gr[R8(i)] + H;
        const float* __restrict gb = s.gb[R8(i)] + H;
        const float* __restrict b = s.b[R8(i)] + H;
        // `count` cells from the first: whole vectors of them, the cells past the tile's last (a
        // partial tile) computed from finite values in the rings and never stored; a cell right
        // of a whole tile (the rows of an odd first column end with it) on its own.
        const int cells = (count - 1 + kVector - 1) / kVector * kVector;
        auto cell = [&](int k) DIRECTIONAL_INLINE_LAMBDA {
            const float rv = r[k], grv = gr[k], gbv = gb[k], bv = b[k];
            q[1][0][k] = Q<Sample>(grv + Half(k0[k], k0[k + 1]), top);
            q[1][1][k] = Q<Sample>(grv, top);
            q[1][2][k] = Q<Sample>(grv + Half(lU[k], l0[k]), top);
            q[2][0][k] = Q<Sample>(gbv + Half(k0[k], kD[k]), top);
            q[2][1][k] = Q<Sample>(gbv, top);
            q[2][2][k] = Q<Sample>(gbv + Half(l0[k - 1], l0[k]), top);
            q[0][0][k] = Q<Sample>(rv, top);
            q[3][2][k] = Q<Sample>(bv, top);
            const float m4b = Mean4(pkbU[k - 1], pkbU[k], pkb0[k - 1], pkb0[k]);
            const float m4r = Mean4(pkr0[k], pkr0[k + 1], pkrD[k], pkrD[k + 1]);
            const bool hR = hRp[k] != 0.f, hB = hBp[k] != 0.f;
            if (M == Method::MG) {
                // R - B at the green sites right of (row a) and below (rows a, a + 1) a cell.
                const float rbRight0m = RedLessBlue(k0[k - 1], k0[k], lU[k - 1], l0[k - 1]);
                const float rbRight00 = RedLessBlue(k0[k], k0[k + 1], lU[k], l0[k]);
                const float rbRightD0 = RedLessBlue(kD[k], kD[k + 1], l0[k], lD[k]);
                const float rbBelowU0 = RedLessBlue(kU[k], k0[k], lU[k - 1], lU[k]);
                const float rbBelow00 = RedLessBlue(k0[k], kD[k], l0[k - 1], l0[k]);
                const float rbBelow0p = RedLessBlue(k0[k + 1], kD[k + 1], l0[k], l0[k + 1]);
                const float hNR = pkr0[k - 1] + pkr0[k + 1], vNR = pkrU[k] + pkrD[k];
                const float hNB = pkb0[k - 1] + pkb0[k + 1], vNB = pkbU[k] + pkbD[k];
                const float hAR = rbRight0m + rbRight00, vAR = rbBelowU0 + rbBelow00;
                const float hAB = rbBelow00 + rbBelow0p, vAB = rbRight00 + rbRightD0;
                const float nR = hR ? hNR : vNR, nB = hB ? hNB : vNB;
                const float aroundR = hR ? hAR : vAR, aroundB = hB ? hAB : vAB;
                const float bAtR = BlueAtRed(rv, aroundR, pkr0[k], nR, m4b);
                const float rAtB = RedAtBlue(bv, aroundB, pkb0[k], nB, m4r);
                q[0][1][k] = Q<Sample>(rv - k0[k], top);
                q[0][2][k] = Q<Sample>(bAtR, top);
                q[3][0][k] = Q<Sample>(rAtB, top);
                q[3][1][k] = Q<Sample>(bv - l0[k], top);
            } else {
                // DFPD keeps no green plane: its green is a quarter multiple, like r and r - g,
                // so r - (r - g) gives it back exactly.
                const float gR = M == Method::DFPD ? rv - pkr0[k] : gRp[k];
                const float gB = M == Method::DFPD ? bv - pkb0[k] : gBp[k];
                float bAtR = gR + m4b, rAtB = gB + m4r;
                if (M == Method::DFPD) {
                    const float hR2 = 2.f * k0[k] - k0[k - 1] - k0[k + 1];
                    const float vR2 = 2.f * k0[k] - kU[k] - kD[k];
                    const float hB2 = 2.f * l0[k] - l0[k - 1] - l0[k + 1];
                    const float vB2 = 2.f * l0[k] - lU[k] - lD[k];
                    bAtR += 0.25f * (hR ? hR2 : vR2);
                    rAtB += 0.25f * (hB ? hB2 : vB2);
                }
                q[0][1][k] = Q<Sample>(gR, top);
                q[0][2][k] = Q<Sample>(bAtR, top);
                q[3][0][k] = Q<Sample>(rAtB, top);
                q[3][1][k] = Q<Sample>(gB, top);
            }
        };
#pragma GCC ivdep
        for (int k = 0; k < cells; ++k) cell(k);
        for (int k = cells; k < count; ++k) cell(k);
    }
};

// Runs method M over a w x h mosaic (pattern 1..4) on the launch helper: `grid` and `block` are
// the launch configuration the caller computed (checked as a launch's), the work is one item
// per tile. Returns the launch status.
template <Method M, int TY, class S, class Store>
cudaError_t Run(dim3 grid, dim3 block, cudaStream_t stream, const S* src, size_t srcPitch, int w, int h, int pattern,
                const Store& store, float eps) {
    TileKernel<M, TY, S, Store> k;
    k.src = Source<S>{src, srcPitch, w, h};
    k.grid = MakeCellGrid(w, h, pattern, TY);
    k.store = store;
    k.eps = eps;
    return cudacpu::launchItems(grid, block, stream, size_t(k.grid.tilesX) * size_t(k.grid.tilesY), k);
}

}  // namespace directional

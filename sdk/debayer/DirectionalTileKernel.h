// DirectionalTileKernel.h - the directional demosaicers' tiled form: a tile's cells loaded whole
// (with their halo) as four half-resolution planes, each stage run over the whole tile. Part of
// DirectionalKernel.h, which includes it after the pieces both forms share.
#pragma once

namespace directional {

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

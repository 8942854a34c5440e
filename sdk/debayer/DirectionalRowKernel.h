// DirectionalRowKernel.h - the directional demosaicers' row-pipelined form: the same stages as
// the tiled form, each a row of cells behind the rows it reads, over rings of a plane's last rows.
// Part of DirectionalKernel.h, which includes it after the pieces both forms share.
#pragma once

namespace directional {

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
}  // namespace directional

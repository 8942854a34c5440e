// DirectionalDfpd8.h - DFPD on 8-bit mosaics as a row pipeline in 16-bit integers, for the builds
// of vector extensions (x86-64's, aarch64's NEON): included once per extension, inside that
// build's own namespace and after DirectionalStream.h
#pragma once

namespace directional {

// On 8-bit samples every value of DFPD is a multiple of a quarter (the estimates, the colour
// differences, their gradients and the classifiers) or of a sixteenth (red and blue at the red
// and blue sites), and none needs more than 16 bits once scaled to a whole number:
//   estimates x 4 in [-510, 1530]; colour differences x 4, K = 2 c - 2 (g[-1] + g[+1]) + c[-2] +
//   c[+2], in [-1020, 1020]; their gradients x 4 up to 2040; classifiers x 4 up to 12 x 2040 =
//   24480; greens between two sites x 8 in [-2040, 4080]; red and blue at the red and blue sites
//   x 16 in [-10200, 14280].
// The float pass computes the same values exactly (all of them are well inside a float's 24-bit
// significand), so rounding the scaled sums half up, (x + s / 2) >> log2 s, and clamping to
// 0..255 writes the bytes the float pass writes. Twice the lanes of a float vector.
struct Dfpd8RowKernel {
    // Lanes of the build's widest registers (NEON's are 128 bits: wider generic vectors would
    // have their comparisons split into lanes there).
#if defined(__AVX512BW__)
    static constexpr int kLanes = 32;
#elif LUMO_NEON
    static constexpr int kLanes = 8;
#else
    static constexpr int kLanes = 16;
#endif
    using V = int16_t __attribute__((vector_size(2 * kLanes)));  // signed 16-bit lanes
    using B = uint8_t __attribute__((vector_size(kLanes)));  // bytes

    Source<uint8_t> src;
    CellGrid grid;  // tileCellsY = kTileY, tileCellsX = kTileX
    StoreRgb8Stream store;

    static constexpr int H = Halo<Method::DFPD>();
    // 128 cells across: every row of a tile is a whole number of cache lines of output.
    static constexpr int kTileX = 128;
    static constexpr int kTileY = 64;
    static constexpr int NX = kTileX + 2 * H;
    static constexpr int kVectors = (NX + kLanes - 1) / kLanes;
    // Stages run over whole vectors from column 0 and read one column past them: a vector of
    // padding after the row and a guard before it.
    static constexpr int NXP = kVectors * kLanes + kLanes;
    template <int N>
    struct Ring {
        alignas(64) int16_t guard[kLanes];
        int16_t rows[N][NXP];
        int16_t* operator[](int i) { return rows[i]; }
        const int16_t* operator[](int i) const { return rows[i]; }
    };
    static int R8(int i) { return i & 7; }
    static int R(int i) { return i & 3; }

    struct Scratch {
        Ring<8> r, gr, gb, b;  // the mosaic's cells
        Ring<4> ghR, gvR, ghB, gvB;  // directional green estimates x 4
        Ring<4> dhR, dvR, dhB, dvB;  // gradients of the colour differences x 4
        Ring<4> kr, kb;  // R - G at R, B - G at B, x 4
        Ring<4> hR, hB;  // decided direction: all ones horizontal
    };

    // The same lags as the float pipeline of DFPD.
    static constexpr int kLagEstimate = 1, kLagDv = 2, kLagGreen = 3, kLagWrite = 4;

    static V Ld(const int16_t* p) {
        V v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static void St(int16_t* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
    static V Abs(V v) { return v < 0 ? -v : v; }
    // A scaled value (x s) to a sample: rounded half up, clamped to 0..255.
    template <int Shift>
    static B Q(V x) {
        constexpr int16_t kHalf = int16_t(1 << Shift >> 1);
        V y = (x + kHalf) >> Shift;
        y = y < 0 ? V{} : y;
        y = y > 255 ? V{} + 255 : y;
        return __builtin_convertvector(y, B);
    }
    static B Plain(V x) { return __builtin_convertvector(x, B); }

    void Tile(Scratch& s, size_t tile) const {
        const int tx = int(tile % size_t(grid.tilesX)), ty = int(tile / size_t(grid.tilesX));
        const int cu = grid.u0 + tx * kTileX - H, cv = grid.v0 + ty * kTileY - H;
        const int nu = grid.cellsX - tx * kTileX < kTileX ? grid.cellsX - tx * kTileX : kTileX;
        const int nv = grid.cellsY - ty * kTileY < kTileY ? grid.cellsY - ty * kTileY : kTileY;
        const int NY = nv + 2 * H;
        // Vectors of the tile's columns (a narrow last tile runs fewer).
        const int vectors = (nu + 2 * H + kLanes - 1) / kLanes;
        alignas(64) uint8_t q[4][3][kVectors * kLanes];
        for (int t = 0; t < NY + kLagWrite; ++t) {
            if (t < NY) Load(s, cu, cv, t);
            const int e = t - kLagEstimate;
            if (e >= 1 && e <= NY - 2) EstimatesAndGradientsH(s, e, vectors);
            const int d = t - kLagDv;
            if (d >= 1 && d <= NY - 3) GradientsV(s, d, vectors);
            const int c = t - kLagGreen;
            if (c >= 2 && c <= NY - 3) GreenClassified(s, c, vectors);
            const int i = t - kLagWrite;
            if (i >= H && i < H + nv) WriteRow(s, cu, cv, nu, i, q);
        }
    }

    void Load(Scratch& s, int cu, int cv, int i) const {
        LoadCellRow<NX>(src, grid, cu, cv, i, s.r[R8(i)], s.gr[R8(i)], s.gb[R8(i)], s.b[R8(i)]);
    }

    // The estimates of row i and the horizontal gradients of the colour differences, which
    // read the estimates of the same row only (column j + 1 comes from the next vector's
    // estimates, computed first).
    void EstimatesAndGradientsH(Scratch& s, int i, int vectors) const {
        const int16_t* r = s.r[R8(i)];
        const int16_t* rU = s.r[R8(i - 1)];
        const int16_t* rD = s.r[R8(i + 1)];
        const int16_t* b = s.b[R8(i)];
        const int16_t* bU = s.b[R8(i - 1)];
        const int16_t* bD = s.b[R8(i + 1)];
        const int16_t* gr = s.gr[R8(i)];
        const int16_t* grD = s.gr[R8(i + 1)];
        const int16_t* gb = s.gb[R8(i)];
        const int16_t* gbU = s.gb[R8(i - 1)];
        int16_t* ghR = s.ghR[R(i)];
        int16_t* gvR = s.gvR[R(i)];
        int16_t* ghB = s.ghB[R(i)];
        int16_t* gvB = s.gvB[R(i)];
        for (int j = 0; j < vectors * kLanes; j += kLanes) {
            const V rv = Ld(r + j), bv = Ld(b + j), rl = Ld(r + j - 1), rr = Ld(r + j + 1), bl = Ld(b + j - 1),
                    br = Ld(b + j + 1), grv = Ld(gr + j), gbv = Ld(gb + j);
            St(ghR + j, V((Ld(gr + j - 1) + grv) << 1) + V(V(rv << 1) - rl - rr));
            St(gvR + j, V((Ld(gbU + j) + gbv) << 1) + V(V(rv << 1) - Ld(rU + j) - Ld(rD + j)));
            St(ghB + j, V((gbv + Ld(gb + j + 1)) << 1) + V(V(bv << 1) - bl - br));
            St(gvB + j, V((grv + Ld(grD + j)) << 1) + V(V(bv << 1) - Ld(bU + j) - Ld(bD + j)));
        }
        // The last column's right neighbour is padding no written pixel depends on.
        int16_t* dhR = s.dhR[R(i)];
        int16_t* dhB = s.dhB[R(i)];
        for (int j = 0; j < vectors * kLanes; j += kLanes) {
            const V kR = V(Ld(r + j) << 2) - Ld(ghR + j), kRn = V(Ld(r + j + 1) << 2) - Ld(ghR + j + 1);
            const V kB = V(Ld(b + j) << 2) - Ld(ghB + j), kBn = V(Ld(b + j + 1) << 2) - Ld(ghB + j + 1);
            St(dhR + j, Abs(kR - kRn));
            St(dhB + j, Abs(kB - kBn));
        }
    }

    void GradientsV(Scratch& s, int i, int vectors) const {
        const int16_t* r = s.r[R8(i)];
        const int16_t* rD = s.r[R8(i + 1)];
        const int16_t* b = s.b[R8(i)];
        const int16_t* bD = s.b[R8(i + 1)];
        const int16_t* gvR = s.gvR[R(i)];
        const int16_t* gvRD = s.gvR[R(i + 1)];
        const int16_t* gvB = s.gvB[R(i)];
        const int16_t* gvBD = s.gvB[R(i + 1)];
        int16_t* dvR = s.dvR[R(i)];
        int16_t* dvB = s.dvB[R(i)];
        for (int j = 0; j < vectors * kLanes; j += kLanes) {
            St(dvR + j, Abs(V(V(Ld(r + j) << 2) - Ld(gvR + j)) - V(V(Ld(rD + j) << 2) - Ld(gvRD + j))));
            St(dvB + j, Abs(V(V(Ld(b + j) << 2) - Ld(gvB + j)) - V(V(Ld(bD + j) << 2) - Ld(gvBD + j))));
        }
    }

    void GreenClassified(Scratch& s, int i, int vectors) const {
        const int16_t* dhR = s.dhR[R(i)];
        const int16_t* dhRU = s.dhR[R(i - 1)];
        const int16_t* dhRD = s.dhR[R(i + 1)];
        const int16_t* dhB = s.dhB[R(i)];
        const int16_t* dhBU = s.dhB[R(i - 1)];
        const int16_t* dhBD = s.dhB[R(i + 1)];
        const int16_t* dvR = s.dvR[R(i)];
        const int16_t* dvRU = s.dvR[R(i - 1)];
        const int16_t* dvB = s.dvB[R(i)];
        const int16_t* dvBU = s.dvB[R(i - 1)];
        const int16_t* r = s.r[R8(i)];
        const int16_t* b = s.b[R8(i)];
        const int16_t* ghR = s.ghR[R(i)];
        const int16_t* gvR = s.gvR[R(i)];
        const int16_t* ghB = s.ghB[R(i)];
        const int16_t* gvB = s.gvB[R(i)];
        int16_t* hRo = s.hR[R(i)];
        int16_t* hBo = s.hB[R(i)];
        int16_t* kro = s.kr[R(i)];
        int16_t* kbo = s.kb[R(i)];
        for (int j = 0; j < vectors * kLanes; j += kLanes) {
            // The classifiers as in the float pass.
            const V chR = V(3 * (Ld(dhR + j) + Ld(dhR + j - 1))) + Ld(dhBU + j - 1) + Ld(dhB + j - 1) + Ld(dhRU + j) +
                          Ld(dhRD + j) + Ld(dhRU + j - 1) + Ld(dhRD + j - 1);
            const V cvR = V(3 * (Ld(dvR + j) + Ld(dvRU + j))) + Ld(dvBU + j - 1) + Ld(dvBU + j) + Ld(dvR + j - 1) +
                          Ld(dvR + j + 1) + Ld(dvRU + j - 1) + Ld(dvRU + j + 1);
            const V chB = V(3 * (Ld(dhB + j) + Ld(dhB + j - 1))) + Ld(dhR + j) + Ld(dhRD + j) + Ld(dhBU + j) +
                          Ld(dhBD + j) + Ld(dhBU + j - 1) + Ld(dhBD + j - 1);
            const V cvB = V(3 * (Ld(dvB + j) + Ld(dvBU + j))) + Ld(dvR + j) + Ld(dvR + j + 1) + Ld(dvB + j - 1) +
                          Ld(dvB + j + 1) + Ld(dvBU + j - 1) + Ld(dvBU + j + 1);
            const V horizontalR = cvR >= chR, horizontalB = cvB >= chB;
            St(hRo + j, horizontalR);
            St(hBo + j, horizontalB);
            St(kro + j, V(Ld(r + j) << 2) - (horizontalR ? Ld(ghR + j) : Ld(gvR + j)));
            St(kbo + j, V(Ld(b + j) << 2) - (horizontalB ? Ld(ghB + j) : Ld(gvB + j)));
        }
    }

    void WriteRow(const Scratch& s, int cu, int cv, int nu, int i, uint8_t (&q)[4][3][kVectors * kLanes]) const {
        const int yR = 2 * (cv + i) + grid.ry;
        if (yR + 1 < 0 || yR >= grid.h) return;
        CellRow(s, i, nu, q);
        const int x0 = 2 * (cu + H) + grid.rx;
        const uint8_t* const a0[3] = {q[0][0], q[0][1], q[0][2]};
        const uint8_t* const b0[3] = {q[1][0], q[1][1], q[1][2]};
        const uint8_t* const a1[3] = {q[2][0], q[2][1], q[2][2]};
        const uint8_t* const b1[3] = {q[3][0], q[3][1], q[3][2]};
        if (yR >= 0) store.Row(yR, x0, nu, grid.w, a0, b0);
        if (yR + 1 < grid.h) store.Row(yR + 1, x0, nu, grid.w, a1, b1);
    }

    // The twelve values of the cells of row i (the float pass's CellRow of DFPD, scaled).
    void CellRow(const Scratch& s, int i, int nu, uint8_t (&q)[4][3][kVectors * kLanes]) const {
        const int16_t* kU = s.kr[R(i - 1)] + H;
        const int16_t* k0 = s.kr[R(i)] + H;
        const int16_t* kD = s.kr[R(i + 1)] + H;
        const int16_t* lU = s.kb[R(i - 1)] + H;
        const int16_t* l0 = s.kb[R(i)] + H;
        const int16_t* lD = s.kb[R(i + 1)] + H;
        const int16_t* hRp = s.hR[R(i)] + H;
        const int16_t* hBp = s.hB[R(i)] + H;
        const int16_t* r = s.r[R8(i)] + H;
        const int16_t* gr = s.gr[R8(i)] + H;
        const int16_t* gb = s.gb[R8(i)] + H;
        const int16_t* b = s.b[R8(i)] + H;
        auto put = [&](int site, int channel, int k, B v) {
            __builtin_memcpy(&q[site][channel][k], &v, sizeof v);
        };
        for (int k = 0; k < nu; k += kLanes) {
            const V rv = Ld(r + k), grv = Ld(gr + k), gbv = Ld(gb + k), bv = Ld(b + k);
            const V kl = Ld(k0 + k - 1), kc = Ld(k0 + k), kr = Ld(k0 + k + 1), ku = Ld(kU + k), kd = Ld(kD + k);
            const V ll = Ld(l0 + k - 1), lc = Ld(l0 + k), lr = Ld(l0 + k + 1), lu = Ld(lU + k), ld = Ld(lD + k);
            const V grv8 = grv << 3, gbv8 = gbv << 3;
            put(1, 0, k, Q<3>(grv8 + kc + kr));
            put(1, 1, k, Plain(grv));
            put(1, 2, k, Q<3>(grv8 + lu + lc));
            put(2, 0, k, Q<3>(gbv8 + kc + kd));
            put(2, 1, k, Plain(gbv));
            put(2, 2, k, Q<3>(gbv8 + ll + lc));
            put(0, 0, k, Plain(rv));
            put(3, 2, k, Plain(bv));
            const V m4b = Ld(lU + k - 1) + lu + ll + lc;  // x 16
            const V m4r = kc + kr + kd + Ld(kD + k + 1);  // x 16
            const V gR = V(rv << 2) - kc, gB = V(bv << 2) - lc;  // x 4
            const V hR = Ld(hRp + k), hB = Ld(hBp + k);
            const V kc2 = kc << 1, lc2 = lc << 1;
            const V bAtR = V(gR << 2) + m4b + (hR != 0 ? V(kc2 - kl - kr) : V(kc2 - ku - kd));  // x 16
            const V rAtB = V(gB << 2) + m4r + (hB != 0 ? V(lc2 - ll - lr) : V(lc2 - lu - ld));  // x 16
            put(0, 1, k, Q<2>(gR));
            put(0, 2, k, Q<4>(bAtR));
            put(3, 0, k, Q<4>(rAtB));
            put(3, 1, k, Q<2>(gB));
        }
    }
};

// A tile of the integer pipeline on the worker's own scratch, its streamed stores fenced.
struct FencedDfpd8RowKernel : Dfpd8RowKernel {
    void operator()(size_t tile) const {
        static thread_local Scratch scratch{};
        this->Tile(scratch, tile);
        StreamFence();
    }
};

inline cudaError_t RunRgb8Int(dim3 grid, dim3 block, cudaStream_t stream, const uint8_t* src, size_t srcPitch, int w,
                              int h, int pattern, uint8_t* dst, size_t dstPitch) {
    FencedDfpd8RowKernel k;
    k.src = Source<uint8_t>{src, srcPitch, w, h};
    k.grid = MakeCellGrid(w, h, pattern, Dfpd8RowKernel::kTileY, Dfpd8RowKernel::kTileX);
    k.store = StoreRgb8Stream{{dst, dstPitch, 255.f}};
    return cudacpu::launchItems(grid, block, stream, size_t(k.grid.tilesX) * size_t(k.grid.tilesY), k);
}

}  // namespace directional

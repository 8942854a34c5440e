// SimplePipelineRowPass.h - what the instruction-set forms of the simple pipeline's row pass share: a worker's ring
// of unpacked rows and demosaiced planes, the colour matrix's scalar coefficients and the one-pixel colour of a
// row's last columns, and the choice of a form's instance by the Bayer phase. Included inside an anonymous
// namespace of each form's translation unit (inside its instruction-set options), so that no instance is shared
// between forms; everything it uses from outside is included before it, and `mv` names the unit's copy of the HQLI
// kernel.

constexpr int kRing = 8;
// Samples around each ring row: the row starts kRingMargin / 2 into its slot, and the two
// columns past each end hold the mirrored samples.
constexpr size_t kRingMargin = 16;

// A worker's own rows: unpacked rows in a ring (slot = row % 8, tagged with the row), and the
// demosaiced R, G, B planes of the chroma row's two image rows.
struct Scratch {
    std::vector<uint16_t> ring;
    std::vector<uint16_t> planes;
    size_t stride = 0;
    uint64_t frame = ~uint64_t(0);
    int tag[kRing] = {};

    // Ready for rows w wide of frame `frameId`: room for them, and the ring emptied at a new frame.
    void Prepare(unsigned w, uint64_t frameId) {
        const size_t need = (size_t(w) + 15) / 16 * 16;
        if (stride < need || frame != frameId) {
            if (stride < need) {
                ring.resize((need + kRingMargin) * kRing);
                planes.resize(need * 6);
                stride = need;
            }
            frame = frameId;
            for (int& t : tag) t = -1;
        }
    }

    // Unpacked row `row` of a w x h image (mirrored at the top and bottom) from the ring;
    // unpack(j, slot) writes image row j into its slot where the ring has it not.
    template <class Unpack>
    const uint16_t* Row(int row, unsigned w, unsigned h, const Unpack& unpack) {
        const int src = gpumem::MirrorIndex(row, int(h));
        uint16_t* slot = ring.data() + size_t(src % kRing) * (stride + kRingMargin) + kRingMargin / 2;
        if (tag[src % kRing] != src) {
            unpack(unsigned(src), slot);
            // The two columns past each end, mirrored as the filters read them.
            if (w >= 4) slot[-2] = slot[2], slot[-1] = slot[1], slot[w] = slot[w - 2], slot[w + 1] = slot[w - 3];
            tag[src % kRing] = src;
        }
        return slot;
    }
};
thread_local Scratch tScratch;

// The colour matrix with column 3 as 0.5 - m3 (as simplepipe::Colour holds it), the white
// levels and the top of the colour's range, as floats.
struct ScalarCoeffs {
    float sm[12], swr, swg, swb, stop;

    void Set(const SimpleRowsArgs& a, int top) {
        for (int i = 0; i < 12; ++i) sm[i] = (i & 3) == 3 ? 0.5f - a.matrix[i] : a.matrix[i];
        swr = float(a.white[0]), swg = float(a.white[1]), swb = float(a.white[2]);
        stop = float(top);
    }
};

// The colour stages for one pixel, for a row's last columns.
template <unsigned Shift>
inline void Colour1(const ScalarCoeffs& c, int r, int g, int b, const uint16_t* table, uint8_t* luma, int rgb[3]) {
    const float fr = float(r) < c.swr ? float(r) : c.swr;
    const float fg = float(g) < c.swg ? float(g) : c.swg;
    const float fb = float(b) < c.swb ? float(b) : c.swb;
    for (int k = 0; k < 3; ++k) {
        const float* m = c.sm + 4 * k;
        float v = __builtin_fmaf(m[0], fr, __builtin_fmaf(m[1], fg, __builtin_fmaf(m[2], fb, m[3])));
        v = v > 0.f ? v : 0.f;
        v = v < c.stop ? v : c.stop;
        rgb[k] = table[int(v) >> Shift];
    }
    *luma = simplepipe::Luma(rgb[0], rgb[1], rgb[2]);
}

// The colour stages of the chroma row's columns x (even) to w, a pixel at a time, and the
// chroma of each 2 x 2 block from the sums of its pixels' R, G, B (a block cut by an odd
// height counts its one row twice).
template <unsigned Shift>
inline void ColourTail(const ScalarCoeffs& c, uint16_t* const planes[2][3], unsigned rowsHere, unsigned x, unsigned w,
                       const uint16_t* table, uint8_t* l0, uint8_t* l1, uint8_t* cOut) {
    for (; x < w; x += 2) {
        int sum[3] = {0, 0, 0};
        for (unsigned dy = 0; dy < rowsHere; ++dy) {
            uint8_t* l = dy == 0 ? l0 : l1;
            for (unsigned dx = 0; dx < 2; ++dx) {
                int rgb[3];
                Colour1<Shift>(c, planes[dy][0][x + dx], planes[dy][1][x + dx], planes[dy][2][x + dx], table,
                               l + x + dx, rgb);
                for (int k = 0; k < 3; ++k) sum[k] += rgb[k];
            }
        }
        if (rowsHere == 1) sum[0] *= 2, sum[1] *= 2, sum[2] *= 2;
        using namespace simplepipe;
        cOut[x] = Chroma(kCbR, kCbG, kCbB, sum[0], sum[1], sum[2]);
        cOut[x + 1] = Chroma(kCrR, kCrG, kCrB, sum[0], sum[1], sum[2]);
    }
}

// HQLI of image row j from the ring into three planes, as malvar::Row does from a pitched image;
// Interior::Run(rows, begin, pairs, redRow, r, g, b, top) fills the pairs of columns from `begin` on.
template <unsigned X, unsigned Y, class Interior>
void DemosaicRow(const uint16_t* const rows[5], int w, int j, int top, uint16_t* r, uint16_t* g, uint16_t* b) {
    const bool redRow = ((unsigned(j) + Y) & 1u) == 0;
    const int begin = 2 + int(X & 1u);
    const int pairs = w >= begin + 4 ? (w - 2 - begin) / 2 : 0;
    const int end = begin + 2 * pairs;
    const mv::StorePlanar16 edge{r, g, b};
    for (int i = 0; i < (pairs > 0 ? begin : w); ++i) {
        int rv, gv, bv;
        mv::Pixel(rows, i, w, redRow, ((unsigned(i) + X) & 1u) == 0, top, rv, gv, bv);
        edge(i, rv, gv, bv);
    }
    if (pairs > 0) Interior::Run(rows, begin, pairs, redRow, r, g, b, top);
    for (int i = pairs > 0 ? end : w; i < w; ++i) {
        int rv, gv, bv;
        mv::Pixel(rows, i, w, redRow, ((unsigned(i) + X) & 1u) == 0, top, rv, gv, bv);
        edge(i, rv, gv, bv);
    }
}

// f(X, Y) with X and Y the phase (px, py) of the mosaic as std::integral_constant; nothing for
// an empty frame.
template <class F>
void ForPhase(const SimpleRowsArgs& a, const F& f) {
    using Zero = std::integral_constant<unsigned, 0>;
    using One = std::integral_constant<unsigned, 1>;
    if (a.width == 0 || a.height == 0) return;
    if (a.px == 0 && a.py == 0)
        f(Zero(), Zero());
    else if (a.px == 1 && a.py == 1)
        f(One(), One());
    else if (a.px == 0)
        f(Zero(), One());
    else
        f(One(), Zero());
}

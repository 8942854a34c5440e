// DirectionalStream.h - the directional debayers' row pipeline with streaming stores, for the
// builds of vector extensions: included once per extension, inside that build's own namespace
// and after DirectionalKernel.h, with <immintrin.h> (x86-64) or <arm_neon.h> (aarch64) included
// before
#pragma once

namespace directional {

// Writers with streaming stores: a row's interior is written as pairs of pixels (the first
// from one site array, the second from another), sixteen pairs interleaved in registers and
// stored as whole aligned blocks past the caches (this pass does not read its output again).
// A row that starts at an odd column pairs site b of a cell with site a of the next one, so its
// blocks are aligned as well. The ends of the row are written as the plain writers write them;
// the caller fences the stores before its work counts as done. On aarch64 the pairs are
// interleaved by NEON's structure stores (st2, st3) into ordinary stores at any alignment, and
// the fence is nothing.
inline bool Aligned(const void* p, uintptr_t bytes) { return (reinterpret_cast<uintptr_t>(p) & (bytes - 1)) == 0; }

// Orders the streamed stores of a tile before it counts as done.
inline void StreamFence() {
#if !LUMO_NEON
    _mm_sfence();
#endif
}

// Interior of a site-pair row: f[0..3) / s[0..3) are the site arrays (one per plane or channel).
template <class Pairs>
void StreamRow(const Pairs& pairs, int x0, int k0, int k1) {
    if (k1 <= k0) return;
    if ((x0 & 1) == 0) {
        pairs.Run(k0, false, k1 - k0);
    } else {
        pairs.One(k0, false, true);
        pairs.Run(k0, true, k1 - k0 - 1);
        pairs.One(k1 - 1, true, false);
    }
}

struct StorePlanar16Stream : StorePlanar16 {
    struct Pairs {
        uint16_t* p;  // column x0 of the plane row
        const Sample* sa;
        const Sample* sb;
        // Pixel of site a (second == false) or b of cell k.
        void One(int k, bool second, bool) const {
            if (second)
                p[2 * k + 1] = sb[k];
            else
                p[2 * k] = sa[k];
        }
        // `count` pairs from cell k: (a k, b k) or, shifted, (b k, a k + 1).
        void Run(int k, bool shifted, int count) const {
            uint16_t* o = p + 2 * k + (shifted ? 1 : 0);
            const Sample* f = shifted ? sb + k : sa + k;
            const Sample* t = shifted ? sa + k + 1 : sb + k;
            int m = 0;
#if LUMO_NEON
            for (; m + 8 <= count; m += 8) vst2q_u16(o + 2 * m, uint16x8x2_t{{ vld1q_u16(f + m), vld1q_u16(t + m) }});
#else
            for (; m < count && !Aligned(o + 2 * m, 32); ++m) o[2 * m] = f[m], o[2 * m + 1] = t[m];
            if (Aligned(o + 2 * m, 32))
                for (; m + 16 <= count; m += 16) {
                    const __m256i vf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + m));
                    const __m256i vt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + m));
                    const __m256i lo = _mm256_unpacklo_epi16(vf, vt), hi = _mm256_unpackhi_epi16(vf, vt);
                    _mm256_stream_si256(reinterpret_cast<__m256i*>(o + 2 * m), _mm256_permute2x128_si256(lo, hi, 0x20));
                    _mm256_stream_si256(reinterpret_cast<__m256i*>(o + 2 * m + 16),
                                        _mm256_permute2x128_si256(lo, hi, 0x31));
                }
#endif
            for (; m < count; ++m) o[2 * m] = f[m], o[2 * m + 1] = t[m];
        }
    };

    void Row(int y, int x0, int n, int w, const Sample* const a[3], const Sample* const bb[3]) const {
        uint16_t* planes[3] = {r + size_t(y) * pitch, g + size_t(y) * pitch, b + size_t(y) * pitch};
        const int k0 = x0 >= 0 ? 0 : (-x0 + 1) / 2, k1 = (w - x0) / 2 < n ? (w - x0) / 2 : n;
        for (int c = 0; c < 3; ++c) {
            uint16_t* p = planes[c] + x0;
            const Sample* sa = a[c];
            const Sample* sb = bb[c];
            StreamRow(Pairs{p, sa, sb}, x0, k0, k1);
            auto edge = [&](int e) {
                const int xa = x0 + 2 * e;
                if (xa >= 0 && xa < w) p[2 * e] = sa[e];
                if (xa + 1 >= 0 && xa + 1 < w) p[2 * e + 1] = sb[e];
            };
            for (int e = 0; e < (k0 < n ? k0 : n); ++e) edge(e);
            for (int e = k1 > k0 ? k1 : k0; e < n; ++e) edge(e);
        }
    }
};

struct StoreRgb8Stream : StoreRgb8 {
    struct Pairs {
        uint8_t* p;  // pixel x0 of the row
        const Sample* const* a;
        const Sample* const* b;
        void One(int k, bool second, bool) const {
            uint8_t* o = p + 6 * k + (second ? 3 : 0);
            const Sample* const* s = second ? b : a;
            o[0] = s[0][k], o[1] = s[1][k], o[2] = s[2][k];
        }
        static void Pixel(uint8_t* o, const Sample* const f[3], const Sample* const t[3], int m) {
            o[6 * m] = f[0][m], o[6 * m + 1] = f[1][m], o[6 * m + 2] = f[2][m];
            o[6 * m + 3] = t[0][m], o[6 * m + 4] = t[1][m], o[6 * m + 5] = t[2][m];
        }
        void Run(int k, bool shifted, int count) const {
            uint8_t* o = p + 6 * k + (shifted ? 3 : 0);
            const int kf = k, kt = shifted ? k + 1 : k;
            const Sample* const* sf = shifted ? b : a;
            const Sample* const* st = shifted ? a : b;
            const Sample* const f[3] = {sf[0] + kf, sf[1] + kf, sf[2] + kf};
            const Sample* const t[3] = {st[0] + kt, st[1] + kt, st[2] + kt};
            int m = 0;
#if LUMO_NEON
            // Sixteen pairs a step: each channel's two sites zipped into 32 pixels, stored as
            // two runs of sixteen interleaved R, G, B.
            for (; m + 16 <= count; m += 16) {
                uint8x16x3_t lo, hi;
                for (int c = 0; c < 3; ++c) {
                    const uint8x16_t vf = vld1q_u8(f[c] + m), vt = vld1q_u8(t[c] + m);
                    lo.val[c] = vzip1q_u8(vf, vt);
                    hi.val[c] = vzip2q_u8(vf, vt);
                }
                vst3q_u8(o + 6 * m, lo);
                vst3q_u8(o + 6 * m + 48, hi);
            }
#else
            for (; m < count && !Aligned(o + 6 * m, 16); ++m) Pixel(o, f, t, m);
            if (Aligned(o + 6 * m, 16)) {
                // Byte q of output vector v takes pixel (16v + q) / 3 of channel (16v + q) % 3.
                const __m128i r0 = _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5);
                const __m128i g0 = _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1);
                const __m128i b0 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
                const __m128i r1 = _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1);
                const __m128i g1 = _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10);
                const __m128i b1 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1);
                const __m128i r2 = _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1);
                const __m128i g2 = _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1);
                const __m128i b2 = _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15);
                auto put = [&](__m128i* out, __m128i vr, __m128i vg, __m128i vb) {
                    _mm_stream_si128(out, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(vr, r0), _mm_shuffle_epi8(vg, g0)),
                                                       _mm_shuffle_epi8(vb, b0)));
                    _mm_stream_si128(out + 1,
                                     _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(vr, r1), _mm_shuffle_epi8(vg, g1)),
                                                  _mm_shuffle_epi8(vb, b1)));
                    _mm_stream_si128(out + 2,
                                     _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(vr, r2), _mm_shuffle_epi8(vg, g2)),
                                                  _mm_shuffle_epi8(vb, b2)));
                };
                for (; m + 16 <= count; m += 16) {
                    __m128i lo[3], hi[3];
                    for (int c = 0; c < 3; ++c) {
                        const __m128i vf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f[c] + m));
                        const __m128i vt = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t[c] + m));
                        lo[c] = _mm_unpacklo_epi8(vf, vt);
                        hi[c] = _mm_unpackhi_epi8(vf, vt);
                    }
                    __m128i* out = reinterpret_cast<__m128i*>(o + 6 * m);
                    put(out, lo[0], lo[1], lo[2]);
                    put(out + 3, hi[0], hi[1], hi[2]);
                }
            }
#endif
            for (; m < count; ++m) Pixel(o, f, t, m);
        }
    };

    void Row(int y, int x0, int n, int w, const Sample* const a[3], const Sample* const bb[3]) const {
        uint8_t* row = data + size_t(y) * pitch;
        const int k0 = x0 >= 0 ? 0 : (-x0 + 1) / 2, k1 = (w - x0) / 2 < n ? (w - x0) / 2 : n;
        StreamRow(Pairs{row + 3 * x0, a, bb}, x0, k0, k1);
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

// A tile of the row pipeline on the worker's own scratch (zeroed when the thread first runs
// one), its streamed stores fenced before the tile counts as done.
template <Method M, class S, class Store>
struct FencedRowKernel : RowKernel<M, S, Store> {
    using Scratch = typename RowKernel<M, S, Store>::Scratch;
    void operator()(size_t tile) const {
        static thread_local Scratch scratch{};
        this->Tile(scratch, tile);
        StreamFence();
    }
};

template <Method M, class S, class Store>
cudaError_t RunRowsFenced(dim3 grid, dim3 block, cudaStream_t stream, const S* src, size_t srcPitch, int w, int h,
                          int pattern, const Store& store, float eps) {
    FencedRowKernel<M, S, Store> k;
    k.src = Source<S>{src, srcPitch, w, h};
    k.grid = MakeCellGrid(w, h, pattern, kRowTileCellsY, kRowTileCellsX);
    k.store = store;
    k.eps = eps;
    return cudacpu::launchItems(grid, block, stream, size_t(k.grid.tilesX) * size_t(k.grid.tilesY), k);
}

// The row-pipelined pass of `method` (0 DFPD, 1 MG, 2 L7) into three 16-bit planes (DFPD into
// interleaved RGB8 runs in integers: DirectionalDfpd8.h).
inline cudaError_t RunPlanarStream(int method, dim3 grid, dim3 block, cudaStream_t stream, const uint16_t* src,
                                   size_t srcPitch, int w, int h, int pattern, uint16_t* r, uint16_t* g, uint16_t* b,
                                   size_t dstPitch, float top, float eps) {
    const StorePlanar16Stream store{{r, g, b, dstPitch, top}};
    switch (method) {
        case 0:
            return RunRowsFenced<Method::DFPD>(grid, block, stream, src, srcPitch, w, h, pattern, store, eps);
        case 1:
            return RunRowsFenced<Method::MG>(grid, block, stream, src, srcPitch, w, h, pattern, store, eps);
        default:
            return RunRowsFenced<Method::L7>(grid, block, stream, src, srcPitch, w, h, pattern, store, eps);
    }
}

}  // namespace directional

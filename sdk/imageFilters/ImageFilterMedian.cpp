// ImageFilterMedian.cpp - median filter, its launcher and kernel
#include "ImageFilterMedian.h"

#include <cuda_model.h>

#include <cstring>

#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace filters {

template <class T>
__host__ __device__ inline void Sort2(T& a, T& b) {
    const T lo = a < b ? a : b;
    b = a < b ? b : a;
    a = lo;
}

// Median of nine: each column sorted, then the median of (largest low, middle median, smallest
// high).
template <class T>
__host__ __device__ inline T Median9(T a0, T a1, T a2, T b0, T b1, T b2, T c0, T c1, T c2) {
    Sort2(a0, a1);
    Sort2(a1, a2);
    Sort2(a0, a1);
    Sort2(b0, b1);
    Sort2(b1, b2);
    Sort2(b0, b1);
    Sort2(c0, c1);
    Sort2(c1, c2);
    Sort2(c0, c1);
    T lo = a0 > b0 ? a0 : b0;
    lo = lo > c0 ? lo : c0;
    T hi = a2 < b2 ? a2 : b2;
    hi = hi < c2 ? hi : c2;
    T m0 = a1, m1 = b1, m2 = c1;
    Sort2(m0, m1);
    Sort2(m1, m2);
    Sort2(m0, m1);
    T x = lo, y = m1, z = hi;
    Sort2(x, y);
    Sort2(y, z);
    Sort2(x, y);
    return y;
}

// Interior samples x0 .. x1 - 1 (x0 >= 1, x1 < width) in chunks: each column's three samples
// sorted once into low, middle and high, then every sample takes the median of (largest low,
// median of the middles, smallest high) of its three columns, the value Median9 gives.
LUMO_ROW_SIMD inline void MedianInterior(const uint16_t* LUMO_RESTRICT a, const uint16_t* LUMO_RESTRICT c,
                                         const uint16_t* LUMO_RESTRICT b, uint16_t* LUMO_RESTRICT d, unsigned x0,
                                         unsigned x1) {
    constexpr unsigned kChunk = 512;
    uint16_t lo[kChunk + 2], mi[kChunk + 2], hi[kChunk + 2];
    for (unsigned s = x0; s < x1; s += kChunk) {
        const unsigned n = x1 - s < kChunk ? x1 - s : kChunk;
        // Columns s - 1 .. s + n.
        const uint16_t* pa = a + s - 1;
        const uint16_t* pc = c + s - 1;
        const uint16_t* pb = b + s - 1;
        for (unsigned j = 0; j < n + 2; ++j) {
            const uint16_t u = pa[j], v = pc[j], w = pb[j];
            const uint16_t l1 = u < v ? u : v, h1 = u < v ? v : u;
            const uint16_t h2 = h1 < w ? w : h1, m1 = h1 < w ? h1 : w;
            lo[j] = l1 < m1 ? l1 : m1;
            mi[j] = l1 < m1 ? m1 : l1;
            hi[j] = h2;
        }
        uint16_t* pd = d + s;
        for (unsigned j = 0; j < n; ++j) {
            uint16_t l = lo[j] > lo[j + 1] ? lo[j] : lo[j + 1];
            l = l > lo[j + 2] ? l : lo[j + 2];
            uint16_t h = hi[j] < hi[j + 1] ? hi[j] : hi[j + 1];
            h = h < hi[j + 2] ? h : hi[j + 2];
            const uint16_t p = mi[j], q = mi[j + 1], r = mi[j + 2];
            const uint16_t pq = p < q ? p : q, PQ = p < q ? q : p;
            const uint16_t m = PQ < r ? PQ : (pq > r ? pq : r);  // median of the middles
            const uint16_t lm = l < m ? l : m, LM = l < m ? m : l;
            pd[j] = LM < h ? LM : (lm > h ? lm : h);  // median of low, middle, high
        }
    }
}

// The bands' form on this host, asked once: AVX-512 with 16-bit lanes where the processor has it.
inline RowIsa MedianRowIsa() {
    static const RowIsa isa = PickRowIsa(HostHasAvx2(), HostHasAvx512() && HostHasAvx512Bw(), false);
    return isa;
}

#if LUMO_ROW_X86

// Lanes first .. last - 1 of thirty-two (any bounds; empty when last <= first).
inline uint32_t LaneRange(int first, int last) {
    auto below = [](int k) {
        return k <= 0 ? 0u : (k >= 32 ? ~0u : (1u << k) - 1u);
    };
    return below(last) & ~below(first);
}

// AVX-512 form over a band of rows, thirty-two columns (a strip) at a time walking down the band,
// nothing kept in memory between steps. Each source row of the strip is loaded at its columns'
// left neighbours, at the columns and at their right neighbours (the strips before and after
// keep those lines in the first-level cache), and each column's horizontal triple is sorted into
// low, middle and high; an output sample is the median of (largest low, median of the middles,
// smallest high) of its three rows' triples, the value Median9 gives with rows and columns
// swapped. A source row's sorted triples serve the three output rows around it, and two output
// rows y and y + 1 share the maximum of the lows, the minimum of the highs and the sorted pair of
// the middles of rows y and y + 1. Strips that reach past either end of the row take their
// columns through an index clamped to the row (clamped edges); lanes past the row's end are not
// stored. On destination rows starting at a 64-byte boundary whole strips stream past the caches
// (the frame is written once and is larger than they are). Integer minima and maxima: the same
// samples. The caller orders the streamed stores (sfence) before its work is reported done.

// Columns p .. p + 31 of a row of `width` samples, each taken at its index clamped to the row.
__attribute__((target("avx512bw"), always_inline)) inline __m512i MedianLoadClamped(const uint16_t* row, int p,
                                                                                    int width) {
    const int top = width >= 32 ? width - 32 : 0;
    const int base = p < 0 ? 0 : (p < top ? p : top);
    const __m512i lanes = _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                                           12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // Column p + i as an index from base, kept within the row (small numbers at any width).
    const int low = base > 32 ? -32 : -base, high = width - 1 - base < 64 ? width - 1 - base : 64;
    __m512i index = _mm512_add_epi16(lanes, _mm512_set1_epi16(short(p - base)));
    index = _mm512_max_epi16(index, _mm512_set1_epi16(short(low)));
    index = _mm512_min_epi16(index, _mm512_set1_epi16(short(high)));
    const __mmask32 k = width >= 32 ? ~__mmask32(0) : LaneRange(0, width);
    return _mm512_permutexvar_epi16(index, _mm512_maskz_loadu_epi16(k, row + base));
}

template <bool Edge>
__attribute__((target("avx512bw"), always_inline)) inline __m512i MedianLoad(const uint16_t* row, int p, int width) {
    return Edge ? MedianLoadClamped(row, p, width) : _mm512_loadu_si512(row + p);
}

struct MedianSorted {
    __m512i lo, mi, hi;
};

// Columns x - 1, x, x + 1 of a row sorted per lane, for the thirty-two columns from x on.
template <bool Edge>
__attribute__((target("avx512bw"), always_inline)) inline MedianSorted MedianSortRow(const uint16_t* row, int x,
                                                                                     int width) {
    const __m512i l = MedianLoad<Edge>(row, x - 1, width), c = MedianLoad<Edge>(row, x, width);
    const __m512i r = MedianLoad<Edge>(row, x + 1, width);
    const __m512i lo = _mm512_min_epu16(l, c), hi = _mm512_max_epu16(l, c);
    return {_mm512_min_epu16(lo, r), _mm512_max_epu16(lo, _mm512_min_epu16(hi, r)), _mm512_max_epu16(hi, r)};
}

// Median of l, m and h per lane.
__attribute__((target("avx512bw"), always_inline)) inline __m512i MedianOf3(__m512i l, __m512i m, __m512i h) {
    return _mm512_max_epu16(_mm512_min_epu16(l, m), _mm512_min_epu16(_mm512_max_epu16(l, m), h));
}

// Thirty-two samples from column x on of row d (n of them stored, n <= 32).
__attribute__((target("avx512bw"), always_inline)) inline void MedianStore(uint16_t* d, int x, int n, bool stream,
                                                                           __m512i out) {
    if (n < 32)
        _mm512_mask_storeu_epi16(d + x, LaneRange(0, n), out);
    else if (stream)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(d + x), out);
    else
        _mm512_storeu_si512(d + x, out);
}

// The strip at column x of `count` output rows out[0 ..], from source rows rows[0 .. count + 1]
// (the rows above, of and below each output row).
template <bool Edge>
__attribute__((target("avx512bw"), always_inline)) inline void MedianStripAvx512(const uint16_t* const* rows,
                                                                                 uint16_t* const* out, int count, int x,
                                                                                 int width, bool stream) {
    const int n = width - x < 32 ? width - x : 32;
    MedianSorted p = MedianSortRow<Edge>(rows[0], x, width), q = MedianSortRow<Edge>(rows[1], x, width);
    int i = 0;
    for (; i + 1 < count; i += 2) {
        const MedianSorted r = MedianSortRow<Edge>(rows[i + 2], x, width);
        const MedianSorted s = MedianSortRow<Edge>(rows[i + 3], x, width);
        const __m512i lo = _mm512_max_epu16(q.lo, r.lo), hi = _mm512_min_epu16(q.hi, r.hi);
        const __m512i m0 = _mm512_min_epu16(q.mi, r.mi), m1 = _mm512_max_epu16(q.mi, r.mi);
        MedianStore(out[i], x, n, stream,
                    MedianOf3(_mm512_max_epu16(lo, p.lo), _mm512_max_epu16(m0, _mm512_min_epu16(m1, p.mi)),
                              _mm512_min_epu16(hi, p.hi)));
        MedianStore(out[i + 1], x, n, stream,
                    MedianOf3(_mm512_max_epu16(lo, s.lo), _mm512_max_epu16(m0, _mm512_min_epu16(m1, s.mi)),
                              _mm512_min_epu16(hi, s.hi)));
        p = r;
        q = s;
    }
    if (i < count) {
        const MedianSorted r = MedianSortRow<Edge>(rows[i + 2], x, width);
        const __m512i m =
            _mm512_max_epu16(_mm512_min_epu16(p.mi, q.mi), _mm512_min_epu16(_mm512_max_epu16(p.mi, q.mi), r.mi));
        MedianStore(out[i], x, n, stream,
                    MedianOf3(_mm512_max_epu16(_mm512_max_epu16(p.lo, q.lo), r.lo), m,
                              _mm512_min_epu16(_mm512_min_epu16(p.hi, q.hi), r.hi)));
    }
}

// `count` output rows out[i] of `width` samples from source rows rows[i] (above), rows[i + 1]
// (the row itself) and rows[i + 2] (below), rows past the image already clamped.
__attribute__((target("avx512bw"))) inline void MedianBandAvx512(const uint16_t* const* rows, uint16_t* const* out,
                                                                 int count, unsigned width) {
    uintptr_t starts = 0;
    for (int i = 0; i < count; ++i) starts |= reinterpret_cast<uintptr_t>(out[i]);
    const bool stream = (starts & 63) == 0;
    const int w = int(width);
    MedianStripAvx512<true>(rows, out, count, 0, w, stream);
    int x = 32;
    for (; x + 33 <= w; x += 32) MedianStripAvx512<false>(rows, out, count, x, w, stream);  // neighbours inside
    for (; x < w; x += 32) MedianStripAvx512<true>(rows, out, count, x, w, stream);
}
#endif

// One output row d from source rows a (above), c and b (below).
__host__ __device__ inline void MedianRow(const uint16_t* a, const uint16_t* c, const uint16_t* b, uint16_t* d,
                                          unsigned width) {
    auto at = [&](const uint16_t* row, int x) {
        return row[x < 0 ? 0 : (x >= int(width) ? int(width) - 1 : x)];
    };
    if (width == 0) return;
    for (int x : {0, int(width) - 1})
        d[x] = uint16_t(Median9<uint16_t>(at(a, x - 1), at(c, x - 1), at(b, x - 1), at(a, x), at(c, x), at(b, x),
                                          at(a, x + 1), at(c, x + 1), at(b, x + 1)));
    if (width <= 2) return;
    MedianInterior(a, c, b, d, 1, width - 1);
}

#if LUMO_ROW_NEON
// NEON form of MedianInterior: eight samples a step, each column's triple sorted into low, middle
// and high at the step's three column offsets, then the median of (largest low, median of the
// middles, smallest high), the value Median9 gives. Returns where it stopped.
inline unsigned MedianInteriorNeon(const uint16_t* a, const uint16_t* c, const uint16_t* b, uint16_t* d, unsigned x0,
                                   unsigned x1) {
    unsigned x = x0;
    for (; x + 8 <= x1; x += 8) {
        uint16x8_t lo[3], mi[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            const uint16x8_t u = vld1q_u16(a + x + k - 1), v = vld1q_u16(c + x + k - 1), w = vld1q_u16(b + x + k - 1);
            const uint16x8_t l1 = vminq_u16(u, v), h1 = vmaxq_u16(u, v);
            const uint16x8_t m1 = vminq_u16(h1, w);
            hi[k] = vmaxq_u16(h1, w);
            lo[k] = vminq_u16(l1, m1);
            mi[k] = vmaxq_u16(l1, m1);
        }
        const uint16x8_t l = vmaxq_u16(vmaxq_u16(lo[0], lo[1]), lo[2]);
        const uint16x8_t h = vminq_u16(vminq_u16(hi[0], hi[1]), hi[2]);
        // Median of three: the larger of the pair's smaller one and the smaller of its larger one
        // and the third.
        const uint16x8_t m = vmaxq_u16(vminq_u16(mi[0], mi[1]), vminq_u16(vmaxq_u16(mi[0], mi[1]), mi[2]));
        vst1q_u16(d + x, vmaxq_u16(vminq_u16(l, m), vminq_u16(vmaxq_u16(l, m), h)));
    }
    return x;
}

// MedianRow with the interior in the NEON form.
inline void MedianRowNeon(const uint16_t* a, const uint16_t* c, const uint16_t* b, uint16_t* d, unsigned width) {
    if (width <= 2) return MedianRow(a, c, b, d, width);
    for (int x : {0, int(width) - 1}) {
        const int l = x > 0 ? x - 1 : 0, r = x + 1 < int(width) ? x + 1 : int(width) - 1;
        d[x] = Median9<uint16_t>(a[l], c[l], b[l], a[x], c[x], b[x], a[r], c[r], b[r]);
    }
    MedianInterior(a, c, b, d, MedianInteriorNeon(a, c, b, d, 1, width - 1), width - 1);
}
#endif

// Samples of columns x - 1 .. x + 2 (x even, inside the row) of a row of `width` samples, each at
// its column clamped to the row, read as the 32-bit words before, at and after the one of x.
__device__ inline void MedianColumns(const uint32_t* row, unsigned x, unsigned width, uint16_t& c0, uint16_t& c1,
                                     uint16_t& c2, uint16_t& c3) {
    const unsigned w = x / 2;
    const uint32_t own = row[w];
    c1 = uint16_t(own & 0xFFFFu);
    c2 = x + 1 < width ? uint16_t(own >> 16) : c1;
    c0 = w > 0 ? uint16_t(row[w - 1] >> 16) : c1;
    c3 = x + 2 < width ? uint16_t(row[w + 1] & 0xFFFFu) : c2;
}

// The GPU form, one plane a launch: blocks of 32 x 8 threads cover 64 samples by 64 rows; thread
// (x, y) owns word 32 blockIdx.x + x (two samples) of the rows 64 blockIdx.y + 8 y onwards and walks
// down them, reading one new source row (three words) per output row; rows and columns past the
// image are clamped to its edges. The last sample of an odd width is written alone, so that the
// row's padding stays as it was.
__global__ void __launch_bounds__(256)
    MedianGpu(const uint32_t* src, uint32_t* dst, unsigned pitch, unsigned width, unsigned height) {
    const unsigned x = 2u * (blockIdx.x * 32u + threadIdx.x);
    const unsigned y0 = blockIdx.y * 64u + threadIdx.y * 8u;
    if (x >= width || y0 >= height) return;
    auto row = [&](unsigned y) {
        return src + size_t(pitch) * y;
    };
    uint16_t a0, a1, a2, a3, b0, b1, b2, b3, c0, c1, c2, c3;
    MedianColumns(row(y0 == 0 ? 0 : y0 - 1), x, width, a0, a1, a2, a3);
    MedianColumns(row(y0), x, width, b0, b1, b2, b3);
    for (unsigned y = y0; y < y0 + 8 && y < height; ++y) {
        MedianColumns(row(y + 1 < height ? y + 1 : height - 1), x, width, c0, c1, c2, c3);
        const uint32_t lo = Median9<uint16_t>(a0, b0, c0, a1, b1, c1, a2, b2, c2);
        uint32_t* out = dst + size_t(pitch) * y + x / 2;
        if (x + 1 < width)
            *out = lo | (uint32_t(Median9<uint16_t>(a1, b1, c1, a2, b2, c2, a3, b3, c3)) << 16);
        else
            *reinterpret_cast<uint16_t*>(out) = uint16_t(lo);
        a0 = b0, a1 = b1, a2 = b2, a3 = b3;
        b0 = c0, b1 = c1, b2 = c2, b3 = c3;
    }
}

}  // namespace filters

namespace {

// Bands of kMedianBand rows of up to three planes in one launch: band i of the launch is band
// i % bands of plane i / bands.
constexpr unsigned kMedianBand = 8;

template <filters::RowIsa I>
struct MedianFilter16 {
    const uint16_t* src[3];
    uint16_t* dst[3];
    unsigned pitch;  // samples
    unsigned width;
    unsigned height;
    unsigned bands;  // per plane

    __host__ __device__ void operator()(unsigned band) const {
        const unsigned k = band / bands, y0 = (band - k * bands) * kMedianBand;
        const unsigned y1 = y0 + kMedianBand < height ? y0 + kMedianBand : height;
        const uint16_t* s = src[k];
        auto row = [&](unsigned y) {
            return s + size_t(pitch) * (y < height ? y : height - 1);
        };
#if LUMO_ROW_X86 && !defined(__CUDA_ARCH__)
        if (I >= filters::RowIsa::Avx512 && width > 2) {
            const uint16_t* rows[kMedianBand + 2];
            uint16_t* out[kMedianBand];
            for (unsigned y = y0; y < y1; ++y) out[y - y0] = dst[k] + size_t(pitch) * y;
            for (unsigned y = y0; y < y1 + 2; ++y) rows[y - y0] = row(y == 0 ? 0 : y - 1);
            filters::MedianBandAvx512(rows, out, int(y1 - y0), width);
            _mm_sfence();  // the band's streamed rows are in place before the launch reports its end
            return;
        }
#endif
#if LUMO_ROW_NEON
        if constexpr (I == filters::RowIsa::Neon) {
            for (unsigned y = y0; y < y1; ++y)
                filters::MedianRowNeon(row(y == 0 ? 0 : y - 1), row(y), row(y + 1), dst[k] + size_t(pitch) * y, width);
            return;
        }
#endif
        for (unsigned y = y0; y < y1; ++y)
            filters::MedianRow(row(y == 0 ? 0 : y - 1), row(y), row(y + 1), dst[k] + size_t(pitch) * y, width);
    }
};

void CheckPlane(const void* src, void* dst, unsigned pitch, unsigned width, unsigned height) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        filters::CheckRowGeometry(src, pitch, uint64_t(width) * 2);
        filters::CheckRowGeometry(dst, pitch, uint64_t(width) * 2);
    }
}

}  // namespace

int GPUMedian16(const void* srcR, const void* srcG, const void* srcB, void* dstR, void* dstG, void* dstB,
                unsigned pitch, unsigned width, unsigned height) {
    CheckPlane(srcR, dstR, pitch, width, height);
    const bool three = srcG != nullptr && dstG != nullptr && srcB != nullptr && dstB != nullptr;
    if (three) {
        CheckPlane(srcG, dstG, pitch, width, height);
        CheckPlane(srcB, dstB, pitch, width, height);
    }
    auto in = [](const void* p) {
        return static_cast<const uint16_t*>(p);
    };
    auto out = [](void* p) {
        return static_cast<uint16_t*>(p);
    };
    const unsigned planes = three ? 3 : 1;
    cudacpu::pickForm(
        [&](auto) {
            const dim3 grid(filters::CeilDiv(width, 64), filters::CeilDiv(height, 64), planes);
            const unsigned bands = filters::CeilDiv(height, kMedianBand);
            filters::WithRowIsa<filters::RowIsa::Avx512>(filters::LaunchRowIsa(filters::MedianRowIsa()), [&](auto isa) {
                filters::LaunchRows(grid, dim3(32, 8, 1), bands * planes,
                                    MedianFilter16<decltype(isa)::value>{{in(srcR), in(srcG), in(srcB)},
                                                                         {out(dstR), out(dstG), out(dstB)},
                                                                         pitch / 2,
                                                                         width,
                                                                         height,
                                                                         bands});
            });
        },
        [&](auto) {
            // One launch a plane, in the order R, G, B.
            const dim3 grid(filters::CeilDiv(width, 64), filters::CeilDiv(height, 64), 1);
            if (grid.x == 0 || grid.y == 0) return;
            const void* s[3] = {srcR, srcG, srcB};
            void* d[3] = {dstR, dstG, dstB};
            for (unsigned k = 0; k < planes; ++k)
                (void)cudacpu::launchKernel(&filters::MedianGpu, grid, dim3(32, 8, 1), 0, GetDefaultStream(),
                                            static_cast<const uint32_t*>(s[k]), static_cast<uint32_t*>(d[k]), pitch / 4,
                                            width, height);
        });
    LogCudaError("GPUMedian16");
    return 0;
}

template <class Trait>
void ImageFilterMedian<Trait>::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void*,
                                      unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                                      lumoDeviceSurfaceBuffer_t** dst) {
    ImageFilterBase::Create(srcFormat, type, maxWidth, maxHeight, src, dst);
}

template <class Trait>
void ImageFilterMedian<Trait>::BeforeAllocation() {
    if (filterType != LUMO_MEDIAN_FILTER) LUMO_THROW(LUMO_INVALID_VALUE);
    ImageFilterBase::BeforeAllocation();
}

template <class Trait>
void ImageFilterMedian<Trait>::Transform(void*, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    FollowSourceSize();
    const bool planar = Trait::planar;
    GPUMedian16(srcBuffer->GetChannelR(), planar ? srcBuffer->GetChannelG() : nullptr,
                planar ? srcBuffer->GetChannelB() : nullptr, dstBuffer->GetChannelR(),
                planar ? dstBuffer->GetChannelG() : nullptr, planar ? dstBuffer->GetChannelB() : nullptr,
                srcBuffer->pitch, width, height);
}

template class ImageFilterMedian<SurfaceTrait<LUMO_I12>>;
template class ImageFilterMedian<SurfaceTrait<LUMO_I16>>;
template class ImageFilterMedian<SurfaceTrait<LUMO_RGB12_PLANAR>>;
template class ImageFilterMedian<SurfaceTrait<LUMO_RGB16_PLANAR>>;

IImageFilter* MakeMedianFilter(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_I12:
            return new ImageFilterMedian<SurfaceTrait<LUMO_I12>>();
        case LUMO_I16:
            return new ImageFilterMedian<SurfaceTrait<LUMO_I16>>();
        case LUMO_RGB12_PLANAR:
            return new ImageFilterMedian<SurfaceTrait<LUMO_RGB12_PLANAR>>();
        case LUMO_RGB16_PLANAR:
            return new ImageFilterMedian<SurfaceTrait<LUMO_RGB16_PLANAR>>();
        default:
            return nullptr;
    }
}

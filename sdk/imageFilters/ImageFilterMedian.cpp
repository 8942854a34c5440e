// ImageFilterMedian.cpp - median filter, its launcher and kernel
#include "ImageFilterMedian.h"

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
    Sort2(a0, a1); Sort2(a1, a2); Sort2(a0, a1);
    Sort2(b0, b1); Sort2(b1, b2); Sort2(b0, b1);
    Sort2(c0, c1); Sort2(c1, c2); Sort2(c0, c1);
    T lo = a0 > b0 ? a0 : b0;
    lo = lo > c0 ? lo : c0;
    T hi = a2 < b2 ? a2 : b2;
    hi = hi < c2 ? hi : c2;
    T m0 = a1, m1 = b1, m2 = c1;
    Sort2(m0, m1); Sort2(m1, m2); Sort2(m0, m1);
    T x = lo, y = m1, z = hi;
    Sort2(x, y); Sort2(y, z); Sort2(x, y);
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

#if LUMO_ROW_X86
inline bool MedianHostHasAvx512Bw() {
    static const bool has = __builtin_cpu_supports("avx512bw") != 0;
    return has;
}

inline bool MedianVectorRows() { return HostHasAvx512() && MedianHostHasAvx512Bw() && UseVectorRows(); }

// Lanes first .. last - 1 of thirty-two (any bounds; empty when last <= first).
inline uint32_t LaneRange(int first, int last) {
    auto below = [](int k) { return k <= 0 ? 0u : (k >= 32 ? ~0u : (1u << k) - 1u); };
    return below(last) & ~below(first);
}

// AVX-512 form of MedianInterior over whole rows of `width` samples, the same two passes over
// chunks of columns. The first sorts thirty-two columns a step into low, middle and high, kept in
// the worker's stack by column (kMedianPad + 1 + column - chunk start), the columns past the row's
// ends taking the end columns' values (clamped edges) and zeros around them as far as the second
// pass reads. Two output rows y and y + 1 share the sorted pair of rows y and y + 1 of their
// columns, so a pair of rows loads four source rows and sorts in ten operations instead of six
// and twelve. The second pass makes thirty-two samples a step from unaligned loads of their three
// columns' sorted values; its steps start at a 64-byte boundary of the destination row, so no
// store splits a cache line, and whole steps stream past the caches (the frame is written once and
// is larger than they are); lanes outside the row are neither loaded nor stored, so the row's two
// ends go out with its first and last steps (a lone store to an end sample would fetch a line
// the streamed stores had just written out). Integer minima and maxima: the same samples. `ahead`
// is a source row some rows below, asked for as the columns are sorted. The caller orders the
// streamed stores (sfence) before its work is reported done.
constexpr unsigned kMedianChunk = 1024;
constexpr int kMedianPad = 32;
constexpr unsigned kMedianColumns = kMedianPad + kMedianChunk + 96;

struct MedianColumns {
    alignas(64) uint16_t lo[kMedianColumns];
    alignas(64) uint16_t mi[kMedianColumns];
    alignas(64) uint16_t hi[kMedianColumns];
};

// n samples of row d from column s on, from sorted columns s - 1 .. s + n.
__attribute__((target("avx512bw"))) inline void MedianOutAvx512(const MedianColumns& m, uint16_t* d, unsigned s,
                                                               int n) {
    // The step grid starts `lead` columns left of s, at the boundary.
    const int lead = int((reinterpret_cast<uintptr_t>(d + s) & 63) / 2);
    const ptrdiff_t base = ptrdiff_t(s) - lead;
    for (int j = 0; j < lead + n; j += 32) {
        const __mmask32 k = LaneRange(lead - j, lead + n - j);
        const int i = kMedianPad + j - lead;  // column base + j - 1
        const __m512i l = _mm512_max_epu16(_mm512_max_epu16(_mm512_loadu_si512(m.lo + i), _mm512_loadu_si512(m.lo + i + 1)),
                                           _mm512_loadu_si512(m.lo + i + 2));
        const __m512i h = _mm512_min_epu16(_mm512_min_epu16(_mm512_loadu_si512(m.hi + i), _mm512_loadu_si512(m.hi + i + 1)),
                                           _mm512_loadu_si512(m.hi + i + 2));
        const __m512i p = _mm512_loadu_si512(m.mi + i), q = _mm512_loadu_si512(m.mi + i + 1);
        const __m512i r = _mm512_loadu_si512(m.mi + i + 2);
        const __m512i mid = _mm512_max_epu16(_mm512_min_epu16(p, q), _mm512_min_epu16(_mm512_max_epu16(p, q), r));
        const __m512i out = _mm512_max_epu16(_mm512_min_epu16(l, mid), _mm512_min_epu16(_mm512_max_epu16(l, mid), h));
        if (k == ~__mmask32(0))
            _mm512_stream_si512(reinterpret_cast<__m512i*>(d + base + j), out);
        else
            _mm512_mask_storeu_epi16(d + base + j, k, out);
    }
}

// Sorted columns of rows (u, v, w) per lane, v and w already sorted into vw_lo <= vw_hi.
__attribute__((target("avx512bw"))) inline void MedianSortInto(MedianColumns& m, int i, __m512i u, __m512i lo,
                                                              __m512i hi) {
    _mm512_store_si512(m.lo + i, _mm512_min_epu16(lo, u));
    _mm512_store_si512(m.hi + i, _mm512_max_epu16(hi, u));
    _mm512_store_si512(m.mi + i, _mm512_max_epu16(lo, _mm512_min_epu16(hi, u)));
}

// Copies the end columns into the clamped columns past them and zeroes what the second pass reads
// beyond.
inline void MedianClamp(MedianColumns& m, unsigned s, int n, unsigned width, int loaded) {
    for (uint16_t* a : {m.lo, m.mi, m.hi}) {
        if (s == 0) a[kMedianPad] = a[kMedianPad + 1];
        if (int(s) + n == int(width)) a[kMedianPad + n + 1] = a[kMedianPad + n];
        std::memset(a + kMedianPad + loaded, 0, 64 * sizeof(uint16_t));
    }
}

// Output rows from source rows a (y - 1), c (y), b (y + 1) and, when d1 is given, e (y + 2) for
// the second output row y + 1; `ahead` and with d1 `ahead1` are asked for as the columns go.
__attribute__((target("avx512bw"))) inline void MedianRowsAvx512(const uint16_t* a, const uint16_t* c,
                                                                const uint16_t* b, const uint16_t* e, uint16_t* d0,
                                                                uint16_t* d1, unsigned width, const uint16_t* ahead,
                                                                const uint16_t* ahead1) {
    MedianColumns m0, m1;
    for (MedianColumns* m : {&m0, &m1})
        for (uint16_t* p : {m->lo, m->mi, m->hi}) std::memset(p, 0, kMedianPad * sizeof(uint16_t));
    for (unsigned s = 0; s < width; s += kMedianChunk) {
        const int n = int(width - s < kMedianChunk ? width - s : kMedianChunk);
        // Columns s - 1 + j for j in first .. last - 1; -1 and width are filled in after.
        const int first = s == 0 ? 1 : 0;
        const int last = int(s) + n == int(width) ? n + 1 : n + 2;
        int j = 0;
        for (; j < n + 2; j += 32) {
            const __mmask32 k = LaneRange(first - j, last - j);
            const ptrdiff_t o = ptrdiff_t(s) - 1 + j;
            const __m512i u = _mm512_maskz_loadu_epi16(k, a + o), v = _mm512_maskz_loadu_epi16(k, c + o);
            const __m512i w = _mm512_maskz_loadu_epi16(k, b + o);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + s + j), _MM_HINT_T0);
            const __m512i lo = _mm512_min_epu16(v, w), hi = _mm512_max_epu16(v, w);
            MedianSortInto(m0, kMedianPad + j, u, lo, hi);
            if (d1 != nullptr) {
                MedianSortInto(m1, kMedianPad + j, _mm512_maskz_loadu_epi16(k, e + o), lo, hi);
                _mm_prefetch(reinterpret_cast<const char*>(ahead1 + s + j), _MM_HINT_T0);
            }
        }
        MedianClamp(m0, s, n, width, j);
        MedianOutAvx512(m0, d0, s, n);
        if (d1 != nullptr) {
            MedianClamp(m1, s, n, width, j);
            MedianOutAvx512(m1, d1, s, n);
        }
    }
}
#endif

// `ahead`: a source row a few rows below (or any row), fetched early.
__host__ __device__ inline void MedianRow(const uint16_t* a, const uint16_t* c, const uint16_t* b, uint16_t* d,
                                          unsigned width, const uint16_t* ahead) {
    auto at = [&](const uint16_t* row, int x) { return row[x < 0 ? 0 : (x >= int(width) ? int(width) - 1 : x)]; };
    if (width == 0) return;
#if LUMO_ROW_X86
    if (width > 2 && MedianVectorRows()) {
        MedianRowsAvx512(a, c, b, nullptr, d, nullptr, width, ahead, nullptr);
        return;
    }
#endif
    (void)ahead;
    for (int x : {0, int(width) - 1})
        d[x] = uint16_t(Median9<uint16_t>(at(a, x - 1), at(c, x - 1), at(b, x - 1), at(a, x), at(c, x), at(b, x), at(a, x + 1),
                                at(c, x + 1), at(b, x + 1)));
    if (width <= 2) return;
    MedianInterior(a, c, b, d, 1, width - 1);
}

}  // namespace filters

namespace {

// Bands of kMedianBand rows of up to three planes in one launch: band i of the launch is band
// i % bands of plane i / bands.
constexpr unsigned kMedianBand = 8;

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
        auto row = [&](unsigned y) { return s + size_t(pitch) * (y < height ? y : height - 1); };
        for (unsigned y = y0; y < y1; ++y) {
            const uint16_t* above = row(y == 0 ? 0 : y - 1);
#if LUMO_ROW_X86 && !defined(__CUDA_ARCH__)
            if (y + 1 < y1 && width > 2 && filters::MedianVectorRows()) {  // rows y and y + 1
                filters::MedianRowsAvx512(above, row(y), row(y + 1), row(y + 2), dst[k] + size_t(pitch) * y,
                                          dst[k] + size_t(pitch) * (y + 1), width, row(y + 4), row(y + 5));
                ++y;
                continue;
            }
#endif
            filters::MedianRow(above, row(y), row(y + 1), dst[k] + size_t(pitch) * y, width, row(y + 4));
        }
#if LUMO_ROW_X86 && !defined(__CUDA_ARCH__)
        _mm_sfence();  // the band's streamed rows are in place before the launch reports its end
#endif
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
    auto in = [](const void* p) { return static_cast<const uint16_t*>(p); };
    auto out = [](void* p) { return static_cast<uint16_t*>(p); };
    const unsigned planes = three ? 3 : 1;
    const dim3 grid(filters::CeilDiv(width, 64), filters::CeilDiv(height, 64), planes);
    const unsigned bands = filters::CeilDiv(height, kMedianBand);
    filters::LaunchRows(grid, dim3(32, 8, 1), bands * planes,
                        MedianFilter16{{in(srcR), in(srcG), in(srcB)}, {out(dstR), out(dstG), out(dstB)}, pitch / 2,
                                       width, height, bands});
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
        case LUMO_I12: return new ImageFilterMedian<SurfaceTrait<LUMO_I12>>();
        case LUMO_I16: return new ImageFilterMedian<SurfaceTrait<LUMO_I16>>();
        case LUMO_RGB12_PLANAR: return new ImageFilterMedian<SurfaceTrait<LUMO_RGB12_PLANAR>>();
        case LUMO_RGB16_PLANAR: return new ImageFilterMedian<SurfaceTrait<LUMO_RGB16_PLANAR>>();
        default: return nullptr;
    }
}

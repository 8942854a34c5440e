// ImageFilterGaussianSharpen.cpp - Gaussian sharpen and blur, their launchers and kernels
#include "ImageFilterGaussianSharpen.h"

#include <cuda_model.h>

#include <cmath>

#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace {

#if LUMO_ROW_X86
template <class T>
__attribute__((target("avx2"))) inline __m256i Load8(const T* p) {
    if constexpr (sizeof(T) == 1)
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    else
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// AVX2 form of SharpenInterior: eight samples a step, the same float operations in the same order.
template <class T, unsigned C, unsigned Max>
__attribute__((target("avx2"))) inline unsigned SharpenInteriorAvx2(const T* a, const T* c, const T* b, T* d,
                                                                    unsigned i0, unsigned i1, float centre, float edge,
                                                                    float corner) {
    const __m256 vc = _mm256_set1_ps(centre), ve = _mm256_set1_ps(edge), vk = _mm256_set1_ps(corner);
    const __m256 half = _mm256_set1_ps(0.5f), zero = _mm256_setzero_ps(), top = _mm256_set1_ps(float(Max));
    unsigned i = i0;
    for (; i + 8 <= i1; i += 8) {
        const __m256i direct =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(Load8(a + i), Load8(c + i - C)), Load8(c + i + C)),
                             Load8(b + i));
        const __m256i diagonal =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(Load8(a + i - C), Load8(a + i + C)), Load8(b + i - C)),
                             Load8(b + i + C));
        __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(vc, _mm256_cvtepi32_ps(Load8(c + i))),
                                               _mm256_mul_ps(ve, _mm256_cvtepi32_ps(direct))),
                                 _mm256_mul_ps(vk, _mm256_cvtepi32_ps(diagonal)));
        v = _mm256_add_ps(v, half);
        v = _mm256_and_ps(v, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
        v = _mm256_min_ps(v, top);
        const __m256i q = _mm256_cvttps_epi32(v);
        const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
        if constexpr (sizeof(T) == 1)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(packed, packed));
        else
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), packed);
    }
    return i;
}

#pragma GCC diagnostic push
// (The compiler's own 512-bit intrinsics start from undefined registers, which it reports.)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
template <class T>
__attribute__((target("avx512f"))) inline __m512i Load16(const T* p) {
    if constexpr (sizeof(T) == 1)
        return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    else
        return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// AVX-512 form of the 8-bit interior: 64 samples a step. Bytes come to 32-bit lanes as groups of
// four within each 16-byte lane (bytes 0-3, 4-7, 8-11, 12-15), by interleaving bytes and then
// words: the four direct neighbours of a sample, or its four diagonal ones, interleaved that way
// share one 32-bit lane, which one unsigned byte dot product with ones adds to 2^23 (0x4B000000).
// A lane then holds the float 2^23 + n for the integer sum n, and w (2^23 + n) - w 2^23 in one
// fused step is w n exactly, rounded once: SharpenSample's product float(n) * w without a
// conversion (w 2^23 is exact, the weights being finite floats of magnitude at most 2). The sums
// and the rounding are SharpenSample's in its order, explicitly rounded. The final saturating
// packs undo the grouping lane by lane and are also the clamp to [0, 255] (a truncated sum below
// 0 packs to 0, one above 255 to 255, as the float clamp gives). `ahead`: the row some rows
// below, asked for as the step goes.
template <unsigned C>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline unsigned SharpenInterior8Avx512(
    const uint8_t* a, const uint8_t* c, const uint8_t* b, uint8_t* d, unsigned i0, unsigned i1, float centre,
    float edge, float corner, const uint8_t* ahead) {
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 vc = _mm512_set1_ps(centre), ve = _mm512_set1_ps(edge), vk = _mm512_set1_ps(corner);
    const __m512 shift = _mm512_set1_ps(8388608.0f);
    const __m512 nc = _mm512_mul_ps(vc, shift), ne = _mm512_mul_ps(ve, shift), nk = _mm512_mul_ps(vk, shift);
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512i magic = _mm512_set1_epi32(0x4B000000), magicWords = _mm512_set1_epi16(0x4B00);
    const __m512i ones = _mm512_set1_epi8(1), zero = _mm512_setzero_si512();
    unsigned i = i0;
    for (; i + 64 <= i1; i += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T0);
        __builtin_prefetch(d + i + 1024, 1, 3);  // the destination's line taken for writing
        const __m512i la = _mm512_loadu_si512(a + i - C), ma = _mm512_loadu_si512(a + i);
        const __m512i ra = _mm512_loadu_si512(a + i + C), lb = _mm512_loadu_si512(b + i - C);
        const __m512i mb = _mm512_loadu_si512(b + i), rb = _mm512_loadu_si512(b + i + C);
        const __m512i lc = _mm512_loadu_si512(c + i - C), mc = _mm512_loadu_si512(c + i);
        const __m512i rc = _mm512_loadu_si512(c + i + C);
        // Byte pairs of the direct neighbours (above and below; left and right), of the diagonal
        // ones (upper and lower left; upper and lower right) and the sample with a zero.
        const __m512i dv[2] = {_mm512_unpacklo_epi8(ma, mb), _mm512_unpackhi_epi8(ma, mb)};
        const __m512i dh[2] = {_mm512_unpacklo_epi8(lc, rc), _mm512_unpackhi_epi8(lc, rc)};
        const __m512i gl[2] = {_mm512_unpacklo_epi8(la, lb), _mm512_unpackhi_epi8(la, lb)};
        const __m512i gr[2] = {_mm512_unpacklo_epi8(ra, rb), _mm512_unpackhi_epi8(ra, rb)};
        const __m512i s[2] = {_mm512_unpacklo_epi8(mc, zero), _mm512_unpackhi_epi8(mc, zero)};
        __m512i q[4];
        for (int g = 0; g < 4; ++g) {
            const int h = g / 2;
            const bool low = g % 2 == 0;
            const __m512i direct =
                _mm512_dpbusd_epi32(magic,
                                    low ? _mm512_unpacklo_epi16(dv[h], dh[h]) : _mm512_unpackhi_epi16(dv[h], dh[h]),
                                    ones);
            const __m512i diagonal =
                _mm512_dpbusd_epi32(magic,
                                    low ? _mm512_unpacklo_epi16(gl[h], gr[h]) : _mm512_unpackhi_epi16(gl[h], gr[h]),
                                    ones);
            const __m512i middle =
                low ? _mm512_unpacklo_epi16(s[h], magicWords) : _mm512_unpackhi_epi16(s[h], magicWords);
            const __m512 v = _mm512_add_round_ps(
                _mm512_add_round_ps(_mm512_fmsub_round_ps(vc, _mm512_castsi512_ps(middle), nc, kNearest),
                                    _mm512_fmsub_round_ps(ve, _mm512_castsi512_ps(direct), ne, kNearest), kNearest),
                _mm512_fmsub_round_ps(vk, _mm512_castsi512_ps(diagonal), nk, kNearest), kNearest);
            q[g] = _mm512_cvttps_epi32(_mm512_add_round_ps(v, half, kNearest));
        }
        _mm512_storeu_si512(d + i,
                            _mm512_packus_epi16(_mm512_packus_epi32(q[0], q[1]), _mm512_packus_epi32(q[2], q[3])));
    }
    return i;
}

// The float steps of SharpenInterior8Avx512 on one group of sums made onto 2^23, truncated.
__attribute__((target("avx512f"))) inline __m512i SharpenFinish8(__m512 vc, __m512 ve, __m512 vk, __m512 nc, __m512 ne,
                                                                 __m512 nk, __m512i middle, __m512i direct,
                                                                 __m512i diagonal) {
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 v =
        _mm512_add_round_ps(_mm512_add_round_ps(_mm512_fmsub_round_ps(vc, _mm512_castsi512_ps(middle), nc, kNearest),
                                                _mm512_fmsub_round_ps(ve, _mm512_castsi512_ps(direct), ne, kNearest),
                                                kNearest),
                            _mm512_fmsub_round_ps(vk, _mm512_castsi512_ps(diagonal), nk, kNearest), kNearest);
    return _mm512_cvttps_epi32(_mm512_add_round_ps(v, _mm512_set1_ps(0.5f), kNearest));
}

// Two output rows of 8-bit samples at once, 64 samples of each a step: rows r0 and r3 are the
// rows above the first and below the second, r1 and r2 the two rows themselves. The sums are
// made in 32-bit lanes holding the pixels 0, 2, 4, 6 of each 16-byte lane (then 1, 3, 5, 7; 8, 10,
// 12, 14; 9, 11, 13, 15): the bytes of two rows interleaved hold two pixels in each 32-bit lane,
// and a byte dot product with the weights (1, 1, 0, 0) or (0, 0, 1, 1) adds the pixel's pair
// onto the lane. A row's left and right neighbours interleaved give its horizontal pair sum h;
// the two centre rows' h are made onto 2^23 (0x4B000000) once, and
//   direct(first) = h(r1) + r0 + r2,  diagonal(first) = h(r2) + h(r0),
//   direct(second) = h(r2) + r1 + r3, diagonal(second) = h(r1) + h(r3)
// are each one more product onto them, so every sum is again the float 2^23 + n and the float
// steps are SharpenInterior8Avx512's. The sample itself comes onto 2^23 the same way, from the
// rows above and below interleaved (each pair holds the other row's samples). Saturating packs
// give the bytes in the order 0, 2, 4, 6, 1, 3, ... of each 16-byte lane, which one byte shuffle
// puts back.
struct SharpenPair8Constants {
    __m512 vc, ve, vk, nc, ne, nk;
    __m512i magic, pairs[2], order, first[2], second[2];

    __attribute__((target("avx512f,avx512bw"))) SharpenPair8Constants(float centre, float edge, float corner) {
        vc = _mm512_set1_ps(centre), ve = _mm512_set1_ps(edge), vk = _mm512_set1_ps(corner);
        const __m512 shift = _mm512_set1_ps(8388608.0f);
        nc = _mm512_mul_ps(vc, shift), ne = _mm512_mul_ps(ve, shift), nk = _mm512_mul_ps(vk, shift);
        magic = _mm512_set1_epi32(0x4B000000);
        pairs[0] = _mm512_set1_epi32(0x0101), pairs[1] = _mm512_set1_epi32(0x01010000);
        order = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
        // The samples of the first row are bytes 0 and 2 of the lanes of r1 and r3 interleaved,
        // those of the second bytes 1 and 3 of r0 and r2 interleaved.
        first[0] = _mm512_set1_epi32(0x01), first[1] = _mm512_set1_epi32(0x010000);
        second[0] = _mm512_set1_epi32(0x0100), second[1] = _mm512_set1_epi32(0x01000000);
    }
};

// One step of SharpenInterior8PairAvx512 at sample i of the rows. At the row's first step
// (Side < 0, i = 0) the left neighbours of its first pixel are the pixel's own samples; at a
// step over its last pixel (Side > 0) the right neighbours are read only for the samples set in
// `right`, the others (those of the last pixel) take their own samples: the image edge clamped,
// as SharpenRowKernel::Edge has it. Masked loads read nothing outside the row.
template <unsigned C, int Side>
__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline void SharpenPairStep8(
    const uint8_t* const* rows, uint8_t* d0, uint8_t* d1, unsigned i, const SharpenPair8Constants& k,
    __mmask64 right = ~__mmask64(0)) {
    __m512i h[4][2], m[4];
    for (int r = 0; r < 4; ++r) {
        const uint8_t* p = rows[r] + i;
        m[r] = _mm512_loadu_si512(p);
        const __m512i left =
            Side < 0 ? _mm512_mask_loadu_epi8(m[r], ~__mmask64((1u << C) - 1), p - C) : _mm512_loadu_si512(p - C);
        const __m512i next = Side > 0 ? _mm512_mask_loadu_epi8(m[r], right, p + C) : _mm512_loadu_si512(p + C);
        h[r][0] = _mm512_unpacklo_epi8(left, next);
        h[r][1] = _mm512_unpackhi_epi8(left, next);
    }
    const __m512i v0[2] = {_mm512_unpacklo_epi8(m[0], m[2]), _mm512_unpackhi_epi8(m[0], m[2])};
    const __m512i v1[2] = {_mm512_unpacklo_epi8(m[1], m[3]), _mm512_unpackhi_epi8(m[1], m[3])};
    __m512i q0[4], q1[4];
    for (int g = 0; g < 4; ++g) {
        const int j = g / 2;
        const __m512i w = k.pairs[g % 2];
        const __m512i h1 = _mm512_dpbusd_epi32(k.magic, h[1][j], w), h2 = _mm512_dpbusd_epi32(k.magic, h[2][j], w);
        q0[g] = SharpenFinish8(k.vc, k.ve, k.vk, k.nc, k.ne, k.nk, _mm512_dpbusd_epi32(k.magic, v1[j], k.first[g % 2]),
                               _mm512_dpbusd_epi32(h1, v0[j], w), _mm512_dpbusd_epi32(h2, h[0][j], w));
        q1[g] = SharpenFinish8(k.vc, k.ve, k.vk, k.nc, k.ne, k.nk, _mm512_dpbusd_epi32(k.magic, v0[j], k.second[g % 2]),
                               _mm512_dpbusd_epi32(h2, v1[j], w), _mm512_dpbusd_epi32(h1, h[3][j], w));
    }
    _mm512_storeu_si512(d0 + i, _mm512_shuffle_epi8(_mm512_packus_epi16(_mm512_packus_epi32(q0[0], q0[1]),
                                                                        _mm512_packus_epi32(q0[2], q0[3])),
                                                    k.order));
    _mm512_storeu_si512(d1 + i, _mm512_shuffle_epi8(_mm512_packus_epi16(_mm512_packus_epi32(q1[0], q1[1]),
                                                                        _mm512_packus_epi32(q1[2], q1[3])),
                                                    k.order));
}

// Two whole output rows of n samples (n at least 128) by SharpenPairStep8, their edge pixels
// included: the first step clamps on the left; the steps whose right neighbours would pass the
// row's end clamp on the right, the last of them ending at the row's end (over samples the step
// before may have written: the same bytes again, the source not being the destination).
// `rows`: the rows r0 to r3 of SharpenPairStep8; `ahead`: a row some rows below, asked for as
// the steps go.
template <unsigned C>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline void SharpenRows8PairAvx512(const uint8_t* const* rows,
                                                                                          uint8_t* d0, uint8_t* d1,
                                                                                          unsigned n, float centre,
                                                                                          float edge, float corner,
                                                                                          const uint8_t* ahead) {
    const SharpenPair8Constants k(centre, edge, corner);
    SharpenPairStep8<C, -1>(rows, d0, d1, 0, k);
    unsigned i = 64;
    for (; i + 64 + C <= n; i += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T0);
        __builtin_prefetch(d0 + i + 1024, 1, 3);  // the destination's lines taken for writing
        __builtin_prefetch(d1 + i + 1024, 1, 3);
        SharpenPairStep8<C, 0>(rows, d0, d1, i, k);
    }
    // Fewer than 64 + C samples left: past 64 of them, a step from i whose last pixel's right
    // neighbours are clamped too.
    if (n - i > 64) SharpenPairStep8<C, 1>(rows, d0, d1, i, k, (__mmask64(1) << (n - i - C)) - 1);
    SharpenPairStep8<C, 1>(rows, d0, d1, n - 64, k, ~__mmask64(0) >> C);
}

// One float result of SharpenSample on sixteen lanes before its limits, explicitly rounded
// operations, truncated to an integer: the caller's saturating pack then gives what the float
// clamp to [0, 65535] gives (a value in (-1, 0) truncates to 0, one below packs to 0, one above
// 65535 packs to 65535). The weights are finite and at most 2 in magnitude, so the sum stays far
// inside the 32-bit range.
__attribute__((target("avx512f"))) inline __m512i SharpenSample16(__m512 vc, __m512 ve, __m512 vk, __m512i centre,
                                                                  __m512i direct, __m512i diagonal) {
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    __m512 v = _mm512_add_round_ps(_mm512_add_round_ps(_mm512_mul_round_ps(vc, _mm512_cvtepi32_ps(centre), kNearest),
                                                       _mm512_mul_round_ps(ve, _mm512_cvtepi32_ps(direct), kNearest),
                                                       kNearest),
                                   _mm512_mul_round_ps(vk, _mm512_cvtepi32_ps(diagonal), kNearest), kNearest);
    return _mm512_cvttps_epi32(_mm512_add_round_ps(v, _mm512_set1_ps(0.5f), kNearest));
}

// AVX-512 form of the one-channel 16-bit interior: 32 samples a step as their even and odd
// halves, split off by shifts and joined by a saturating pack and a shuffle within each 16-byte
// lane (which is also the clamp). Of a row, the words at i, i - 1 and i + 1 give
// the even outputs' centres and right neighbours (= the odd ones' left), their left neighbours
// and the odd outputs' right neighbours; the rows above and below are added first. The float
// operations are SharpenSample's in its order. `ahead`: the row some rows below.
template <unsigned Max>
__attribute__((target("avx512f,avx512bw"))) inline unsigned SharpenInterior16Avx512(
    const uint16_t* a, const uint16_t* c, const uint16_t* b, uint16_t* d, unsigned i0, unsigned i1, float centre,
    float edge, float corner, const uint16_t* ahead) {
    const __m512 vc = _mm512_set1_ps(centre), ve = _mm512_set1_ps(edge), vk = _mm512_set1_ps(corner);
    const __m512i low = _mm512_set1_epi32(0xFFFF), top = _mm512_set1_epi16(short(Max));
    const __m512i interleave =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
    unsigned i = i0;
    for (; i + 32 <= i1; i += 32) {
        _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T0);
        const __m512i pa = _mm512_loadu_si512(a + i), pb = _mm512_loadu_si512(b + i), pc = _mm512_loadu_si512(c + i);
        const __m512i ra = _mm512_loadu_si512(a + i - 1), rb = _mm512_loadu_si512(b + i - 1);
        const __m512i rc = _mm512_loadu_si512(c + i - 1);
        const __m512i qa = _mm512_loadu_si512(a + i + 1), qb = _mm512_loadu_si512(b + i + 1);
        const __m512i qc = _mm512_loadu_si512(c + i + 1);
        // Columns above plus below: at the even outputs, the odd ones, left of the even, right of the odd.
        const __m512i sE = _mm512_add_epi32(_mm512_and_si512(pa, low), _mm512_and_si512(pb, low));
        const __m512i sO = _mm512_add_epi32(_mm512_srli_epi32(pa, 16), _mm512_srli_epi32(pb, 16));
        const __m512i sL = _mm512_add_epi32(_mm512_and_si512(ra, low), _mm512_and_si512(rb, low));
        const __m512i sR = _mm512_add_epi32(_mm512_srli_epi32(qa, 16), _mm512_srli_epi32(qb, 16));
        const __m512i cE = _mm512_and_si512(pc, low), cO = _mm512_srli_epi32(pc, 16);
        const __m512i cL = _mm512_and_si512(rc, low), cR = _mm512_srli_epi32(qc, 16);
        const __m512i qe =
            SharpenSample16(vc, ve, vk, cE, _mm512_add_epi32(_mm512_add_epi32(sE, cL), cO), _mm512_add_epi32(sL, sO));
        const __m512i qo =
            SharpenSample16(vc, ve, vk, cO, _mm512_add_epi32(_mm512_add_epi32(sO, cE), cR), _mm512_add_epi32(sE, sR));
        // Saturated to 16 bits, four even then four odd outputs per 16-byte lane, put back in
        // column order within the lane.
        __m512i q = _mm512_shuffle_epi8(_mm512_packus_epi32(qe, qo), interleave);
        if constexpr (Max != 65535) q = _mm512_min_epu16(q, top);
        _mm512_storeu_si512(d + i, q);
    }
    return i;
}

// SharpenInterior16Avx512 with each chunk's column sums and samples made once: the neighbours
// left of the even outputs and right of the odd ones are those of the chunk shifted by one
// 32-bit lane, the missing lane taken from the chunk before or after (the loop works one chunk
// ahead). Stops where the chunk ahead would pass the row's last sample; returns where it stopped.
template <unsigned Max>
__attribute__((target("avx512f,avx512bw"))) inline unsigned SharpenInterior16Avx512Ahead(
    const uint16_t* a, const uint16_t* c, const uint16_t* b, uint16_t* d, unsigned i0, unsigned i1, float centre,
    float edge, float corner, const uint16_t* ahead) {
    const __m512 vc = _mm512_set1_ps(centre), ve = _mm512_set1_ps(edge), vk = _mm512_set1_ps(corner);
    const __m512i low = _mm512_set1_epi32(0xFFFF), top = _mm512_set1_epi16(short(Max));
    const __m512i interleave =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
    unsigned i = i0;
    if (i + 64 > i1) return i;
    // Lane 15 of the chunk before: the column sum and the sample just left of the first output.
    __m512i sOprev = _mm512_set1_epi32(int(a[i - 1]) + int(b[i - 1])), cOprev = _mm512_set1_epi32(int(c[i - 1]));
    __m512i pa = _mm512_loadu_si512(a + i), pb = _mm512_loadu_si512(b + i), pc = _mm512_loadu_si512(c + i);
    __m512i sE = _mm512_add_epi32(_mm512_and_si512(pa, low), _mm512_and_si512(pb, low));
    __m512i sO = _mm512_add_epi32(_mm512_srli_epi32(pa, 16), _mm512_srli_epi32(pb, 16));
    __m512i cE = _mm512_and_si512(pc, low), cO = _mm512_srli_epi32(pc, 16);
    for (; i + 64 <= i1; i += 32) {
        _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T0);
        __builtin_prefetch(d + i + 512, 1, 3);  // the destination's line taken for writing
        pa = _mm512_loadu_si512(a + i + 32), pb = _mm512_loadu_si512(b + i + 32), pc = _mm512_loadu_si512(c + i + 32);
        const __m512i sE2 = _mm512_add_epi32(_mm512_and_si512(pa, low), _mm512_and_si512(pb, low));
        const __m512i sO2 = _mm512_add_epi32(_mm512_srli_epi32(pa, 16), _mm512_srli_epi32(pb, 16));
        const __m512i cE2 = _mm512_and_si512(pc, low), cO2 = _mm512_srli_epi32(pc, 16);
        const __m512i sL = _mm512_alignr_epi32(sO, sOprev, 15), sR = _mm512_alignr_epi32(sE2, sE, 1);
        const __m512i cL = _mm512_alignr_epi32(cO, cOprev, 15), cR = _mm512_alignr_epi32(cE2, cE, 1);
        const __m512i qe =
            SharpenSample16(vc, ve, vk, cE, _mm512_add_epi32(_mm512_add_epi32(sE, cL), cO), _mm512_add_epi32(sL, sO));
        const __m512i qo =
            SharpenSample16(vc, ve, vk, cO, _mm512_add_epi32(_mm512_add_epi32(sO, cE), cR), _mm512_add_epi32(sE, sR));
        __m512i q = _mm512_shuffle_epi8(_mm512_packus_epi32(qe, qo), interleave);
        if constexpr (Max != 65535) q = _mm512_min_epu16(q, top);
        _mm512_storeu_si512(d + i, q);
        sOprev = sO;
        cOprev = cO;
        sE = sE2;
        sO = sO2;
        cE = cE2;
        cO = cO2;
    }
    return i;
}

// AVX-512 form: sixteen samples a step, the same float operations in the same order (the integer
// neighbour sums are exact in any order); the explicitly rounded forms keep the compiler from
// fusing a product and a sum on this unit. `ahead`: the row some rows below, asked for as the
// step goes.
template <class T, unsigned C, unsigned Max>
__attribute__((target("avx512f"))) inline unsigned SharpenInteriorAvx512(const T* a, const T* c, const T* b, T* d,
                                                                         unsigned i0, unsigned i1, float centre,
                                                                         float edge, float corner, const T* ahead) {
    const __m512 vc = _mm512_set1_ps(centre), ve = _mm512_set1_ps(edge), vk = _mm512_set1_ps(corner);
    const __m512 half = _mm512_set1_ps(0.5f), zero = _mm512_setzero_ps(), top = _mm512_set1_ps(float(Max));
    unsigned i = i0;
    for (; i + 16 <= i1; i += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T0);
        const __m512i left = _mm512_add_epi32(Load16(a + i - C), Load16(b + i - C));
        const __m512i right = _mm512_add_epi32(Load16(a + i + C), Load16(b + i + C));
        const __m512i direct = _mm512_add_epi32(_mm512_add_epi32(Load16(a + i), Load16(b + i)),
                                                _mm512_add_epi32(Load16(c + i - C), Load16(c + i + C)));
        const __m512i diagonal = _mm512_add_epi32(left, right);
        constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
        __m512 v = _mm512_add_round_ps(
            _mm512_add_round_ps(_mm512_mul_round_ps(vc, _mm512_cvtepi32_ps(Load16(c + i)), kNearest),
                                _mm512_mul_round_ps(ve, _mm512_cvtepi32_ps(direct), kNearest), kNearest),
            _mm512_mul_round_ps(vk, _mm512_cvtepi32_ps(diagonal), kNearest), kNearest);
        v = _mm512_add_round_ps(v, half, kNearest);
        v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, zero, _CMP_GT_OQ), v);
        v = _mm512_min_ps(v, top);
        const __m512i q = _mm512_cvttps_epi32(v);
        if constexpr (sizeof(T) == 1)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm512_cvtepi32_epi8(q));
        else
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm512_cvtepi32_epi16(q));
    }
    return i;
}
#pragma GCC diagnostic pop
#endif

// One output sample from the sample and the sums of its direct and diagonal neighbours.
template <class T, unsigned Max>
__host__ __device__ inline T SharpenSample(float centre, float edge, float corner, int c, int direct, int diagonal) {
    const float v = centre * float(c) + edge * float(direct) + corner * float(diagonal);
    return T(filters::RoundSaturate(v, float(Max)));
}

// Samples i0 .. i1 - 1 of a row whose neighbours lie C samples to either side (interleaved
// channels): no clamping. The scalar reference of the AVX2 form.
template <class T, unsigned C, unsigned Max>
LUMO_ROW_SIMD inline void SharpenInterior(const T* LUMO_RESTRICT a, const T* LUMO_RESTRICT c, const T* LUMO_RESTRICT b,
                                          T* LUMO_RESTRICT d, unsigned i0, unsigned i1, float centre, float edge,
                                          float corner) {
    for (unsigned i = i0; i < i1; ++i) {
        const int direct = int(a[i]) + int(c[i - C]) + int(c[i + C]) + int(b[i]);
        const int diagonal = int(a[i - C]) + int(a[i + C]) + int(b[i - C]) + int(b[i + C]);
        d[i] = SharpenSample<T, Max>(centre, edge, corner, int(c[i]), direct, diagonal);
    }
}

// The rows' form on this host, asked once: AVX2, AVX-512 with 16-bit lanes, and the VNNI dot
// products of the 8-bit rows.
filters::RowIsa SharpenRowIsa() {
    static const filters::RowIsa isa =
        filters::PickRowIsa(filters::HostHasAvx2(), filters::HostHasAvx512() && filters::HostHasAvx512Bw(),
                            filters::HostHasAvx512Vnni());
    return isa;
}

// centre x sample + edge x (its four direct neighbours) + corner x (its four diagonal ones), the
// coordinates clamped at the image edges; `Channels` interleaved channels of type T.
template <class T, unsigned Channels, unsigned Max, filters::RowIsa I>
struct SharpenRowKernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;
    unsigned height;
    float centre, edge, corner;

    __host__ __device__ void Edge(const T* a, const T* c, const T* b, T* d, unsigned x) const {
        const unsigned xl = (x == 0 ? 0 : x - 1) * Channels;
        const unsigned xr = (x + 1 < width ? x + 1 : width - 1) * Channels;
        const unsigned xc = x * Channels;
        for (unsigned k = 0; k < Channels; ++k) {
            const int direct = int(a[xc + k]) + int(c[xl + k]) + int(c[xr + k]) + int(b[xc + k]);
            const int diagonal = int(a[xl + k]) + int(a[xr + k]) + int(b[xl + k]) + int(b[xr + k]);
            d[xc + k] = SharpenSample<T, Max>(centre, edge, corner, int(c[xc + k]), direct, diagonal);
        }
    }

    __host__ __device__ const T* Source(unsigned y) const {
        return reinterpret_cast<const T*>(src + size_t(srcPitch) * (y < height ? y : height - 1));
    }
    __host__ __device__ T* Destination(unsigned y) const { return reinterpret_cast<T*>(dst + size_t(dstPitch) * y); }

    __host__ __device__ void operator()(unsigned y) const { Row(y, Channels); }

    // Row y from sample i of its interior on (the samples before i already written), then its
    // two edge pixels.
    __host__ __device__ void Row(unsigned y, unsigned i) const {
        const unsigned yb = y + 1 < height ? y + 1 : height - 1;
        const T* a = Source(y == 0 ? 0 : y - 1);
        const T* c = Source(y);
        const T* b = Source(yb);
        T* d = Destination(y);
        if (width == 0) return;
        if (width <= 2) {
            Edge(a, c, b, d, 0);
            if (width > 1) Edge(a, c, b, d, width - 1);
            return;
        }
        const unsigned end = (width - 1) * Channels;
#if LUMO_ROW_X86
        if constexpr (sizeof(T) == 1) {
            if constexpr (I >= filters::RowIsa::Avx512Ext)
                i = SharpenInterior8Avx512<Channels>(a, c, b, d, i, end, centre, edge, corner,
                                                     reinterpret_cast<const T*>(
                                                         src + size_t(srcPitch) * (y + 4 < height ? y + 4 : yb)));
        } else if constexpr (Channels == 1) {
            if constexpr (I >= filters::RowIsa::Avx512) {
                const T* below = reinterpret_cast<const T*>(src + size_t(srcPitch) * (y + 4 < height ? y + 4 : yb));
                i = SharpenInterior16Avx512Ahead<Max>(a, c, b, d, i, end, centre, edge, corner, below);
                i = SharpenInterior16Avx512<Max>(a, c, b, d, i, end, centre, edge, corner, below);
            }
        }
        if constexpr (I >= filters::RowIsa::Avx512)
            i = SharpenInteriorAvx512<T, Channels, Max>(a, c, b, d, i, end, centre, edge, corner,
                                                        reinterpret_cast<const T*>(
                                                            src + size_t(srcPitch) * (y + 4 < height ? y + 4 : yb)));
        if constexpr (I >= filters::RowIsa::Avx2)
            i = SharpenInteriorAvx2<T, Channels, Max>(a, c, b, d, i, end, centre, edge, corner);
#endif
        SharpenInterior<T, Channels, Max>(a, c, b, d, i, end, centre, edge, corner);
        // The two edge pixels last, when the interior has brought their lines in.
        Edge(a, c, b, d, 0);
        Edge(a, c, b, d, width - 1);
    }
};

// The 8-bit rows two at a time (rows 2u and 2u + 1), their interiors in joint steps where the
// host has them, the rest of each row as a single row's.
template <unsigned Channels, filters::RowIsa I>
struct SharpenRowPairKernel {
    SharpenRowKernel<uint8_t, Channels, 255, I> row;

    __host__ __device__ void operator()(unsigned u) const {
        const unsigned y = 2 * u;
        if (y + 1 >= row.height) {
            row(y);
            return;
        }
#if LUMO_ROW_X86
        if (I >= filters::RowIsa::Avx512Ext && row.width * Channels >= 128) {
            const uint8_t* const rows[4] = {row.Source(y == 0 ? 0 : y - 1), row.Source(y), row.Source(y + 1),
                                            row.Source(y + 2)};
            SharpenRows8PairAvx512<Channels>(rows, row.Destination(y), row.Destination(y + 1), row.width * Channels,
                                             row.centre, row.edge, row.corner, row.Source(y + 5));
            return;
        }
#endif
        row(y);
        row(y + 1);
    }
};

// Host pass over the units of K (rows or row pairs): the calls of every `piece`-th unit take
// the next `piece` units from a counter the launch shares until none are left (the other calls
// do nothing), so the work goes to the workers in small pieces whatever bands the launch is cut
// into. A worker that starts late or is held up takes fewer pieces, and all of them finish
// within a piece of each other. Each unit is the kernel's own, so the bytes do not depend on
// who writes them; the launch is the one of the units themselves (spread or not alike).
template <class K>
struct SharpenSharedKernel {
    LUMO_HOST_PASS
    K kernel;
    unsigned units;
    unsigned piece;
    unsigned* next;  // the launch's counter, from 0

    void operator()(unsigned u) const {
        if (u % piece != 0) return;
        for (;;) {
            const unsigned b = __atomic_fetch_add(next, piece, __ATOMIC_RELAXED);  // host code in every build
            if (b >= units) return;
            const unsigned e = units - b > piece ? b + piece : units;
            for (unsigned i = b; i < e; ++i) kernel(i);
        }
    }
};

// Launches k over `units` units: on a device that runs host passes, handed out `piece` at a time
// (SharpenSharedKernel), else one unit per call.
template <class K>
void LaunchUnits(dim3 grid, unsigned units, unsigned piece, const K& k) {
    if constexpr (cudacpu::kHostPasses) {
        unsigned next = 0;
        filters::LaunchRows(grid, dim3(32, 4, 1), units, SharpenSharedKernel<K>{k, units, piece, &next});
    } else {
        filters::LaunchRows(grid, dim3(32, 4, 1), units, k);
    }
}

template <class T, unsigned Channels, unsigned Max>
void LaunchSharpen(dim3 grid, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width,
                   unsigned height, float3 c) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        filters::CheckRowGeometry(src, srcPitch, uint64_t(width) * Channels * sizeof(T));
        filters::CheckRowGeometry(dst, dstPitch, uint64_t(width) * Channels * sizeof(T));
    }
    filters::WithRowIsa(filters::LaunchRowIsa(SharpenRowIsa()), [&](auto isa) {
        constexpr filters::RowIsa I = decltype(isa)::value;
        const SharpenRowKernel<T, Channels, Max, I> rows{static_cast<const uint32_t*>(src),
                                                         srcPitch / 4,
                                                         static_cast<uint32_t*>(dst),
                                                         dstPitch / 4,
                                                         width,
                                                         height,
                                                         c.x,
                                                         c.y,
                                                         c.z};
        if constexpr (sizeof(T) == 1)
            LaunchUnits(grid, filters::CeilDiv(height, 2), 8, SharpenRowPairKernel<Channels, I>{rows});
        else
            LaunchUnits(grid, height, 16, rows);
    });
}

// The three planes of a planar image in one launch, plane after plane: one wait for the workers
// instead of three.
template <class T, unsigned Max, filters::RowIsa I>
struct SharpenPlanesKernel {
    SharpenRowKernel<T, 1, Max, I> plane[3];

    __host__ __device__ void operator()(unsigned u) const { plane[u / plane[0].height](u % plane[0].height); }
};

template <class T, unsigned Max>
void LaunchSharpenPlanes(dim3 grid, const void* const* src, unsigned srcPitch, void* const* dst, unsigned dstPitch,
                         unsigned width, unsigned height, float3 c) {
    for (int p = 0; p < 3; ++p) {
        if (src[p] == nullptr || dst[p] == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
        if (width != 0 && height != 0) {
            filters::CheckRowGeometry(src[p], srcPitch, uint64_t(width) * sizeof(T));
            filters::CheckRowGeometry(dst[p], dstPitch, uint64_t(width) * sizeof(T));
        }
    }
    if (height == 0) return;
    filters::WithRowIsa(filters::LaunchRowIsa(SharpenRowIsa()), [&](auto isa) {
        constexpr filters::RowIsa I = decltype(isa)::value;
        SharpenPlanesKernel<T, Max, I> k;
        for (int p = 0; p < 3; ++p)
            k.plane[p] = SharpenRowKernel<T, 1, Max, I>{static_cast<const uint32_t*>(src[p]),
                                                        srcPitch / 4,
                                                        static_cast<uint32_t*>(dst[p]),
                                                        dstPitch / 4,
                                                        width,
                                                        height,
                                                        c.x,
                                                        c.y,
                                                        c.z};
        LaunchUnits(dim3(grid.x, grid.y * 3, 1), 3 * height, 16, k);
    });
}

// The GPU forms: blocks of 32 x 4 threads over a tile of the image, Rows rows a thread (4 Rows
// rows a block). The block walks its rows in steps of 11: it stages the 13 source rows a step needs
// (the step's rows and one above and below) with one word of apron on either side of its columns in
// static shared memory, at their coordinates clamped to the image, then each thread row takes every
// fourth of the step's rows. A row of the tile is the block's words plus the two apron words: 34
// words for the gray kernels (128 8-bit or 64 16-bit samples; 1768 bytes), 98 for the colour kernel
// (128 pixels of three bytes; 5096 bytes). Words that lie inside the row are read whole; the
// apron's samples past the image edges come by their clamped columns. Every output sample is
// SharpenSample of the staged neighbours; samples past the width are not written.
constexpr unsigned kSharpenStep = 11;
constexpr unsigned kSharpenTileRows = kSharpenStep + 2;

// floor(a / b) for b > 0.
__device__ inline long long SharpenFloorDiv(long long a, long long b) { return a >= 0 ? a / b : -((b - 1 - a) / b); }

// Stages the tile rows for the output rows from y: tile row r holds source row y - 1 + r (clamped
// to the image), words firstWord - 1 onwards of it. A word that lies inside the row is read whole;
// each sample of another comes from its pixel clamped to the row (same channel).
template <class T, unsigned Channels, unsigned Words>
__device__ inline void SharpenStage(uint32_t (*tile)[Words], const uint32_t* src, unsigned srcPitch, unsigned width,
                                    unsigned height, unsigned firstWord, unsigned y) {
    constexpr unsigned kBytes = sizeof(T);
    const long long rowBytes = (long long)width * Channels * kBytes;
    for (unsigned e = threadIdx.y * 32u + threadIdx.x; e < kSharpenTileRows * Words; e += 128u) {
        const unsigned r = e / Words, k = e - r * Words;
        const int sy = int(y) - 1 + int(r);
        const unsigned row = sy < 0 ? 0u : (unsigned(sy) >= height ? height - 1 : unsigned(sy));
        const uint32_t* line = src + size_t(srcPitch) * row;
        const long long word = (long long)firstWord - 1 + k;
        uint32_t v = 0;
        if (word >= 0 && (word + 1) * 4 <= rowBytes) {
            v = line[word];
        } else {
            const T* samples = reinterpret_cast<const T*>(line);
            for (unsigned i = 0; i < 4 / kBytes; ++i) {
                const long long sample = word * (4 / kBytes) + i;
                long long pixel = SharpenFloorDiv(sample, Channels);
                const long long channel = sample - pixel * Channels;
                pixel = pixel < 0 ? 0 : (pixel >= (long long)width ? (long long)width - 1 : pixel);
                v |= uint32_t(samples[pixel * Channels + channel]) << (8 * kBytes * i);
            }
        }
        tile[r][k] = v;
    }
}

// The output of tile sample j (its index in the tile row, the apron word included) of tile row r.
template <class T, unsigned Channels, unsigned Max, unsigned Words>
__device__ inline T SharpenAt(const uint32_t (*tile)[Words], unsigned r, unsigned j, float centre, float edge,
                              float corner) {
    const T* a = reinterpret_cast<const T*>(tile[r - 1]);
    const T* c = reinterpret_cast<const T*>(tile[r]);
    const T* b = reinterpret_cast<const T*>(tile[r + 1]);
    const int direct = int(a[j]) + int(c[j - Channels]) + int(c[j + Channels]) + int(b[j]);
    const int diagonal = int(a[j - Channels]) + int(a[j + Channels]) + int(b[j - Channels]) + int(b[j + Channels]);
    return SharpenSample<T, Max>(centre, edge, corner, int(c[j]), direct, diagonal);
}

// A block of the GPU forms: T the sample type, Channels 1 or 3 (interleaved 8-bit); a thread owns
// one word of each of its rows (gray) or three (four RGB8 pixels).
template <class T, unsigned Channels, unsigned Max, unsigned Rows>
__device__ inline void SharpenGpuBlock(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch,
                                       unsigned width, unsigned height, float centre, float edge, float corner) {
    constexpr unsigned kPerThread = Channels == 3 ? 3u : 1u;  // words
    constexpr unsigned kWords = 32 * kPerThread + 2;
    constexpr unsigned kPerWord = 4 / sizeof(T);
    __shared__ uint32_t tile[kSharpenTileRows][kWords];
    const unsigned firstWord = blockIdx.x * 32u * kPerThread;
    const unsigned y0 = blockIdx.y * 4u * Rows, y1 = y0 + 4u * Rows < height ? y0 + 4u * Rows : height;
    const unsigned rowSamples = width * Channels;
    for (unsigned y = y0; y < y1; y += kSharpenStep) {
        SharpenStage<T, Channels, kWords>(tile, src, srcPitch, width, height, firstWord, y);
        __syncthreads();
        for (unsigned i = threadIdx.y; i < kSharpenStep && y + i < y1; i += 4) {
            uint32_t* out = dst + size_t(dstPitch) * (y + i) + firstWord + kPerThread * threadIdx.x;
            T* outSamples = reinterpret_cast<T*>(out);
            for (unsigned k = 0; k < kPerThread; ++k) {
                const unsigned first = (firstWord + kPerThread * threadIdx.x + k) * kPerWord;  // row sample
                if (first >= rowSamples) break;
                const unsigned j = kPerWord * (1 + kPerThread * threadIdx.x + k);  // tile sample
                if (first + kPerWord <= rowSamples) {
                    uint32_t w = 0;
                    for (unsigned m = 0; m < kPerWord; ++m)
                        w |= uint32_t(SharpenAt<T, Channels, Max, kWords>(tile, i + 1, j + m, centre, edge, corner))
                             << (8 * sizeof(T) * m);
                    out[k] = w;
                } else {
                    for (unsigned m = 0; first + m < rowSamples; ++m)
                        outSamples[kPerWord * k + m] =
                            SharpenAt<T, Channels, Max, kWords>(tile, i + 1, j + m, centre, edge, corner);
                }
            }
        }
        __syncthreads();
    }
}

template <unsigned A, unsigned B, unsigned Rows>
__global__ void __launch_bounds__(128)
    SharpenImageGrayGpu(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                        unsigned height, float centre, float edge, float corner) {
    SharpenGpuBlock<uint8_t, 1, 255, Rows>(src, srcPitch, dst, dstPitch, width, height, centre, edge, corner);
}

template <unsigned A, unsigned B, unsigned Rows, unsigned Channels>
__global__ void __launch_bounds__(128) SharpenImageColorGpu(const uint32_t* src, unsigned srcPitch, uint32_t* dst,
                                                            unsigned dstPitch, int3 size, float3 coefficients) {
    SharpenGpuBlock<uint8_t, Channels, 255, Rows>(src, srcPitch, dst, dstPitch, unsigned(size.x), unsigned(size.y),
                                                  coefficients.x, coefficients.y, coefficients.z);
}

template <unsigned Bits, unsigned A, unsigned B, unsigned Rows>
__global__ void __launch_bounds__(128)
    SharpenImageGray16Gpu(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                          unsigned height, float centre, float edge, float corner) {
    SharpenGpuBlock<uint16_t, 1, (1u << Bits) - 1u, Rows>(src, srcPitch, dst, dstPitch, width, height, centre, edge,
                                                          corner);
}

}  // namespace

bool IsGaussianSourceFormat(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_I8:
        case LUMO_I12:
        case LUMO_I16:
        case LUMO_RGB8:
        case LUMO_BGR8:
        case LUMO_CRCBY:
        case LUMO_YCBCR:
        case LUMO_RGB12_PLANAR:
        case LUMO_RGB16_PLANAR:
            return true;
        default:
            return false;
    }
}

namespace {

// The planes a GPU form reads and writes, checked as the fused launchers check theirs.
void CheckSharpenPlane(const void* src, unsigned srcPitch, const void* dst, unsigned dstPitch, unsigned width,
                       unsigned height, unsigned pixelBytes) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        filters::CheckRowGeometry(src, srcPitch, uint64_t(width) * pixelBytes);
        filters::CheckRowGeometry(dst, dstPitch, uint64_t(width) * pixelBytes);
    }
}

const uint32_t* Words(const void* p) { return static_cast<const uint32_t*>(p); }
uint32_t* Words(void* p) { return static_cast<uint32_t*>(p); }

}  // namespace

int GPUSharpenImage8(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                     unsigned width, unsigned height, unsigned multiprocessorCount, float3 c) {
    const unsigned gx = filters::CeilDiv(width, 128);
    if (GetNumberOfChannelsFromSurface(format) == 1) {
        const dim3 grid(gx, filters::CeilDiv(height, 64), 1);
        cudacpu::pickForm(
            [&](auto) { LaunchSharpen<uint8_t, 1, 255>(grid, src, srcPitch, dst, dstPitch, width, height, c); },
            [&](auto) {
                CheckSharpenPlane(src, srcPitch, dst, dstPitch, width, height, 1);
                if (grid.x == 0 || grid.y == 0) return;
                (void)cudacpu::launchKernel(&SharpenImageGrayGpu<32, 4, 16>, grid, dim3(32, 4, 1), 0,
                                            GetDefaultStream(), Words(src), srcPitch / 4, Words(dst), dstPitch / 4,
                                            width, height, c.x, c.y, c.z);
            });
    } else {
        const unsigned mp = multiprocessorCount == 0 ? 1u : multiprocessorCount;
        const unsigned work = gx * filters::CeilDiv(height, 16) / (9 * mp);
        const unsigned rows = work > 32 ? 64 : work <= 16 ? 16 : 32;
        const dim3 grid(gx, filters::CeilDiv(height, rows), 1);
        cudacpu::pickForm(
            [&](auto) { LaunchSharpen<uint8_t, 3, 255>(grid, src, srcPitch, dst, dstPitch, width, height, c); },
            [&](auto) {
                CheckSharpenPlane(src, srcPitch, dst, dstPitch, width, height, 3);
                if (grid.x == 0 || grid.y == 0) return;
                auto* kernel = rows == 64   ? &SharpenImageColorGpu<32, 4, 16, 3>
                               : rows == 32 ? &SharpenImageColorGpu<32, 4, 8, 3>
                                            : &SharpenImageColorGpu<32, 4, 4, 3>;
                const int3 size = make_int3(int(width), int(height), int(filters::CeilDiv(3 * width, 4)));
                (void)cudacpu::launchKernel(kernel, grid, dim3(32, 4, 1), 0, GetDefaultStream(), Words(src),
                                            srcPitch / 4, Words(dst), dstPitch / 4, size, c);
            });
    }
    LogCudaError("GPUSharpenImage8");
    return 0;
}

int GPUSharpenImage16(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                      unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch, unsigned width,
                      unsigned height, unsigned, float3 c) {
    const dim3 grid(filters::CeilDiv(width, 64), filters::CeilDiv(height, 64), 1);
    const void* const src[3] = {srcR, srcG, srcB};
    void* const dst[3] = {dstR, dstG, dstB};
    cudacpu::pickForm(
        [&](auto) {
            switch (format) {
                case LUMO_I12:
                    LaunchSharpen<uint16_t, 1, 4095>(grid, srcR, srcPitch, dstR, dstPitch, width, height, c);
                    break;
                case LUMO_I16:
                    LaunchSharpen<uint16_t, 1, 65535>(grid, srcR, srcPitch, dstR, dstPitch, width, height, c);
                    break;
                case LUMO_RGB12_PLANAR:
                    LaunchSharpenPlanes<uint16_t, 4095>(grid, src, srcPitch, dst, dstPitch, width, height, c);
                    break;
                case LUMO_RGB16_PLANAR:
                    LaunchSharpenPlanes<uint16_t, 65535>(grid, src, srcPitch, dst, dstPitch, width, height, c);
                    break;
                default:
                    break;
            }
        },
        [&](auto) {
            // One launch a plane, in the order R, G, B.
            const bool twelve = format == LUMO_I12 || format == LUMO_RGB12_PLANAR;
            const unsigned planes = format == LUMO_I12 || format == LUMO_I16                     ? 1u
                                    : format == LUMO_RGB12_PLANAR || format == LUMO_RGB16_PLANAR ? 3u
                                                                                                 : 0u;
            for (unsigned p = 0; p < planes; ++p)
                CheckSharpenPlane(src[p], srcPitch, dst[p], dstPitch, width, height, 2);
            if (grid.x == 0 || grid.y == 0) return;
            auto* kernel = twelve ? &SharpenImageGray16Gpu<12, 32, 4, 16> : &SharpenImageGray16Gpu<16, 32, 4, 16>;
            for (unsigned p = 0; p < planes; ++p)
                (void)cudacpu::launchKernel(kernel, grid, dim3(32, 4, 1), 0, GetDefaultStream(), Words(src[p]),
                                            srcPitch / 4, Words(dst[p]), dstPitch / 4, width, height, c.x, c.y, c.z);
        });
    LogCudaError("GPUSharpenImage16");
    return 0;
}

int ImageFilterGaussianSharpen::GetOptimalKernelWidth1D(double radius, double) const {
    return radius > 0.0 ? 2 * int(std::ceil(radius)) + 1 : 1;
}

void ImageFilterGaussianSharpen::FilterCoeffsGenerator(double, double sigma) {
    float g[3][3];
    float sum = 0.0f;
    const float denominator = float(6.283185307179586 * sigma * sigma);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const float squares = float(dx * dx + dy * dy);
            const float e = float(std::exp(-double(squares) / (2.0 * sigma * sigma)));
            g[dy + 1][dx + 1] = e / denominator;
            sum += g[dy + 1][dx + 1];
        }
    if (sharpen) {
        const float c = g[1][1];
        g[1][1] = -2.0f * sum;
        sum = (sum - c) + (-2.0f * sum);
    }
    const float factor = std::fabs(sum) <= 1e-12f ? 1.0f : 1.0f / sum;
    for (auto& row : g)
        for (float& v : row) v *= factor;
    // A sigma so small or so large that the Gaussian underflows or overflows in single precision
    // gives weights that are not numbers or no longer sum to 1 (a black image): refused, and the
    // coefficients of the last call stay.
    const double total = double(g[1][1]) + 4.0 * double(g[0][1]) + 4.0 * double(g[0][0]);
    if (!std::isfinite(total) || std::fabs(total - 1.0) > 1e-3) LUMO_THROW(LUMO_INVALID_VALUE);
    centre = g[1][1];
    edge = g[0][1];
    corner = g[0][0];
}

void ImageFilterGaussianSharpen::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void*,
                                        unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                                        lumoDeviceSurfaceBuffer_t** dst) {
    ImageFilterBase::Create(srcFormat, type, maxWidth, maxHeight, src, dst);
    int device = 0;
    cudaDeviceProp properties;
    if (cudaGetDevice(&device) != cudaSuccess || cudaGetDeviceProperties(&properties, device) != cudaSuccess) {
        (void)cudaGetLastError();
        LUMO_THROW(LUMO_INVALID_DEVICE);
    }
    multiprocessorCount = unsigned(properties.multiProcessorCount);
}

void ImageFilterGaussianSharpen::BeforeAllocation() {
    if (filterType != LUMO_GAUSSIAN_SHARPEN && filterType != LUMO_GAUSSIAN_BLUR) LUMO_THROW(LUMO_INVALID_VALUE);
    ImageFilterBase::BeforeAllocation();
}

void ImageFilterGaussianSharpen::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    FollowSourceSize();
    if (parameters == nullptr) {
        trace.WriteMessage("Dynamic Parameters have not to be NULL");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    const lumoGaussianFilter_t* record = static_cast<const lumoGaussianFilter_t*>(parameters);
    trace.Write(record);
    // A Gaussian needs a positive, finite width.
    if (!(record->sigma > 0.0) || !std::isfinite(record->sigma)) LUMO_THROW(LUMO_INVALID_VALUE);
    FilterCoeffsGenerator(1.0, record->sigma);
    const float3 c = make_float3(centre, edge, corner);
    const lumoSurfaceFormat_t format = srcBuffer->surfaceFmt;
    if (GetBytesPerChannelFromSurface(format) == 1) {
        GPUSharpenImage8(format, srcBuffer->GetChannelR(), srcBuffer->pitch, dstBuffer->GetChannelR(), dstBuffer->pitch,
                         width, height, multiprocessorCount, c);
    } else {
        const bool planar = IsPlanarSurface(format);
        GPUSharpenImage16(format, srcBuffer->GetChannelR(), planar ? srcBuffer->GetChannelG() : nullptr,
                          planar ? srcBuffer->GetChannelB() : nullptr, srcBuffer->pitch, dstBuffer->GetChannelR(),
                          planar ? dstBuffer->GetChannelG() : nullptr, planar ? dstBuffer->GetChannelB() : nullptr,
                          dstBuffer->pitch, width, height, multiprocessorCount, c);
    }
}

IImageFilter* MakeGaussianFilter(lumoImageFilterType_t type, lumoSurfaceFormat_t format) {
    if (!IsGaussianSourceFormat(format)) return nullptr;
    return new ImageFilterGaussianSharpen(type == LUMO_GAUSSIAN_SHARPEN);
}

// npp_color.cpp - video-range BT.601 conversions between interleaved RGB and planar YCbCr
#include "npp_common.h"

using namespace nppcpu;

namespace {

// Fixed-point forms of the equations (coefficients scaled by 2^14, rounded to nearest), so the
// rows vectorise; they stay within one unit of the real-valued equations.
constexpr int kShift = 14;
constexpr int kHalf = 1 << (kShift - 1);

inline uint8_t ClampByte(int v) {
    v = v > 0 ? v : 0;
    return static_cast<uint8_t>(v < 255 ? v : 255);
}

struct RgbToYCbCr {
    const Npp8u* src;
    long long srcStep;
    Npp8u* y;
    Npp8u* cb;
    Npp8u* cr;
    long long dstStep;
    int width;
    NPP_HOT_ROW void operator()(unsigned row) const {
        const Npp8u* __restrict in = rowPtr(src, srcStep, row);
        Npp8u* __restrict oy = rowPtr(y, dstStep, row);
        Npp8u* __restrict ob = rowPtr(cb, dstStep, row);
        Npp8u* __restrict orr = rowPtr(cr, dstStep, row);
        // Runs of pixels are split into channels first, so the arithmetic runs on whole vectors.
        constexpr int kRun = 64;
        for (int x0 = 0; x0 < width; x0 += kRun) {
            const int n = width - x0 < kRun ? width - x0 : kRun;
            int r[kRun], g[kRun], b[kRun];
            for (int i = 0; i < n; ++i) {
                r[i] = in[3 * (x0 + i)];
                g[i] = in[3 * (x0 + i) + 1];
                b[i] = in[3 * (x0 + i) + 2];
            }
            for (int i = 0; i < n; ++i) {
                oy[x0 + i] = ClampByte((4211 * r[i] + 8258 * g[i] + 1606 * b[i] + (16 << kShift) + kHalf) >> kShift);
                ob[x0 + i] = ClampByte((-2425 * r[i] - 4768 * g[i] + 7193 * b[i] + (128 << kShift) + kHalf) >> kShift);
                orr[x0 + i] = ClampByte((7193 * r[i] - 6029 * g[i] - 1163 * b[i] + (128 << kShift) + kHalf) >> kShift);
            }
        }
    }
};

struct YCbCrToRgb {
    const Npp8u* y;
    const Npp8u* cb;
    const Npp8u* cr;
    long long srcStep;
    Npp8u* dst;
    long long dstStep;
    int width;
    NPP_HOT_ROW void operator()(unsigned row) const {
        const Npp8u* __restrict iy = rowPtr(y, srcStep, row);
        const Npp8u* __restrict ib = rowPtr(cb, srcStep, row);
        const Npp8u* __restrict ir = rowPtr(cr, srcStep, row);
        Npp8u* __restrict out = rowPtr(dst, dstStep, row);
        constexpr int kRun = 64;
        for (int x0 = 0; x0 < width; x0 += kRun) {
            const int n = width - x0 < kRun ? width - x0 : kRun;
            uint8_t r[kRun], g[kRun], b[kRun];
            for (int i = 0; i < n; ++i) {
                const int l = 19071 * (iy[x0 + i] - 16) + kHalf;
                const int u = ib[x0 + i] - 128, v = ir[x0 + i] - 128;
                r[i] = ClampByte((l + 26149 * v) >> kShift);
                g[i] = ClampByte((l - 13320 * v - 6423 * u) >> kShift);
                b[i] = ClampByte((l + 33047 * u) >> kShift);
            }
            for (int i = 0; i < n; ++i) {
                out[3 * (x0 + i)] = r[i];
                out[3 * (x0 + i) + 1] = g[i];
                out[3 * (x0 + i) + 2] = b[i];
            }
        }
    }
};

}  // namespace

NppStatus nppiRGBToYCbCr_8u_C3P3R(const Npp8u* pSrc, int nSrcStep, Npp8u* pDst[3], int nDstStep, NppiSize roi) {
    if (pDst == nullptr) return NPP_NULL_POINTER_ERROR;
    NppStatus s = checkImage(pSrc, nSrcStep, roi.width, roi.height, 3);
    for (int p = 0; p < 3 && s == NPP_SUCCESS; ++p) s = checkImage(pDst[p], nDstStep, roi.width, roi.height, 1);
    if (s != NPP_SUCCESS) return s;
    return runRows(static_cast<unsigned>(roi.height),
                   RgbToYCbCr{pSrc, nSrcStep, pDst[0], pDst[1], pDst[2], nDstStep, roi.width});
}

NppStatus nppiYCbCrToRGB_8u_P3C3R(const Npp8u* const pSrc[3], int nSrcStep, Npp8u* pDst, int nDstStep,
                                  NppiSize roi) {
    if (pSrc == nullptr) return NPP_NULL_POINTER_ERROR;
    NppStatus s = checkImage(pDst, nDstStep, roi.width, roi.height, 3);
    for (int p = 0; p < 3 && s == NPP_SUCCESS; ++p) s = checkImage(pSrc[p], nSrcStep, roi.width, roi.height, 1);
    if (s != NPP_SUCCESS) return s;
    return runRows(static_cast<unsigned>(roi.height),
                   YCbCrToRgb{pSrc[0], pSrc[1], pSrc[2], nSrcStep, pDst, nDstStep, roi.width});
}

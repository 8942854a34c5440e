// npp_color.cpp - video-range BT.601 conversions between interleaved RGB and planar YCbCr
#include "npp_common.h"

using namespace nppcpu;

namespace {

struct RgbToYCbCr {
    const Npp8u* src;
    long long srcStep;
    Npp8u* y;
    Npp8u* cb;
    Npp8u* cr;
    long long dstStep;
    int width;
    void operator()(unsigned row) const {
        const Npp8u* in = rowPtr(src, srcStep, row);
        Npp8u* oy = rowPtr(y, dstStep, row);
        Npp8u* ob = rowPtr(cb, dstStep, row);
        Npp8u* orr = rowPtr(cr, dstStep, row);
        for (int x = 0; x < width; ++x) {
            const float r = in[3 * x], g = in[3 * x + 1], b = in[3 * x + 2];
            oy[x] = saturate<Npp8u>(0.257f * r + 0.504f * g + 0.098f * b + 16.f);
            ob[x] = saturate<Npp8u>(-0.148f * r - 0.291f * g + 0.439f * b + 128.f);
            orr[x] = saturate<Npp8u>(0.439f * r - 0.368f * g - 0.071f * b + 128.f);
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
    void operator()(unsigned row) const {
        const Npp8u* iy = rowPtr(y, srcStep, row);
        const Npp8u* ib = rowPtr(cb, srcStep, row);
        const Npp8u* ir = rowPtr(cr, srcStep, row);
        Npp8u* out = rowPtr(dst, dstStep, row);
        for (int x = 0; x < width; ++x) {
            const float l = 1.164f * (iy[x] - 16.f);
            const float u = ib[x] - 128.f, v = ir[x] - 128.f;
            out[3 * x] = saturate<Npp8u>(l + 1.596f * v);
            out[3 * x + 1] = saturate<Npp8u>(l - 0.813f * v - 0.392f * u);
            out[3 * x + 2] = saturate<Npp8u>(l + 2.017f * u);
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

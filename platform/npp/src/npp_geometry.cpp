// npp_geometry.cpp - rotation about the origin with a shift, and the square-pixel resize with
// its destination rectangle
#include <algorithm>

#include "npp_common.h"

using namespace nppcpu;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMaxTaps = 64;

// Mitchell-Netravali cubic with parameters B and C at distance x.
double cubicWeight(double x, double B, double C) {
    x = std::fabs(x);
    if (x < 1.0) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6.0;
    if (x < 2.0)
        return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6.0;
    return 0.0;
}

double sinc(double x) {
    if (std::fabs(x) < 1e-12) return 1.0;
    const double px = kPi * x;
    return std::sin(px) / px;
}

bool cubicParameters(int mode, double& B, double& C) {
    switch (mode) {
        case NPPI_INTER_CUBIC:
        case NPPI_INTER_CUBIC2P_CATMULLROM:
            B = 0.0;
            C = 0.5;
            return true;
        case NPPI_INTER_CUBIC2P_BSPLINE:
            B = 1.0;
            C = 0.0;
            return true;
        case NPPI_INTER_CUBIC2P_B05C03:
            B = 0.5;
            C = 0.3;
            return true;
        default:
            return false;
    }
}

// The taps of one axis for sample position u (pixel centres at integers): indices clamped to
// [lo, hi], weights normalised to a unit sum. `factor` is the scale of the axis (below 1
// widens Lanczos and the area of super-sampling).
int axisTaps(int mode, double u, double factor, int lo, int hi, int* idx, float* w) {
    int n = 0;
    auto add = [&](long long i, double weight) {
        if (n >= kMaxTaps) return;
        idx[n] = clampIndex(i, lo, hi);
        w[n] = static_cast<float>(weight);
        ++n;
    };
    double B = 0, C = 0;
    if (mode == NPPI_INTER_NN) {
        add(static_cast<long long>(std::floor(u + 0.5)), 1.0);
        return n;
    }
    if (mode == NPPI_INTER_LINEAR) {
        const double f = std::floor(u);
        const double t = u - f;
        add(static_cast<long long>(f), 1.0 - t);
        add(static_cast<long long>(f) + 1, t);
        return n;
    }
    if (cubicParameters(mode, B, C)) {
        const double f = std::floor(u);
        for (int k = -1; k <= 2; ++k) add(static_cast<long long>(f) + k, cubicWeight(u - (f + k), B, C));
    } else if (mode == NPPI_INTER_LANCZOS) {
        const double scale = factor < 1.0 ? factor : 1.0;
        double radius = 3.0 / scale;
        if (radius > (kMaxTaps - 1) / 2.0) radius = (kMaxTaps - 1) / 2.0;
        const long long first = static_cast<long long>(std::ceil(u - radius));
        const long long last = static_cast<long long>(std::floor(u + radius));
        for (long long i = first; i <= last; ++i) {
            const double d = (u - i) * scale;
            add(i, std::fabs(d) < 3.0 ? sinc(d) * sinc(d / 3.0) : 0.0);
        }
    } else {  // super-sampling: the pixel's footprint [u + 0.5 - 0.5 / f, u + 0.5 + 0.5 / f)
        const double half = 0.5 / factor;
        const double a = u + 0.5 - half, b = u + 0.5 + half;
        for (long long i = static_cast<long long>(std::floor(a)); i < b; ++i) {
            const double cover = std::min<double>(b, i + 1) - std::max<double>(a, i);
            if (cover > 0) add(i, cover);
        }
    }
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += w[i];
    if (sum != 0)
        for (int i = 0; i < n; ++i) w[i] = static_cast<float>(w[i] / sum);
    return n;
}

template <class T, int C>
struct ResizeRows {
    const T* src;
    long long srcStep;
    NppiRect srcRoi;
    T* dst;
    long long dstStep;
    NppiRect dstRoi;
    double fx, fy, sx, sy;
    int mode;
    void operator()(unsigned r) const {
        const int Y = dstRoi.y + static_cast<int>(r);
        int yi[kMaxTaps];
        float yw[kMaxTaps];
        const double v = (Y + 0.5 - sy) / fy - 0.5;
        const int ny = axisTaps(mode, v, fy, srcRoi.y, srcRoi.y + srcRoi.height - 1, yi, yw);
        T* out = rowPtr(dst, dstStep, Y);
        int xi[kMaxTaps];
        float xw[kMaxTaps];
        for (int X = dstRoi.x; X < dstRoi.x + dstRoi.width; ++X) {
            const double u = (X + 0.5 - sx) / fx - 0.5;
            const int nx = axisTaps(mode, u, fx, srcRoi.x, srcRoi.x + srcRoi.width - 1, xi, xw);
            float acc[C] = {};
            for (int j = 0; j < ny; ++j) {
                const T* in = rowPtr(src, srcStep, yi[j]);
                float racc[C] = {};
                for (int i = 0; i < nx; ++i)
                    for (int c = 0; c < C; ++c) racc[c] += xw[i] * static_cast<float>(in[xi[i] * C + c]);
                for (int c = 0; c < C; ++c) acc[c] += yw[j] * racc[c];
            }
            for (int c = 0; c < C; ++c) out[X * C + c] = saturate<T>(acc[c]);
        }
    }
};

template <class T, int C>
struct RotateRows {
    const T* src;
    long long srcStep;
    NppiRect srcRoi;
    T* dst;
    long long dstStep;
    NppiRect dstRoi;
    double cosA, sinA, sx, sy;
    int mode;
    void operator()(unsigned r) const {
        const int Y = dstRoi.y + static_cast<int>(r);
        T* out = rowPtr(dst, dstStep, Y);
        const double x0 = srcRoi.x, x1 = static_cast<double>(srcRoi.x) + srcRoi.width;
        const double y0 = srcRoi.y, y1 = static_cast<double>(srcRoi.y) + srcRoi.height;
        for (int X = dstRoi.x; X < dstRoi.x + dstRoi.width; ++X) {
            const double px = X + 0.5 - sx, py = Y + 0.5 - sy;
            const double x = cosA * px - sinA * py;
            const double y = sinA * px + cosA * py;
            if (!(x >= x0 && x < x1 && y >= y0 && y < y1)) continue;
            int xi[4], yi[4];
            float xw[4], yw[4];
            // Sample positions with pixel centres at integers.
            const int nx = axisTaps(mode, x - 0.5, 1.0, srcRoi.x, srcRoi.x + srcRoi.width - 1, xi, xw);
            const int ny = axisTaps(mode, y - 0.5, 1.0, srcRoi.y, srcRoi.y + srcRoi.height - 1, yi, yw);
            float acc[C] = {};
            for (int j = 0; j < ny; ++j) {
                const T* in = rowPtr(src, srcStep, yi[j]);
                for (int i = 0; i < nx; ++i)
                    for (int c = 0; c < C; ++c) acc[c] += yw[j] * xw[i] * static_cast<float>(in[xi[i] * C + c]);
            }
            for (int c = 0; c < C; ++c) out[X * C + c] = saturate<T>(acc[c]);
        }
    }
};

NppStatus checkRects(const void* pSrc, NppiSize srcSize, int srcStep, NppiRect srcRoi, const void* pDst, int dstStep,
                     NppiRect dstRoi, int bytesPerPixel) {
    if (pSrc == nullptr || pDst == nullptr) return NPP_NULL_POINTER_ERROR;
    if (srcSize.width <= 0 || srcSize.height <= 0 || srcRoi.width <= 0 || srcRoi.height <= 0 || dstRoi.width <= 0 ||
        dstRoi.height <= 0)
        return NPP_SIZE_ERROR;
    if (srcRoi.x < 0 || srcRoi.y < 0 || dstRoi.x < 0 || dstRoi.y < 0) return NPP_SIZE_ERROR;
    // The source region is cut to the image, as NPP does.
    if (srcRoi.x >= srcSize.width || srcRoi.y >= srcSize.height) return NPP_WRONG_INTERSECTION_ROI_WARNING;
    const long long srcRow = static_cast<long long>(srcSize.width) * bytesPerPixel;
    const long long dstRow = (static_cast<long long>(dstRoi.x) + dstRoi.width) * bytesPerPixel;
    if (srcStep <= 0 || srcStep < srcRow || dstStep <= 0 || dstStep < dstRow) return NPP_STEP_ERROR;
    if (!deviceSpan(pSrc, srcStep, srcSize.height, srcRow)) return NPP_CUDA_KERNEL_EXECUTION_ERROR;
    if (!deviceSpan(pDst, dstStep, static_cast<long long>(dstRoi.y) + dstRoi.height, dstRow))
        return NPP_CUDA_KERNEL_EXECUTION_ERROR;
    return NPP_SUCCESS;
}

NppiRect clipToImage(NppiRect roi, NppiSize size) {
    roi.width = std::min(roi.width, size.width - roi.x);
    roi.height = std::min(roi.height, size.height - roi.y);
    return roi;
}

template <class T, int C>
NppStatus rotate(const T* pSrc, NppiSize srcSize, int srcStep, NppiRect srcRoi, T* pDst, int dstStep, NppiRect dstRoi,
                 double angle, double shiftX, double shiftY, int mode) {
    NppStatus s = checkRects(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoi, C * sizeof(T));
    if (s != NPP_SUCCESS) return s;
    if (mode != NPPI_INTER_NN && mode != NPPI_INTER_LINEAR && mode != NPPI_INTER_CUBIC) return NPP_INTERPOLATION_ERROR;
    if (!std::isfinite(angle) || !std::isfinite(shiftX) || !std::isfinite(shiftY)) return NPP_BAD_ARGUMENT_ERROR;
    const double a = angle * kPi / 180.0;
    RotateRows<T, C> k{pSrc,        srcStep,     clipToImage(srcRoi, srcSize),
                       pDst,        dstStep,     dstRoi,
                       std::cos(a), std::sin(a), shiftX,
                       shiftY,      mode};
    return runRows(static_cast<unsigned>(dstRoi.height), k);
}

bool resizeMode(int mode) {
    switch (mode) {
        case NPPI_INTER_NN:
        case NPPI_INTER_LINEAR:
        case NPPI_INTER_CUBIC:
        case NPPI_INTER_CUBIC2P_BSPLINE:
        case NPPI_INTER_CUBIC2P_CATMULLROM:
        case NPPI_INTER_CUBIC2P_B05C03:
        case NPPI_INTER_LANCZOS:
        case NPPI_INTER_SUPER:
            return true;
        default:
            return false;
    }
}

template <class T, int C>
NppStatus resize(const T* pSrc, NppiSize srcSize, int srcStep, NppiRect srcRoi, T* pDst, int dstStep, NppiRect dstRoi,
                 double fx, double fy, double sx, double sy, int mode) {
    NppStatus s = checkRects(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoi, C * sizeof(T));
    if (s != NPP_SUCCESS) return s;
    if (!resizeMode(mode)) return NPP_INTERPOLATION_ERROR;
    if (!(fx > 0) || !(fy > 0) || !std::isfinite(fx) || !std::isfinite(fy)) return NPP_RESIZE_FACTOR_ERROR;
    if (mode == NPPI_INTER_SUPER && (fx > 1.0 || fy > 1.0)) return NPP_RESIZE_FACTOR_ERROR;
    if (!std::isfinite(sx) || !std::isfinite(sy)) return NPP_BAD_ARGUMENT_ERROR;
    ResizeRows<T, C> k{pSrc, srcStep, clipToImage(srcRoi, srcSize), pDst, dstStep, dstRoi, fx, fy, sx, sy, mode};
    return runRows(static_cast<unsigned>(dstRoi.height), k);
}

}  // namespace

NppStatus nppiGetRotateQuad(NppiRect roi, double aQuad[4][2], double nAngle, double nShiftX, double nShiftY) {
    if (aQuad == nullptr) return NPP_NULL_POINTER_ERROR;
    if (roi.width <= 0 || roi.height <= 0) return NPP_SIZE_ERROR;
    const double a = nAngle * kPi / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const double xs[4] = {double(roi.x), double(roi.x), double(roi.x) + roi.width, double(roi.x) + roi.width};
    const double ys[4] = {double(roi.y), double(roi.y) + roi.height, double(roi.y) + roi.height, double(roi.y)};
    for (int i = 0; i < 4; ++i) {
        aQuad[i][0] = xs[i] * c + ys[i] * s + nShiftX;
        aQuad[i][1] = -xs[i] * s + ys[i] * c + nShiftY;
    }
    return NPP_SUCCESS;
}

NppStatus nppiRotate_8u_C1R(const Npp8u* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI, Npp8u* pDst,
                            int nDstStep, NppiRect oDstROI, double nAngle, double nShiftX, double nShiftY,
                            int eInterpolation) {
    return rotate<Npp8u, 1>(pSrc, oSrcSize, nSrcStep, oSrcROI, pDst, nDstStep, oDstROI, nAngle, nShiftX, nShiftY,
                            eInterpolation);
}

NppStatus nppiRotate_16u_C1R(const Npp16u* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI, Npp16u* pDst,
                             int nDstStep, NppiRect oDstROI, double nAngle, double nShiftX, double nShiftY,
                             int eInterpolation) {
    return rotate<Npp16u, 1>(pSrc, oSrcSize, nSrcStep, oSrcROI, pDst, nDstStep, oDstROI, nAngle, nShiftX, nShiftY,
                             eInterpolation);
}

NppStatus nppiRotate_8u_C3R(const Npp8u* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI, Npp8u* pDst,
                            int nDstStep, NppiRect oDstROI, double nAngle, double nShiftX, double nShiftY,
                            int eInterpolation) {
    return rotate<Npp8u, 3>(pSrc, oSrcSize, nSrcStep, oSrcROI, pDst, nDstStep, oDstROI, nAngle, nShiftX, nShiftY,
                            eInterpolation);
}

NppStatus nppiGetResizeRect(NppiRect roi, NppiRect* pDstRect, double fx, double fy, double sx, double sy,
                            int eInterpolation) {
    if (pDstRect == nullptr) return NPP_NULL_POINTER_ERROR;
    if (roi.width <= 0 || roi.height <= 0) return NPP_SIZE_ERROR;
    if (!(fx > 0) || !(fy > 0) || !std::isfinite(fx) || !std::isfinite(fy)) return NPP_RESIZE_FACTOR_ERROR;
    if (!resizeMode(eInterpolation)) return NPP_INTERPOLATION_ERROR;
    auto edges = [](int start, int length, double f, double shift, int& outStart, int& outLength) {
        const double a = start * f + shift;
        const double b = (static_cast<double>(start) + length) * f + shift;
        const double lo = std::floor(a);
        const double hi = std::floor(b + 0.5);
        const double len = hi - lo;
        outStart = static_cast<int>(std::max(-2147483648.0, std::min(2147483647.0, lo)));
        outLength = static_cast<int>(std::max(0.0, std::min(2147483647.0, len)));
    };
    edges(roi.x, roi.width, fx, sx, pDstRect->x, pDstRect->width);
    edges(roi.y, roi.height, fy, sy, pDstRect->y, pDstRect->height);
    return NPP_SUCCESS;
}

NppStatus nppiResizeSqrPixel_8u_C3R(const Npp8u* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI, Npp8u* pDst,
                                    int nDstStep, NppiRect oDstROI, double nXFactor, double nYFactor, double nXShift,
                                    double nYShift, int eInterpolation) {
    return resize<Npp8u, 3>(pSrc, oSrcSize, nSrcStep, oSrcROI, pDst, nDstStep, oDstROI, nXFactor, nYFactor, nXShift,
                            nYShift, eInterpolation);
}

NppStatus nppiResizeSqrPixel_16u_C1R(const Npp16u* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI,
                                     Npp16u* pDst, int nDstStep, NppiRect oDstROI, double nXFactor, double nYFactor,
                                     double nXShift, double nYShift, int eInterpolation) {
    return resize<Npp16u, 1>(pSrc, oSrcSize, nSrcStep, oSrcROI, pDst, nDstStep, oDstROI, nXFactor, nYFactor, nXShift,
                             nYShift, eInterpolation);
}

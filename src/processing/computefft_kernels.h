// computefft_kernels.h - element access of matrix views and the element-wise kernels for frequency-domain work
#pragma once

#include "computefft.h"

#include <cuda_kernel.h>

#include <cmath>
#include <cstdint>

namespace device {

// Float (or double) to an element type: floats as they are; integers truncated toward zero and
// clamped to the signed or unsigned 32-bit range (not-a-number gives 0); a 16-bit element keeps
// the low 16 bits of the unsigned 32-bit value (negative values become 0).
template <class T>
LUMO_DEVICE T toElement(double v);

template <>
LUMO_DEVICE float toElement<float>(double v) {
    return static_cast<float>(v);
}
template <>
LUMO_DEVICE int32_t toElement<int32_t>(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}
template <>
LUMO_DEVICE uint16_t toElement<uint16_t>(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 0xFFFF;
    return static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu);
}

// Element i of a view of any type, exactly.
LUMO_DEVICE double readAny(const GMat& m, size_t i) {
    switch (m.type) {
        case GPU_MAT_32F:
            return static_cast<const float*>(m.data)[i];
        case GPU_MAT_32S:
            return static_cast<const int32_t*>(m.data)[i];
        default:
            return static_cast<const uint16_t*>(m.data)[i];
    }
}

// Stores v as the view's element type (types other than 1 and 2 are written as 16-bit elements,
// the size such a matrix has).
LUMO_DEVICE void writeAny(const GMat& m, size_t i, double v) {
    switch (m.type) {
        case GPU_MAT_32F:
            static_cast<float*>(m.data)[i] = toElement<float>(v);
            break;
        case GPU_MAT_32S:
            static_cast<int32_t*>(m.data)[i] = toElement<int32_t>(v);
            break;
        default:
            static_cast<uint16_t*>(m.data)[i] = toElement<uint16_t>(v);
            break;
    }
}

LUMO_DEVICE size_t at(const GMat& m, int x, int y, int c) {
    return (static_cast<size_t>(y) * static_cast<size_t>(m.cols) + static_cast<size_t>(x)) *
               static_cast<size_t>(m.channels) +
           static_cast<size_t>(c);
}

// Every element of src converted into dst (same shape), one thread per pixel.
struct ConvertKernel {
    GMat src, dst;
    LUMO_DEVICE void operator()(unsigned ux, unsigned uy) const {
        const int x = static_cast<int>(ux), y = static_cast<int>(uy);
        if (x >= dst.cols || y >= dst.rows || dst.channels < 1) return;
        for (int c = 0; c < dst.channels; ++c) writeAny(dst, at(dst, x, y, c), readAny(src, at(src, x, y, c)));
    }
};

// Nearest-neighbour sampling: dst(x, y, c) = src(min(x / sx, cols - 1), min(y / sy, rows - 1), c)
// for every channel of src; scaleByXY and scaleByXY2 launch it with different output sizes.
struct ScaleByXYKernel {
    GMat src, dst;
    int sx, sy;
    LUMO_DEVICE void operator()(unsigned ux, unsigned uy) const {
        const int x = static_cast<int>(ux), y = static_cast<int>(uy);
        if (x >= dst.cols || y >= dst.rows || dst.channels < 1) return;
        int qx = x / sx, qy = y / sy;
        qx = qx < src.cols - 1 ? qx : src.cols - 1;
        qy = qy < src.rows - 1 ? qy : src.rows - 1;
        const int ch = src.channels < dst.channels ? src.channels : dst.channels;
        for (int c = 0; c < ch; ++c)
            writeAny(dst, at(dst, x, y, c), static_cast<float>(readAny(src, at(src, qx, qy, c))));
    }
};

// In-place operations on every element, computed in single precision.
enum class ElementOp { Multiply, Log, Exp };

template <class T, ElementOp Op>
struct ElementKernel {
    GMat m;
    float a, b;  // Multiply: element x a; Log: ln(a x + b); Exp: exp(a x + b)
    LUMO_DEVICE void operator()(unsigned ux, unsigned uy) const {
        const int x = static_cast<int>(ux), y = static_cast<int>(uy);
        if (x >= m.cols || y >= m.rows || m.channels < 1) return;
        T* p = static_cast<T*>(m.data);
        for (int c = 0; c < m.channels; ++c) {
            const size_t i = at(m, x, y, c);
            const float v = static_cast<float>(p[i]);
            float r;
            if (Op == ElementOp::Multiply)
                r = v * a;
            else if (Op == ElementOp::Log)
                r = std::log(a * v + b);
            else
                r = std::exp(a * v + b);
            p[i] = toElement<T>(r);
        }
    }
};

// a(i) = a(i) x b(i), both of a's element type.
template <class T>
struct MultiplyElementWiseKernel {
    GMat a, b;
    LUMO_DEVICE void operator()(unsigned ux, unsigned uy) const {
        const int x = static_cast<int>(ux), y = static_cast<int>(uy);
        if (x >= a.cols || y >= a.rows || a.channels < 1) return;
        T* pa = static_cast<T*>(a.data);
        const T* pb = static_cast<const T*>(b.data);
        for (int c = 0; c < a.channels; ++c) {
            const size_t i = at(a, x, y, c);
            pa[i] = toElement<T>(static_cast<float>(pa[i]) * static_cast<float>(pb[i]));
        }
    }
};

// One channel out of a two-channel (complex) image scaled by k: the real part, its absolute
// value, the absolute imaginary part or the magnitude. Pixels outside the source, and a source
// without the channel read, are left alone.
enum class ComplexPart { Real, RealAbs, ImageAbs, Magnitude };

template <ComplexPart Part>
struct ComplexKernel {
    GMat src, dst;
    float k;
    LUMO_DEVICE void operator()(unsigned ux, unsigned uy) const {
        const int x = static_cast<int>(ux), y = static_cast<int>(uy);
        if (x >= dst.cols || y >= dst.rows || dst.channels < 1 || x >= src.cols || y >= src.rows) return;
        const bool needsImaginary = Part == ComplexPart::ImageAbs || Part == ComplexPart::Magnitude;
        if (src.channels < (needsImaginary ? 2 : 1)) return;
        const float re = k * static_cast<float>(readAny(src, at(src, x, y, 0)));
        const float im = needsImaginary ? k * static_cast<float>(readAny(src, at(src, x, y, 1))) : 0.0f;
        float r;
        if (Part == ComplexPart::Real)
            r = re;
        else if (Part == ComplexPart::RealAbs)
            r = std::fabs(re);
        else if (Part == ComplexPart::ImageAbs)
            r = std::fabs(im);
        else
            r = std::sqrt(re * re + im * im);
        writeAny(dst, at(dst, x, y, 0), r);
    }
};

using RealKernel = ComplexKernel<ComplexPart::Real>;
using RealAbsKernel = ComplexKernel<ComplexPart::RealAbs>;
using ImageAbsKernel = ComplexKernel<ComplexPart::ImageAbs>;
using MagnitudeKernel = ComplexKernel<ComplexPart::Magnitude>;

}  // namespace device

// OutputStage.h - reconstructed tile-component planes to pixels of the output surface: the
// inverse component transforms (RCT, ICT), sYCC to RGB, palette, DC level shift per
// component, the change to the output depth, clamping, and the spread of subsampled components
#pragma once

#include <cmath>
#include <cstdint>

#include <cuda_kernel.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace j2k {

enum class OutputTransform { None, RCT, ICT, SYCC };

struct OutputComponent {
    const void* plane;   // int32 (reversible) or float samples of the tile-component
    int width, height;   // plane size
    int offsetX, offsetY;  // where output column 0 / row 0 falls in the plane, in plane samples times `fx`
    int fx, fy;          // spread of the component over the output grid
    int bits;            // component precision
};

// One output row per call: pixels [0, width) of row y of the region.
struct OutputKernel {
    OutputComponent comp[3];
    int channels;          // output channels (1 or 3)
    int components;        // components read (1 or 3)
    bool reversible;
    OutputTransform transform;
    int outBits;           // bits of the output format
    bool wide;             // 16-bit output elements
    bool bgr;              // BGR8 order
    unsigned char* out[3]; // first pixel of the region per plane (planar) or out[0] interleaved
    uint64_t pitch;        // bytes per output row
    int width;
    const uint32_t* palette;  // 3 x 4096 entries, or null
    int paletteColumns;

    LUMO_DEVICE float Sample(int c, int x, int y) const {
        const OutputComponent& k = comp[c];
        int px = (x + k.offsetX) / k.fx, py = (y + k.offsetY) / k.fy;
        px = px < 0 ? 0 : px >= k.width ? k.width - 1 : px;
        py = py < 0 ? 0 : py >= k.height ? k.height - 1 : py;
        const size_t i = size_t(py) * size_t(k.width) + size_t(px);
        return reversible ? float(static_cast<const int32_t*>(k.plane)[i]) : static_cast<const float*>(k.plane)[i];
    }
    LUMO_DEVICE int32_t SampleInt(int c, int x, int y) const {
        const OutputComponent& k = comp[c];
        int px = (x + k.offsetX) / k.fx, py = (y + k.offsetY) / k.fy;
        px = px < 0 ? 0 : px >= k.width ? k.width - 1 : px;
        py = py < 0 ? 0 : py >= k.height ? k.height - 1 : py;
        return static_cast<const int32_t*>(k.plane)[size_t(py) * size_t(k.width) + size_t(px)];
    }
    // A level-shifted sample of `bits` bits to the output depth.
    LUMO_DEVICE uint32_t FromInt(int64_t v, int bits) const {
        const int64_t top = (int64_t(1) << bits) - 1;
        v = v < 0 ? 0 : v > top ? top : v;
        if (outBits > bits) v <<= (outBits - bits);
        else if (outBits < bits) v >>= (bits - outBits);
        return uint32_t(v);
    }
    LUMO_DEVICE void Store(int ch, int x, unsigned char* row0, unsigned char* row1, unsigned char* row2,
                           uint32_t v) const {
        if (channels == 1) {
            if (wide) reinterpret_cast<uint16_t*>(row0)[x] = uint16_t(v);
            else row0[x] = uint8_t(v);
            return;
        }
        if (wide) {
            unsigned char* plane = ch == 0 ? row0 : ch == 1 ? row1 : row2;
            reinterpret_cast<uint16_t*>(plane)[x] = uint16_t(v);
        } else {
            const int slot = bgr ? 2 - ch : ch;
            row0[size_t(x) * 3 + size_t(slot)] = uint8_t(v);
        }
    }
    // Round to nearest (ties to even, as nearbyint in the default mode) and clamp to [0, top];
    // NaN gives 0.
    static LUMO_DEVICE uint32_t RoundClamp(float s, float top) {
        if (!(s > 0.0f)) return 0;
        if (s >= 8388608.0f) return uint32_t(top);
#if defined(__SSE__)
        const float r = float(_mm_cvt_ss2si(_mm_set_ss(s)));  // the current (nearest-even) mode
#else
        const float r = std::nearbyint(s);
#endif
        return uint32_t(r > top ? top : r);
    }

    LUMO_DEVICE void operator()(unsigned y) const {
        unsigned char* r0 = out[0] + pitch * y;
        unsigned char* r1 = out[1] ? out[1] + pitch * y : nullptr;
        unsigned char* r2 = out[2] ? out[2] + pitch * y : nullptr;
        const int yy = int(y);
        // Per component: the plane row of this output row when the component is not spread,
        // the output scale, the level shift and the top code.
        const void* rowOf[3] = {nullptr, nullptr, nullptr};
        float scale[3], shift[3];
        for (int c = 0; c < 3; ++c) {
            const OutputComponent& k = comp[c];
            if (k.fx == 1 && k.fy == 1 && k.width > 0 && k.height > 0) {
                int py = yy + k.offsetY;
                py = py < 0 ? 0 : py >= k.height ? k.height - 1 : py;
                rowOf[c] = static_cast<const char*>(k.plane) + size_t(py) * size_t(k.width) * 4;
            }
            scale[c] = std::ldexp(1.0f, outBits - k.bits);
            shift[c] = std::ldexp(1.0f, k.bits - 1);
        }
        const float top = float((int64_t(1) << outBits) - 1);
        auto at = [&](int c, int x) -> int {
            const OutputComponent& k = comp[c];
            const int px = x + k.offsetX;
            return px < 0 ? 0 : px >= k.width ? k.width - 1 : px;
        };
        auto sampleInt = [&](int c, int x) -> int32_t {
            if (rowOf[c] != nullptr) return static_cast<const int32_t*>(rowOf[c])[at(c, x)];
            return SampleInt(c, x, yy);
        };
        auto sample = [&](int c, int x) -> float {
            if (rowOf[c] != nullptr)
                return reversible ? float(static_cast<const int32_t*>(rowOf[c])[at(c, x)])
                                  : static_cast<const float*>(rowOf[c])[at(c, x)];
            return Sample(c, x, yy);
        };
        if (transform == OutputTransform::RCT && reversible) {
            for (int x = 0; x < width; ++x) {
                const int32_t y0 = sampleInt(0, x), y1 = sampleInt(1, x), y2 = sampleInt(2, x);
                const int32_t g = y0 - ((y1 + y2) >> 2);
                const int32_t v[3] = {y2 + g, g, y1 + g};
                for (int c = 0; c < 3; ++c)
                    Store(c, x, r0, r1, r2, FromInt(int64_t(v[c]) + (int64_t(1) << (comp[c].bits - 1)), comp[c].bits));
            }
        } else if (transform == OutputTransform::ICT || transform == OutputTransform::SYCC ||
                   transform == OutputTransform::RCT) {
            const float dc = shift[0], sc = scale[0];
            for (int x = 0; x < width; ++x) {
                const float y0 = sample(0, x), cb = sample(1, x), cr = sample(2, x);
                const float v[3] = {y0 + 1.402f * cr, y0 - 0.34413f * cb - 0.71414f * cr, y0 + 1.772f * cb};
                for (int c = 0; c < 3; ++c) Store(c, x, r0, r1, r2, RoundClamp((v[c] + dc) * sc, top));
            }
        } else if (palette != nullptr) {
            for (int x = 0; x < width; ++x) {
                int32_t index = sampleInt(0, x) + (1 << (comp[0].bits - 1));
                index = index < 0 ? 0 : index > 4095 ? 4095 : index;
                for (int c = 0; c < channels; ++c) {
                    const int col = c < paletteColumns ? c : paletteColumns - 1;
                    Store(c, x, r0, r1, r2, FromInt(palette[col * 4096 + index], comp[c < components ? c : 0].bits));
                }
            }
        } else {
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < channels; ++c) {
                    const int k = c < components ? c : 0;
                    if (reversible)
                        Store(c, x, r0, r1, r2, FromInt(int64_t(sampleInt(k, x)) + (int64_t(1) << (comp[k].bits - 1)), comp[k].bits));
                    else
                        Store(c, x, r0, r1, r2, RoundClamp((sample(k, x) + shift[k]) * scale[k], top));
                }
        }
    }
};

}  // namespace j2k

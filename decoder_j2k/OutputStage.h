// OutputStage.h - reconstructed tile-component planes to pixels of the output surface: the
// inverse component transforms (RCT, ICT), sYCC to RGB, palette, DC level shift per
// component, the change to the output depth, clamping, and the spread of subsampled components
#pragma once

#include <cmath>
#include <cstdint>

#include <cuda_kernel.h>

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
    LUMO_DEVICE uint32_t FromFloat(float v, int bits) const {
        const float scale = std::ldexp(1.0f, outBits - bits);
        const float top = float((int64_t(1) << outBits) - 1);
        float s = std::nearbyint(v * scale);
        s = s < 0.0f ? 0.0f : s > top ? top : s;
        return uint32_t(s);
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
    LUMO_DEVICE void operator()(unsigned y) const {
        unsigned char* r0 = out[0] + pitch * y;
        unsigned char* r1 = out[1] ? out[1] + pitch * y : nullptr;
        unsigned char* r2 = out[2] ? out[2] + pitch * y : nullptr;
        const int yy = int(y);
        for (int x = 0; x < width; ++x) {
            if (transform == OutputTransform::RCT && reversible) {
                const int32_t y0 = SampleInt(0, x, yy), y1 = SampleInt(1, x, yy), y2 = SampleInt(2, x, yy);
                const int32_t g = y0 - ((y1 + y2) >> 2);
                const int32_t v[3] = {y2 + g, g, y1 + g};
                for (int c = 0; c < 3; ++c)
                    Store(c, x, r0, r1, r2, FromInt(int64_t(v[c]) + (int64_t(1) << (comp[c].bits - 1)), comp[c].bits));
            } else if (transform == OutputTransform::ICT || transform == OutputTransform::SYCC ||
                       transform == OutputTransform::RCT) {
                const float y0 = Sample(0, x, yy), cb = Sample(1, x, yy), cr = Sample(2, x, yy);
                const float v[3] = {y0 + 1.402f * cr, y0 - 0.34413f * cb - 0.71414f * cr, y0 + 1.772f * cb};
                for (int c = 0; c < 3; ++c) {
                    const float dc = std::ldexp(1.0f, comp[0].bits - 1);
                    Store(c, x, r0, r1, r2, FromFloat(v[c] + dc, comp[0].bits));
                }
            } else if (palette != nullptr) {
                int32_t index = SampleInt(0, x, yy) + (1 << (comp[0].bits - 1));
                index = index < 0 ? 0 : index > 4095 ? 4095 : index;
                for (int c = 0; c < channels; ++c) {
                    const int col = c < paletteColumns ? c : paletteColumns - 1;
                    Store(c, x, r0, r1, r2, FromInt(palette[col * 4096 + index], comp[c < components ? c : 0].bits));
                }
            } else {
                for (int c = 0; c < channels; ++c) {
                    const int k = c < components ? c : 0;
                    if (reversible)
                        Store(c, x, r0, r1, r2, FromInt(int64_t(SampleInt(k, x, yy)) + (int64_t(1) << (comp[k].bits - 1)), comp[k].bits));
                    else
                        Store(c, x, r0, r1, r2, FromFloat(Sample(k, x, yy) + std::ldexp(1.0f, comp[k].bits - 1), comp[k].bits));
                }
            }
        }
    }
};

}  // namespace j2k

// JpegForwardDct.h - forward kernels of the encoder: colour conversion, subsampling, level shift, DCT, quantisation
#pragma once

#include <cuda_kernel.h>

#include <cstdint>

#include "JpegDctMath.h"
#include "JpegTables.h"
#include "lumo/lumoJpeg.h"

namespace jpegdct {

// Geometry of the tiles one thread block transforms.
constexpr unsigned kTileWidth = 128;
constexpr unsigned kGrayTileHeight = 32;     // 8-bit gray and gray as 4:2:0
constexpr unsigned kGray16TileWidth = 64;    // 12-bit gray
constexpr unsigned kColourTileHeight = 8;    // 4:4:4 and 4:2:2
constexpr unsigned kColour420TileHeight = 16;

// Parameters every forward kernel receives.
struct DctParams {
    unsigned* coefficients;     // 64 coefficients per block, zigzag order, as 32-bit words
    unsigned coefficientPitch;  // blocks per MCU row (h)
    unsigned* dcValues;         // one DC value per block, as 32-bit words
    unsigned dcPitch;           // h when h is odd, h / 2 otherwise (store units)
    const quantState_t* quant;
    const unsigned* r;          // the source plane (R plane of the planar format)
    const unsigned* g;          // G plane of the planar format, else null
    const unsigned* b;          // B plane of the planar format, else null
    unsigned height;
    unsigned width;
    unsigned pitchWords;        // source pitch in 32-bit words
};

// Sample access of the four source kinds. Every fetch clamps the row to the image and the column
// to the last sample of the row, so samples beyond the right and bottom edges repeat the edge.
struct Gray8Samples {
    static constexpr float kShift = 128.0f;
    const uint8_t* base;
    size_t pitch;
    LUMO_DEVICE const uint8_t* Row(unsigned y) const { return base + size_t(y) * pitch; }
    LUMO_DEVICE static float At(const uint8_t* row, unsigned x) { return float(row[x]); }
};

struct Gray16Samples {
    static constexpr float kShift = 2048.0f;
    const uint8_t* base;
    size_t pitch;
    LUMO_DEVICE const uint16_t* Row(unsigned y) const {
        return reinterpret_cast<const uint16_t*>(base + size_t(y) * pitch);
    }
    LUMO_DEVICE static float At(const uint16_t* row, unsigned x) {
        const unsigned v = row[x];
        return float(v > 4095u ? 4095u : v);
    }
};

struct Rgb8Samples {
    static constexpr float kShift = 128.0f;
    const uint8_t* base;
    size_t pitch;
    struct RowRef {
        const uint8_t* p;
    };
    LUMO_DEVICE RowRef Row(unsigned y) const { return RowRef{base + size_t(y) * pitch}; }
    LUMO_DEVICE static void At(RowRef row, unsigned x, float& r, float& g, float& b) {
        const uint8_t* p = row.p + 3 * size_t(x);
        r = float(p[0]);
        g = float(p[1]);
        b = float(p[2]);
    }
};

struct Planar16Samples {
    static constexpr float kShift = 2048.0f;
    const uint8_t* rBase;
    const uint8_t* gBase;
    const uint8_t* bBase;
    size_t pitch;
    struct RowRef {
        const uint16_t* r;
        const uint16_t* g;
        const uint16_t* b;
    };
    LUMO_DEVICE RowRef Row(unsigned y) const {
        const size_t o = size_t(y) * pitch;
        return RowRef{reinterpret_cast<const uint16_t*>(rBase + o), reinterpret_cast<const uint16_t*>(gBase + o),
                      reinterpret_cast<const uint16_t*>(bBase + o)};
    }
    LUMO_DEVICE static float Clamp12(unsigned v) { return float(v > 4095u ? 4095u : v); }
    LUMO_DEVICE static void At(RowRef row, unsigned x, float& r, float& g, float& b) {
        r = Clamp12(row.r[x]);
        g = Clamp12(row.g[x]);
        b = Clamp12(row.b[x]);
    }
};

// Coefficient limits: AC values stay inside the size categories of the Huffman tables (10 bits for
// 8-bit data, 14 bits for 12-bit data), DC values keep every DC difference inside its categories.
template <class S>
struct Limits {
    static constexpr bool kTwelve = S::kShift > 1000.0f;
    static constexpr float kAc = kTwelve ? 16383.0f : 1023.0f;
    static constexpr float kDcMin = kTwelve ? -16384.0f : -1024.0f;
    static constexpr float kDcMax = kTwelve ? 16383.0f : 1023.0f;
};

// Loads one 8x8 gray block with its top-left sample at (x0, y0), level-shifted.
template <class S>
LUMO_DEVICE void LoadGrayBlock(const S& src, unsigned x0, unsigned y0, unsigned width, unsigned height,
                                              float* block) {
    for (unsigned r = 0; r < 8; ++r) {
        const unsigned y = y0 + r < height ? y0 + r : height - 1;
        const auto row = src.Row(y);
        float* out = block + 8 * r;
        if (x0 + 8 <= width) {
            for (unsigned c = 0; c < 8; ++c) out[c] = S::At(row, x0 + c) - S::kShift;
        } else {
            for (unsigned c = 0; c < 8; ++c) {
                const unsigned x = x0 + c < width ? x0 + c : width - 1;
                out[c] = S::At(row, x) - S::kShift;
            }
        }
    }
}

// Loads one colour MCU of (8 * HF) x (8 * VF) pixels with its top-left pixel at (x0, y0): the luma
// blocks in MCU order into `y` (HF x VF blocks of 64) and the mean chroma of every HF x VF pixel
// group into `cb` and `cr`, all level-shifted.
template <class S, unsigned HF, unsigned VF>
LUMO_DEVICE void LoadColourMcu(const S& src, unsigned x0, unsigned y0, unsigned width, unsigned height,
                                              float* y, float* cb, float* cr) {
    constexpr unsigned kW = 8 * HF;
    constexpr float kMean = 1.0f / float(HF * VF);
    for (unsigned i = 0; i < 64; ++i) {
        cb[i] = 0.0f;
        cr[i] = 0.0f;
    }
    const bool inside = x0 + kW <= width;
    for (unsigned r = 0; r < 8 * VF; ++r) {
        const unsigned yy = y0 + r < height ? y0 + r : height - 1;
        const auto row = src.Row(yy);
        float rowY[kW], rowCb[kW], rowCr[kW];
        for (unsigned c = 0; c < kW; ++c) {
            const unsigned x = inside ? x0 + c : (x0 + c < width ? x0 + c : width - 1);
            float R, G, B;
            S::At(row, x, R, G, B);
            rowY[c] = 0.299f * R + 0.587f * G + 0.114f * B - S::kShift;
            rowCb[c] = -0.168736f * R - 0.331264f * G + 0.5f * B;
            rowCr[c] = 0.5f * R - 0.418688f * G - 0.081312f * B;
        }
        const unsigned blockRow = r / 8;
        for (unsigned h = 0; h < HF; ++h) {
            float* out = y + 64 * (blockRow * HF + h) + 8 * (r % 8);
            for (unsigned c = 0; c < 8; ++c) out[c] = rowY[8 * h + c];
        }
        float* cbRow = cb + 8 * (r / VF);
        float* crRow = cr + 8 * (r / VF);
        for (unsigned c = 0; c < 8; ++c) {
            float sb = 0.0f, sr = 0.0f;
            for (unsigned h = 0; h < HF; ++h) {
                sb += rowCb[HF * c + h];
                sr += rowCr[HF * c + h];
            }
            cbRow[c] += sb;
            crRow[c] += sr;
        }
    }
    if (HF * VF != 1)
        for (unsigned i = 0; i < 64; ++i) {
            cb[i] *= kMean;
            cr[i] *= kMean;
        }
}

LUMO_DEVICE short* BlockAt(const DctParams& p, unsigned index) {
    return reinterpret_cast<short*>(p.coefficients) + size_t(index) * 64;
}
LUMO_DEVICE void StoreDc(const DctParams& p, unsigned index, short value) {
    reinterpret_cast<short*>(p.dcValues)[index] = value;
}

// Gray tiles: tileW x tileH pixels of one-block MCUs.
template <class S>
LUMO_DEVICE void GrayTile(const DctParams& p, const S& src, unsigned tileX, unsigned tileY,
                                         unsigned tileW, unsigned tileH) {
    FoldedQuant q;
    FoldQuant(q, p.quant->table[0].reciprocal);
    const unsigned blocksPerRow = p.coefficientPitch;
    for (unsigned by = 0; by < tileH / 8; ++by) {
        const unsigned y0 = tileY * tileH + by * 8;
        if (y0 >= p.height) break;
        const unsigned blockRow = y0 / 8;
        for (unsigned bx = 0; bx < tileW / 8; ++bx) {
            const unsigned col = tileX * (tileW / 8) + bx;
            if (col >= blocksPerRow) break;
            float block[64];
            LoadGrayBlock(src, col * 8, y0, p.width, p.height, block);
            const unsigned index = blockRow * blocksPerRow + col;
            const short dc = TransformQuantise(block, q, BlockAt(p, index), Limits<S>::kAc, Limits<S>::kDcMin,
                                               Limits<S>::kDcMax);
            StoreDc(p, index, dc);
        }
    }
}

// Colour tiles: MCUs of (8 HF) x (8 VF) pixels; blocks Y (HF x VF), Cb, Cr.
template <class S, unsigned HF, unsigned VF>
LUMO_DEVICE void ColourTile(const DctParams& p, const S& src, unsigned tileX, unsigned tileY,
                                           unsigned tileH) {
    constexpr unsigned kBlocks = HF * VF + 2;
    FoldedQuant qy, qc;
    FoldQuant(qy, p.quant->table[0].reciprocal);
    FoldQuant(qc, p.quant->table[1].reciprocal);
    const unsigned mcusPerRow = p.coefficientPitch / kBlocks;
    for (unsigned my = 0; my < tileH / (8 * VF); ++my) {
        const unsigned y0 = tileY * tileH + my * 8 * VF;
        if (y0 >= p.height) break;
        const unsigned mcuRow = y0 / (8 * VF);
        for (unsigned mx = 0; mx < kTileWidth / (8 * HF); ++mx) {
            const unsigned mcu = tileX * (kTileWidth / (8 * HF)) + mx;
            if (mcu >= mcusPerRow) break;
            float y[64 * HF * VF], cb[64], cr[64];
            LoadColourMcu<S, HF, VF>(src, mcu * 8 * HF, y0, p.width, p.height, y, cb, cr);
            const unsigned first = mcuRow * p.coefficientPitch + mcu * kBlocks;
            for (unsigned k = 0; k < HF * VF; ++k)
                StoreDc(p, first + k,
                        TransformQuantise(y + 64 * k, qy, BlockAt(p, first + k), Limits<S>::kAc, Limits<S>::kDcMin,
                                          Limits<S>::kDcMax));
            StoreDc(p, first + HF * VF,
                    TransformQuantise(cb, qc, BlockAt(p, first + HF * VF), Limits<S>::kAc, Limits<S>::kDcMin,
                                      Limits<S>::kDcMax));
            StoreDc(p, first + HF * VF + 1,
                    TransformQuantise(cr, qc, BlockAt(p, first + HF * VF + 1), Limits<S>::kAc, Limits<S>::kDcMin,
                                      Limits<S>::kDcMax));
        }
    }
}

// Gray samples as the luma of a 4:2:0 image: the two chroma blocks of every MCU are neutral
// (all coefficients 0), so the image decodes gray.
template <class S>
LUMO_DEVICE void GrayAs420Tile(const DctParams& p, const S& src, unsigned tileX, unsigned tileY) {
    FoldedQuant q;
    FoldQuant(q, p.quant->table[0].reciprocal);
    const unsigned mcusPerRow = p.coefficientPitch / 6;
    for (unsigned my = 0; my < kGrayTileHeight / 16; ++my) {
        const unsigned y0 = tileY * kGrayTileHeight + my * 16;
        if (y0 >= p.height) break;
        const unsigned mcuRow = y0 / 16;
        for (unsigned mx = 0; mx < kTileWidth / 16; ++mx) {
            const unsigned mcu = tileX * (kTileWidth / 16) + mx;
            if (mcu >= mcusPerRow) break;
            const unsigned first = mcuRow * p.coefficientPitch + mcu * 6;
            for (unsigned k = 0; k < 4; ++k) {
                float block[64];
                LoadGrayBlock(src, mcu * 16 + 8 * (k & 1), y0 + 8 * (k >> 1), p.width, p.height, block);
                StoreDc(p, first + k,
                        TransformQuantise(block, q, BlockAt(p, first + k), Limits<S>::kAc, Limits<S>::kDcMin,
                                          Limits<S>::kDcMax));
            }
            for (unsigned k = 4; k < 6; ++k) {
                short* out = BlockAt(p, first + k);
                for (unsigned i = 0; i < 64; ++i) out[i] = 0;
                StoreDc(p, first + k, 0);
            }
        }
    }
}

LUMO_DEVICE Gray8Samples Gray8(const DctParams& p) {
    return Gray8Samples{reinterpret_cast<const uint8_t*>(p.r), size_t(p.pitchWords) * 4};
}
LUMO_DEVICE Gray16Samples Gray16(const DctParams& p) {
    return Gray16Samples{reinterpret_cast<const uint8_t*>(p.r), size_t(p.pitchWords) * 4};
}
LUMO_DEVICE Rgb8Samples Rgb8(const DctParams& p) {
    return Rgb8Samples{reinterpret_cast<const uint8_t*>(p.r), size_t(p.pitchWords) * 4};
}
LUMO_DEVICE Planar16Samples Planar16(const DctParams& p) {
    return Planar16Samples{reinterpret_cast<const uint8_t*>(p.r), reinterpret_cast<const uint8_t*>(p.g),
                           reinterpret_cast<const uint8_t*>(p.b), size_t(p.pitchWords) * 4};
}

// The kernels. OddRow only chooses the width of the DC stores on the GPU; the content is the same.
template <unsigned Bits, bool OddRow>
struct DCTGrayKernel_v2 {
    DctParams p;
    LUMO_DEVICE void operator()(dim3 blockIdx) const {
        GrayTile(p, Gray8(p), blockIdx.x, blockIdx.y, kTileWidth, kGrayTileHeight);
    }
};

template <unsigned Bits, bool OddRow>
struct DCTGrayAsRgbKernel {
    DctParams p;
    LUMO_DEVICE void operator()(dim3 blockIdx) const { GrayAs420Tile(p, Gray8(p), blockIdx.x, blockIdx.y); }
};

template <class Trait, bool OddRow>
struct DCT444Kernel {
    DctParams p;
    LUMO_DEVICE void operator()(dim3 blockIdx) const {
        ColourTile<Rgb8Samples, 1, 1>(p, Rgb8(p), blockIdx.x, blockIdx.y, kColourTileHeight);
    }
};

template <class Trait, bool OddRow>
struct DCT422Kernel {
    DctParams p;
    LUMO_DEVICE void operator()(dim3 blockIdx) const {
        ColourTile<Rgb8Samples, 2, 1>(p, Rgb8(p), blockIdx.x, blockIdx.y, kColourTileHeight);
    }
};

// 4:2:0 strips that lie wholly inside the image.
template <class Trait, bool OddRow>
struct DCT420Kernel_g {
    DctParams p;
    LUMO_DEVICE void operator()(dim3 blockIdx) const {
        ColourTile<Rgb8Samples, 2, 2>(p, Rgb8(p), blockIdx.x, blockIdx.y, kColour420TileHeight);
    }
};

// The last 4:2:0 strip, with the right-edge replication.
template <class Trait, bool OddRow>
struct DCT420Kernel_hv {
    DctParams p;
    unsigned lastStrip;
    LUMO_DEVICE void operator()(dim3 blockIdx) const {
        ColourTile<Rgb8Samples, 2, 2>(p, Rgb8(p), lastStrip, blockIdx.y, kColour420TileHeight);
    }
};

template <unsigned Bits, bool OddRow>
struct DCTGrayKernel_16bit {
    DctParams p;
    LUMO_DEVICE void operator()(dim3 blockIdx) const {
        GrayTile(p, Gray16(p), blockIdx.x, blockIdx.y, kGray16TileWidth, kGrayTileHeight);
    }
};

template <class Trait, bool OddRow>
struct DCT444Kernel_16bit {
    DctParams p;
    LUMO_DEVICE void operator()(dim3 blockIdx) const {
        ColourTile<Planar16Samples, 1, 1>(p, Planar16(p), blockIdx.x, blockIdx.y, kColourTileHeight);
    }
};

template <class Trait, bool OddRow>
struct DCT422Kernel_16bit {
    DctParams p;
    LUMO_DEVICE void operator()(dim3 blockIdx) const {
        ColourTile<Planar16Samples, 2, 1>(p, Planar16(p), blockIdx.x, blockIdx.y, kColourTileHeight);
    }
};

template <class Trait, bool OddRow>
struct DCT420Kernel_16bit {
    DctParams p;
    LUMO_DEVICE void operator()(dim3 blockIdx) const {
        ColourTile<Planar16Samples, 2, 2>(p, Planar16(p), blockIdx.x, blockIdx.y, kColour420TileHeight);
    }
};

}  // namespace jpegdct

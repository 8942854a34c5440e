// JpegFusedKernels.h - the encoder's forward and entropy stages fused per restart segment for the CPU device:
// each MCU is loaded, transformed, quantised and Huffman-coded while its blocks are still in cache
#pragma once

#include <cuda_kernel.h>

#include <cstdint>
#include <cstring>

#include "JpegDctMath.h"
#include "JpegEntropyKernels.h"
#include "JpegForwardDct.h"
#include "JpegTables.h"

namespace jpegfused {

// Segments coded by one thread block.
constexpr unsigned kSegmentsPerBlock = 8;

// MCU layouts: one gray block; gray as the luma of 4:2:0 with neutral chroma; colour MCUs of HF x VF
// luma blocks and one Cb and one Cr block.
enum McuKind { kGrayMcu, kGrayAs420Mcu, kColourMcu };

// The sample access of each source kind.
JPEG_KERNEL_INLINE void SamplesOf(const jpegdct::DctParams& p, jpegdct::Gray8Samples& s) { s = jpegdct::Gray8(p); }
JPEG_KERNEL_INLINE void SamplesOf(const jpegdct::DctParams& p, jpegdct::Gray16Samples& s) { s = jpegdct::Gray16(p); }
JPEG_KERNEL_INLINE void SamplesOf(const jpegdct::DctParams& p, jpegdct::Rgb8Samples& s) { s = jpegdct::Rgb8(p); }
JPEG_KERNEL_INLINE void SamplesOf(const jpegdct::DctParams& p, jpegdct::Planar16Samples& s) {
    s = jpegdct::Planar16(p);
}

// One thread block codes kSegmentsPerBlock segments (one restart interval each) straight from the
// source samples. Every block is loaded, transformed and quantised exactly as the forward kernels do
// it, and coded into the segment's slot as the run-length and Huffman kernels code it, so the slots
// and sizes are those the staged kernels leave.
template <class S, McuKind Kind, unsigned HF, unsigned VF>
struct FusedSegmentKernel {
    static constexpr unsigned kLumaBlocks = Kind == kGrayMcu ? 1 : HF * VF;
    static constexpr unsigned kBlocks = Kind == kGrayMcu ? 1 : HF * VF + 2;

    jpegdct::DctParams p;  // coefficients, dcValues and coefficientPitch unused
    const HuffmanDcAcDenseTables_t* tables;
    unsigned blocks;
    unsigned blocksPerSegment;
    uint32_t* out;  // one slot of blocksPerSegment * 64 words per segment
    unsigned* outSizes;

    JPEG_KERNEL_INLINE void operator()(dim3 blockIdx) const {
        jpegdct::FoldedQuant q[2];
        jpegdct::FoldQuant(q[0], p.quant->table[0].reciprocal);
        if (Kind == kColourMcu) jpegdct::FoldQuant(q[1], p.quant->table[1].reciprocal);
        const unsigned segments = (blocks + blocksPerSegment - 1) / blocksPerSegment;
        for (unsigned k = 0; k < kSegmentsPerBlock; ++k) {
            const unsigned s = blockIdx.x * kSegmentsPerBlock + k;
            if (s >= segments) return;
            CodeSegment(s, q);
        }
    }

    static constexpr unsigned kMcuWidth = Kind == kGrayMcu ? 8u : 8u * HF;
    // MCUs of one MCU row handled at once (as many as a forward tile holds): loaded, transformed into
    // a run of coefficients in cache, then coded.
    static constexpr unsigned kRunMcus = jpegdct::kTileWidth / kMcuWidth;
    static constexpr unsigned kLumaFloats = Kind == kColourMcu ? kRunMcus * 64 * HF * VF : 1u;
    static constexpr unsigned kChromaFloats = Kind == kColourMcu ? kRunMcus * 64 : 1u;

    // Level-shifted samples of `count` colour MCUs of one MCU row from column col on: the luma blocks of
    // MCU m at y + 64 HF VF m, its chroma blocks at cb + 64 m and cr + 64 m.
    JPEG_KERNEL_INLINE void LoadColourRun(const S& src, unsigned col, unsigned row, unsigned count, float* y, float* cb,
                                          float* cr) const {
        constexpr unsigned kLuma = 64 * HF * VF;
        const unsigned y0 = row * 8 * VF;
        unsigned loaded = 0;
#if defined(__GNUC__) && !defined(__clang__) && !defined(__CUDACC__)
        // The strip loader of the forward kernels for the MCUs wholly inside the rows.
        const unsigned whole = p.width / kMcuWidth;
        const unsigned inside = whole <= col ? 0 : (whole - col < count ? whole - col : count);
        if (inside != 0) jpegdct::LoadColourMcusInside<S, HF, VF>(src, col * kMcuWidth, inside, y0, p.height, y, cb, cr);
        loaded = inside;
#endif
        for (unsigned m = loaded; m < count; ++m)
            jpegdct::LoadColourMcu<S, HF, VF>(src, (col + m) * kMcuWidth, y0, p.width, p.height, y + kLuma * m,
                                              cb + 64 * m, cr + 64 * m);
    }

    // The blocks of MCU (col, row) in MCU order: zigzag coefficients into c, DC values into dc. A colour
    // MCU takes its samples from MCU m of the loaded run in `y`, `cb` and `cr`.
    JPEG_KERNEL_INLINE void TransformMcu(const S& src, const jpegdct::FoldedQuant* q, unsigned col, unsigned row,
                                         unsigned m, float* y, float* cb, float* cr, short (*c)[64],
                                         short* dc) const {
        using jpegdct::Limits;
        using jpegdct::TransformQuantise;
        if constexpr (Kind == kGrayMcu) {
            float block[64];
            jpegdct::LoadGrayBlock(src, col * 8, row * 8, p.width, p.height, block);
            dc[0] = TransformQuantise(block, q[0], c[0], Limits<S>::kAc, Limits<S>::kDcMin, Limits<S>::kDcMax);
        } else if constexpr (Kind == kGrayAs420Mcu) {
            for (unsigned k = 0; k < 4; ++k) {
                float block[64];
                jpegdct::LoadGrayBlock(src, col * 16 + 8 * (k & 1), row * 16 + 8 * (k >> 1), p.width, p.height,
                                       block);
                dc[k] = TransformQuantise(block, q[0], c[k], Limits<S>::kAc, Limits<S>::kDcMin, Limits<S>::kDcMax);
            }
            for (unsigned k = 4; k < 6; ++k) {
                for (unsigned i = 0; i < 64; ++i) c[k][i] = 0;
                dc[k] = 0;
            }
        } else {
            y += 64 * HF * VF * m;
            cb += 64 * m;
            cr += 64 * m;
            for (unsigned k = 0; k < HF * VF; ++k)
                dc[k] = TransformQuantise(y + 64 * k, q[0], c[k], Limits<S>::kAc, Limits<S>::kDcMin,
                                          Limits<S>::kDcMax);
            dc[HF * VF] =
                TransformQuantise(cb, q[1], c[HF * VF], Limits<S>::kAc, Limits<S>::kDcMin, Limits<S>::kDcMax);
            dc[HF * VF + 1] =
                TransformQuantise(cr, q[1], c[HF * VF + 1], Limits<S>::kAc, Limits<S>::kDcMin, Limits<S>::kDcMax);
        }
    }

    JPEG_KERNEL_INLINE S Source() const {
        S src;
        SamplesOf(p, src);
        return src;
    }

    JPEG_KERNEL_INLINE void CodeSegment(unsigned s, const jpegdct::FoldedQuant* q) const {
        const S src = Source();
        const unsigned mcusPerRow = (p.width + kMcuWidth - 1) / kMcuWidth;
        const unsigned first = s * blocksPerSegment;
        const unsigned end = first + blocksPerSegment < blocks ? first + blocksPerSegment : blocks;
        const uint32_t* const table = tables->table;
        jpegentropy::StuffedBitWriter writer(reinterpret_cast<uint8_t*>(out + size_t(s) * blocksPerSegment * 64),
                                             blocksPerSegment * 64 * 4);
        int prediction[3] = {0, 0, 0};
        unsigned mcu = first / kBlocks;
        const unsigned endMcu = end / kBlocks;
        unsigned row = mcu / mcusPerRow;
        unsigned col = mcu - row * mcusPerRow;
        alignas(32) float y[kLumaFloats], cb[kChromaFloats], cr[kChromaFloats];
        alignas(32) short c[kRunMcus][kBlocks][64];
        short dc[kRunMcus][kBlocks];
        while (mcu < endMcu) {
            unsigned count = endMcu - mcu < mcusPerRow - col ? endMcu - mcu : mcusPerRow - col;
            if (count > kRunMcus) count = kRunMcus;
            if constexpr (Kind == kColourMcu) LoadColourRun(src, col, row, count, y, cb, cr);
            for (unsigned m = 0; m < count; ++m)
                TransformMcu(src, q, col + m, row, m, y, cb, cr, c[m], dc[m]);
            for (unsigned m = 0; m < count; ++m)
                for (unsigned k = 0; k < kBlocks; ++k) {
                    const unsigned component = k < kLumaBlocks ? 0u : k - kLumaBlocks + 1;
                    const int diff = dc[m][k] - prediction[component];
                    prediction[component] = dc[m][k];
                    jpegentropy::BlockSymbols(c[m][k], diff, component == 0 ? 0u : 256u,
                                              [&](unsigned denseIndex, unsigned size, unsigned bits) {
                                                  writer.Emit(table[denseIndex], size, bits);
                                              });
                }
            mcu += count;
            col += count;
            if (col == mcusPerRow) {
                col = 0;
                ++row;
            }
        }
        outSizes[s] = writer.Finish();
    }
};

}  // namespace jpegfused

// GpuMemoryKernels.h - kernels of the image fill, copy and border (apron) routines: one row of
// the image per call, so the launch helper spreads rows over the workers (the fused passes of the
// CPU build; the GPU forms are in GpuMemoryGpuKernels.h)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <cuda_kernel.h>

namespace gpumem {

// Mirror of a band position about an image edge without repeating the edge sample or row:
// position -1-k takes 1+k, position n+k takes n-2-k. Positions that would fall outside a very
// small image take its nearest sample instead, so a kernel never reads past the image.
LUMO_DEVICE int MirrorIndex(int i, int n) {
    if (i < 0) i = -i;
    if (i >= n) i = 2 * (n - 1) - i;
    if (i < 0) i = 0;
    if (i >= n) i = n - 1;
    return i;
}

LUMO_DEVICE void FillWords(uint32_t* row, unsigned words, uint32_t word) {
    for (unsigned i = 0; i < words; ++i) row[i] = word;
}

// The word a fill writes: an 8-bit value in every byte, a 16-bit value in both halves.
LUMO_DEVICE uint32_t FillWord8(unsigned value) { return (value & 0xFFu) * 0x01010101u; }
LUMO_DEVICE uint32_t FillWord16(unsigned value) { return (value & 0xFFFFu) * 0x00010001u; }
// Word `phase` (0 to 2) of the repeating byte sequence R G B R | G B R G | B R G B.
LUMO_DEVICE uint32_t FillWordRgb(unsigned r, unsigned g, unsigned b, unsigned phase) {
    r &= 0xFFu;
    g &= 0xFFu;
    b &= 0xFFu;
    if (phase == 0) return r | g << 8 | b << 16 | r << 24;
    if (phase == 1) return g | b << 8 | r << 16 | g << 24;
    return b | r << 8 | g << 16 | b << 24;
}

// A destination row of the vertical-band copy: kernel row r is destination row
// offsetY - topRows + r; it takes image row `image` (mirrored for the bands).
struct ApronRow {
    int row;
    int image;
    bool band;
};
LUMO_DEVICE ApronRow ApronRowOf(unsigned r, unsigned offsetY, unsigned topRows, unsigned height) {
    ApronRow a;
    a.row = int(offsetY) - int(topRows) + int(r);
    a.image = MirrorIndex(a.row - int(offsetY), int(height));
    a.band = a.row < int(offsetY) || a.row >= int(offsetY + height);
    return a;
}

// Words of the destination row that a span of `widthBytes` bytes starting at `d` touches.
LUMO_DEVICE unsigned SpanWords(const void* d, unsigned widthBytes) {
    return unsigned(((reinterpret_cast<uintptr_t>(d) & 3u) + widthBytes + 3u) / 4u);
}

// Word w of the source row's words (from the word holding the span's first byte), or 0 when it
// holds no byte of the span; `shift` is the span's byte offset in its first word.
LUMO_DEVICE uint32_t SpanSourceWord(const uint32_t* words, int w, unsigned shift, unsigned widthBytes) {
    return w >= 0 && 4 * w - int(shift) < int(widthBytes) ? words[w] : 0u;
}

// Destination word j (counted from the word holding d's first byte) of the copy of `widthBytes`
// bytes from s to d, whatever the alignment of either: the word is assembled from the one or two
// source words holding its bytes, stored whole where the span covers it, else byte by byte, so
// bytes outside the span keep their values. Only source words holding span bytes are read.
LUMO_DEVICE void CopySpanWord(unsigned char* d, const unsigned char* s, unsigned widthBytes, unsigned j) {
    const unsigned dshift = unsigned(reinterpret_cast<uintptr_t>(d) & 3u);
    const unsigned sshift = unsigned(reinterpret_cast<uintptr_t>(s) & 3u);
    uint32_t* dw = reinterpret_cast<uint32_t*>(d - dshift);
    const uint32_t* sw = reinterpret_cast<const uint32_t*>(s - sshift);
    const int first = int(4 * j) - int(dshift);  // span position of the word's first byte
    const int q = first + int(sshift);  // its position among the source words' bytes, >= -3
    const int m = q >= 0 ? q / 4 : -1;
    const unsigned sh = unsigned(q - 4 * m);
    uint32_t v = SpanSourceWord(sw, m, sshift, widthBytes);
    if (sh != 0) v = (v >> (8 * sh)) | (SpanSourceWord(sw, m + 1, sshift, widthBytes) << (32 - 8 * sh));
    if (first >= 0 && first + 4 <= int(widthBytes)) {
        dw[j] = v;
        return;
    }
    unsigned char* bytes = reinterpret_cast<unsigned char*>(dw + j);
    for (int k = 0; k < 4; ++k)
        if (first + k >= 0 && first + k < int(widthBytes)) bytes[k] = static_cast<unsigned char>(v >> (8 * k));
}

}  // namespace gpumem

// Fill of an 8- or 16-bit plane: every one of `rowWords` words of each row takes `word` (the
// byte four times, or the sample twice).
template <unsigned BlockX, unsigned BlockY, unsigned RowsPerThread>
struct MemsetWordsKernel {
    LUMO_HOST_PASS
    uint32_t* plane;
    unsigned pitchWords;
    unsigned rowWords;
    unsigned height;
    uint32_t word;

    LUMO_DEVICE void operator()(unsigned y) const { gpumem::FillWords(plane + size_t(y) * pitchWords, rowWords, word); }
};

// Fill of interleaved 8-bit R, G, B: four pixels are three words, repeated from the start of
// every row.
template <unsigned BlockX, unsigned BlockY, unsigned RowsPerThread>
struct MemsetRgbKernel {
    LUMO_HOST_PASS
    uint32_t* plane;
    unsigned pitchWords;
    unsigned rowWords;
    unsigned height;
    uint32_t words[3];

    LUMO_DEVICE void operator()(unsigned y) const {
        uint32_t* row = plane + size_t(y) * pitchWords;
        const uint32_t w0 = words[0], w1 = words[1], w2 = words[2];
        unsigned i = 0;
        for (; i + 3 <= rowWords; i += 3) {
            row[i] = w0;
            row[i + 1] = w1;
            row[i + 2] = w2;
        }
        if (i < rowWords) row[i++] = w0;
        if (i < rowWords) row[i] = w1;
    }
};

// Copies source row r (widthBytes bytes) to destination row offsetY + r at byte column
// xBytes. Only those bytes of the destination change, whatever the alignment of xBytes.
template <unsigned BlockX, unsigned BlockY, unsigned RowsPerThread>
struct MemCopyWithOffsetKernel {
    LUMO_HOST_PASS
    uint32_t* dst;
    unsigned dstPitchWords;
    const uint32_t* src;
    unsigned srcPitchWords;
    unsigned xBytes;
    unsigned offsetY;
    unsigned widthBytes;
    unsigned height;

    LUMO_DEVICE void operator()(unsigned r) const {
        unsigned char* d = reinterpret_cast<unsigned char*>(dst) + size_t(offsetY + r) * dstPitchWords * 4u + xBytes;
        const unsigned char* s = reinterpret_cast<const unsigned char*>(src) + size_t(r) * srcPitchWords * 4u;
        std::memcpy(d, s, widthBytes);
    }
};

// Copy of an image to (xBytes, offsetY) together with its mirrored bands: `topRows` rows
// above it (row offsetY-1-k from image row 1+k) and `bands` rows below it (row
// offsetY+h+k from image row h-2-k). Kernel row r is destination row offsetY-topRows+r. The
// band rows read the source image itself, so all rows are independent; with a null source
// the image is already in place and only the bands are written, from it.
template <unsigned BlockX, unsigned BlockY, unsigned RowsPerThread>
struct MemCopyWithOffsetAndFillApronVerticallyKernel {
    LUMO_HOST_PASS
    uint32_t* dst;
    unsigned dstPitchWords;
    const uint32_t* src;
    unsigned srcPitchWords;
    unsigned bands;
    unsigned xBytes;
    unsigned offsetY;
    unsigned widthBytes;
    unsigned height;
    unsigned topRows;

    LUMO_DEVICE void operator()(unsigned r) const {
        const size_t dstPitch = size_t(dstPitchWords) * 4u;
        const gpumem::ApronRow a = gpumem::ApronRowOf(r, offsetY, topRows, height);
        if (src == nullptr && !a.band) return;
        unsigned char* d = reinterpret_cast<unsigned char*>(dst) + size_t(a.row) * dstPitch + xBytes;
        const unsigned char* s =
            src != nullptr
                ? reinterpret_cast<const unsigned char*>(src) + size_t(a.image) * srcPitchWords * 4u
                : reinterpret_cast<const unsigned char*>(dst) + size_t(offsetY + a.image) * dstPitch + xBytes;
        std::memcpy(d, s, widthBytes);
    }
};

namespace gpumem {

// The side bands of one row of an extended plane of `width` samples: the apron + extra
// columns left of the image and the apron columns right of it, mirrored about the first and
// last image columns (column c-1-k from c+1+k).
template <class Sample>
LUMO_DEVICE void CopyApronRow(Sample* row, unsigned width, unsigned apron, unsigned extra) {
    const int first = int(apron + extra);
    const int n = int(width) - int(apron) - first;  // image columns
    if (n <= 0) return;
    for (int c = 0; c < first; ++c) row[c] = row[first + MirrorIndex(c - first, n)];
    for (int c = first + n; c < int(width); ++c) row[c] = row[first + MirrorIndex(c - first, n)];
}

}  // namespace gpumem

// Side bands of every row of an extended plane, in place; F is the surface format (8-bit
// samples for 0, 16-bit for 1 to 4). One instance serves aprons below 8, the other below 16.
template <unsigned F>
struct CopyApronUpTo8Kernel {
    LUMO_HOST_PASS
    uint32_t* plane;
    unsigned pitchSamples;
    unsigned width;
    unsigned height;
    unsigned apron;
    unsigned extra;

    LUMO_DEVICE void operator()(unsigned y) const {
        if (F == 0)
            gpumem::CopyApronRow(reinterpret_cast<uint8_t*>(plane) + size_t(y) * pitchSamples, width, apron, extra);
        else
            gpumem::CopyApronRow(reinterpret_cast<uint16_t*>(plane) + size_t(y) * pitchSamples, width, apron, extra);
    }
};

template <unsigned F>
struct CopyApronUpTo16Kernel {
    LUMO_HOST_PASS
    uint32_t* plane;
    unsigned pitchSamples;
    unsigned width;
    unsigned height;
    unsigned apron;
    unsigned extra;

    LUMO_DEVICE void operator()(unsigned y) const {
        if (F == 0)
            gpumem::CopyApronRow(reinterpret_cast<uint8_t*>(plane) + size_t(y) * pitchSamples, width, apron, extra);
        else
            gpumem::CopyApronRow(reinterpret_cast<uint16_t*>(plane) + size_t(y) * pitchSamples, width, apron, extra);
    }
};

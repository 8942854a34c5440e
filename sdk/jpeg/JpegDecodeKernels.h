// JpegDecodeKernels.h - the decoder's kernels for the CPU device: marker and stuffing removal with segment offsets,
// Huffman decoding of one restart segment into dequantisable blocks with the DC prediction undone, and the inverse
// DCT with chroma replication and colour conversion of one MCU row
#pragma once

#include <cuda_kernel.h>

#include <cstdint>
#include <cstring>

#include "JpegDctMath.h"
#include "JpegHuffmanDecode.h"
#include "JpegTables.h"

namespace jpegdecode {

// Value of the error word while every segment decoded cleanly.
constexpr uint32_t kNoError = 4096;

// MCU layout of a frame: blocks per MCU, first block and block count of each component, the luma
// factors, and for each scan position its component and DC/AC table ids.
struct McuLayout {
    unsigned components = 1;
    unsigned blocksPerMcu = 1;
    unsigned hLuma = 1, vLuma = 1;
    unsigned firstBlock[3] = {0, 0, 0};
    unsigned blockCount[3] = {1, 0, 0};
    unsigned scanComponent[3] = {0, 1, 2};
    unsigned dcTable[3] = {0, 0, 0};
    unsigned acTable[3] = {0, 0, 0};
    unsigned quantTable[3] = {0, 0, 0};
};

// Where the segments of an unstuffed scan lie, and how many markers the raw scan held.
struct Unstuffed {
    unsigned size = 0;
    unsigned markers = 0;
};

// Removes every marker (0xFF and a byte other than 0x00, with the 0xFF fill before it) and the 0x00
// after each data 0xFF; offsets[s] / ends[s] bound segment s (the data after marker s - 1) in `out`.
// Segments beyond the markers found are empty. `out` must hold `size` bytes.
inline Unstuffed EntropyUnstuff(uint8_t* out, unsigned* offsets, unsigned* ends, const uint8_t* raw, unsigned size,
                                unsigned segments) {
    Unstuffed result;
    unsigned o = 0, segment = 0;
    if (segments > 0) offsets[0] = 0;
    unsigned i = 0;
    while (i < size) {
        // Plain bytes up to the next 0xFF.
        const void* ff = std::memchr(raw + i, 0xFF, size - i);
        const unsigned stop = ff == nullptr ? size : unsigned(static_cast<const uint8_t*>(ff) - raw);
        std::memcpy(out + o, raw + i, stop - i);
        o += stop - i;
        i = stop;
        if (i >= size) break;
        unsigned j = i + 1;
        while (j < size && raw[j] == 0xFF) ++j;  // fill bytes
        if (j >= size) break;
        if (raw[j] == 0x00) {
            out[o++] = 0xFF;
        } else {
            ++result.markers;
            if (segment < segments) ends[segment] = o;
            ++segment;
            if (segment < segments) offsets[segment] = o;
        }
        i = j + 1;
    }
    if (segment < segments) ends[segment] = o;
    for (unsigned s = segment + 1; s < segments; ++s) offsets[s] = ends[s] = o;
    result.size = o;
    return result;
}

// The same removal in parallel over chunks of 128 input bytes (the form meant for the GPU). Whether a
// byte stays is decided from it and its neighbours alone: a 0xFF stays when a 0x00 follows it (the
// last fill byte before the stuffing), a 0x00 or a marker code goes when a 0xFF precedes it, every
// other 0xFF goes (fill or marker). A marker is counted at its code byte.
constexpr unsigned kUnstuffChunk = 128;

LUMO_DEVICE bool KeptByte(const uint8_t* raw, unsigned size, unsigned i, bool& markerCode) {
    const uint8_t b = raw[i];
    const bool afterFF = i > 0 && raw[i - 1] == 0xFF;
    markerCode = false;
    if (b == 0xFF) return i + 1 < size && raw[i + 1] == 0x00;
    if (afterFF) {
        markerCode = b != 0x00;
        return false;
    }
    return true;
}

// Pass 1, one item per chunk: its kept bytes and markers.
struct UnstuffCountKernel {
    const uint8_t* raw;
    unsigned size;
    unsigned* kept;  // per chunk
    unsigned* markers;  // per chunk
    LUMO_DEVICE void operator()(size_t chunk) const {
        const unsigned begin = unsigned(chunk) * kUnstuffChunk;
        const unsigned end = begin + kUnstuffChunk < size ? begin + kUnstuffChunk : size;
        unsigned k = 0, m = 0;
        for (unsigned i = begin; i < end; ++i) {
            bool code;
            k += KeptByte(raw, size, i, code) ? 1u : 0u;
            m += code ? 1u : 0u;
        }
        kept[chunk] = k;
        markers[chunk] = m;
    }
};

// Pass 2, after exclusive prefix sums of both counts: each chunk writes its kept bytes at its output
// position and bounds the segments at its markers.
struct UnstuffWriteKernel {
    const uint8_t* raw;
    unsigned size;
    const unsigned* keptBefore;
    const unsigned* markersBefore;
    uint8_t* out;
    unsigned* offsets;
    unsigned* ends;
    unsigned segments;
    LUMO_DEVICE void operator()(size_t chunk) const {
        const unsigned begin = unsigned(chunk) * kUnstuffChunk;
        const unsigned end = begin + kUnstuffChunk < size ? begin + kUnstuffChunk : size;
        unsigned o = keptBefore[chunk], marker = markersBefore[chunk];
        for (unsigned i = begin; i < end; ++i) {
            bool code;
            if (KeptByte(raw, size, i, code)) out[o++] = raw[i];
            if (code) {
                if (marker < segments) ends[marker] = o;
                if (marker + 1 < segments) offsets[marker + 1] = o;
                ++marker;
            }
        }
    }
};

// Staged form, after the unstuffing: the segment after the last marker ends with the data and the
// segments beyond the markers are empty; item i is segment markers + i.
struct SegmentTailKernel {
    unsigned* offsets;
    unsigned* ends;
    unsigned markers;
    unsigned size;
    LUMO_DEVICE void operator()(size_t i) const {
        const size_t s = markers + i;
        if (i != 0) offsets[s] = size;
        ends[s] = size;
    }
};

// Bits of one segment, most significant first; past the segment's end it reads `fill` bytes and counts them.
struct BitReader {
    const uint8_t* p;
    const uint8_t* end;
    uint64_t acc = 0;
    unsigned bits = 0;
    unsigned padded = 0;  // bytes fed past the end
    uint8_t fill = 0;  // what those bytes hold

    LUMO_DEVICE BitReader(const uint8_t* begin, const uint8_t* stop) : p(begin), end(stop) {}
    // Makes at least 33 bits available (a code and its value bits). Eight bytes at a time while they lie
    // inside the segment; the bits below the count are then already the stream's next bits, so OR-ing
    // the same bytes again later changes nothing.
    LUMO_DEVICE void Fill() {
        if (bits > 32) return;
        if (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            acc |= jpegdct::ByteSwap64(w) >> bits;
            const unsigned take = (63 - bits) >> 3;
            p += take;
            bits += take * 8;
            return;
        }
        while (bits <= 56) {
            uint64_t byte = fill;
            if (p < end)
                byte = *p++;
            else
                ++padded;
            acc |= byte << (56 - bits);
            bits += 8;
        }
    }
    LUMO_DEVICE unsigned Peek(unsigned n) const { return unsigned(acc >> (64 - n)); }
    LUMO_DEVICE void Skip(unsigned n) {
        acc <<= n;
        bits -= n;
    }
    // Whether more bits were taken than the segment holds.
    LUMO_DEVICE bool Overrun() const { return padded * 8 > bits; }
};

// One Huffman symbol (T.81 F.2.2.3); -1 when no code of the table matches. Needs 16 bits in the reader.
LUMO_DEVICE int DecodeSymbol(BitReader& r, const huffmanTableExtended_t& t, const uint16_t* fast) {
    const unsigned e = fast[r.Peek(kFastBits)];
    if (e != 0) {
        r.Skip(e >> 8);
        return int(e & 0xFFu);
    }
    for (unsigned len = kFastBits + 1; len <= 16; ++len) {
        const unsigned code = r.Peek(len);
        if (code >= t.minCode[len - 1] && code < t.maxCode[len - 1]) {
            r.Skip(len);
            return t.alphabet[t.valueOffset[len - 1] + code - t.minCode[len - 1]];
        }
    }
    return -1;
}

// T.81 EXTEND of the next s value bits (s up to 16), without a branch on the sign: a value below half the
// range gets 1 - 2^s added.
LUMO_DEVICE int Receive(BitReader& r, unsigned s) {
    if (s == 0) return 0;
    const int v = int(r.Peek(s));
    r.Skip(s);
    const int below = (v - (1 << (s - 1))) >> 31;  // -1 when v < 2^(s-1)
    return v + (below & (1 - (1 << s)));
}

// Where the segment decoder puts what it decodes. The fused form writes the blocks of MCU m in natural
// order from m * blocksPerMcu on with absolute DC values; the staged form (the GPU's road) writes
// run-length tokens that RleDecodeKernel expands and the DC kernels below accumulate.
//
// rleToken_t: bits 0..5 the zigzag index of a coefficient, bits 16..31 its value (for index 0 the DC
// difference); a block's tokens fill its slot of 64 in order and end with kEndOfBlockToken unless
// all 64 are used. Block j of component c in MCU m has slot ((firstBlock[c] + j) * paddedMcuCount + m).
typedef uint32_t rleToken_t;
constexpr rleToken_t kEndOfBlockToken = 0xFFFFFFFFu;

// Natural position of zigzag index k for k up to 79: a run can carry the index of a corrupt block's
// coefficient past 63 before the decoder notices at the block's end; such writes land on coefficient 63
// of the block (whose MCU is then cleared as undecodable).
alignas(16) inline constexpr uint8_t kZigzagToNaturalPadded[80] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,
    6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
    39, 46, 53, 60, 61, 54, 47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

struct FusedSink {
    short* coefficients;
    unsigned blocksPerMcu;
    unsigned mcuBase;  // the MCU stored at coefficients[0]
    short* block = nullptr;
    __attribute__((always_inline)) inline void BeginMcu(unsigned m) {
        short* mcu = coefficients + size_t(m - mcuBase) * blocksPerMcu * 64;
#if defined(__CUDACC__)
        std::memset(mcu, 0, size_t(blocksPerMcu) * 128);
#else
        // Inline vector stores rather than a library call per MCU, unrolled for the usual layouts.
        switch (blocksPerMcu) {
            case 1:
                Clear<1>(mcu);
                break;
            case 3:
                Clear<3>(mcu);
                break;
            case 4:
                Clear<4>(mcu);
                break;
            case 6:
                Clear<6>(mcu);
                break;
            default:
                for (unsigned b = 0; b < blocksPerMcu; ++b) Clear<1>(mcu + 64 * b);
                break;
        }
#endif
    }
#if !defined(__CUDACC__)
    template <unsigned Blocks>
    __attribute__((always_inline)) static inline void Clear(short* mcu) {
        typedef short V16s __attribute__((vector_size(32), aligned(2)));
        V16s* v = reinterpret_cast<V16s*>(mcu);
        for (unsigned q = 0; q < 4 * Blocks; ++q) v[q] = V16s{};
    }
#endif
    __attribute__((always_inline)) inline void BeginBlock(unsigned m, unsigned plane) {
        block = coefficients + (size_t(m - mcuBase) * blocksPerMcu + plane) * 64;
    }
    __attribute__((always_inline)) inline void Dc(int /*difference*/, int absolute) { block[0] = short(absolute); }
    // k up to 78 (see kZigzagToNaturalPadded).
    __attribute__((always_inline)) inline void Ac(unsigned k, int value) {
        block[kZigzagToNaturalPadded[k]] = short(value);
    }
    __attribute__((always_inline)) inline void EndBlock() {}
    // An MCU that did not decode: empty blocks whose DC is the prediction at the MCU's start (what the
    // staged form's DC restoration makes of its dropped tokens).
    __attribute__((always_inline)) inline void FailMcu(unsigned m, const McuLayout& layout, const int* prediction) {
        BeginMcu(m);
        for (unsigned c = 0; c < layout.components; ++c)
            for (unsigned j = 0; j < layout.blockCount[c]; ++j)
                coefficients[(size_t(m - mcuBase) * blocksPerMcu + layout.firstBlock[c] + j) * 64] =
                    short(prediction[c]);
    }
};

struct TokenSink {
    rleToken_t* tokens;
    unsigned blocksPerMcu;
    unsigned paddedMcuCount;
    rleToken_t* slot = nullptr;
    unsigned count = 0;
    JPEG_KERNEL_INLINE void BeginMcu(unsigned) {}
    JPEG_KERNEL_INLINE void BeginBlock(unsigned m, unsigned plane) {
        slot = tokens + (size_t(plane) * paddedMcuCount + m) * 64;
        count = 0;
    }
    JPEG_KERNEL_INLINE void Dc(int difference, int) {
        slot[count++] = rleToken_t(uint32_t(uint16_t(difference)) << 16);
    }
    // k up to 78: a corrupt block's index past 63 is stored masked (the block fails).
    JPEG_KERNEL_INLINE void Ac(unsigned k, int value) {
        if (count < 64) slot[count++] = rleToken_t((k & 63u) | (uint32_t(uint16_t(value)) << 16));
    }
    JPEG_KERNEL_INLINE void EndBlock() {
        if (count < 64) slot[count] = kEndOfBlockToken;
    }
    JPEG_KERNEL_INLINE void FailMcu(unsigned m, const McuLayout&, const int*) {
        for (unsigned p = 0; p < blocksPerMcu; ++p) tokens[(size_t(p) * paddedMcuCount + m) * 64] = kEndOfBlockToken;
    }
};

// Where a segment starts inside a longer run of unstuffed data (a scan without usable restart
// markers): its bit position, the end (byte offset) of the data it lies in, and the DC predictions of
// the three components at its start.
struct SegmentEntry {
    uint64_t bit;
    unsigned end;
    int prediction[3];
};

// Decodes one restart segment through a sink. A segment that does not decode (a code no table holds,
// a coefficient index past 63, more bits than the segment holds; with entries also a first DC the DC
// table cannot code, see below) stores another value than kNoError into the error word; its MCUs are
// then left empty from the failure on.
struct HuffmanDecodeKernel {
    short* coefficients;  // fused form
    rleToken_t* tokens;  // staged form (null for the fused one)
    unsigned paddedMcuCount;
    uint32_t* errorWord;
    const uint8_t* data;
    const unsigned* offsets;
    const unsigned* ends;
    const huffmanState_t* tables;
    const huffmanLookup_t* lookup;
    McuLayout layout;
    unsigned mcuCount;
    unsigned segInterval;
    // Null: segment s is the data from offsets[s] to ends[s], predictions from 0; else it starts
    // where entry s says.
    const SegmentEntry* entries = nullptr;
    // With entries: the data's own restart interval (0: none). Where one of its markers falls inside a
    // segment, the segment goes on with the data after the marker (offsets / ends bound the data's
    // segments) and the predictions start again from 0.
    unsigned inputInterval = 0;
    // With entries, when set (the same array): the segments are decoded one after another, each writing
    // the entry of the next one where it ends (a failed segment writes one at the end of its data).
    SegmentEntry* chain = nullptr;
    // Fused form: the MCU whose blocks start at coefficients[0] (a segment decoded into a small buffer).
    unsigned mcuBase = 0;

    void operator()(size_t s) const;
    // The body of operator(), for the launchers of each instruction set.
    __attribute__((always_inline)) inline void DecodeSegment(size_t s) const {
        if (tokens != nullptr) {
            TokenSink sink{tokens, layout.blocksPerMcu, paddedMcuCount};
            DecodeInto(s, sink);
        } else {
            FusedSink sink{coefficients, layout.blocksPerMcu, mcuBase};
            DecodeInto(s, sink);
        }
    }

    // Device code with the token sink (the staged form); the fused sink is a host form only.
#if defined(__CUDACC__)
#pragma nv_exec_check_disable
#endif
    template <class Sink>
    JPEG_KERNEL_INLINE void DecodeInto(size_t s, Sink& sink) const {
        const unsigned first = unsigned(s) * segInterval;
        const unsigned last = first + segInterval < mcuCount ? first + segInterval : mcuCount;
        BitReader r(data + offsets[s], data + ends[s]);
        int prediction[3] = {0, 0, 0};
        unsigned nextRestart = last;  // the first MCU after a marker of the data inside this segment
        // With entries, the first DC of each component at the segment's start (absolute) and after a marker of
        // the data (a difference to the prediction before it) must be codable by the DC table, as a scan
        // rewritten with a marker every segment would code it; data where it is not are refused.
        unsigned codedMcu = ~0u;
        int codedBase[3] = {0, 0, 0};
        if (entries != nullptr) {
            codedMcu = first;
            const SegmentEntry& e = entries[s];
            r = BitReader(data + e.bit / 8, data + e.end);
            r.Fill();
            r.Skip(unsigned(e.bit % 8));
            prediction[0] = e.prediction[0];
            prediction[1] = e.prediction[1];
            prediction[2] = e.prediction[2];
            if (inputInterval != 0) {
                const unsigned after = (first / inputInterval + 1) * inputInterval;
                if (after < last) nextRestart = after;
            }
        }
        // What each scan position reads, found once per segment.
        struct Position {
            const huffmanTableExtended_t* dc;
            const huffmanTableExtended_t* ac;
            const uint16_t* dcFast;
            const uint16_t* acFast;
            const int32_t* dcValue;
            const int32_t* acValue;
            unsigned component, blocks, firstBlock;
        } positions[3];
        for (unsigned k = 0; k < layout.components; ++k) {
            const unsigned dcT = layout.dcTable[k], acT = 2 + layout.acTable[k];
            const unsigned c = layout.scanComponent[k];
            positions[k] = Position{&tables->table[dcT],
                                    &tables->table[acT],
                                    lookup->fast[dcT],
                                    lookup->fast[acT],
                                    lookup->dcValue[dcT],
                                    lookup->acValue[acT - 2],
                                    c,
                                    layout.blockCount[c],
                                    layout.firstBlock[c]};
        }
        // The three predictions in registers: each component's is picked before its blocks and put back after.
        int p0 = prediction[0], p1 = prediction[1], p2 = prediction[2];
        bool failed = false;
        for (unsigned m = first; m < last; ++m) {
            if (__builtin_expect(m == nextRestart, 0)) {
                // A marker of the data: the data after it, predictions from 0.
                const unsigned input = m / inputInterval;
                r = BitReader(data + offsets[input], data + ends[input]);
                codedMcu = m;
                codedBase[0] = p0;
                codedBase[1] = p1;
                codedBase[2] = p2;
                p0 = p1 = p2 = 0;
                nextRestart = m + inputInterval < last ? m + inputInterval : last;
            }
            if (failed) {
                const int atFailure[3] = {p0, p1, p2};
                sink.FailMcu(m, layout, atFailure);
                continue;
            }
            const int s0 = p0, s1 = p1, s2 = p2;
            sink.BeginMcu(m);
            for (unsigned k = 0; k < layout.components && !failed; ++k) {
                const Position& position = positions[k];
                const unsigned c = position.component;
                const int32_t* acValue = position.acValue;
                int pred = c == 0 ? p0 : (c == 1 ? p1 : p2);
                for (unsigned b = 0; b < position.blocks; ++b) {
                    sink.BeginBlock(m, position.firstBlock + b);
                    r.Fill();
                    // Most DC differences: code and value in one lookup.
                    const int32_t d = position.dcValue[r.Peek(kFastBits)];
                    int difference;
                    if (__builtin_expect(d != 0, 1)) {
                        r.Skip(unsigned(d) & 63u);
                        difference = d >> 16;
                    } else {
                        const int t = DecodeSymbol(r, *position.dc, position.dcFast);
                        if (t < 0 || t > 15) {
                            failed = true;
                            break;
                        }
                        difference = Receive(r, unsigned(t));
                    }
                    pred += difference;
                    if (__builtin_expect(m == codedMcu, 0) && b == 0) {
                        const int coded = pred - codedBase[c];
                        const unsigned magnitude = unsigned(coded < 0 ? -coded : coded);
                        const unsigned category = magnitude == 0 ? 0u : 32u - unsigned(__builtin_clz(magnitude));
                        if (category > 15 || position.dc->length[category] == 0) {
                            failed = true;
                            break;
                        }
                    }
                    sink.Dc(difference, pred);
                    // A coefficient index past 63 is found at the block's end (i above 64 then).
                    unsigned i = 1;
                    while (i < 64) {
                        r.Fill();
                        // Most symbols: code and value in one lookup.
                        const int32_t v = acValue[r.Peek(kFastBits)];
                        if (__builtin_expect(v != 0, 1)) {
                            r.Skip(unsigned(v) & 63u);  // the bits taken never exceed 63
                            if (v & 0x1000) break;  // EOB
                            const int value = v >> 16;
                            if (__builtin_expect(value == 0, 0)) {  // ZRL
                                i += 16;
                                continue;
                            }
                            i += (unsigned(v) >> 8) & 15u;
                            sink.Ac(i, value);
                            ++i;
                            continue;
                        }
                        const int sym = DecodeSymbol(r, *position.ac, position.acFast);
                        if (sym < 0) {
                            failed = true;
                            break;
                        }
                        const unsigned run = unsigned(sym) >> 4, size = unsigned(sym) & 15u;
                        if (size == 0) {
                            if (run != 15) break;  // end of block
                            i += 16;
                            continue;
                        }
                        i += run;
                        sink.Ac(i, Receive(r, size));
                        ++i;
                    }
                    if (i > 64) failed = true;
                    sink.EndBlock();
                    if (failed) break;
                }
                if (c == 0)
                    p0 = pred;
                else if (c == 1)
                    p1 = pred;
                else
                    p2 = pred;
            }
            if (r.Overrun()) failed = true;
            if (failed) {
                p0 = s0;
                p1 = s1;
                p2 = s2;
                const int atStart[3] = {s0, s1, s2};
                sink.FailMcu(m, layout, atStart);
            }
        }
        if (failed || (last > first && r.Overrun())) *errorWord = uint32_t(s);
        if (chain != nullptr && last < mcuCount) {
            SegmentEntry& next = chain[s + 1];
            next.prediction[0] = p0;
            next.prediction[1] = p1;
            next.prediction[2] = p2;
            next.end = unsigned(r.end - data);
            if (inputInterval != 0 && last % inputInterval == 0) {
                // The next segment starts after a marker of the data.
                const unsigned input = last / inputInterval;
                next.bit = uint64_t(offsets[input]) * 8;
                next.end = ends[input];
                next.prediction[0] = next.prediction[1] = next.prediction[2] = 0;
            } else if (failed) {
                next.bit = uint64_t(next.end) * 8;
            } else {
                next.bit = (uint64_t(r.p - data) + r.padded) * 8 - r.bits;
            }
        }
    }
};

// Staged form: thread m expands the tokens of MCU m's blocks into the coefficient planes: coefficient
// k (zigzag order) of plane p in MCU m is element (p * 64 + k) * paddedMcuCount + m; DC stays the
// difference.
struct RleDecodeKernel {
    short* coefficients;
    const rleToken_t* tokens;
    unsigned blocksPerMcu;
    unsigned paddedMcuCount;
    LUMO_DEVICE void operator()(size_t m) const {
        for (unsigned p = 0; p < blocksPerMcu; ++p) {
            short* plane = coefficients + size_t(p) * 64 * paddedMcuCount + m;
            for (unsigned k = 0; k < 64; ++k) plane[size_t(k) * paddedMcuCount] = 0;
            const rleToken_t* slot = tokens + (size_t(p) * paddedMcuCount + m) * 64;
            for (unsigned t = 0; t < 64 && slot[t] != kEndOfBlockToken; ++t)
                plane[size_t(slot[t] & 63u) * paddedMcuCount] = short(int16_t(uint16_t(slot[t] >> 16)));
        }
    }
};

// Staged form: the DC prediction undone with prefix sums instead of a walk through each segment. The
// plane's DC differences (16-bit, wrapping as the sums do) are first prefix-summed over all MCUs of the
// image, plane by plane (ScanOperation, inclusive); then, for one component of n planes:
//   DCSumKernel, thread s: base[s] = the sum over the n planes of the prefix just before segment s's
//     first MCU (0 for segment 0);
//   DCRestoreKernel, thread m (MCU m of segment s): block j's DC = (sum over the planes of the prefix
//     up to MCU m - 1) - base[s] + (the differences of blocks 0 to j of MCU m).
// `coefficients` and `prefix` point at the component's first plane (plane j at j * 64 * paddedMcuCount
// and j * paddedMcuCount).
struct DCSumKernel {
    short* base;
    const short* prefix;
    unsigned planes;
    unsigned segments;
    unsigned segInterval;
    unsigned paddedMcuCount;
    LUMO_DEVICE void operator()(size_t s) const {
        uint16_t sum = 0;
        if (s > 0)
            for (unsigned j = 0; j < planes; ++j)
                sum = uint16_t(sum + uint16_t(prefix[size_t(j) * paddedMcuCount + s * segInterval - 1]));
        base[s] = short(int16_t(sum));
    }
};

struct DCRestoreKernel {
    short* coefficients;
    const short* prefix;
    const short* base;
    unsigned planes;
    unsigned mcuCount;
    unsigned segInterval;
    unsigned paddedMcuCount;
    LUMO_DEVICE void operator()(size_t m) const {
        const size_t s = m / segInterval;
        uint16_t sum = uint16_t(-uint16_t(base[s]));
        if (m > 0)
            for (unsigned j = 0; j < planes; ++j)
                sum = uint16_t(sum + uint16_t(prefix[size_t(j) * paddedMcuCount + m - 1]));
        for (unsigned j = 0; j < planes; ++j) {
            short& dc = coefficients[size_t(j) * 64 * paddedMcuCount + m];
            sum = uint16_t(sum + uint16_t(dc));
            dc = short(int16_t(sum));
        }
    }
};

// Whether decodes take the staged kernels (tokens, run-length expansion, DC restoration, coefficient
// planes) instead of the fused pass; both give the same image. For tests that compare both.
bool DecodeUseStagedKernels();
void DecodeForceStagedKernels(bool force);

// Staged form: thread s decodes segment s into tokens (the decoder's `tokens` set).
struct HuffmanTokenKernel {
    HuffmanDecodeKernel decode;
    LUMO_DEVICE void operator()(size_t s) const {
        TokenSink sink{decode.tokens, decode.layout.blocksPerMcu, decode.paddedMcuCount};
        decode.DecodeInto(s, sink);
    }
};

// Dequantisation folded with the scale of the inverse transform: entry (row v, column u) is the
// quantiser times a(u) a(v) / 8, a(0) = 1 and a(k) = sqrt(2) cos(k pi / 16).
struct DequantTable {
    float factor[64];
};
inline void MakeDequantTable(DequantTable& out, const quantTableExtended_t& q) {
    static const double a[8] = {1.0, 1.387039845, 1.306562965, 1.175875602, 1.0, 0.785694958, 0.541196100, 0.275899379};
    for (unsigned v = 0; v < 8; ++v)
        for (unsigned u = 0; u < 8; ++u)
            out.factor[8 * v + u] = float(double(q.value[zigzag[8 * v + u]]) * a[u] * a[v] * 0.125);
}

// Output kinds of the reconstruction.
enum class Output { Gray, Rgb8, CrCbY, YCbCr, Float };

// What the reconstruction of one image reads and writes.
struct ReconstructArgs {
    const short* coefficients;
    unsigned paddedMcuCount;  // 0: MCU-major natural-order blocks (fused); else the staged planes
    const DequantTable* dequant;  // per component
    McuLayout layout;
    unsigned mcusPerRow;
    unsigned mcuRows;
    unsigned width, height;
    void* dst;
    unsigned pitch;  // bytes, floats for Output::Float
    unsigned mcuBase = 0;  // fused layout: the MCU whose blocks start at coefficients[0]
};

// ---- staged reconstruction: blocks into 8-bit planes, chroma brought to full size, then the output ----

// One line of the scaled inverse transform (Arai-Agui-Nakajima) over the eight values `stride` apart:
// the float operations of the fused pass in its order, so both forms write the same bytes.
LUMO_DEVICE void IdctLine(float* v, unsigned stride) {
    const float x0 = v[0], x1 = v[stride], x2 = v[2 * stride], x3 = v[3 * stride];
    const float x4 = v[4 * stride], x5 = v[5 * stride], x6 = v[6 * stride], x7 = v[7 * stride];
    const float t10 = x0 + x4, t11 = x0 - x4;
    const float t13 = x2 + x6;
    const float t12 = (x2 - x6) * 1.414213562f - t13;
    const float e0 = t10 + t13, e3 = t10 - t13, e1 = t11 + t12, e2 = t11 - t12;
    const float z13 = x5 + x3, z10 = x5 - x3, z11 = x1 + x7, z12 = x1 - x7;
    const float o7 = z11 + z13;
    const float o11 = (z11 - z13) * 1.414213562f;
    const float z5 = (z10 + z12) * 1.847759065f;
    const float o10 = z5 - z12 * 1.082392200f;
    const float o12 = z5 - z10 * 2.613125930f;
    const float o6 = o12 - o7, o5 = o11 - o6, o4 = o10 - o5;
    v[0] = e0 + o7;
    v[7 * stride] = e0 - o7;
    v[stride] = e1 + o6;
    v[6 * stride] = e1 - o6;
    v[2 * stride] = e2 + o5;
    v[5 * stride] = e2 - o5;
    v[3 * stride] = e3 + o4;
    v[4 * stride] = e3 - o4;
}

// A transformed value as a sample: 128.5 added, truncated toward zero (a value outside the int range
// counts as the lowest int, as the processor's conversion makes it), saturated to 0..255.
LUMO_DEVICE uint8_t SampleOf(float v) {
    const float shifted = v + 128.5f;
    const int s = shifted >= -2147483648.0f && shifted < 2147483648.0f ? int(shifted) : -2147483647 - 1;
    return uint8_t(s < 0 ? 0 : (s > 255 ? 255 : s));
}

// The sample of every pixel of a block whose AC coefficients are all zero.
LUMO_DEVICE uint8_t FlatSample(short dc, float factor) {
    float v = float(dc) * factor + 128.5f;
    v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
    return uint8_t(int(v));
}

// Item i transforms block i of a component's coefficient planes (MCU i / n, block i % n of its
// hBlocks x vBlocks, n = hBlocks x vBlocks) into an 8-bit plane of `width` x `height` (multiples of 8,
// `pitch` bytes a row); blocks outside the plane are not written. Dequantisation and transform as in
// the fused pass: a block of its DC alone is flat.
struct BlockIdctKernel {
    const short* coefficients;
    unsigned paddedMcuCount;
    unsigned firstPlane;
    unsigned hBlocks, vBlocks;
    unsigned mcusPerRow;
    const DequantTable* dequant;
    uint8_t* dst;
    unsigned width, height, pitch;
    LUMO_DEVICE void operator()(size_t item) const {
        const unsigned n = hBlocks * vBlocks;
        const size_t m = item / n;
        const unsigned j = unsigned(item % n);
        const unsigned x0 = 8 * (unsigned(m % mcusPerRow) * hBlocks + j % hBlocks);
        const unsigned y0 = 8 * (unsigned(m / mcusPerRow) * vBlocks + j / hBlocks);
        if (x0 >= width || y0 >= height) return;
        const short* p = coefficients + size_t(firstPlane + j) * 64 * paddedMcuCount + m;
        uint8_t* out = dst + size_t(y0) * pitch + x0;
        bool flat = true;
        for (unsigned k = 1; k < 64 && flat; ++k) flat = p[size_t(k) * paddedMcuCount] == 0;
        if (flat) {
            const uint8_t sample = FlatSample(p[0], dequant->factor[0]);
            for (unsigned r = 0; r < 8; ++r)
                for (unsigned c = 0; c < 8; ++c) out[size_t(r) * pitch + c] = sample;
            return;
        }
        const jpegdct::ZigzagTable zigzagOf = jpegdct::MakeZigzag();
        float b[64];
        for (unsigned i = 0; i < 64; ++i) b[i] = float(p[size_t(zigzagOf.v[i]) * paddedMcuCount]) * dequant->factor[i];
        for (unsigned u = 0; u < 8; ++u) IdctLine(b + u, 8);  // down the columns, then along the rows
        for (unsigned r = 0; r < 8; ++r) IdctLine(b + 8 * r, 1);
        for (unsigned r = 0; r < 8; ++r)
            for (unsigned c = 0; c < 8; ++c) out[size_t(r) * pitch + c] = SampleOf(b[8 * r + c]);
    }
};

// A chroma plane doubled horizontally (and vertically for 4:2:0) by replication; one destination row
// per item.
struct ChromaReconstructionKernel {
    uint8_t* dst;
    const uint8_t* src;
    unsigned dstWidth, dstPitch, srcPitch, hFactor, vFactor;
    LUMO_DEVICE void operator()(size_t y) const {
        const uint8_t* s = src + (y / vFactor) * srcPitch;
        uint8_t* d = dst + y * dstPitch;
        for (unsigned x = 0; x < dstWidth; ++x) d[x] = s[x / hFactor];
    }
};

// One pixel of full-size Y, Cb and Cr samples into row y, column x of the output (pitch in bytes, in
// floats for Output::Float): gray writes Y, CrCbY and YCbCr the samples in their order, RGB8 and float
// the JFIF conversion.
template <Output Kind>
LUMO_DEVICE void OutputPixel(unsigned Y, unsigned Cb, unsigned Cr, void* dst, unsigned pitch, size_t y, unsigned x) {
    if constexpr (Kind == Output::Gray) {
        static_cast<uint8_t*>(dst)[y * pitch + x] = uint8_t(Y);
    } else if constexpr (Kind == Output::CrCbY || Kind == Output::YCbCr) {
        uint8_t* out = static_cast<uint8_t*>(dst) + y * pitch + 3 * size_t(x);
        out[0] = uint8_t(Kind == Output::CrCbY ? Cr : Y);
        out[1] = uint8_t(Cb);
        out[2] = uint8_t(Kind == Output::CrCbY ? Y : Cr);
    } else {
        const float yy = float(Y), cb = float(Cb) - 128.0f, cr = float(Cr) - 128.0f;
        const float rgb[3] = {yy + 1.402f * cr, yy - 0.34414f * cb - 0.71414f * cr, yy + 1.772f * cb};
        if constexpr (Kind == Output::Float) {
            float* out = static_cast<float*>(dst) + y * pitch + 3 * size_t(x);
            for (unsigned c = 0; c < 3; ++c) out[c] = rgb[c] < 0.0f ? 0.0f : (rgb[c] > 255.0f ? 255.0f : rgb[c]);
        } else {
            uint8_t* out = static_cast<uint8_t*>(dst) + y * pitch + 3 * size_t(x);
            for (unsigned c = 0; c < 3; ++c) {
                const int v = int(rgb[c] + 0.5f);
                out[c] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        }
    }
}

// Full-size Y, Cb and Cr planes (pitch `planePitch`, `planeSize` bytes apart; Y alone for Gray) into
// the output, one row per item, with the arithmetic of the fused pass.
template <Output Kind>
struct PlanarYCbCr2RGBKernel {
    const uint8_t* planes;
    size_t planeSize;
    unsigned planePitch;
    unsigned width;
    void* dst;
    unsigned pitch;
    LUMO_DEVICE void operator()(size_t y) const {
        const uint8_t* Y = planes + y * planePitch;
        if constexpr (Kind == Output::Gray) {
            uint8_t* out = static_cast<uint8_t*>(dst) + y * pitch;
            for (unsigned x = 0; x < width; ++x) out[x] = Y[x];
            return;
        }
        const uint8_t* Cb = Y + planeSize;
        const uint8_t* Cr = Cb + planeSize;
        for (unsigned x = 0; x < width; ++x) OutputPixel<Kind>(Y[x], Cb[x], Cr[x], dst, pitch, y, x);
    }
};

bool DecodeUseAvx2();
// The fused road in one launch: each group of segments Huffman-decoded, then its MCUs reconstructed
// (fused coefficient layout): every MCU row transformed, its chroma replicated to the luma grid and
// the pixels inside width x height written in the output's layout. The AVX2 form gives the same bytes.
void DecodeReconstructBase(Output kind, const HuffmanDecodeKernel& kernel, const ReconstructArgs& args,
                           unsigned segments, unsigned perGroup);
void DecodeReconstructAvx2(Output kind, const HuffmanDecodeKernel& kernel, const ReconstructArgs& args,
                           unsigned segments, unsigned perGroup);

}  // namespace jpegdecode

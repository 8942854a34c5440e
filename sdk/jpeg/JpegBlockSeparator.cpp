// JpegBlockSeparator.cpp - one walk over the scan recording every MCU's bits, then the new scan with markers
#include "JpegBlockSeparator.h"

#include <cstring>

#include "core/lumoException.h"

using jpegdecode::BitReader;
using jpegdecode::McuLayout;
using jpegdecode::Receive;

void BlockSeparatorScratch::Reserve(uint64_t mcus, uint64_t streamBytes) {
    intervals.resize(mcus * 3);
    unstuffed.resize(streamBytes + 8);
    offsets.resize(mcus + 2);
    ends.resize(mcus + 2);
    skip.resize(size_t(2) << kSkipBits);
}

namespace {

// Reads n bits (at most 32) at bit position pos of a byte array with 8 spare bytes behind it.
uint32_t BitsAt(const uint8_t* bytes, uint64_t pos, unsigned n) {
    uint64_t w;
    std::memcpy(&w, bytes + pos / 8, 8);
    w = __builtin_bswap64(w);
    return uint32_t((w << (pos % 8)) >> (64 - n));
}

// Writes bits with a zero stuffed after every 0xFF, within the buffer; four bytes at a time when none
// of them is 0xFF.
struct StuffingWriter {
    uint8_t* out;
    unsigned capacity;
    unsigned pos = 0;
    uint64_t acc = 0;
    unsigned bits = 0;  // pending bits in the low end of acc

    void Byte(unsigned v) {
        if (pos >= capacity) LUMO_THROW(LUMO_INVALID_SIZE);
        out[pos++] = uint8_t(v);
    }
    void Put(uint32_t v, unsigned n) {  // n <= 32
        if (n == 0) return;
        acc = (acc << n) | (n == 32 ? v : (v & ((1u << n) - 1)));
        bits += n;
        if (bits < 32) return;
        const uint32_t word = uint32_t(acc >> (bits - 32));
        bits -= 32;
        const uint32_t inverted = ~word;
        const bool anyFF = ((inverted - 0x01010101u) & ~inverted & 0x80808080u) != 0;
        if (!anyFF && pos + 4 <= capacity) {
            out[pos] = uint8_t(word >> 24);
            out[pos + 1] = uint8_t(word >> 16);
            out[pos + 2] = uint8_t(word >> 8);
            out[pos + 3] = uint8_t(word);
            pos += 4;
            return;
        }
        for (int shift = 24; shift >= 0; shift -= 8) {
            const unsigned b = (word >> shift) & 0xFFu;
            Byte(b);
            if (b == 0xFF) Byte(0);
        }
    }
    void PadToByte() {
        if (bits % 8 != 0) Put((1u << (8 - bits % 8)) - 1, 8 - bits % 8);
        while (bits >= 8) {
            const unsigned b = unsigned(acc >> (bits - 8)) & 0xFFu;
            bits -= 8;
            Byte(b);
            if (b == 0xFF) Byte(0);
        }
    }
    void Marker(unsigned code) {
        Byte(0xFF);
        Byte(code);
    }
    // Copies the bits [from, to) of an unstuffed array.
    void Copy(const uint8_t* bytes, uint64_t from, uint64_t to) {
        while (from < to) {
            const unsigned n = to - from > 32 ? 32u : unsigned(to - from);
            Put(BitsAt(bytes, from, n), n);
            from += n;
        }
    }
};

unsigned Category(int v) {
    unsigned a = unsigned(v < 0 ? -v : v), n = 0;
    while (a != 0) {
        a >>= 1;
        ++n;
    }
    return n;
}

void BuildSkipTable(const huffmanTableExtended_t& t, uint32_t* skip) {
    for (unsigned w = 0; w < (1u << kSkipBits); ++w) {
        unsigned used = 0, advance = 0;
        bool eob = false;
        while (!eob && advance < 64) {
            // The canonical search on the bits left in the window.
            const unsigned left = kSkipBits - used;
            int sym = -1;
            unsigned len = 1;
            for (; len <= 16 && len <= left; ++len) {
                const unsigned code = (w >> (left - len)) & ((1u << len) - 1);
                if (code >= t.minCode[len - 1] && code < t.maxCode[len - 1]) {
                    sym = t.alphabet[t.valueOffset[len - 1] + code - t.minCode[len - 1]];
                    break;
                }
            }
            if (sym < 0) break;
            const unsigned run = unsigned(sym) >> 4, size = unsigned(sym) & 15u;
            if (len + size > left) break;
            used += len + size;
            if (size == 0 && run != 15) {
                eob = true;
            } else {
                advance += size == 0 ? 16u : run + 1;
            }
        }
        skip[w] = used == 0 ? 0u : (used | (advance << 8) | (eob ? 0x10000u : 0u));
    }
}

}  // namespace

void CheckScanMarkers(const uint8_t* data, unsigned size) {
    for (const uint8_t* at = data; size > 0;) {
        const void* ff = std::memchr(at, 0xFF, size - unsigned(at - data));
        if (ff == nullptr) break;
        at = static_cast<const uint8_t*>(ff) + 1;
        if (at >= data + size) break;
        const unsigned next = *at;
        if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7) && next != 0xD9)
            LUMO_THROW(LUMO_BITSTREAM_CORRUPT);
    }
}

unsigned BlockSeparator(const uint8_t* data, unsigned size, unsigned mcuCount, unsigned restartInterval,
                        const huffmanState_t& tables, const huffmanAnalizedState_t& maps, const McuLayout& layout,
                        uint8_t* out, unsigned capacity, BlockSeparatorScratch& scratch) {
    if (mcuCount == 0) return 0;
    if (scratch.intervals.size() < uint64_t(mcuCount) * 3 || scratch.unstuffed.size() < uint64_t(size) + 8)
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    uint8_t* bytes = scratch.unstuffed.data();
    const unsigned segmentSlots = unsigned(scratch.offsets.size());
    const jpegdecode::Unstuffed u =
        jpegdecode::EntropyUnstuff(bytes, scratch.offsets.data(), scratch.ends.data(), data, size, segmentSlots);
    std::memset(bytes + u.size, 0, 8);
    CheckScanMarkers(data, size);

    // The walk: the input's segments in turn, predictors reset at each.
    const unsigned interval = restartInterval == 0 ? mcuCount : restartInterval;
    unsigned segment = 0;
    int prediction[3] = {0, 0, 0};
    BitReader reader(nullptr, nullptr);
    // Bit position of the next unread bit in the unstuffed input.
    auto position = [&]() {
        return (uint64_t(reader.p - bytes) + reader.padded) * 8 - reader.bits;
    };
    for (unsigned m = 0; m < mcuCount; ++m) {
        if (m % interval == 0) {
            if (segment >= segmentSlots) LUMO_THROW(LUMO_BITSTREAM_CORRUPT);
            reader = BitReader(bytes + scratch.offsets[segment], bytes + scratch.ends[segment]);
            reader.fill = 0xFF;  // bits at or after a marker read as 1
            ++segment;
            prediction[0] = prediction[1] = prediction[2] = 0;
        }
        for (unsigned k = 0; k < layout.components; ++k) {
            const unsigned c = layout.scanComponent[k];
            BlockInterval& iv = scratch.intervals[size_t(m) * 3 + k];
            reader.Fill();
            iv.startBit = position();
            const huffmanAnalyzedMap_t* dcMap = maps.dcMaps[layout.dcTable[k]];
            const huffmanAnalyzedMap_t* acMap = maps.acMaps[layout.acTable[k]];
            for (unsigned b = 0; b < layout.blockCount[c]; ++b) {
                // DC: one lookup gives the code length and the category.
                reader.Fill();
                const uint64_t before = position();
                const huffmanAnalyzedMap_t& d = dcMap[reader.Peek(16)];
                if (!d.valid || d.codeLength == 0) LUMO_THROW(LUMO_BITSTREAM_CORRUPT);
                reader.Skip(d.codeLength);
                prediction[c] += Receive(reader, d.windowBits + d.overflowBits - d.codeLength);
                if (b == 0) {
                    iv.dcBits = uint32_t(position() - before);
                    iv.firstDc = prediction[c];
                }
                iv.lastDc = prediction[c];
                // AC: one lookup per group of up to eight symbols.
                unsigned m = 0;
                for (;;) {
                    reader.Fill();
                    const unsigned window = reader.Peek(16);
                    if (window == 0xFFFFu) break;  // fill bits: the block ends here
                    const huffmanAnalyzedMap_t& e = acMap[window];
                    if (!e.valid || e.symbolCount == 0) LUMO_THROW(LUMO_BITSTREAM_CORRUPT);
                    const unsigned n = e.symbolCount;
                    const unsigned p = m + e.coefficientEnd[n - 1];
                    if (p > 63) {
                        // The group runs into the next block: this block must end exactly at 63.
                        int j = int(n) - 2;
                        while (j >= 0 && m + e.coefficientEnd[j] > 63) --j;
                        if (j < 0 || m + e.coefficientEnd[j] != 63) LUMO_THROW(LUMO_BITSTREAM_CORRUPT);
                        reader.Skip(e.bitEnd[j]);
                        break;
                    }
                    if (e.endOfBlock) {
                        reader.Skip(e.windowBits);
                        break;
                    }
                    reader.Skip(e.windowBits);
                    if (e.overflowBits != 0) reader.Skip(e.overflowBits);
                    if (p == 63) break;
                    m = p;
                }
            }
            iv.endBit = position();
        }
        if (reader.Overrun()) LUMO_THROW(LUMO_BITSTREAM_CORRUPT);
    }

    // The new scan.
    StuffingWriter w{out, capacity};
    unsigned marker = 0;
    int previousDc[3] = {0, 0, 0};
    for (unsigned m = 0; m < mcuCount; ++m) {
        const bool newSegment = m % kSeparatorInterval == 0;
        if (newSegment && m > 0) {
            w.PadToByte();
            w.Marker(0xD0 + (marker++ % 8));
        }
        const bool inputSegment = m % interval == 0;
        for (unsigned k = 0; k < layout.components; ++k) {
            const unsigned c = layout.scanComponent[k];
            const BlockInterval& iv = scratch.intervals[size_t(m) * 3 + k];
            if (newSegment || inputSegment) {
                // The first DC as a difference to what the new scan's decoder predicts.
                const int diff = iv.firstDc - (newSegment ? 0 : previousDc[c]);
                const unsigned cat = Category(diff);
                const huffmanTableExtended_t& dc = tables.table[layout.dcTable[k]];
                if (cat > 15 || dc.length[cat] == 0) LUMO_THROW(LUMO_BITSTREAM_CORRUPT);
                w.Put(dc.code[cat], dc.length[cat]);
                if (cat > 0) w.Put(uint32_t(diff < 0 ? diff - 1 : diff), cat);
                w.Copy(bytes, iv.startBit + iv.dcBits, iv.endBit);
            } else {
                w.Copy(bytes, iv.startBit, iv.endBit);
            }
            previousDc[c] = iv.lastDc;
        }
    }
    w.PadToByte();
    w.Marker(0xD9);
    return w.pos;
}

SegmentWalk PrepareSegmentWalk(const uint8_t* bytes, const unsigned* offsets, const unsigned* ends,
                               unsigned inputSegments, unsigned mcuCount, unsigned restartInterval,
                               const huffmanState_t& tables, const huffmanLookup_t& lookup, const McuLayout& layout,
                               jpegdecode::SegmentEntry* entries, BlockSeparatorScratch& scratch) {
    if (scratch.skip.size() < (size_t(2) << kSkipBits)) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const SegmentWalk walk{bytes,    offsets,
                           ends,     inputSegments,
                           mcuCount, restartInterval,
                           &tables,  &lookup,
                           layout,   {scratch.skip.data(), scratch.skip.data() + (size_t(1) << kSkipBits)},
                           entries};
    // Skip tables of the AC tables the scan uses, rebuilt only when those tables change.
    for (unsigned k = 0; k < layout.components; ++k) {
        const unsigned id = layout.acTable[k];
        const huffmanTableExtended_t& table = tables.table[2 + id];
        if (scratch.skipValid[id] && std::memcmp(&scratch.skipSource[id], &table, sizeof(table)) == 0) continue;
        scratch.skipValid[id] = false;
        BuildSkipTable(table, scratch.skip.data() + (size_t(id) << kSkipBits));
        scratch.skipSource[id] = table;
        scratch.skipValid[id] = true;
    }
    return walk;
}

void FindSegmentEntries(const uint8_t* bytes, const unsigned* offsets, const unsigned* ends, unsigned inputSegments,
                        unsigned mcuCount, unsigned restartInterval, const huffmanState_t& tables,
                        const huffmanLookup_t& lookup, const McuLayout& layout, jpegdecode::SegmentEntry* entries,
                        BlockSeparatorScratch& scratch) {
    const SegmentWalk walk = PrepareSegmentWalk(bytes, offsets, ends, inputSegments, mcuCount, restartInterval, tables,
                                                lookup, layout, entries, scratch);
    if (jpegdecode::DecodeUseAvx2())
        WalkSegmentsAvx2(walk);
    else
        WalkSegmentsBase(walk);
}

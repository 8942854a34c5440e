// helper_jpeg_store.cpp - JFIF writer: SOI, APP0 or the record's sections, DQT, SOF, DHT, DRI, SOS, then the data
#include "helper_jpeg_store.h"

#include <cassert>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

using Bytestream = std::vector<unsigned char>;

// A record the writer refuses: it could only be written as a wrong stream.
struct InvalidRecord {};

// JPEG header fields are big-endian, so the high byte goes first: 300 (0x012C) becomes 01 2C. Bits
// above the sixteenth are dropped silently, which is why Validate bounds the sizes and the restart
// interval beforehand.
void Append16(Bytestream& out, unsigned v) {
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    out.push_back(static_cast<unsigned char>(v & 0xFF));
}

void AppendMarker(Bytestream& out, unsigned char marker) {
    out.push_back(0xFF);
    out.push_back(marker);
}

// The sampling format as the number the record holds: C callers may store any value.
unsigned FormatOf(const lumoJfifInfo_t& info) {
    // The bytes are copied instead of the enum being read, so a number outside the enumerators
    // arrives as it is. The later comparisons then treat it as three components with 1x1 luma
    // sampling.
    uint32_t v;
    std::memcpy(&v, &info.jpegFmt, sizeof(v));
    return v;
}

unsigned ComponentCount(unsigned format) { return format == LUMO_GRAYSCALE ? 1u : 3u; }

// The record packs one id per component into a word, component 0 in the lowest byte: 0x00010100
// gives 0, 1, 1 for i = 0, 1, 2. i must stay below 4, since a shift by 32 is undefined.
unsigned ByteOf(uint32_t word, unsigned i) { return (word >> (8 * i)) & 0xFFu; }

// Positions 0, 1 and 2 become labels 13, 16 and 19. The frame header and the scan header must both
// take their ids from here, because a decoder matches scan components to frame components by this
// number.
unsigned char ChannelLabelFromChannelPos(unsigned char position) {
    return static_cast<unsigned char>(3 * position + 13);
}

// bucket[i] counts the codes of i + 1 bits, so the sum is also the number of symbols in the
// alphabet. AppendDHT uses it as a copy length.
unsigned HuffmanCodeCount(const lumoHuffmanTable_t& table) {
    unsigned n = 0;
    for (unsigned i = 0; i < 16; ++i) n += table.bucket[i];
    return n;
}

void AppendSOI(Bytestream& out) { AppendMarker(out, 0xD8); }

void AppendAPP0(Bytestream& out) {
    static const unsigned char app0[] = {0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                                         0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    out.insert(out.end(), app0, app0 + sizeof(app0));
}

// The code is written as the whole 16-bit marker, so it must already contain the 0xFF byte. The
// length field counts its own two bytes: a payload of 10 is announced as 12, and a zero or
// negative length gives an empty segment of length 2.
void AppendAPP(Bytestream& out, const lumoJpegExifSection_t& section) {
    Append16(out, section.code);
    const unsigned length = section.length > 0 ? static_cast<unsigned>(section.length) : 0u;
    Append16(out, length + 2);
    if (length != 0) out.insert(out.end(), section.data, section.data + length);
}

void AppendDQT(Bytestream& out, const lumoQuantTable_t& table, unsigned char pq, unsigned char tq) {
    assert(tq < 4);
    assert(pq == 0 || pq == 1);
    AppendMarker(out, 0xDB);
    // Two length bytes, one id byte and 64 entries make 67; two-byte entries add another 64,
    // giving 131.
    Append16(out, 67u + 64u * pq);
    out.push_back(static_cast<unsigned char>(pq * 16 + tq));
    // Entries leave in stored order. A DQT segment is defined in zigzag order, so the table must
    // already hold them that way.
    for (unsigned i = 0; i < 64; ++i) {
        if (pq == 1) out.push_back(static_cast<unsigned char>(table.data[i] >> 8));
        out.push_back(static_cast<unsigned char>(table.data[i] & 0xFF));
    }
}

void AppendSOF0(Bytestream& out, unsigned height, unsigned width, unsigned bitsPerChannel,
                const lumoJpegScanStruct_t& scan, unsigned format) {
    const unsigned nf = ComponentCount(format);
    // SOF0 announces baseline, which allows only 8-bit samples; every other depth is announced as
    // extended sequential (SOF1).
    AppendMarker(out, bitsPerChannel == 8 ? 0xC0 : 0xC1);
    Append16(out, 8 + 3 * nf);
    out.push_back(static_cast<unsigned char>(bitsPerChannel));
    Append16(out, height);
    Append16(out, width);
    out.push_back(static_cast<unsigned char>(nf));
    // The high nibble is the horizontal factor, the low one the vertical: 4:2:2 luma is 2x1 and
    // 4:2:0 luma 2x2 against chroma at 1x1.
    const unsigned char luma = format == LUMO_422 ? 0x21 : (format == LUMO_420 ? 0x22 : 0x11);
    for (unsigned i = 0; i < nf; ++i) {
        out.push_back(ChannelLabelFromChannelPos(static_cast<unsigned char>(i)));
        out.push_back(i == 0 ? luma : 0x11);
        out.push_back(static_cast<unsigned char>(ByteOf(scan.quantTableMask, i)));
    }
}

void AppendDHT(Bytestream& out, const lumoHuffmanTable_t& table, unsigned char tc, unsigned char th) {
    assert(tc < 2 && th < 2);
    const unsigned s = HuffmanCodeCount(table);
    AppendMarker(out, 0xC4);
    // 19 is two length bytes, one class and id byte and the 16 code counts; the symbols come on
    // top.
    Append16(out, 19 + s);
    out.push_back(static_cast<unsigned char>(tc * 16 + th));
    out.insert(out.end(), table.bucket, table.bucket + 16);
    out.insert(out.end(), table.alphabet, table.alphabet + s);
}

void AppendDRI(Bytestream& out, unsigned restartInterval) {
    AppendMarker(out, 0xDD);
    Append16(out, 4);
    Append16(out, restartInterval);
}

void AppendSOS(Bytestream& out, unsigned format, const lumoJpegScanStruct_t& scan) {
    const unsigned ns = ComponentCount(format);
    AppendMarker(out, 0xDA);
    Append16(out, 6 + 2 * ns);
    out.push_back(static_cast<unsigned char>(ns));
    for (unsigned j = 0; j < ns; ++j) {
        // Scan entry j may name any frame component, so its label comes from the channel mask and
        // not from j itself.
        out.push_back(ChannelLabelFromChannelPos(static_cast<unsigned char>(ByteOf(scan.scanChannelMask, j))));
        out.push_back(static_cast<unsigned char>(
            (ByteOf(scan.huffmanTableMask[0], j) * 16 + ByteOf(scan.huffmanTableMask[1], j)) & 0xFF));
    }
    // The last three bytes select coefficients 0 to 63 without successive approximation, the
    // values a sequential scan must carry.
    out.push_back(0x00);
    out.push_back(0x3F);
    out.push_back(0x00);
}

// Refuses what the header fields cannot hold or the tables cannot name: sizes and the restart
// interval above 16 bits, table ids outside 0..3 (quantisation) or 0..1 (Huffman), a scan naming a
// component the frame does not have, Huffman tables of more than 256 codes, sections too long for
// their length field or without payload, and data without a pointer.
void Validate(const lumoJfifInfo_t& info) {
    if (info.height > 0xFFFF || info.width > 0xFFFF || info.restartInterval > 0xFFFF) throw InvalidRecord();
    if (info.bitsPerChannel == 0 || info.bitsPerChannel > 0xFF) throw InvalidRecord();
    const unsigned n = ComponentCount(FormatOf(info));
    for (unsigned i = 0; i < n; ++i) {
        // Only the bytes of components that exist are checked; the unused high bytes of each mask
        // may hold anything.
        if (ByteOf(info.scanMap.quantTableMask, i) > 3) throw InvalidRecord();
        const unsigned dc = ByteOf(info.scanMap.huffmanTableMask[0], i);
        const unsigned ac = ByteOf(info.scanMap.huffmanTableMask[1], i);
        if (dc > 1 || ac > 1) throw InvalidRecord();
        // The id check above has to come first, because dc and ac index the tables here.
        if (HuffmanCodeCount(info.huffmanState.table[0][dc]) > 256 ||
            HuffmanCodeCount(info.huffmanState.table[1][ac]) > 256)
            throw InvalidRecord();
        if (ByteOf(info.scanMap.scanChannelMask, i) >= n) throw InvalidRecord();
    }
    // A null section pointer makes the count irrelevant, matching AppendHeader, which then writes
    // APP0.
    if (info.exifSections != nullptr)
        for (unsigned i = 0; i < info.exifSectionsCount; ++i) {
            const lumoJpegExifSection_t& s = info.exifSections[i];
            // The length field includes itself, so 65533 + 2 = 65535 is the largest segment it can
            // express.
            if (s.length > 65533) throw InvalidRecord();
            if (s.length > 0 && s.data == nullptr) throw InvalidRecord();
        }
    if (info.bytestreamSize != 0 && info.h_Bytestream == nullptr) throw InvalidRecord();
}

void AppendHeader(Bytestream& out, unsigned height, unsigned width, unsigned bitsPerChannel,
                  const lumoJpegQuantState_t& quant, const lumoJpegHuffmanState_t& huffman,
                  const lumoJpegScanStruct_t& scan, unsigned format, unsigned restartInterval,
                  const lumoJpegExifSection_t* sections, unsigned sectionCount) {
    AppendSOI(out);
    if (sections != nullptr && sectionCount != 0) {
        for (unsigned i = 0; i < sectionCount; ++i) AppendAPP(out, sections[i]);
    } else {
        AppendAPP0(out);
    }
    const unsigned n = ComponentCount(format);
    bool quantUsed[4] = {false, false, false, false};
    bool huffmanUsed[2][2] = {{false, false}, {false, false}};
    // Marking ids first writes a table shared by several components only once. With a quantisation
    // mask of 0x00010100, tables 0 and 1 are emitted and 2 and 3 are left out. The ids index these
    // arrays directly, so Validate must have run.
    for (unsigned i = 0; i < n; ++i) {
        quantUsed[ByteOf(scan.quantTableMask, i)] = true;
        huffmanUsed[0][ByteOf(scan.huffmanTableMask[0], i)] = true;
        huffmanUsed[1][ByteOf(scan.huffmanTableMask[1], i)] = true;
    }
    const unsigned char pq = bitsPerChannel == 12 ? 1 : 0;
    for (unsigned char tq = 0; tq < 4; ++tq)
        if (quantUsed[tq]) AppendDQT(out, quant.table[tq], pq, tq);
    AppendSOF0(out, height, width, bitsPerChannel, scan, format);
    for (unsigned char tc = 0; tc < 2; ++tc)
        for (unsigned char th = 0; th < 2; ++th)
            if (huffmanUsed[tc][th]) AppendDHT(out, huffman.table[tc][th], tc, th);
    // Written even for interval 0, which tells the decoder that there are no restart markers.
    AppendDRI(out, restartInterval);
    AppendSOS(out, format, scan);
}

// Validation comes before the first byte is appended, since the Append functions index and copy
// without checks of their own.
void BuildHeader(Bytestream& out, const lumoJfifInfo_t& info) {
    Validate(info);
    AppendHeader(out, info.height, info.width, info.bitsPerChannel, info.quantState, info.huffmanState, info.scanMap,
                 FormatOf(info), info.restartInterval, info.exifSections, info.exifSectionsCount);
}

}  // namespace

lumoStatus_t lumoJfifStoreToMemory(unsigned char* dst, unsigned* size, const lumoJfifInfo_t* info) {
    if (size == nullptr || info == nullptr) return LUMO_INVALID_VALUE;
    try {
        Bytestream header;
        BuildHeader(header, *info);
        // The sum is taken in 64 bits so that a large data size cannot wrap and appear to fit.
        const uint64_t total = uint64_t(header.size()) + info->bytestreamSize;
        // Capacity is tested before dst, so a null dst with too small a size reports insufficient
        // memory, not an invalid value.
        if (total > *size) return LUMO_INSUFFICIENT_HOST_MEMORY;
        if (dst == nullptr) return LUMO_INVALID_VALUE;
        std::memcpy(dst, header.data(), header.size());
        if (info->bytestreamSize != 0) std::memcpy(dst + header.size(), info->h_Bytestream, info->bytestreamSize);
        *size = static_cast<unsigned>(total);
        return LUMO_OK;
    } catch (const InvalidRecord&) {
        return LUMO_INVALID_VALUE;
    } catch (...) {
        return LUMO_INTERNAL_ERROR;
    }
}

lumoStatus_t lumoJfifStoreToFile(const char* path, const lumoJfifInfo_t* info) {
    if (path == nullptr || info == nullptr) return LUMO_INVALID_VALUE;
    Bytestream header;
    try {
        // The header is complete before the file is opened, so a refused record cannot truncate an
        // existing file.
        BuildHeader(header, *info);
    } catch (const InvalidRecord&) {
        return LUMO_INVALID_VALUE;
    } catch (...) {
        return LUMO_IO_ERROR;
    }
    try {
        std::ofstream file;
        // With these exceptions on, a failed open, write or flush lands in the catch below and
        // needs no check of its own.
        file.exceptions(std::ios::failbit | std::ios::badbit);
        file.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
        if (info->bytestreamSize != 0)
            file.write(reinterpret_cast<const char*>(info->h_Bytestream),
                       static_cast<std::streamsize>(info->bytestreamSize));
        // Flushed explicitly because the stream's destructor swallows errors; a full disk might
        // otherwise go unreported.
        file.flush();
        return LUMO_OK;
    } catch (...) {
        return LUMO_IO_ERROR;
    }
}

// helper_jpeg_load.cpp - JFIF reader: marker walk up to SOS, the frame, scan, table and restart segments, the data
#include "helper_jpeg_load.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

// A failure inside the header: the status it ends the read with.
struct HeaderFault {
    lumoStatus_t status;
};
// The input ended.
struct EndOfInput {};

// Unwinds from any segment reader straight to the handlers in LoadHeader, whose local Sections
// then frees the blocks gathered so far.
[[noreturn]] void Fail(lumoStatus_t status) { throw HeaderFault{status}; }

// Reads bytes from a caller's block; position = offset from the block's start.
class MemoryInput {
public:
    MemoryInput(const unsigned char* data, uint64_t size) : data_(data), size_(size) {}
    unsigned Get() {
        // Tested before data_ is touched, so a null block passed with size 0 ends here and is not
        // dereferenced.
        if (pos_ >= size_) throw EndOfInput{};
        return data_[pos_++];
    }
    uint64_t Position() const { return pos_; }

private:
    const unsigned char* data_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

// Reads bytes from a file through a buffer.
class FileInput {
public:
    explicit FileInput(FILE* f) : f_(f) {}
    unsigned Get() {
        // Kept as int: EOF must stay distinct from the data byte 0xFF. A read error also yields
        // EOF and is treated like the end of the file.
        const int c = std::getc(f_);
        if (c == EOF) throw EndOfInput{};
        // Counts only delivered bytes. As the file is read from its start, this equals the file
        // offset, whatever stdio has buffered ahead.
        ++pos_;
        return unsigned(c);
    }
    uint64_t Position() const { return pos_; }

private:
    FILE* f_;
    uint64_t pos_ = 0;
};

// Owns the malloc'ed payload blocks while a header is being read. Every exit before a successful
// Store, exceptions included, frees them through the destructor.
struct Sections {
    std::vector<lumoJpegExifSection_t> list;
    ~Sections() {
        for (lumoJpegExifSection_t& s : list) std::free(s.data);
    }
    // Hands the sections to the record (a new array, also for none).
    bool Store(lumoJfifInfo_t* info) {
        // At least one byte is requested because malloc(0) may return null, which would look like
        // a failure. On false the list still owns its blocks.
        auto* array = static_cast<lumoJpegExifSection_t*>(
            std::malloc(list.empty() ? 1 : list.size() * sizeof(lumoJpegExifSection_t)));
        if (array == nullptr) return false;
        if (!list.empty()) std::memcpy(array, list.data(), list.size() * sizeof(lumoJpegExifSection_t));
        info->exifSections = array;
        info->exifSectionsCount = uint32_t(list.size());
        // Ownership has passed to the record; without this the destructor would free blocks the
        // record points to.
        list.clear();
        return true;
    }
};

template <class In>
unsigned Read16(In& in) {
    // The high byte is read in its own statement because the operands of | have no fixed
    // evaluation order. Bytes 0x01 0x2C give 256 + 44 = 300.
    const unsigned high = in.Get();
    return (high << 8) | in.Get();
}

template <class In>
void ReadSOF(lumoJfifInfo_t* info, bool lossless, std::map<unsigned, unsigned>& components, In& in) {
    const unsigned length = Read16(in);
    const unsigned precision = in.Get();
    const unsigned height = Read16(in);
    const unsigned width = Read16(in);
    const unsigned count = in.Get();
    info->height = height;
    info->width = width;
    // Eight fixed bytes, length field included, plus three per component: a three-component frame
    // must say 17. Height and width are already stored by now, so a refused frame still changes
    // the record.
    if (length != 8 + 3 * count) Fail(LUMO_INVALID_FORMAT);
    info->bitsPerChannel = precision;
    // Lossless frames may have one or two components, sequential ones one or three. A lossless
    // count of 0 passes here but fails the sampling test below, since sampling[0] stays 0.
    if (lossless ? count > 2 : (count != 1 && count != 3)) Fail(LUMO_UNSUPPORTED_FORMAT);
    info->scanMap.quantTableMask = 0;
    // A repeated frame header replaces the components of the one before.
    components.clear();
    unsigned sampling[3] = {0, 0, 0};
    for (unsigned i = 0; i < count; ++i) {
        const unsigned id = in.Get();
        const unsigned factors = in.Get();
        const unsigned table = in.Get();
        if (table > 3) Fail(LUMO_INVALID_FORMAT);
        // One byte per component, the first in the lowest: tables 0, 1, 1 give 0x010100.
        info->scanMap.quantTableMask |= table << (8 * i);
        // Maps the component id to its place in the frame; ReadSOS uses it to resolve the ids that
        // the scan names.
        components[id] = i;
        if (i < 3) sampling[i] = factors;
    }
    unsigned format = LUMO_GRAYSCALE;
    if (lossless || count == 1) {
        if (sampling[0] != 0x11) Fail(LUMO_UNSUPPORTED_FORMAT);
    } else {
        // The high four bits are the horizontal factor, the low four the vertical one: 0x21 is
        // twice as many luma samples across and the same number down, hence 4:2:2.
        switch (sampling[0]) {
            case 0x11:
                format = LUMO_444;
                break;
            case 0x21:
                format = LUMO_422;
                break;
            case 0x22:
                format = LUMO_420;
                break;
            default:
                Fail(LUMO_UNSUPPORTED_FORMAT);
        }
        // The luma factors alone give the subsampling ratio only if both chroma components are
        // 1x1.
        if (sampling[1] != 0x11 || sampling[2] != 0x11) Fail(LUMO_UNSUPPORTED_FORMAT);
    }
    info->jpegFmt = static_cast<lumoJpegFormat_t>(format);
    // A repeated id overwrites its map entry: ids 1, 1, 2 leave two entries for a count of 3.
    if (components.size() != count) Fail(LUMO_INVALID_FORMAT);
}

template <class In>
void ReadSOS(lumoJfifInfo_t* info, const std::map<unsigned, unsigned>& components, In& in) {
    const unsigned length = Read16(in);
    const unsigned count = in.Get();
    // Three components need a length of 12.
    if (length != 6 + 2 * count) Fail(LUMO_INVALID_FORMAT);
    info->scanMap.huffmanTableMask[0] = 0;
    info->scanMap.huffmanTableMask[1] = 0;
    info->scanMap.scanChannelMask = 0;
    // The scan must carry all the frame's components at once. As ReadSOF admits at most three,
    // this also keeps j inside the four-element arrays below.
    if (count != components.size()) Fail(LUMO_UNSUPPORTED_FORMAT);
    std::set<unsigned> selectors;
    unsigned positions[4] = {0, 0, 0, 0}, tables[4] = {0, 0, 0, 0};
    for (unsigned j = 0; j < count; ++j) {
        const unsigned id = in.Get();
        tables[j] = in.Get();
        selectors.insert(id);
        const auto it = components.find(id);
        // The 0 for an unknown id is only a placeholder; the set comparison below refuses the scan
        // before positions is used.
        positions[j] = it == components.end() ? 0 : it->second;
    }
    std::set<unsigned> frame;
    for (const auto& c : components) frame.insert(c.first);
    // With the counts already equal, comparing the sets catches both an id the frame lacks and an
    // id named twice.
    if (selectors != frame) Fail(LUMO_INVALID_FORMAT);
    for (unsigned j = 0; j < count; ++j) {
        // The high four bits select the DC table, the low four the AC table. Selectors 0x00, 0x11,
        // 0x11 give 0x010100 in both masks.
        info->scanMap.huffmanTableMask[0] |= (tables[j] >> 4) << (8 * j);
        info->scanMap.huffmanTableMask[1] |= (tables[j] & 15u) << (8 * j);
        // Byte j holds the frame position of the j-th scan component, so a scan in frame order
        // gives 0x020100 and a reordered one stays traceable.
        info->scanMap.scanChannelMask |= positions[j] << (8 * j);
    }
    info->scanMap.scanGroupMask = count;
    // The braces-free declarators are evaluated left to right, so the three bytes arrive in stream
    // order.
    const unsigned ss = in.Get(), se = in.Get(), a = in.Get();
    if (info->jpegMode == LUMO_JPEG_SEQUENTIAL_DCT) {
        // A sequential scan must cover coefficients 0 to 63 in one pass without successive
        // approximation. The predictor has no meaning here and is set to -1.
        if (ss != 0 || se != 63 || a != 0) Fail(LUMO_UNSUPPORTED_FORMAT);
        info->predictor = -1;
    } else if (info->jpegMode == LUMO_JPEG_LOSSLESS) {
        // In a lossless scan the first byte is the predictor, 1 to 7, and the second must be 0.
        // The limit of 15 requires the high four bits of the last byte to be zero.
        if (ss < 1 || ss > 7 || se != 0 || a > 15) Fail(LUMO_UNSUPPORTED_FORMAT);
        info->predictor = int32_t(ss);
    } else {
        Fail(LUMO_UNSUPPORTED_FORMAT);
    }
}

// A DQT segment: tables while at least 65 payload bytes remain. A payload of 64 bytes or fewer
// defines no table and is left to the marker scan.
template <class In>
void ReadDQT(lumoJfifInfo_t* info, In& in) {
    const unsigned length = Read16(in);
    // Signed, so a length below 2 gives a negative payload and returns at once instead of wrapping
    // to a large count.
    int payload = int(length) - 2;
    if (payload <= 64) return;
    while (payload >= 65) {
        const unsigned pt = in.Get();
        const unsigned precision = pt >> 4, id = pt & 15u;
        if (id > 3) Fail(LUMO_INVALID_FORMAT);
        // Values keep their stream order, which is zigzag; nothing is reordered here.
        for (unsigned k = 0; k < 64; ++k)
            info->quantState.table[id].data[k] = uint16_t(precision == 0 ? in.Get() : Read16(in));
        // One id byte plus 64 values of one or two bytes. A length of 132 leaves 130, which is two
        // 8-bit tables.
        payload -= precision == 0 ? 65 : 129;
    }
}

template <class In>
void ReadDHT(lumoJfifInfo_t* info, In& in) {
    uint16_t remaining = uint16_t(Read16(in) - 2);
    while (remaining != 0) {
        const unsigned tcth = in.Get();
        const unsigned tc = tcth >> 4, th = tcth & 15u;
        // Class 0 is DC and 1 is AC, with two tables of each; the test also bounds the indexes
        // into huffmanState.
        if (tc > 1 || th > 1) Fail(LUMO_INVALID_FORMAT);
        lumoHuffmanTable_t& table = info->huffmanState.table[tc][th];
        unsigned total = 0;
        for (unsigned i = 0; i < 16; ++i) {
            // bucket[i] is the number of codes that are i + 1 bits long, and the sum is the number
            // of symbols that follow.
            table.bucket[i] = uint8_t(in.Get());
            total += table.bucket[i];
        }
        // More codes than symbol bytes: the alphabet could not hold them.
        if (total > 256) Fail(LUMO_INVALID_FORMAT);
        // A table can be defined again with fewer symbols; clearing keeps old ones out of the
        // tail.
        std::memset(table.alphabet, 0, sizeof(table.alphabet));
        for (unsigned i = 0; i < total; ++i) table.alphabet[i] = uint8_t(in.Get());
        // A table takes 17 bytes, its class and id plus 16 counts, and then its symbols. With 12
        // symbols that is 29, so a segment of length 31 holds exactly one.
        remaining = uint16_t(remaining - 17 - total);
    }
}

template <class In>
void ReadDRI(lumoJfifInfo_t* info, In& in) {
    // The length covers itself and the two-byte interval, hence 4. An interval of 0 means no
    // restart markers.
    if (Read16(in) != 4) Fail(LUMO_INVALID_FORMAT);
    info->restartInterval = Read16(in);
}

// An APPn or COM segment as a section: payload copied into a zero-terminated block.
template <class In>
void ReadSection(unsigned marker, Sections& sections, In& in) {
    const unsigned length = Read16(in);
    // A length below 2 would make the payload size negative.
    if (length < 2) Fail(LUMO_INVALID_FORMAT);
    const unsigned payload = length - 2;
    auto* block = static_cast<unsigned char*>(std::malloc(payload + 1));
    if (block == nullptr) Fail(LUMO_INVALID_FORMAT);
    lumoJpegExifSection_t section{};
    // Marker 0xE1 is stored as 0xFFE1.
    section.code = uint16_t(0xFF00u + marker);
    section.data = block;
    section.length = int32_t(payload);
    // Listed before the payload is read: if the input ends halfway, the Sections destructor still
    // frees this block.
    sections.list.push_back(section);
    for (unsigned i = 0; i < payload; ++i) block[i] = uint8_t(in.Get());
    block[payload] = 0;
}

// Walks the markers from SOI to SOS (or EOI). `capture` keeps the application sections.
template <class In>
lumoStatus_t LoadHeader(lumoJfifInfo_t* info, In& in, bool capture) {
    // Tables from an earlier use of the record must not survive into this one. Other fields are
    // written only when their segment arrives.
    info->restartInterval = 0;
    std::memset(&info->quantState, 0, sizeof(info->quantState));
    std::memset(&info->huffmanState, 0, sizeof(info->huffmanState));
    Sections sections;
    std::map<unsigned, unsigned> components;
    bool frameSeen = false, intervalSeen = false;
    // Runs as the last step that can fail, so the record's section fields change only on success.
    // Without capture an empty array is still allocated, and the caller frees it the same way.
    auto finish = [&]() -> lumoStatus_t {
        if (capture) {
            if (!sections.Store(info)) return LUMO_INVALID_FORMAT;
        } else {
            Sections none;
            if (!none.Store(info)) return LUMO_INVALID_FORMAT;
        }
        return LUMO_OK;
    };
    try {
        // SOI: anything before it is skipped.
        unsigned previous = 0;
        for (;;) {
            const unsigned c = in.Get();
            if (previous == 0xFF && c == 0xD8) break;
            previous = c;
        }
        bool afterFF = false;
        for (;;) {
            const unsigned c = in.Get();
            if (c == 0xFF) {
                // A run of 0xFF bytes counts as one marker prefix, since fill bytes may precede a
                // marker code.
                afterFF = true;
                continue;
            }
            if (!afterFF) continue;
            afterFF = false;
            switch (c) {
                case 0xC0:
                case 0xC1:
                    // Set before ReadSOF because ReadSOS later checks its parameters against this
                    // mode.
                    info->jpegMode = LUMO_JPEG_SEQUENTIAL_DCT;
                    ReadSOF(info, false, components, in);
                    frameSeen = true;
                    break;
                case 0xC3:
                    info->jpegMode = LUMO_JPEG_LOSSLESS;
                    ReadSOF(info, true, components, in);
                    frameSeen = true;
                    break;
                case 0xC2:
                case 0xC5:
                case 0xC6:
                case 0xC7:
                case 0xC8:
                case 0xC9:
                case 0xCA:
                case 0xCB:
                case 0xCD:
                case 0xCE:
                case 0xCF:
                    // Returned directly rather than through Fail, because the handler below turns
                    // every HeaderFault into LUMO_INVALID_FORMAT.
                    return LUMO_UNSUPPORTED_FORMAT;
                case 0xC4:
                    ReadDHT(info, in);
                    break;
                case 0xDB:
                    ReadDQT(info, in);
                    break;
                case 0xDD:
                    ReadDRI(info, in);
                    intervalSeen = true;
                    break;
                case 0xDA: {
                    // ReadSOS needs the component map and jpegMode, which only a frame header
                    // sets.
                    if (!frameSeen) return LUMO_INVALID_FORMAT;
                    if (!intervalSeen) info->restartInterval = 0;
                    ReadSOS(info, components, in);
                    const lumoStatus_t status = finish();
                    // The input stands just behind the scan header, so the position is the offset
                    // of the first entropy-coded byte.
                    if (status == LUMO_OK) info->headerSize = uint32_t(in.Position());
                    return status;
                }
                case 0xD9:
                    // An EOI before any scan is a success too, which admits a stream that holds
                    // only tables; headerSize is set only in the SOS case.
                    return finish();
                default:
                    // 0xE0 to 0xEF are the APPn markers and 0xFE is COM. A stuffed 0xFF 0x00 also
                    // lands here and is ignored.
                    if (capture && ((c >= 0xE0 && c <= 0xEF) || c == 0xFE)) ReadSection(c, sections, in);
                    break;
            }
        }
    } catch (const HeaderFault&) {
        // Whatever a segment reader raised, the header is bad; only the refused frame types above
        // end with their own status.
        return LUMO_INVALID_FORMAT;
    } catch (const EndOfInput&) {
        return LUMO_INVALID_FORMAT;
    }
}

struct File {
    FILE* f;
    // A null path leaves f null, so callers handle it like a file that cannot be opened.
    explicit File(const char* path) : f(path != nullptr ? std::fopen(path, "rb") : nullptr) {}
    ~File() {
        if (f != nullptr) std::fclose(f);
    }
    uint64_t Size() const {
        const long at = std::ftell(f);
        std::fseek(f, 0, SEEK_END);
        const long end = std::ftell(f);
        // Restores the read position, so a caller can continue with fread where the header walk
        // stopped.
        std::fseek(f, at, SEEK_SET);
        return end < 0 ? 0 : uint64_t(end);
    }
};

// The sections a header read has just handed to the record, taken back when the data load then fails: a failed
// call leaves the caller nothing to free and the record's earlier section fields as they were.
class SectionsHandedOut {
public:
    // Must be constructed before LoadHeader, which overwrites the two fields saved here.
    explicit SectionsHandedOut(lumoJfifInfo_t* info)
        : info_(info), earlier_(info->exifSections), earlierCount_(info->exifSectionsCount) {}
    lumoStatus_t Finish(lumoStatus_t status) {
        // On success the earlier array is neither freed nor kept in the record; it remains the
        // caller's.
        if (status == LUMO_OK) return status;
        // Valid only after LoadHeader has succeeded. After a failed one the record still holds the
        // earlier sections, and this loop would free them, which is why the loaders return that
        // status directly.
        for (uint32_t i = 0; i < info_->exifSectionsCount; ++i) std::free(info_->exifSections[i].data);
        std::free(info_->exifSections);
        info_->exifSections = earlier_;
        info_->exifSectionsCount = earlierCount_;
        return status;
    }

private:
    lumoJfifInfo_t* info_;
    lumoJpegExifSection_t* earlier_;
    uint32_t earlierCount_;
};

// Copies the bytes of a block from headerSize on into the record's buffer.
lumoStatus_t CopyData(const unsigned char* data, uint32_t size, lumoJfifInfo_t* info) {
    if (info->bytestream == nullptr) return LUMO_INVALID_VALUE;
    // Tested before the subtraction, which would otherwise wrap. With size 1000 and headerSize
    // 623, count is 377.
    if (info->headerSize >= size) return LUMO_INVALID_SIZE;
    const uint32_t count = size - info->headerSize;
    if (info->bytestreamSize < count) return LUMO_INVALID_SIZE;
    std::memmove(info->bytestream, data + info->headerSize, count);
    // bytestreamSize is the capacity on entry and the data length on return, so a record used
    // again needs its capacity set anew.
    info->bytestreamSize = count;
    return LUMO_OK;
}

}  // namespace

lumoStatus_t lumoJfifLoadFromFile(const char* path, lumoJfifInfo_t* info) {
    if (info == nullptr || info->bytestream == nullptr) return LUMO_INVALID_VALUE;
    File file(path);
    if (file.f == nullptr) return LUMO_IO_ERROR;
    FileInput in(file.f);
    SectionsHandedOut sections(info);
    const lumoStatus_t status = LoadHeader(info, in, true);
    if (status != LUMO_OK) return status;
    // The walk used the same FILE, so its position equals in.Position() and the fread below starts
    // at the first byte after the header.
    const uint64_t remaining = file.Size() - in.Position();
    if (remaining > UINT32_MAX) return sections.Finish(LUMO_UNSUPPORTED_FORMAT);
    if (info->bytestreamSize < remaining) return sections.Finish(LUMO_INVALID_SIZE);
    // A short read may already have overwritten part of the buffer, but bytestreamSize still holds
    // the capacity.
    if (std::fread(info->bytestream, 1, size_t(remaining), file.f) != remaining) return sections.Finish(LUMO_IO_ERROR);
    info->bytestreamSize = uint32_t(remaining);
    return LUMO_OK;
}

lumoStatus_t lumoJfifHeaderLoadFromFile(const char* path, lumoJfifInfo_t* info) {
    if (info == nullptr) return LUMO_INVALID_VALUE;
    File file(path);
    if (file.f == nullptr) return LUMO_IO_ERROR;
    FileInput in(file.f);
    // No SectionsHandedOut is needed, since no step that could fail follows the header read.
    return LoadHeader(info, in, true);
}

lumoStatus_t lumoJfifBytestreamLoadFromFile(const char* path, lumoJfifInfo_t* info) {
    if (info == nullptr || info->bytestream == nullptr) return LUMO_INVALID_VALUE;
    File file(path);
    if (file.f == nullptr) return LUMO_IO_ERROR;
    const uint64_t size = file.Size();
    if (info->headerSize >= size) return LUMO_INVALID_SIZE;
    const uint64_t count = size - info->headerSize;
    // Data beyond 32 bits is LUMO_INVALID_SIZE here, whereas lumoJfifLoadFromFile reports
    // LUMO_UNSUPPORTED_FORMAT.
    if (count > UINT32_MAX || info->bytestreamSize < count) return LUMO_INVALID_SIZE;
    if (std::fseek(file.f, long(info->headerSize), SEEK_SET) != 0 ||
        std::fread(info->bytestream, 1, size_t(count), file.f) != count)
        return LUMO_IO_ERROR;
    info->bytestreamSize = uint32_t(count);
    return LUMO_OK;
}

lumoStatus_t lumoJfifLoadFromMemory(const unsigned char* data, uint32_t size, lumoJfifInfo_t* info) {
    if (info == nullptr) return LUMO_INVALID_VALUE;
    // Null data becomes an empty input, so the header read fails with LUMO_INVALID_FORMAT and
    // CopyData is not reached with a null block.
    MemoryInput in(data, data == nullptr ? 0 : size);
    SectionsHandedOut sections(info);
    const lumoStatus_t status = LoadHeader(info, in, true);
    if (status != LUMO_OK) return status;
    return sections.Finish(CopyData(data, size, info));
}

lumoStatus_t lumoJfifLoadFromMemoryNoCopyData(const unsigned char* data, uint32_t size, lumoJfifInfo_t* info) {
    if (info == nullptr) return LUMO_INVALID_VALUE;
    MemoryInput in(data, data == nullptr ? 0 : size);
    SectionsHandedOut sections(info);
    const lumoStatus_t status = LoadHeader(info, in, false);
    if (status != LUMO_OK) return status;
    // The buffer and its capacity are checked as in the copying loader, although nothing is
    // written to the buffer.
    if (info->bytestream == nullptr) return sections.Finish(LUMO_INVALID_VALUE);
    if (info->headerSize >= size) return sections.Finish(LUMO_INVALID_SIZE);
    const uint32_t count = size - info->headerSize;
    if (info->bytestreamSize < count) return sections.Finish(LUMO_INVALID_SIZE);
    // Replaces the caller's buffer pointer, so whoever owns that buffer needs another copy of it
    // to free it. The data block must outlive the use of bytestream, and a write through it
    // changes that block.
    info->bytestream = const_cast<unsigned char*>(data) + info->headerSize;
    info->bytestreamSize = count;
    return LUMO_OK;
}

lumoStatus_t lumoJfifHeaderLoadFromMemory(const unsigned char* data, uint32_t size, lumoJfifInfo_t* info) {
    if (info == nullptr) return LUMO_INVALID_VALUE;
    MemoryInput in(data, data == nullptr ? 0 : size);
    return LoadHeader(info, in, true);
}

lumoStatus_t lumoJfifBytestreamLoadFromMemory(const unsigned char* data, uint32_t size, lumoJfifInfo_t* info) {
    // Null data is LUMO_INVALID_VALUE here, unlike in the loaders that parse a header.
    if (info == nullptr || data == nullptr) return LUMO_INVALID_VALUE;
    return CopyData(data, size, info);
}

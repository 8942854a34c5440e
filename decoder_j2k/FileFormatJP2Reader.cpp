// FileFormatJP2Reader.cpp - the JP2 box walk: file type, JP2 header and its sub-boxes, the
// contiguous codestream, metadata boxes (rreq, asoc, uuid, uinf, xml, jp2i) and the video
// elementary stream scan
#include "FileFormatJP2Reader.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "J2kExceptions.h"
#include "Util/ConsoleUtil.h"

namespace j2k {

namespace {
// Packs four characters with the first in the top byte, the order ReadUInt32BE gives, so a type
// read from the stream compares directly with these constants: Type("jp2h") is 0x6A703268. The
// parameter is an array of five chars including the terminator, so a literal of another length
// does not compile, and the trailing blank in "xml " or "res " counts.
constexpr uint32_t Type(const char (&t)[5]) {
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
           uint32_t(uint8_t(t[3]));
}
constexpr uint32_t kJp2h = Type("jp2h"), kJp2c = Type("jp2c"), kFtyp = Type("ftyp"), kIhdr = Type("ihdr");
constexpr uint32_t kBpcc = Type("bpcc"), kColr = Type("colr"), kPclr = Type("pclr"), kCmap = Type("cmap");
constexpr uint32_t kCdef = Type("cdef"), kRes = Type("res "), kResc = Type("resc"), kResd = Type("resd");
constexpr uint32_t kUinf = Type("uinf"), kUlst = Type("ulst"), kUrl = Type("url "), kUuid = Type("uuid");
constexpr uint32_t kXml = Type("xml "), kRreq = Type("rreq"), kJp2i = Type("jp2i"), kAsoc = Type("asoc");
constexpr uint32_t kLbl = Type("lbl "), kNlst = Type("nlst"), kJp2Brand = Type("jp2 "), kJpxBrand = Type("jpx ");
constexpr uint32_t kElsm = Type("elsm");
// The outermost association box is depth 0, so 64 is the deepest level accepted and 65 throws. The
// limit bounds the recursion of ReadAssociationBox, whose depth the file would otherwise decide.
constexpr int kMaxAsocDepth = 64;

// The elements start at zero, and a count of zero gives null instead of an empty array, which
// delete[] accepts; readers of these arrays have to go by the count beside them.
template <class T>
T* NewArray(size_t n) {
    return n ? new T[n]() : nullptr;
}
}  // namespace

// The header owns these arrays. Read keeps the object in a unique_ptr until it succeeds, so this
// also runs for a header abandoned halfway by an exception, and each pointer must be null or a
// live allocation at every point that can throw.
HeaderJP2::~HeaderJP2() {
    delete[] componentBits;
    delete[] paletteColumnBits;
    delete[] paletteValues;
    delete[] mappingComponent;
    delete[] mappingType;
    delete[] mappingPaletteColumn;
    delete[] channelIndex;
    delete[] channelType;
    delete[] channelAssociation;
}

// Widens a mask of 1, 2, 4 or 8 bytes to 64 bits and moves the stream on by exactly that many
// bytes. The single byte is cut to eight bits first, so a value such as 0x80 cannot arrive
// sign-extended.
uint64_t ReadMask(BinaryReader* reader, int maskLength) {
    switch (maskLength) {
        case 1:
            return uint8_t(reader->ReadByte());
        case 2:
            return reader->ReadUInt16BE();
        case 4:
            return reader->ReadUInt32BE();
        case 8:
            return reader->ReadUInt64BE();
        default:
            throw JP2Exception("Invalid mask length in Reader Requirement box (rreq).");
    }
}

// Nothing is read until Read is called. The parameters may be null: Read tests them before looking
// at the verbose setting.
FileFormatJP2_Reader::FileFormatJP2_Reader(BinaryReader* reader, lumoDecoderJ2kStaticParametersInternal_t* parameters)
    : reader_(reader), parameters_(parameters), trace_(j2kDecoderTrace) {}

// Meaningful only after Read has found a codestream; it is an absolute stream offset, pointing
// past the box header in a JP2 file.
uint64_t FileFormatJP2_Reader::GetFirstCodeStreamPos() const { return firstCodestream_; }

// Reads the header at the current position and leaves the stream on the first byte of the
// contents. The length counts the header too, and `end` is where the enclosing box stops, needed
// only for a box that gives no length of its own.
FileFormatJP2_Reader::Box FileFormatJP2_Reader::ReadBoxHeader(uint64_t end) {
    Stream* s = reader_->BaseStream();
    Box b{};
    b.start = s->Position();
    const uint32_t lbox = reader_->ReadUInt32BE();
    b.type = reader_->ReadUInt32BE();
    b.header = 8;
    // Length 0 means the box runs to the end of its parent. If it starts at or past that end it
    // becomes a bare header of 8 bytes, so the subtraction cannot wrap.
    if (lbox == 0) {
        b.length = end > b.start ? end - b.start : 8;
    } else if (lbox == 1) {
        // A 32-bit length of 1 says that the real length follows the type as 64 bits, which makes
        // the header 8 + 8 = 16 bytes.
        b.length = reader_->ReadUInt64BE();
        b.header = 16;
    } else {
        b.length = lbox;
    }
    // A box shorter than its own header has no contents and could not be walked past.
    if (b.length < b.header) throw JP2Exception("Invalid length of a box: shorter than its header");
    return b;
}

// Tells three inputs apart by their first four bytes: a raw codestream, an elementary stream and a
// boxed JP2 file. The caller owns the returned header; until release() the unique_ptr frees it on
// any throw, and header_ is only a borrowed pointer through which the box readers fill it in.
HeaderJP2* FileFormatJP2_Reader::Read() {
    std::unique_ptr<HeaderJP2> header(new HeaderJP2());
    header_ = header.get();
    Stream* s = reader_->BaseStream();
    const uint64_t L = s->Length();
    s->Seek(0, Begin);
    const uint32_t first = reader_->ReadUInt32BE();
    // The SOC marker followed at once by SIZ: a codestream without any boxes. The whole input is
    // recorded as one codestream, and the stream is rewound so that the caller finds it at the
    // start.
    if (first == 0xFF4FFF51u) {
        header_->isCodestream = true;
        header_->recognised = true;
        s->Seek(0, Begin);
        header_->codestreams.push_back({0, L});
        firstCodestream_ = 0;
        header_ = nullptr;
        return header.release();
    }
    // ReadIMF goes on right behind this tag. Finding no codestream does not throw here, unlike the
    // boxed path below, so the codestreams list can come back empty with recognised set.
    if (first == kElsm) {
        header_->isElementaryStream = true;
        ReadIMF();
        header_->recognised = true;
        if (!header_->codestreams.empty()) firstCodestream_ = header_->codestreams[0].start;
        header_ = nullptr;
        return header.release();
    }
    bool signature = false;
    // The signature box has a fixed form: length 12, its type, then four fixed content bytes. The
    // value already read is therefore the length, and two more words complete the check.
    if (first == 12) {
        const uint32_t t = reader_->ReadUInt32BE();
        const uint32_t magic = reader_->ReadUInt32BE();
        signature = t == Type("jP  ") && magic == 0x0D0A870Au;
    }
    if (!signature) {
        s->Seek(0, Begin);
        // The input opens with SOC but not with SIZ behind it, since that case returned above. The
        // header goes back without recognised being set and without a codestream, and the stream
        // stands at 0; the caller has to test for this.
        if (reader_->ReadUInt16BE() == 0xFF4F) {
            trace_.WriteMessage("Warning: JP2 file header is not found");
            s->Seek(0, Begin);
            header_ = nullptr;
            return header.release();
        }
        throw JP2Exception("File is neither valid JP2 file nor valid JPEG 2000 codestream");
    }
    header_->recognised = true;
    // The file type box has to follow the signature directly, so it is read from the current
    // position instead of being looked for in the walk.
    if (!ReadFileTypeBox()) throw JP2Exception("File Type box is missing or invalid");

    bool headerSeen = false;
    uint64_t P = s->Position();
    // P is the absolute start of the current box. Each turn seeks there first, so a box reader may
    // stop anywhere in or past its contents without upsetting the walk.
    while (P < L) {
        s->Seek((long long)P, Begin);
        const uint32_t lbox = reader_->ReadUInt32BE();
        const uint32_t type = reader_->ReadUInt32BE();
        uint32_t hdr = 8;
        uint64_t length;
        bool last = false;
        // A box also counts as the last when it would end within the final 4 bytes or beyond them,
        // as what remains could not hold another box header; it is then stretched to the end. With
        // L = 1000 and P = 900, a length of 97 ends at 997, past 996, and becomes 100, while 96 is
        // kept. Extended lengths are left to the check after the switch.
        if (lbox == 0 || (lbox != 1 && L >= 4 && P + lbox > L - 4) || L < 4) {
            last = true;
            length = L - P;
        } else if (lbox == 1) {
            length = reader_->ReadUInt64BE();
            hdr = 16;
        } else {
            length = lbox;
        }
        // Without this, `length - hdr` would wrap to a huge size for an extended length of, say,
        // 10 against a 16-byte header, and a length of 0 would keep the walk on the same box for
        // ever.
        if (length < hdr) throw JP2Exception("Invalid length of a box: shorter than its header");
        const uint64_t contents = length - hdr;
        // The stream now stands on the contents. Superboxes receive the box's start and full
        // length, because they work out where their sub-boxes must stop; plain boxes receive the
        // size of the contents alone.
        switch (type) {
            case kJp2h:
                if (headerSeen) throw JP2Exception("Multiple JP2 Header boxes found");
                headerSeen = true;
                ReadHeaderBox(P, length);
                break;
            case kJp2c:
                // The order matters: the header box must come before the codestream, so a file
                // with the two reversed is refused even if both are present.
                if (!headerSeen) throw JP2Exception("JP2 Header box is not found before Contiguous Codestream box");
                // Only the first codestream is kept; later ones are stepped over. The recorded
                // range leaves out the box header.
                if (header_->codestreams.empty()) ReadContiguousCodeStreamBox(P + hdr, contents);
                break;
            case kUinf:
                header_->hasUuidInfo = true;
                ReadUUIDInfoBox(P, length);
                break;
            case kUuid:
                header_->hasUuid = true;
                ReadUUIDBox(contents);
                break;
            case kXml:
                header_->hasXml = true;
                ReadXMLBox(contents);
                break;
            case kRreq:
                header_->hasReaderRequirements = true;
                ReadReaderRequirementBox(contents);
                break;
            case kJp2i:
                header_->hasIpr = true;
                ReadIntellectualPropertyBox(contents);
                break;
            case kAsoc:
                header_->hasAssociation = true;
                ReadAssociationBox(P, length, 0);
                break;
            default:
                if (parameters_ != nullptr && parameters_->verbose) {
                    if (parameters_->printMarkerPositions)
                        std::printf("%s\n", ("Unknown box-type: " + ConsoleUtil::HexNumberToString(type, 4)).c_str());
                    trace_.WriteMessage(("Unknown box-type: " + ConsoleUtil::HexNumberToString(type, 4) + "(" +
                                         ConsoleUtil::IntToChars(type) +
                                         "). This may be a sign of invalid length of the previous box")
                                            .c_str());
                }
                // An unknown type in the last box may mean that the codestream box gave too short
                // a length and the walk landed inside its data. The first codestream is therefore
                // extended to the end of the input: starting at 100 in a file of 5000 bytes, it
                // becomes 4900 long. This happens whether or not the trace is verbose.
                if (last && !header_->codestreams.empty())
                    header_->codestreams[0].length = L - header_->codestreams[0].start;
                break;
        }
        if (last) break;
        // Compared by subtraction because P + length could overflow with a 64-bit length; P is
        // below L here, so L - P cannot wrap.
        if (length > L - P) break;  // the next start lies at or beyond the end
        P += length;
    }
    if (header_->codestreams.empty()) throw JP2Exception("Contiguous Codestream box is missing");
    firstCodestream_ = header_->codestreams[0].start;
    // Leaves the stream on the first codestream byte, wherever the boxes after it took the walk.
    s->Seek((long long)firstCodestream_, Begin);
    header_ = nullptr;
    return header.release();
}

// Returns false for a wrong type, an unknown brand, a box too short or a compatibility list
// without "jp2 ", all of which Read turns into one exception. The list decides, not the brand: a
// "jpx " file passes if it also lists "jp2 ".
bool FileFormatJP2_Reader::ReadFileTypeBox() {
    const uint32_t lbox = reader_->ReadUInt32BE();
    if (lbox == 0) throw JP2Exception("Zero length of the box. It is not allowed for the File Type box");
    if (reader_->ReadUInt32BE() != kFtyp) return false;
    uint64_t length = lbox;
    uint32_t hdr = 8;
    if (lbox == 1) {
        length = reader_->ReadUInt64BE();
        if (length > 1043) throw JP2Exception("The file type box is too long.");
        hdr = 16;
    }
    // The brand and the minor version take 8 bytes after the header, so 16 is the least length for
    // the short form and 24 for the extended one.
    if (length < uint64_t(hdr) + 8) return false;
    const uint32_t brand = reader_->ReadUInt32BE();
    if (brand == kJp2Brand)
        header_->isJpx = false;
    else if (brand == kJpxBrand)
        header_->isJpx = true;
    else
        return false;
    header_->minorVersion = reader_->ReadUInt32BE();
    // What remains is a list of 4-byte brands: a box of 20 bytes has (20 - 8 - 8) / 4 = 1 entry.
    const uint64_t entries = (length - hdr - 8) / 4;
    if (entries < 1) return false;
    bool jp2 = false;
    for (uint64_t i = 0; i < entries; ++i) {
        if (reader_->ReadUInt32BE() == kJp2Brand) jp2 = true;
        // The count comes from a length the file states, which may be far larger than the input;
        // the loop stops once the input is used up.
        if (reader_->BaseStream()->Position() >= reader_->BaseStream()->Length()) break;
    }
    return jp2;
}

// Records the range only and reads no codestream bytes; `length` is the contents without the box
// header.
void FileFormatJP2_Reader::ReadContiguousCodeStreamBox(uint64_t start, uint64_t length) {
    header_->codestreams.push_back({start, length});
}

// Reads from the current position and moves the stream past what it took. The length is cut to the
// input before the string is allocated, so a box claiming gigabytes costs no more than the file
// holds. The bytes are kept as they are, any terminating zero included.
std::string FileFormatJP2_Reader::ReadText(uint64_t length) {
    Stream* s = reader_->BaseStream();
    const uint64_t left = s->Position() < s->Length() ? s->Length() - s->Position() : 0;
    if (length > left) length = left;  // bytes past the input are not there to keep
    std::string text(size_t(length), '\0');
    if (length) s->Read(reinterpret_cast<unsigned char*>(&text[0]), 0, size_t(length));
    return text;
}

// Expects the stream just behind the box's own header. The sub-boxes bpcc and cmap check
// themselves against the component count, so ihdr has to come before them.
void FileFormatJP2_Reader::ReadHeaderBox(uint64_t start, uint64_t length) {
    if (length == 0) throw JP2Exception("Zero length of the box. It is not allowed for the JP2 Header box");
    Stream* s = reader_->BaseStream();
    const uint64_t end = start + length;
    bool colourRead = false;
    // Both limits are needed: the box may claim an end beyond the input.
    while (s->Position() < end && s->Position() < s->Length()) {
        const Box b = ReadBoxHeader(end);
        const uint64_t contents = b.contents();
        switch (b.type) {
            case kIhdr: {
                // 8 header bytes plus 14 of contents: height 4, width 4, component count 2, and
                // four single bytes.
                if (b.length != 22 || b.header != 8) throw JP2Exception("Invalid length of image header box.");
                header_->height = reader_->ReadUInt32BE();
                header_->width = reader_->ReadUInt32BE();
                header_->componentCount = reader_->ReadUInt16BE();
                const uint32_t bpc = uint8_t(reader_->ReadByte());
                // 255 says that the depths differ and are given per component in bpcc. Otherwise
                // the low seven bits hold the depth minus one and the top bit the sign, so 0x87 is
                // 8 bits signed and 37 stands for the limit of 38 bits.
                if (bpc != 255 && (bpc & 0x7F) > 37)
                    throw JP2Exception("The number of bits per component is too large.");
                header_->bitsPerComponent = bpc;
                const uint32_t c = uint8_t(reader_->ReadByte());
                if (c != 7) throw JP2Exception("Invalid compression type in image header box.");
                header_->compressionType = c;
                const uint32_t unk = uint8_t(reader_->ReadByte());
                if (unk > 1) throw JP2Exception("Invalid 'unknown color space' field value in image header box.");
                header_->colourSpaceUnknown = unk == 1;
                const uint32_t ipr = uint8_t(reader_->ReadByte());
                if (ipr > 1)
                    throw JP2Exception("Invalid 'intellectual property included' field value in image header box.");
                header_->iprIncluded = ipr == 1;
                break;
            }
            case kBpcc: {
                const uint32_t n = header_->componentCount;
                // The count comes from ihdr, since this box carries none of its own. A single
                // component is refused here, as are more than 32.
                if (n < 2 || n > 32) throw JP2Exception("Invalid number of components");
                // The box may occur again; the old array is freed first and the last box read
                // wins.
                delete[] header_->componentBits;
                header_->componentBits = NewArray<unsigned char>(n);
                for (uint32_t i = 0; i < n; ++i) {
                    const int v = reader_->ReadByte();
                    const uint32_t b8 = uint8_t(v);
                    if (b8 >= 38 && b8 <= 127) throw JP2Exception("The number of bits per component is too large.");
                    header_->componentBits[i] = uint8_t(b8);
                }
                break;
            }
            case kColr: {
                // Only the first colour specification counts. Later ones are not even checked, and
                // the seek at the end of the loop steps over them.
                if (colourRead) break;
                colourRead = true;
                header_->hasColourSpec = true;
                const int meth = uint8_t(reader_->ReadByte());
                if (meth != 1 && meth != 2) throw JP2Exception("The specified color space method is not supported");
                header_->colourMethod = meth;
                reader_->ReadByte();  // PREC
                reader_->ReadByte();  // APPROX
                // An ICC profile is not an error: it is traced, the enumerated colour space stays
                // untouched, and the seek below skips the profile bytes.
                if (meth == 2) {
                    trace_.WriteMessage("Warning: The ICC profiles are not supported");
                } else {
                    const uint32_t cs = reader_->ReadUInt32BE();
                    // The enumerated values accepted are 16 for sRGB, 17 for greyscale and 18 for
                    // sYCC.
                    if (cs != 16 && cs != 17 && cs != 18)
                        throw JP2Exception("The specified enumerated color space is not supported");
                    header_->enumeratedColourSpace = int32_t(cs);
                }
                break;
            }
            case kPclr: {
                const uint32_t ne = reader_->ReadUInt16BE();
                if (ne < 1 || ne > 1024) throw JP2Exception("Invalid number of entries in LUT");
                const uint32_t npc = uint8_t(reader_->ReadByte());
                if (npc == 0) throw JP2Exception("Invalid number of color components in LUT: 0");
                delete[] header_->paletteColumnBits;
                delete[] header_->paletteValues;
                header_->paletteColumnBits = NewArray<unsigned char>(npc);
                // The depth check in the loop below can throw before the new table exists. Left
                // pointing at the freed table, the destructor would free it a second time.
                header_->paletteValues = nullptr;
                // The column count was read from one byte, so it is at most 255 and the array
                // always holds it.
                int widths[256];
                for (uint32_t i = 0; i < npc; ++i) {
                    header_->paletteColumnBits[i] = uint8_t(reader_->ReadByte());
                    // The low seven bits are the depth minus one, and each value takes whole
                    // bytes: 0x0B means 12 bits, stored in (12 + 7) / 8 = 2 bytes.
                    const int depth = (header_->paletteColumnBits[i] & 0x7F) + 1;
                    if (depth > 32) throw JP2Exception("LUT component bit depth exceeds 32");
                    widths[i] = (depth + 7) / 8;
                }
                header_->paletteValues = NewArray<uint32_t>(size_t(ne) * npc);
                // The table lies entry by entry: column i of entry j is at j * npc + i, so with 3
                // columns, column 1 of entry 2 is element 7. Values are big-endian in the file:
                // the bytes 0x01 0x2C give 300.
                for (uint32_t j = 0; j < ne; ++j)
                    for (uint32_t i = 0; i < npc; ++i) {
                        uint32_t v = 0;
                        for (int k = 0; k < widths[i]; ++k) v = (v << 8) | uint8_t(reader_->ReadByte());
                        header_->paletteValues[size_t(j) * npc + i] = v;
                    }
                header_->hasPalette = true;
                header_->paletteEntryCount = ne;
                header_->paletteColumnCount = npc;
                break;
            }
            case kCmap: {
                // Each mapping takes 4 bytes: a 16-bit component, a type byte and a palette column
                // byte. The count is cut to what the input still holds before the three arrays are
                // allocated, so an oversized length cannot ask for more memory than the file
                // justifies.
                uint64_t n = contents / 4;
                const uint64_t left = s->Length() > s->Position() ? s->Length() - s->Position() : 0;
                if (n > left / 4) n = left / 4;
                delete[] header_->mappingComponent;
                delete[] header_->mappingType;
                delete[] header_->mappingPaletteColumn;
                header_->mappingComponent = NewArray<uint32_t>(size_t(n));
                header_->mappingType = NewArray<uint32_t>(size_t(n));
                header_->mappingPaletteColumn = NewArray<uint32_t>(size_t(n));
                header_->componentMappingCount = uint32_t(n);
                for (uint64_t i = 0; i < n; ++i) {
                    const uint32_t cmp = reader_->ReadUInt16BE();
                    const uint32_t mtyp = uint8_t(reader_->ReadByte());
                    const uint32_t pcol = uint8_t(reader_->ReadByte());
                    // The component index is checked here so that later lookups by it stay inside
                    // the image's components.
                    if (cmp >= header_->componentCount)
                        throw JP2Exception("Component Mapping box: Invalid component index");
                    if (mtyp > 1) throw JP2Exception("Component Mapping box: Invalid type of mapping");
                    header_->mappingComponent[i] = cmp;
                    header_->mappingType[i] = mtyp;
                    header_->mappingPaletteColumn[i] = pcol;
                }
                header_->hasComponentMapping = true;
                break;
            }
            case kCdef: {
                // Each definition is three 16-bit fields, 6 bytes. A count larger than the input
                // allows is cut instead of refused: with 20 bytes left, at most 3 are read.
                uint32_t n = reader_->ReadUInt16BE();
                const uint64_t left = s->Length() > s->Position() ? s->Length() - s->Position() : 0;
                if (n > left / 6) n = uint32_t(left / 6);
                delete[] header_->channelIndex;
                delete[] header_->channelType;
                delete[] header_->channelAssociation;
                header_->channelIndex = NewArray<uint32_t>(n);
                header_->channelType = NewArray<uint32_t>(n);
                header_->channelAssociation = NewArray<uint32_t>(n);
                for (uint32_t i = 0; i < n; ++i) {
                    header_->channelIndex[i] = reader_->ReadUInt16BE();
                    header_->channelType[i] = reader_->ReadUInt16BE();
                    header_->channelAssociation[i] = reader_->ReadUInt16BE();
                }
                header_->channelDefinitionCount = n;
                header_->hasChannelDefinition = true;
                break;
            }
            case kRes:
                header_->hasResolution = true;
                ReadResolutionBox(b.start, b.length);
                break;
            // Unlike at the top level, an unknown sub-box is traced without the verbose setting;
            // it is then skipped by its length.
            default:
                trace_.WriteMessage(
                    ("Unknown box-type inside header box: " + ConsoleUtil::HexNumberToString(b.type, 4) +
                     ". This may be a sign of invalid length of the previous box")
                        .c_str());
                break;
        }
        // The sub-box claims to reach past its parent. What was read from it is kept, and the walk
        // goes to the parent's end instead of following the bad length. The loop guarantees
        // b.start < end, so the subtraction cannot wrap.
        if (b.length > end - b.start) {
            trace_.WriteMessage("Warning: Invalid length of a box inside of JP2 header superbox");
            s->Seek((long long)end, Begin);
            break;
        }
        // The next sub-box is found from this one's stated length, not from how much of it was
        // read.
        s->Seek((long long)(b.start + b.length), Begin);
    }
    // Checked only after the loop because the two boxes may come in either order; a palette
    // without a mapping does not say which channels it produces.
    if (header_->hasPalette && !header_->hasComponentMapping)
        throw JP2Exception("Component Mapping box is missing, while Palette box is present");
}

// Capture and display resolution share one layout, so a single reader fills either array, chosen
// by type: vertical numerator and denominator, horizontal numerator and denominator, then the
// vertical and horizontal exponents. When a type occurs twice, the later one overwrites the
// earlier.
void FileFormatJP2_Reader::ReadResolutionBox(uint64_t start, uint64_t length) {
    if (length == 0) throw JP2Exception("Zero length of the box. It is not allowed for the Resolution box");
    Stream* s = reader_->BaseStream();
    const uint64_t end = start + length;
    while (s->Position() < end && s->Position() < s->Length()) {
        const Box b = ReadBoxHeader(end);
        uint32_t* values;
        if (b.type == kResc)
            values = header_->captureResolution;
        else if (b.type == kResd)
            values = header_->displayResolution;
        else
            throw JP2Exception("Invalid box type inside of JP2 resolution superbox.");
        for (int i = 0; i < 4; ++i) values[i] = reader_->ReadUInt16BE();
        // The exponents are signed bytes in the file but are stored as raw unsigned values, so -2
        // is held as 254; whoever computes with them has to restore the sign.
        values[4] = uint8_t(reader_->ReadByte());
        values[5] = uint8_t(reader_->ReadByte());
        if (b.length > end - b.start) {
            trace_.WriteMessage("Warning: Invalid length of a box inside of JP2 resolution superbox");
            s->Seek((long long)end, Begin);
            break;
        }
        s->Seek((long long)(b.start + b.length), Begin);
    }
}

// UUIDs from several lists, and from several of these boxes, are appended to one list, while the
// URL fields hold what the last "url " box gave.
void FileFormatJP2_Reader::ReadUUIDInfoBox(uint64_t start, uint64_t length) {
    if (length == 0) throw JP2Exception("Zero length of the box. It is not allowed for the UUID Info box");
    Stream* s = reader_->BaseStream();
    const uint64_t end = start + length;
    while (s->Position() < end && s->Position() < s->Length()) {
        const Box b = ReadBoxHeader(end);
        if (b.type == kUlst) {
            const uint32_t nu = reader_->ReadUInt16BE();
            // The stated count may exceed what the file holds, so the loop also ends at the end of
            // the input.
            for (uint32_t i = 0; i < nu && s->Position() < s->Length(); ++i) {
                lumoJ2kUuid_t u{};
                reader_->Read(u.bytes, 0, 16);
                header_->uuidInfo.uuids.push_back(u);
            }
        } else if (b.type == kUrl) {
            header_->uuidInfo.urlVersion = uint8_t(reader_->ReadByte());
            header_->uuidInfo.urlFlags = reader_->ReadUInt24BE();
            const uint64_t contents = b.contents();
            // The version byte and the 24-bit flags use 4 bytes; the rest of the contents is the
            // URL. With nothing behind them, the URL is left as it was.
            if (contents > 4) header_->uuidInfo.url = ReadText(contents - 4);
        } else {
            throw JP2Exception("Invalid box type inside of JP2 UUID Info superbox.");
        }
        if (b.length > end - b.start) {
            trace_.WriteMessage("Warning: Invalid length of a box inside of JP2 UUID Info superbox");
            s->Seek((long long)end, Begin);
            break;
        }
        s->Seek((long long)(b.start + b.length), Begin);
    }
}

// Adds the box to the header's flat list and returns its index. Nested boxes are read by recursion
// and added first, so an outer box with one inner box ends up at index 1 with children {0}. Links
// are indices because the list grows while the tree is being read, which would invalidate pointers
// into it.
uint32_t FileFormatJP2_Reader::ReadAssociationBox(uint64_t start, uint64_t length, int depth) {
    if (length == 0) throw JP2Exception("Zero length of the box. It is not allowed for the association box");
    if (depth > kMaxAsocDepth) throw JP2Exception("Association boxes are nested too deeply");
    Stream* s = reader_->BaseStream();
    const uint64_t end = start + length;
    Association_Box box;
    while (s->Position() < end && s->Position() < s->Length()) {
        const Box b = ReadBoxHeader(end);
        if (b.type == kLbl) {
            box.labels.push_back(ReadText(b.contents()));
        } else if (b.type == kXml) {
            box.xmlTexts.push_back(ReadText(b.contents()));
        } else if (b.type == kAsoc) {
            const uint32_t child = ReadAssociationBox(b.start, b.length, depth + 1);
            // Marks the child as belonging to another box, so that someone going through the flat
            // list can tell it from a top-level association.
            header_->associations[child].isNested = true;
            box.children.push_back(child);
        } else if (b.type == kNlst) {
            throw JP2Exception("Number List box is not supported yet.");
        } else {
            throw JP2Exception("Invalid box type inside of JP2 association superbox.");
        }
        if (b.length > end - b.start) {
            trace_.WriteMessage("Warning: Invalid length of a box inside of JP2 association superbox");
            s->Seek((long long)end, Begin);
            break;
        }
        s->Seek((long long)(b.start + b.length), Begin);
    }
    header_->associations.push_back(box);
    return uint32_t(header_->associations.size() - 1);
}

// The text goes to the trace and is not kept in the header; only the hasXml flag set by Read
// remains.
void FileFormatJP2_Reader::ReadXMLBox(uint64_t length) {
    const std::string text = ReadText(length);
    trace_.WriteMessage(("XML box: " + text).c_str());
}

// The contents are a 16-byte identifier and then free data. Below 16 bytes the data length is
// taken as 0, as the subtraction would wrap. Each such box is appended, so repeated ones are all
// kept.
void FileFormatJP2_Reader::ReadUUIDBox(uint64_t length) {
    UUID_Box box;
    reader_->Read(box.uuid.bytes, 0, 16);
    const std::string rest = ReadText(length >= 16 ? length - 16 : 0);
    box.data.assign(rest.begin(), rest.end());
    header_->uuidBoxes.push_back(box);
}

// One mask length, given first, holds for every mask in the box, so it is checked before anything
// depends on it. Features and masks go to parallel lists: entry i of one belongs to entry i of the
// other. With 2-byte masks, 3 standard features take 3 * (2 + 2) = 12 bytes.
void FileFormatJP2_Reader::ReadReaderRequirementBox(uint64_t) {
    ReaderRequirement_Box& r = header_->readerRequirements;
    const int ml = uint8_t(reader_->ReadByte());
    if (ml != 1 && ml != 2 && ml != 4 && ml != 8)
        throw JP2Exception("Invalid mask length in Reader Requirement box (rreq).");
    r.maskLength = uint32_t(ml);
    r.fullyUnderstandMask = ReadMask(reader_, ml);
    r.decodeCompletelyMask = ReadMask(reader_, ml);
    const uint32_t nsf = reader_->ReadUInt16BE();
    for (uint32_t i = 0; i < nsf; ++i) {
        r.standardFeatures.push_back(reader_->ReadUInt16BE());
        r.standardFeatureMasks.push_back(ReadMask(reader_, ml));
    }
    const uint32_t nvf = reader_->ReadUInt16BE();
    // Vendor features have the same pairing but are named by a 16-byte UUID instead of a 16-bit
    // number.
    for (uint32_t i = 0; i < nvf; ++i) {
        lumoJ2kUuid_t u{};
        reader_->Read(u.bytes, 0, 16);
        r.vendorFeatures.push_back(u);
        r.vendorFeatureMasks.push_back(ReadMask(reader_, ml));
    }
}

// Scans the tags in front of the codestream. These carry no lengths, so each known tag has a fixed
// number of bytes to skip. The scan ends at the first codestream, or without one when fewer than 4
// bytes remain.
void FileFormatJP2_Reader::ReadIMF() {
    Stream* s = reader_->BaseStream();
    const uint64_t L = s->Length();
    while (s->Position() + 4 <= L) {
        const uint64_t pos = s->Position();
        const uint32_t v = reader_->ReadUInt32BE();
        if (v == 0xFF4FFF51u) {
            // The range starts at the marker itself and runs to the end of the input; the stream
            // is put back there so that the codestream can be read from its first byte.
            header_->codestreams.push_back({pos, L - pos});
            s->Seek((long long)pos, Begin);
            return;
        }
        // Nothing is skipped after these two: the next tag is looked for right behind them.
        if (v == Type("dmon") || v == Type("fiel")) continue;
        if (v == Type("bcol"))
            s->Seek(2, Current);
        else if (v == Type("frat"))
            s->Seek(4, Current);
        else if (v == Type("tcod"))
            s->Seek(4, Current);
        else if (v == Type("brat"))
            s->Seek(8, Current);
        else {
            trace_.WriteMessage(("Unknown box-type: " + ConsoleUtil::HexNumberToString(v, 4) +
                                 ". This may be a sign of invalid length of the previous box")
                                    .c_str());
            // Four bytes were read, so going back two makes the scan retry 2 bytes further on: an
            // unknown tag at 40 is followed by a try at 42. Every step of the scan is even, so
            // from the start at 4 a codestream is found only at an even offset.
            s->Seek(-2, Current);
        }
    }
}

}  // namespace j2k

// Turns a standard feature number from the reader requirements box into text, using the number
// itself as the index; the order of the table is therefore part of its meaning.
std::string rreq_standard_flag_to_string(unsigned short flag) {
    static const char* const texts[] = {
        "",
        "Codestream contains no extensions",
        "Contains multiple composition layers",
        "Codestream is compressed using JPEG 2000 and requires at least a Profile 0 decoder as defined in ITU - T "
        "Rec.T.800 | ISO / IEC 15444 - 1, A.10 Table A.45",
        "Codestream is compressed using JPEG 2000 and requires at least a Profile 1 decoder as defined in ITU - T "
        "Rec.T.800 | ISO / IEC 15444 - 1, A.10 Table A.45",
        "Codestream is compressed using JPEG 2000 as defined by ITU - T Rec.T.800 | ISO / IEC 15444 - 1",
        "Codestream is compressed using JPEG 2000 as defined in this Recommendation | International Standard",
        "Codestream is compressed using DCT",
        "Does not contain opacity",
        "Compositing layer includes opacity channel(non - premultiplied)",
        "Compositing layer includes premultiplied channel opacity",
        "Compositing layer specifies opacity using a chroma - key value",
        "Codestream is contiguous",
        "Codestream is fragmented such that fragments are all in file and in order",
        "Codestream is fragmented such that fragments are all in file but out of order",
        "Codestream is fragmented such that fragments are in multiple local files",
        "Codestream is fragmented such that fragments are across the internet",
        "Rendered result created using compositing",
        "Support for compositing layers is not required(reader can load a single, discrete compositing layer)",
        "Contains multiple, discrete layers that should not be combined through either animation or compositing",
        "Compositing layers each contain only a single codestream",
        "Compositing layers contain multiple codestreams",
        "All compositing layers are in the same colourspace",
        "Compositing layers are in multiple colourspaces",
        "Rendered result created without using animation",
        "Animated, but first layer covers entire areaand is opaque",
        "Animated, but first layer does not cover the entire rendered result area",
        "Animated, and no layer is reused",
        "Animated, but layers are reused",
        "Animated with persistent frames only",
        "Animated with non - persistent frames",
        "Rendered result created without using scaling",
        "Rendered result involves scaling within a layer",
        "Rendered result involves scaling between layers",
        "Contains ROI metadata",
        "Contains IPR metadata",
        "Contains Content metadata"};
    // 36 is the last index of the table, whose entry 0 is empty, so this bound has to move with
    // any row added. Numbers beyond it, except the one handled next, give an empty string.
    if (flag <= 36) return texts[flag];
    if (flag == 67) return "Contains GML or Geographic metadata (XMLGISMetaData)";
    return "";
}

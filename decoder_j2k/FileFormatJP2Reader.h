// FileFormatJP2Reader.h - recognises a JP2 (or JPX-branded) file, a bare codestream or a video
// elementary stream, walks the JP2 boxes and records where the codestream lies
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DecoderTrace.h"
#include "IO/Streams.h"
#include "lumo/lumoDecoderJ2k.h"

namespace j2k {

struct ReaderRequirement_Box {
    uint32_t maskLength = 0;
    uint64_t fullyUnderstandMask = 0;
    uint64_t decodeCompletelyMask = 0;
    std::vector<uint16_t> standardFeatures;
    std::vector<uint64_t> standardFeatureMasks;
    std::vector<lumoJ2kUuid_t> vendorFeatures;
    std::vector<uint64_t> vendorFeatureMasks;
};

struct Association_Box {
    bool isNested = false;
    std::vector<uint32_t> children;
    std::vector<std::string> labels;
    std::vector<std::string> xmlTexts;
};

struct UUID_Info_Box {
    std::vector<lumoJ2kUuid_t> uuids;
    uint8_t urlVersion = 0;
    uint32_t urlFlags = 0;
    std::string url;
};

struct UUID_Box {
    lumoJ2kUuid_t uuid{};
    std::vector<unsigned char> data;
};

struct CodestreamRecord {
    uint64_t start;
    uint64_t length;
};

struct HeaderJP2 {
    HeaderJP2() = default;
    ~HeaderJP2();
    HeaderJP2(const HeaderJP2&) = delete;
    HeaderJP2& operator=(const HeaderJP2&) = delete;

    bool recognised = false;
    bool isCodestream = false;
    bool isElementaryStream = false;
    bool isJpx = false;
    uint32_t minorVersion = 0;
    std::vector<CodestreamRecord> codestreams;
    uint32_t width = 0, height = 0;
    uint32_t componentCount = 0;
    uint32_t bitsPerComponent = 0;
    uint32_t compressionType = 0;
    bool colourSpaceUnknown = true;
    bool iprIncluded = false;
    unsigned char* componentBits = nullptr;
    bool hasColourSpec = false;
    int32_t colourMethod = -1;
    int32_t enumeratedColourSpace = -1;
    bool hasPalette = false;
    uint32_t paletteEntryCount = 0;
    uint32_t paletteColumnCount = 0;
    unsigned char* paletteColumnBits = nullptr;
    uint32_t* paletteValues = nullptr;
    bool hasComponentMapping = false;
    uint32_t componentMappingCount = 0;
    uint32_t* mappingComponent = nullptr;
    uint32_t* mappingType = nullptr;
    uint32_t* mappingPaletteColumn = nullptr;
    bool hasChannelDefinition = false;
    uint32_t channelDefinitionCount = 0;
    uint32_t* channelIndex = nullptr;
    uint32_t* channelType = nullptr;
    uint32_t* channelAssociation = nullptr;
    bool hasResolution = false;
    uint32_t captureResolution[6] = {0, 0, 0, 0, 0, 0};
    uint32_t displayResolution[6] = {0, 0, 0, 0, 0, 0};
    bool hasReaderRequirements = false;
    ReaderRequirement_Box readerRequirements;
    bool hasAssociation = false;
    std::vector<Association_Box> associations;
    bool hasIpr = false;
    bool hasXml = false;
    bool hasUuid = false;
    std::vector<UUID_Box> uuidBoxes;
    bool hasUuidInfo = false;
    UUID_Info_Box uuidInfo;
};

class FileFormatJP2_Reader {
public:
    FileFormatJP2_Reader(BinaryReader* reader, lumoDecoderJ2kStaticParametersInternal_t* parameters);
    // Reads from position 0; returns a new header (the caller owns it) with the input standing
    // on the first byte of the codestream. Refusals throw JP2Exception.
    HeaderJP2* Read();
    // Exported from the library (the decoder itself reads the position from the input).
    __attribute__((visibility("default"))) uint64_t GetFirstCodeStreamPos() const;

private:
    struct Box {
        uint64_t start;
        uint64_t length;  // whole box
        uint32_t header;
        uint32_t type;
        uint64_t contents() const { return length - header; }
    };
    // Reads LBox/TBox(/XLBox) at the current position inside [.., end).
    Box ReadBoxHeader(uint64_t end);
    bool ReadFileTypeBox();
    void ReadHeaderBox(uint64_t start, uint64_t length);
    void ReadResolutionBox(uint64_t start, uint64_t length);
    void ReadUUIDInfoBox(uint64_t start, uint64_t length);
    uint32_t ReadAssociationBox(uint64_t start, uint64_t length, int depth);
    void ReadContiguousCodeStreamBox(uint64_t start, uint64_t length);
    void ReadXMLBox(uint64_t length);
    void ReadUUIDBox(uint64_t length);
    void ReadReaderRequirementBox(uint64_t length);
    void ReadIntellectualPropertyBox(uint64_t) {}
    void ReadIMF();
    std::string ReadText(uint64_t length);
    void CheckAvailable(uint64_t bytes);

    BinaryReader* reader_;
    lumoDecoderJ2kStaticParametersInternal_t* parameters_;
    HeaderJP2* header_ = nullptr;
    J2KDecoderTrace trace_;
    uint64_t firstCodestream_ = 0;
};

uint64_t ReadMask(BinaryReader* reader, int maskLength);

}  // namespace j2k

// Text of a standard feature number of a reader-requirements box ("" for unknown numbers).
__attribute__((visibility("default"))) std::string rreq_standard_flag_to_string(unsigned short flag);

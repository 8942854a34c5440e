// helper_jpeg_load.h - JFIF reader: the JPEG record's header fields and entropy-coded data from a file or a memory block
#pragma once

#include <cstdint>

#include "lumo/lumoJpeg.h"

// The header readers fill jpegMode, jpegFmt, predictor, height, width, bitsPerChannel, quantState
// (zigzag order), huffmanState, scanMap, restartInterval, headerSize (offset of the first data byte
// after SOS) and the application sections: every APPn and COM segment before the scan becomes one
// section whose payload block (length + 1 bytes, zero-terminated) and the section array are newly
// allocated with malloc and owned by the caller (free). Statuses: LUMO_INVALID_FORMAT (17) for any
// fault of the header or a stream that ends before SOS or EOI, LUMO_UNSUPPORTED_FORMAT (18) for
// progressive, hierarchical and arithmetic frames. Any failed call, of the header or of the data after
// it, hands out no sections: exifSections and exifSectionsCount keep their earlier values.
// The data loaders take the bytes from headerSize to the end (EOI included) into bytestream, whose
// capacity is bytestreamSize: a null buffer is LUMO_INVALID_VALUE (7), data longer than the
// capacity or a headerSize at or past the end LUMO_INVALID_SIZE (9); a failed load leaves
// bytestreamSize as it was. A file that cannot be opened is LUMO_IO_ERROR (16).
lumoStatus_t lumoJfifLoadFromFile(const char* path, lumoJfifInfo_t* info);
lumoStatus_t lumoJfifHeaderLoadFromFile(const char* path, lumoJfifInfo_t* info);
// Data only, at the headerSize of an earlier header read; the tables are not touched.
lumoStatus_t lumoJfifBytestreamLoadFromFile(const char* path, lumoJfifInfo_t* info);
lumoStatus_t lumoJfifLoadFromMemory(const unsigned char* data, uint32_t size, lumoJfifInfo_t* info);
// The header without application sections (exifSectionsCount 0); bytestream then points into the
// caller's block, nothing is copied.
lumoStatus_t lumoJfifLoadFromMemoryNoCopyData(const unsigned char* data, uint32_t size, lumoJfifInfo_t* info);
lumoStatus_t lumoJfifHeaderLoadFromMemory(const unsigned char* data, uint32_t size, lumoJfifInfo_t* info);
// Data only, at the headerSize of an earlier header read; source and destination may overlap.
lumoStatus_t lumoJfifBytestreamLoadFromMemory(const unsigned char* data, uint32_t size, lumoJfifInfo_t* info);

// helper_jpeg_store.h - JFIF writer: a filled JPEG record as a complete JPEG stream in memory or in a file
#pragma once

#include <cstdint>

#include "lumo/lumoJpeg.h"

// Header segments built from the record, then its entropy-coded data unchanged (which must end
// with EOI). size: in, the capacity of dst; out, the bytes written. LUMO_INSUFFICIENT_HOST_MEMORY
// when the stream does not fit (dst and *size untouched), LUMO_INVALID_VALUE for a record the
// writer cannot express, LUMO_INTERNAL_ERROR on any other failure.
lumoStatus_t lumoJfifStoreToMemory(unsigned char* dst, unsigned* size, const lumoJfifInfo_t* info);
// The same stream into a file (truncated first). LUMO_IO_ERROR on any failure, LUMO_INVALID_VALUE
// for a record the writer cannot express (no file is touched then).
lumoStatus_t lumoJfifStoreToFile(const char* path, const lumoJfifInfo_t* info);

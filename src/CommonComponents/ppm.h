// ppm.h - reading and writing binary PGM/PPM images (8- and 16-bit samples, one or three channels)
#pragma once

class BaseAllocator;

// Reads a whole "P5"/"P6" image (16-bit samples big-endian in the file) or a "P15"/"P16" image
// (16-bit samples little-endian) into memory taken from `allocator`. Rows are `wPitch` bytes:
// width x bytes per sample rounded up to BaseAllocator::getAlignment(), times the channels.
// 16-bit samples come out in host order. A file of another magic is not an error: `channels`
// becomes 0 and nothing is allocated. False, with a message on the log and nothing allocated,
// for a missing file, a malformed or truncated header, sizes out of range or missing rows.
// The caller owns *data and frees it through the same allocator.
bool loadPPM(const char* file, void** data, BaseAllocator* allocator, unsigned int& width, unsigned int& wPitch,
             unsigned int& height, unsigned int& bitsPerPixel, unsigned int& channels);

// Reads only the size of a "P5"/"P6" image; false for any other file.
bool getFileParameters(const char* file, unsigned int& width, unsigned int& height);

// Writes `height` rows of `width` pixels from `data` (rows `wPitch` bytes apart) as "P5" (one
// channel) or "P6" (three channels) with maxval 2^bitsPerPixel - 1; samples of 9 to 16 bits are
// taken as 16-bit host-order words and written big-endian. False when the file cannot be written
// or the channel count or bit depth is not supported.
bool savePPM(const char* file, const unsigned char* data, unsigned int width, unsigned int wPitch, unsigned int height,
             int bitsPerPixel, unsigned int channels);

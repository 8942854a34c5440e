// RawProcessorLayout.h - the buffer layout the processing thread's parts share: ring slots, room for file headers
// and JPEG tables in every pool buffer, and row widths
#pragma once

namespace {

constexpr int kRingSlots = 20;
constexpr unsigned kHeaderRoom = 64;  // room for a PGM header in every pool buffer
// Room for a JPEG's markers and tables (about 600 bytes of quantisation and Huffman tables) in every
// pool buffer: in a small region they outweigh the pixels, and a frame whose JPEG does not fit is lost.
constexpr unsigned kJpegRoom = 4096;

inline unsigned alignedWidth(unsigned width) { return (width + 3u) & ~3u; }

}  // namespace

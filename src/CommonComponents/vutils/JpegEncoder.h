// JpegEncoder.h - baseline JPEG compression of 8-bit RGB or gray host images with libjpeg-turbo into a growing byte vector
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class jpeg_encoder {
public:
    // Compresses a w x h image of `channels` 8-bit samples per pixel (1: gray, stored as RGB
    // with R = G = B; 3: RGB), rows packed, at quality 0 to 100 with the baseline tables and
    // the library's defaults (YCbCr 4:2:0). `out` receives exactly the JPEG stream. False, with
    // `out` empty, for an empty image, a null pointer, another channel count, or a fatal library
    // error (whose line "Error <code> <parameter>" is printed on standard output).
    bool encode(const uint8_t* data, int width, int height, int channels, std::vector<uint8_t>& out, int quality);
    // Into a caller's fixed buffer: not offered; returns false and leaves the buffer alone.
    bool encode(const uint8_t* data, int width, int height, int channels, uint8_t* out, size_t& size, int quality);
};

// JpegEncoder.cpp - libjpeg-turbo compression with a destination that grows a byte vector through a 4096-byte staging block
#include "JpegEncoder.h"

#include <csetjmp>
#include <cstdio>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

namespace {

constexpr size_t kStagingBytes = 4096;

// libjpeg's error manager with a way back out of a fatal error.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf back;
};

// A fatal error prints its line and returns to encode (the library must not continue).
void error_exit(j_common_ptr cinfo) {
    std::printf("Error %d %d\n", cinfo->err->msg_code, cinfo->err->msg_parm.i[0]);
    std::fflush(stdout);
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->back, 1);
}

// The destination: the library writes into the staging block, full blocks and the tail are
// appended to the output vector.
struct VectorDestination {
    jpeg_destination_mgr pub;
    std::vector<uint8_t>* out;
    std::vector<uint8_t>* staging;
};

void init_destination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
    d->out->clear();
    d->pub.next_output_byte = d->staging->data();
    d->pub.free_in_buffer = d->staging->size();
}

void append(j_compress_ptr cinfo, VectorDestination* d, size_t bytes) {
    bool failed = false;
    try {
        d->out->insert(d->out->end(), d->staging->begin(), d->staging->begin() + static_cast<std::ptrdiff_t>(bytes));
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    if (failed) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
    append(cinfo, d, d->staging->size());
    d->pub.next_output_byte = d->staging->data();
    d->pub.free_in_buffer = d->staging->size();
    return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
    append(cinfo, d, d->staging->size() - d->pub.free_in_buffer);
}

}  // namespace

bool jpeg_encoder::encode(const uint8_t* data, int width, int height, int channels, std::vector<uint8_t>& out,
                          int quality) {
    out.clear();
    // Only gray and RGB rows are read; other counts would read past the caller's rows.
    if (data == nullptr || width <= 0 || height <= 0 || (channels != 1 && channels != 3)) return false;

    // Everything with a destructor lives before the jump point.
    std::vector<uint8_t> staging;
    std::vector<uint8_t> rgbRow;
    try {
        staging.resize(kStagingBytes);
        if (channels == 1) rgbRow.resize(static_cast<size_t>(width) * 3);
    } catch (const std::bad_alloc&) {
        return false;
    }

    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    VectorDestination dest{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = error_exit;
    if (setjmp(err.back)) {
        jpeg_destroy_compress(&cinfo);
        out.clear();
        return false;
    }
    jpeg_create_compress(&cinfo);
    dest.pub.init_destination = init_destination;
    dest.pub.empty_output_buffer = empty_output_buffer;
    dest.pub.term_destination = term_destination;
    dest.out = &out;
    dest.staging = &staging;
    cinfo.dest = &dest.pub;

    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);

    const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(channels);
    while (cinfo.next_scanline < cinfo.image_height) {
        const uint8_t* src = data + static_cast<size_t>(cinfo.next_scanline) * stride;
        JSAMPROW row;
        if (channels == 1) {
            for (int x = 0; x < width; ++x) {
                rgbRow[size_t(x) * 3] = rgbRow[size_t(x) * 3 + 1] = rgbRow[size_t(x) * 3 + 2] = src[x];
            }
            row = rgbRow.data();
        } else {
            row = const_cast<JSAMPROW>(src);
        }
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

bool jpeg_encoder::encode(const uint8_t*, int, int, int, uint8_t*, size_t&, int) { return false; }

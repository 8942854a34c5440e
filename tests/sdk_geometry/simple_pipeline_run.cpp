// simple_pipeline_run.cpp - runs the simple pipeline on one packed frame for the reference script:
//   simple_pipeline_run WIDTH HEIGHT PATTERN WIDE INPUT.raw TABLES.bin OUTPUT.nv12
// TABLES.bin: 4096 uint16 input table, 4 float gains (R, G1, G2, B), 12 float matrix,
// 3 int32 white levels, 4096 uint8 output table. The packed rows are 3 * WIDTH / 2 bytes apart.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cuda_runtime.h>

#include "lumoSDK.h"

namespace {
// Appends the file to out in blocks of up to 64 KiB. False means only that the file could not be
// opened; an empty file gives true and leaves out as it was.
bool ReadAll(const char* path, std::vector<unsigned char>& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    // The program name and seven arguments. Each stage that can fail has an exit code of its own,
    // from 2 here to 8 for the output file, so the calling script can tell where a run stopped.
    if (argc != 8) {
        std::fprintf(stderr, "usage: simple_pipeline_run W H PATTERN WIDE in.raw tables.bin out.nv12\n");
        return 2;
    }
    const unsigned w = unsigned(std::atoi(argv[1])), h = unsigned(std::atoi(argv[2]));
    const int pattern = std::atoi(argv[3]);
    unsigned char wide = static_cast<unsigned char>(std::atoi(argv[4]));
    std::vector<unsigned char> raw, tables;
    if (!ReadAll(argv[5], raw) || !ReadAll(argv[6], tables)) return 3;
    lumoLut_12_t input;
    lumoWhiteBalance_t wb;
    lumoBaseColorCorrection_t cc;
    lumoLut_12_8_t output;
    // By the layout above this is 8192 + 16 + 48 + 12 + 4096 = 12364 bytes. The size must match
    // exactly, which keeps the copies below inside the buffer.
    const size_t need = sizeof(input.lut) + 16 + sizeof(cc.matrix) + sizeof(cc.whiteLevel) + sizeof(output.lut);
    if (tables.size() != need) return 4;
    const unsigned char* p = tables.data();
    // p moves on after each copy, so the order of these statements is the order of the blocks in
    // the file.
    std::memcpy(input.lut, p, sizeof(input.lut)), p += sizeof(input.lut);
    float g[4];
    std::memcpy(g, p, 16), p += 16;
    wb = lumoWhiteBalance_t{g[0], g[1], g[2], g[3], static_cast<lumoBayerPattern_t>(pattern)};
    std::memcpy(cc.matrix, p, sizeof(cc.matrix)), p += sizeof(cc.matrix);
    std::memcpy(cc.whiteLevel, p, sizeof(cc.whiteLevel)), p += sizeof(cc.whiteLevel);
    std::memcpy(output.lut, p, sizeof(output.lut));

    lumoRawImportCreateParam_t s1{static_cast<lumoRawFormat_t>(0), &wide};
    lumoImageFilterCreate_t s2{LUMO_LUT_12_12, nullptr}, s3{static_cast<lumoImageFilterType_t>(34), nullptr};
    lumoDebayerCreateParam_t s4{static_cast<lumoDebayerType_t>(1)};
    lumoImageFilterCreate_t s5{static_cast<lumoImageFilterType_t>(33), nullptr}, s6{LUMO_LUT_12_8, nullptr};
    lumoSDIExportToCreateParam_t s7{static_cast<lumoSDIFormat_t>(4), nullptr};
    // The run array below repeats these component numbers entry by entry. The four filters, in
    // places 2, 3, 5 and 6, get input, wb, cc and output there.
    lumoPipelineParam_t create[7] = {{static_cast<lumoComponentType_t>(1), &s1, 16},
                                     {static_cast<lumoComponentType_t>(16), &s2, 16},
                                     {static_cast<lumoComponentType_t>(16), &s3, 16},
                                     {static_cast<lumoComponentType_t>(14), &s4, 4},
                                     {static_cast<lumoComponentType_t>(16), &s5, 16},
                                     {static_cast<lumoComponentType_t>(16), &s6, 16},
                                     {static_cast<lumoComponentType_t>(10), &s7, 16}};
    lumoSimplePipelineHandle_t pipe = nullptr;
    if (lumoSimplePipelineCreate(&pipe, create, 7, w, h) != LUMO_OK) return 5;
    // Two 12-bit samples share three bytes, so 1920 pixels take 2880.
    const unsigned pitch = w * 3 / 2;
    void *src = nullptr, *dst = nullptr;
    // NV12 is a full luma plane followed by interleaved chroma at half the rows, rounded up: 1920
    // x 1080 takes 2073600 + 1036800 = 3110400 bytes, and 5 rows get 3 chroma rows.
    const size_t dstSize = size_t(w) * h + size_t(w) * ((h + 1) / 2);
    // Managed memory can be reached from the host, so the memcpy below and the fwrite at the end
    // use these pointers without a device copy.
    if (cudaMallocManaged(&src, raw.size()) != cudaSuccess || cudaMallocManaged(&dst, dstSize) != cudaSuccess) return 6;
    std::memcpy(src, raw.data(), raw.size());
    lumoRawImportTransformParam_t t1{pitch};
    // The same pattern number as in wb, so white balance and debayering assume one mosaic layout.
    lumoDebayerTransformParam_t t4{static_cast<lumoBayerPattern_t>(pattern)};
    lumoPipelineParam_t run[7] = {{static_cast<lumoComponentType_t>(1), &t1, sizeof(t1)},
                                  {static_cast<lumoComponentType_t>(16), &input, sizeof(input)},
                                  {static_cast<lumoComponentType_t>(16), &wb, sizeof(wb)},
                                  {static_cast<lumoComponentType_t>(14), &t4, sizeof(t4)},
                                  {static_cast<lumoComponentType_t>(16), &cc, sizeof(cc)},
                                  {static_cast<lumoComponentType_t>(16), &output, sizeof(output)},
                                  {static_cast<lumoComponentType_t>(10), nullptr, 0}};
    const lumoStatus_t s = lumoSimplePipelineTransform(pipe, run, 7, w, h, src, raw.size(), dst, dstSize);
    if (s != LUMO_OK) {
        std::fprintf(stderr, "transform: %d\n", int(s));
        return 7;
    }
    FILE* f = std::fopen(argv[7], "wb");
    if (!f || std::fwrite(dst, 1, dstSize, f) != dstSize) return 8;
    std::fclose(f);
    cudaFree(src);
    cudaFree(dst);
    lumoSimplePipelineDestroy(pipe);
    return 0;
}

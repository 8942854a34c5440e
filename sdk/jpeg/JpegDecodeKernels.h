// JpegDecodeKernels.h - the decoder's kernels for the CPU device: marker and stuffing removal with segment offsets,
// Huffman decoding of one restart segment into dequantisable blocks with the DC prediction undone, and the inverse
// DCT with chroma replication and colour conversion of one MCU row. This file holds the frame's MCU layout that
// every stage reads and the fused road; the stages are in JpegDecodeUnstuff.h, JpegDecodeHuffman.h,
// JpegDecodeStaged.h and JpegDecodeReconstruct.h.
#pragma once

#include <cuda_kernel.h>

#include <cstdint>
#include <cstring>

#include "JpegDctMath.h"
#include "JpegHuffmanDecode.h"
#include "JpegTables.h"

namespace jpegdecode {

// Value of the error word while every segment decoded cleanly.
constexpr uint32_t kNoError = 4096;

// MCU layout of a frame: blocks per MCU, first block and block count of each component, the luma
// factors, and for each scan position its component and DC/AC table ids.
struct McuLayout {
    unsigned components = 1;
    unsigned blocksPerMcu = 1;
    unsigned hLuma = 1, vLuma = 1;
    unsigned firstBlock[3] = {0, 0, 0};
    unsigned blockCount[3] = {1, 0, 0};
    unsigned scanComponent[3] = {0, 1, 2};
    unsigned dcTable[3] = {0, 0, 0};
    unsigned acTable[3] = {0, 0, 0};
    unsigned quantTable[3] = {0, 0, 0};
};

}  // namespace jpegdecode

// The decoder's stages, each in its own file.
#include "JpegDecodeUnstuff.h"

#include "JpegDecodeHuffman.h"

#include "JpegDecodeStaged.h"

#include "JpegDecodeReconstruct.h"

namespace jpegdecode {

// Whether the fused road takes the copy compiled for AVX2 (x86-64 hosts whose processor has it) or the NEON one
// (aarch64 hosts), unless the base launchers were asked for.
bool DecodeUseAvx2();
bool DecodeUseNeon();

}  // namespace jpegdecode

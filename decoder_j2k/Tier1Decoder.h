// Tier1Decoder.h - embedded block decoding of code-blocks (ISO/IEC 15444-1 Annex D: the MQ
// decoder, the three coding passes and the six code-block style bits, Annex C for the MQ
// coder) with region-of-interest de-scaling (Annex H) and dequantisation (Annex E), one work
// item per code-block
#pragma once

#include <cstdint>
#include <vector>

#include <cuda_runtime.h>

namespace j2k {

// One code-block as Tier-1 reads it.
struct CodeblockDeviceInfo {
    const unsigned char* data;  // compressed bytes (followed by 0xFF 0xFF)
    int length;
    int width, height;
    int stride;  // row length of the output, in samples
    int missingMsbs;
    int passes;
    int orientation;  // 0 LL, 1 HL, 2 LH, 3 HH
    int magnitudeBitplanes;  // Mb, the region-of-interest shift included
    int codeblockStyle;
    int roiShift;
    float scale;  // step size (irreversible) or 1
    int segmentCount;  // codeword segments (1 unless TERMALL or BYPASS split them)
    void* output;  // int32 (reversible) or float samples
    const int* segmentLengths;  // segmentCount lengths, or null
    uint16_t* state;  // the GPU form's working state of the code-block (Tier1StateWords words), or null
};

// Words of the GPU form's working state of a w x h code-block: one 16-bit word a column of each
// stripe of four rows, with a border word around.
constexpr int Tier1StateWords(int w, int h) { return ((h + 3) / 4 + 2) * (w + 2); }
static_assert(sizeof(CodeblockDeviceInfo) == 80, "a record fills 80 bytes, as the decoder's plan counts them");

// Decodes one code-block into its output (reversible: integers; otherwise floats times scale,
// reconstructed at the middle of the last decoded interval). `scratch` holds at least
// (width + 2) * (height + 2) state words and width * height magnitudes.
void DecodeCodeblock(const CodeblockDeviceInfo& cb, bool reversible, uint32_t* scratchState, int32_t* scratchData);

// DecodeCodeblock's build for this host as it stands (see below): a caller that decodes many
// code-blocks takes it once and calls it for each.
using CodeblockDecoder = void (*)(const CodeblockDeviceInfo& cb, bool reversible, uint32_t* scratchState,
                                  int32_t* scratchData);
CodeblockDecoder Tier1CodeblockDecoder();

// Where the host has AVX2, BMI2 and LZCNT a second build of the decoder runs (the same samples);
// `force` true keeps to the first build (for tests of both).
void Tier1DecoderForceBaseInstructionSet(bool force);

// All code-blocks of `count` records in one launch on the device's workers, largest first.
cudaError_t DecodeAllCodeblocks(const CodeblockDeviceInfo* records, int count, bool reversible, cudaStream_t stream);

// The GPU form: a thread a code-block, up to 128 threads a block, the kernel instance by the key
// (h / 4 + 2) (w + 2) of the code-block size given; each record's `state` holds the instance's
// capacity (Tier1StateCapacity). Returns the status of the last runtime call.
cudaError_t DecodeAllCodeblocksGPU(int count, CodeblockDeviceInfo* records, long long* counters, int codeblockWidth,
                                   int codeblockHeight, bool reversible, cudaStream_t stream);
// Launches the instance for code-blocks of the given size with no work (at least one block of 128
// threads, none decoding) on `stream` and waits for it: the GPU form's warm-up.
cudaError_t PrepareKernel(int count, CodeblockDeviceInfo* records, int codeblockWidth, int codeblockHeight,
                          cudaStream_t stream);
// The state words a thread of the instance for code-blocks of w x h samples has.
int Tier1StateCapacity(int codeblockWidth, int codeblockHeight);

}  // namespace j2k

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
    void* output;  // int32 (reversible) or float samples
    int segmentCount;  // codeword segments (1 unless TERMALL or BYPASS split them)
    const int* segmentLengths;  // segmentCount lengths, or null
};

// Decodes one code-block into its output (reversible: integers; otherwise floats times scale,
// reconstructed at the middle of the last decoded interval). `scratch` holds at least
// (width + 2) * (height + 2) state words and width * height magnitudes.
void DecodeCodeblock(const CodeblockDeviceInfo& cb, bool reversible, uint32_t* scratchState, int32_t* scratchData);

// Where the host has AVX2, BMI2 and LZCNT a second build of the decoder runs (the same samples);
// `force` true keeps to the first build (for tests of both).
void Tier1DecoderForceBaseInstructionSet(bool force);

// All code-blocks of `count` records in one launch on the device's workers, largest first.
cudaError_t DecodeAllCodeblocks(const CodeblockDeviceInfo* records, int count, bool reversible, cudaStream_t stream);

}  // namespace j2k

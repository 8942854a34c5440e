// JpegDecodeAvx2.cpp - the decoder's reconstruction and segment walk compiled for AVX2 (x86-64 hosts); no fused
// multiply-add, so it writes the bytes of the base build
#include <cuda_kernel.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "JpegBlockSeparator.h"
#include "JpegDecodeKernels.h"
#include "JpegStagesIsa.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"
#include "core_common/VectorIsa.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace jpegdecode {

#if LUMO_X86_GCC
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,lzcnt")
#define JPEG_DECODE_AVX2 1
namespace avx2_isa {
#include "JpegReconstruct.inc"
#include "JpegSegmentWalk.inc"
}  // namespace avx2_isa
#undef JPEG_DECODE_AVX2
#pragma GCC pop_options

bool DecodeUseAvx2() { return JpegUseAvx2(); }
void DecodeReconstructAvx2(Output kind, const HuffmanDecodeKernel& kernel, const ReconstructArgs& args,
                           unsigned segments, unsigned perGroup) {
    avx2_isa::DecodeReconstruct(kind, kernel, args, segments, perGroup);
}
}  // namespace jpegdecode
void WalkSegmentsAvx2(const SegmentWalk& walk) { jpegdecode::avx2_isa::WalkSegments(walk); }
void WalkDecodeReconstructAvx2(jpegdecode::Output kind, const jpegdecode::HuffmanDecodeKernel& kernel,
                               const jpegdecode::ReconstructArgs& args, unsigned segments, unsigned perGroup,
                               const SegmentWalk& walk) {
    jpegdecode::avx2_isa::WalkDecodeReconstruct(kind, kernel, args, segments, perGroup, walk);
}
void ChainDecodeReconstructAvx2(jpegdecode::Output kind, const jpegdecode::HuffmanDecodeKernel& kernel,
                                const jpegdecode::ReconstructArgs& args, unsigned segments, unsigned perGroup) {
    jpegdecode::avx2_isa::ChainDecodeReconstruct(kind, kernel, args, segments, perGroup);
}
namespace jpegdecode {
#else
bool DecodeUseAvx2() { return false; }
void DecodeReconstructAvx2(Output kind, const HuffmanDecodeKernel& kernel, const ReconstructArgs& args,
                           unsigned segments, unsigned perGroup) {
    DecodeReconstructBase(kind, kernel, args, segments, perGroup);
}
}  // namespace jpegdecode
void WalkSegmentsAvx2(const SegmentWalk& walk) { WalkSegmentsBase(walk); }
void WalkDecodeReconstructAvx2(jpegdecode::Output kind, const jpegdecode::HuffmanDecodeKernel& kernel,
                               const jpegdecode::ReconstructArgs& args, unsigned segments, unsigned perGroup,
                               const SegmentWalk& walk) {
    WalkDecodeReconstructBase(kind, kernel, args, segments, perGroup, walk);
}
void ChainDecodeReconstructAvx2(jpegdecode::Output kind, const jpegdecode::HuffmanDecodeKernel& kernel,
                                const jpegdecode::ReconstructArgs& args, unsigned segments, unsigned perGroup) {
    ChainDecodeReconstructBase(kind, kernel, args, segments, perGroup);
}
namespace jpegdecode {
#endif

namespace base_isa {
#include "JpegReconstruct.inc"
#include "JpegSegmentWalk.inc"
}  // namespace base_isa

void DecodeReconstructBase(Output kind, const HuffmanDecodeKernel& kernel, const ReconstructArgs& args,
                           unsigned segments, unsigned perGroup) {
    base_isa::DecodeReconstruct(kind, kernel, args, segments, perGroup);
}
void HuffmanDecodeKernel::operator()(size_t s) const { DecodeSegment(s); }

}  // namespace jpegdecode

void WalkSegmentsBase(const SegmentWalk& walk) { jpegdecode::base_isa::WalkSegments(walk); }
void WalkDecodeReconstructBase(jpegdecode::Output kind, const jpegdecode::HuffmanDecodeKernel& kernel,
                               const jpegdecode::ReconstructArgs& args, unsigned segments, unsigned perGroup,
                               const SegmentWalk& walk) {
    jpegdecode::base_isa::WalkDecodeReconstruct(kind, kernel, args, segments, perGroup, walk);
}
void ChainDecodeReconstructBase(jpegdecode::Output kind, const jpegdecode::HuffmanDecodeKernel& kernel,
                                const jpegdecode::ReconstructArgs& args, unsigned segments, unsigned perGroup) {
    jpegdecode::base_isa::ChainDecodeReconstruct(kind, kernel, args, segments, perGroup);
}

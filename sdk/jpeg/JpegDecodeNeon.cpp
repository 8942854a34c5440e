// JpegDecodeNeon.cpp - the decoder's reconstruction and segment walk compiled with the NEON forms of the inverse
// transform, the narrowing to samples and the colour conversion (aarch64 hosts); no fused multiply-add, so it writes
// the bytes of the base build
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

#if LUMO_NEON
#include <arm_neon.h>

namespace jpegdecode {
#define JPEG_DECODE_NEON 1
namespace neon_isa {
#include "JpegReconstruct.inc"
#include "JpegSegmentWalk.inc"
}  // namespace neon_isa
#undef JPEG_DECODE_NEON

bool DecodeUseNeon() { return JpegUseNeon(); }
void DecodeReconstructNeon(Output kind, const HuffmanDecodeKernel& kernel, const ReconstructArgs& args,
                           unsigned segments, unsigned perGroup) {
    neon_isa::DecodeReconstruct(kind, kernel, args, segments, perGroup);
}
}  // namespace jpegdecode

void WalkDecodeReconstructNeon(jpegdecode::Output kind, const jpegdecode::HuffmanDecodeKernel& kernel,
                               const jpegdecode::ReconstructArgs& args, unsigned segments, unsigned perGroup,
                               const SegmentWalk& walk) {
    jpegdecode::neon_isa::WalkDecodeReconstruct(kind, kernel, args, segments, perGroup, walk);
}
void ChainDecodeReconstructNeon(jpegdecode::Output kind, const jpegdecode::HuffmanDecodeKernel& kernel,
                                const jpegdecode::ReconstructArgs& args, unsigned segments, unsigned perGroup) {
    jpegdecode::neon_isa::ChainDecodeReconstruct(kind, kernel, args, segments, perGroup);
}

#else

namespace jpegdecode {
bool DecodeUseNeon() { return false; }
void DecodeReconstructNeon(Output kind, const HuffmanDecodeKernel& kernel, const ReconstructArgs& args,
                           unsigned segments, unsigned perGroup) {
    DecodeReconstructBase(kind, kernel, args, segments, perGroup);
}
}  // namespace jpegdecode

void WalkDecodeReconstructNeon(jpegdecode::Output kind, const jpegdecode::HuffmanDecodeKernel& kernel,
                               const jpegdecode::ReconstructArgs& args, unsigned segments, unsigned perGroup,
                               const SegmentWalk& walk) {
    WalkDecodeReconstructBase(kind, kernel, args, segments, perGroup, walk);
}
void ChainDecodeReconstructNeon(jpegdecode::Output kind, const jpegdecode::HuffmanDecodeKernel& kernel,
                                const jpegdecode::ReconstructArgs& args, unsigned segments, unsigned perGroup) {
    ChainDecodeReconstructBase(kind, kernel, args, segments, perGroup);
}

#endif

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
}  // namespace jpegdecode

const DecodeRoads& DecodeRoadsNeon() {
    using namespace jpegdecode::neon_isa;
    static constexpr DecodeRoads roads{DecodeReconstruct, WalkDecodeReconstruct, ChainDecodeReconstruct};
    return roads;
}

#else

namespace jpegdecode {
bool DecodeUseNeon() { return false; }
}  // namespace jpegdecode

const DecodeRoads& DecodeRoadsNeon() { return DecodeRoadsBase(); }

#endif

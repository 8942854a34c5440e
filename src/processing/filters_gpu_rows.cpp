// filters_gpu_rows.cpp - the bilateral filter's row pass for the base instruction set
#define BILATERAL_ROWS_NS base
#include "bilateral_kernel.h"

namespace gpu {
namespace bilateral {

void rowsBase(const device::GMat& src, const device::GMat& dst, const Params& p, int y0, int y1) {
    switch (src.type) {
        case GPU_MAT_16U:
            base::rows<uint16_t>(src, dst, p, y0, y1);
            break;
        case GPU_MAT_32F:
            base::rows<float>(src, dst, p, y0, y1);
            break;
        case GPU_MAT_32S:
            base::rows<int32_t>(src, dst, p, y0, y1);
            break;
        default:
            break;
    }
}

}  // namespace bilateral
}  // namespace gpu

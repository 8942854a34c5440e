// npp_common.cpp - the NPP stream and the memory checks every function makes
#include "npp_common.h"

#include <atomic>

namespace nppcpu {

namespace {
std::atomic<cudaStream_t> g_stream{nullptr};

bool isDevice(const void* p) {
    cudaPointerAttributes a{};
    if (cudaPointerGetAttributes(&a, p) != cudaSuccess) {
        (void)cudaGetLastError();
        return false;
    }
    return a.type == cudaMemoryTypeDevice || a.type == cudaMemoryTypeManaged;
}
}  // namespace

cudaStream_t stream() { return g_stream.load(); }

bool deviceSpan(const void* base, long long step, long long rows, long long rowBytes) {
    if (rows <= 0 || rowBytes <= 0) return true;
    const unsigned char* first = static_cast<const unsigned char*>(base);
    const unsigned char* last = first + (rows - 1) * step + rowBytes - 1;
    return isDevice(first) && isDevice(last);
}

NppStatus checkImage(const void* p, int step, int width, int height, int bytesPerPixel) {
    if (p == nullptr) return NPP_NULL_POINTER_ERROR;
    if (width <= 0 || height <= 0) return NPP_SIZE_ERROR;
    const long long rowBytes = static_cast<long long>(width) * bytesPerPixel;
    if (step <= 0 || step < rowBytes) return NPP_STEP_ERROR;
    if (!deviceSpan(p, step, height, rowBytes)) return NPP_CUDA_KERNEL_EXECUTION_ERROR;
    return NPP_SUCCESS;
}

}  // namespace nppcpu

NppStatus nppSetStream(cudaStream_t stream) {
    nppcpu::g_stream.store(stream);
    return NPP_SUCCESS;
}

cudaStream_t nppGetStream(void) { return nppcpu::stream(); }

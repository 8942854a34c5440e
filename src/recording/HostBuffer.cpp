// HostBuffer.cpp - host frame buffers and the row copy helper
#include "HostBuffer.h"

#include <cstring>

void HostBuffer::init(size_t size, int planes) {
    planeSize = size;
    mem.resize(planes > 0 ? static_cast<size_t>(planes) : 0u);
    for (std::vector<uint8_t>& plane : mem) plane.resize(size);
}

void HostBuffer::release() { std::vector<std::vector<uint8_t>>().swap(mem); }

uint8_t* HostBuffer::item(int index) {
    if (index < 0 || index >= channels()) return nullptr;
    return mem[static_cast<size_t>(index)].data();
}

void* memcpy2d(void* dst, int rowBytes, void* src, int srcPitch, int rows) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    uint8_t* last = d;
    if (rowBytes <= 0) return dst;
    for (int r = 0; r < rows; ++r) {
        last = d + static_cast<ptrdiff_t>(r) * rowBytes;
        std::memcpy(last, s + static_cast<ptrdiff_t>(r) * srcPitch, static_cast<size_t>(rowBytes));
    }
    return last;
}

// texture.cpp - texture objects: validated sampler records over arrays, linear and pitched device memory
#include "internal.h"

#include <mutex>
#include <new>
#include <unordered_set>

using namespace cudacpu::internal;
using cudacpu::TextureRecord;

namespace {

struct Textures {
    std::mutex mutex;
    std::unordered_set<const void*> live;
};

Textures& textures() {
    static Textures* t = new Textures;  // lives as long as the process
    return *t;
}

bool validMode(const cudaTextureAddressMode& m) {
    const int v = rawEnum(m);
    return v >= cudaAddressModeWrap && v <= cudaAddressModeBorder;
}

cudaError_t describe(const cudaResourceDesc& res, TextureRecord& r) {
    int channels = 0;
    size_t elem = 0;
    cudaChannelFormatKind kind = cudaChannelFormatKindNone;
    switch (rawEnum(res.resType)) {
        case cudaResourceTypeArray: {
            cudaArray* a = findArray(res.res.array.array);
            if (!a) return cudaErrorInvalidValue;
            elem = channelElementBytes(a->desc, &channels);
            kind = a->desc.f;
            r.base = a->data;
            r.width = int(a->width);
            r.height = int(a->height);
            r.depth = int(a->depth);
            r.pitch = a->pitch;
            r.slicePitch = a->slicePitch;
            break;
        }
        case cudaResourceTypeLinear: {
            const auto& l = res.res.linear;
            elem = channelElementBytes(l.desc, &channels);
            if (elem == 0) return cudaErrorInvalidChannelDescriptor;
            kind = l.desc.f;
            const size_t width = l.sizeInBytes / elem;
            if (!l.devPtr || width == 0 || width > (size_t(1) << 27)) return cudaErrorInvalidValue;
            if (checkDeviceRange(l.devPtr, width * elem) != cudaSuccess) return cudaErrorInvalidValue;
            r.base = static_cast<const unsigned char*>(l.devPtr);
            r.width = int(width);
            r.height = r.depth = 1;
            r.pitch = r.slicePitch = width * elem;
            break;
        }
        case cudaResourceTypePitch2D: {
            const auto& p = res.res.pitch2D;
            elem = channelElementBytes(p.desc, &channels);
            if (elem == 0) return cudaErrorInvalidChannelDescriptor;
            kind = p.desc.f;
            if (!p.devPtr || p.width == 0 || p.height == 0 || p.width > 131072 || p.height > 65000)
                return cudaErrorInvalidValue;
            // The texture unit reads rows aligned as the device's pitch alignment demands.
            if (uintptr_t(p.devPtr) % 32 != 0 || p.pitchInBytes % 32 != 0 || p.pitchInBytes < p.width * elem ||
                p.pitchInBytes > 2097120)
                return cudaErrorInvalidValue;
            if (checkDeviceRange(p.devPtr, (p.height - 1) * p.pitchInBytes + p.width * elem) != cudaSuccess)
                return cudaErrorInvalidValue;
            r.base = static_cast<const unsigned char*>(p.devPtr);
            r.width = int(p.width);
            r.height = int(p.height);
            r.depth = 1;
            r.pitch = p.pitchInBytes;
            r.slicePitch = p.pitchInBytes * p.height;
            break;
        }
        case cudaResourceTypeMipmappedArray:
            return cudaErrorNotSupported;
        default:
            return cudaErrorInvalidValue;
    }
    if (elem == 0) return cudaErrorInvalidChannelDescriptor;
    r.channels = channels;
    r.elementBytes = int(elem);
    r.channelBytes = int(elem) / channels;
    r.kind = kind;
    return cudaSuccess;
}

}  // namespace

CUDART_FN cudaError_t cudaCreateTextureObject(cudaTextureObject_t* pTexObject, const cudaResourceDesc* pResDesc,
                                              const cudaTextureDesc* pTexDesc,
                                              const cudaResourceViewDesc* pResViewDesc) {
    if (!pTexObject || !pResDesc || !pTexDesc) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (cudaError_t e = sticky()) return fail(e);
    if (pResViewDesc) return fail(cudaErrorNotSupported);
    TextureRecord r{};
    if (cudaError_t e = describe(*pResDesc, r)) return fail(e);
    const cudaTextureDesc& t = *pTexDesc;
    for (int i = 0; i < 3; ++i)
        if (!validMode(t.addressMode[i])) return fail(cudaErrorInvalidValue);
    const int filter = rawEnum(t.filterMode), read = rawEnum(t.readMode);
    if (filter != cudaFilterModePoint && filter != cudaFilterModeLinear) return fail(cudaErrorInvalidValue);
    if (read != cudaReadModeElementType && read != cudaReadModeNormalizedFloat) return fail(cudaErrorInvalidValue);
    if (r.kind == cudaChannelFormatKindFloat && r.channelBytes != 4) return fail(cudaErrorNotSupported);
    if (t.readMode == cudaReadModeNormalizedFloat && r.kind != cudaChannelFormatKindFloat && r.channelBytes == 4)
        return fail(cudaErrorInvalidNormSetting);
    r.readMode = r.kind == cudaChannelFormatKindFloat ? cudaReadModeElementType : t.readMode;
    r.returnsFloat = r.kind == cudaChannelFormatKindFloat || r.readMode == cudaReadModeNormalizedFloat;
    if (t.filterMode == cudaFilterModeLinear && !r.returnsFloat) return fail(cudaErrorInvalidFilterSetting);
    if (cudaError_t e = takeFault(Fault::Texture)) return fail(e);
    r.filter = t.filterMode;
    r.normalized = t.normalizedCoords ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
        cudaTextureAddressMode m = t.addressMode[i];
        // Wrap and mirror need normalised coordinates; otherwise the unit clamps.
        if (!r.normalized && (m == cudaAddressModeWrap || m == cudaAddressModeMirror)) m = cudaAddressModeClamp;
        r.mode[i] = m;
    }
    for (int i = 0; i < 4; ++i) r.border[i] = i < r.channels ? t.borderColor[i] : 0.0f;
    r.magic = cudacpu::kTextureMagic;
    TextureRecord* rec = new (std::nothrow) TextureRecord(r);
    if (!rec) return fail(cudaErrorMemoryAllocation);
    Textures& tx = textures();
    try {
        std::lock_guard<std::mutex> lock(tx.mutex);
        tx.live.insert(rec);
    } catch (const std::bad_alloc&) {
        delete rec;
        return fail(cudaErrorMemoryAllocation);
    }
    *pTexObject = cudaTextureObject_t(uintptr_t(rec));
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject) {
    TextureRecord* rec = reinterpret_cast<TextureRecord*>(uintptr_t(texObject));
    // Queued kernels may still sample it.
    flushAll();
    Textures& tx = textures();
    {
        std::lock_guard<std::mutex> lock(tx.mutex);
        if (!rec || tx.live.erase(rec) == 0) return fail(cudaErrorInvalidValue);
    }
    rec->magic = 0;
    delete rec;
    return cudaSuccess;
}

// HostBuffer.h - host frame buffers of one or more planes (the MP4 frame ring's slots) and the row copy helper
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A host frame buffer: planes of equal byte size.
class _Buffer {
public:
    virtual void init(size_t size, int planes) = 0;
    virtual void release() = 0;
    virtual bool empty() = 0;
    virtual bool isEqual(size_t size) = 0;
    virtual int channels() const = 0;
    virtual uint8_t* item(int index) = 0;

protected:
    // Buffers are owned by their concrete type, never deleted through this interface.
    ~_Buffer() = default;
};

class HostBuffer final : public _Buffer {
public:
    // Exactly `planes` planes (extra ones freed, new ones added), each resized to `size` bytes
    // (new bytes zero; a shrink keeps the block).
    void init(size_t size, int planes) override;
    // Frees every plane; the plane size stays.
    void release() override;
    bool empty() override { return mem.empty(); }
    bool isEqual(size_t size) override { return size == planeSize; }
    int channels() const override { return static_cast<int>(mem.size()); }
    // Plane `index`, 0 <= index < channels(); null for any other index.
    uint8_t* item(int index) override;

    std::vector<std::vector<uint8_t>> mem;
    size_t planeSize = 0;
};

// Copies `rows` rows of `rowBytes` bytes from rows `srcPitch` bytes apart into packed rows
// `rowBytes` apart; returns the start of the last destination row written (dst for no row).
void* memcpy2d(void* dst, int rowBytes, void* src, int srcPitch, int rows);

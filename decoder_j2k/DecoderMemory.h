// DecoderMemory.h - the decoder's memory plan: one device and one pinned host allocation whose
// parts are registered afresh by every plan, the quantities the plan is sized from, and the
// number of tiles the device holds at once under the memory limit
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "core/MemSpace.h"
#include "lumo/lumoDecoderJ2k.h"

namespace j2k {

// One allocation and the parts registered over it. Unlike MemSpace, a space can be planned
// again after its commit: a committed allocation that holds the new request is kept.
template <class Allocator>
class PlanSpace {
public:
    PlanSpace() = default;
    ~PlanSpace() { Release(); }
    PlanSpace(const PlanSpace&) = delete;
    PlanSpace& operator=(const PlanSpace&) = delete;

    // Starts a plan: nothing requested; the commit asks for at least `minimum` bytes.
    void Reset(uint64_t minimum) {
        requested_ = 0;
        minimum_ = minimum;
    }
    // `count` elements of T at the running total (each part rounded up to 128 bytes).
    template <class T>
    MemRef<Allocator, T> Register(uint64_t count) {
        if (count > UINT64_MAX / sizeof(T) / 2) LUMO_THROW(LUMO_INVALID_SIZE);
        const uint64_t bytes = MemSpace<Allocator>::RoundUp(count * sizeof(T));
        if (requested_ > UINT64_MAX / 2 - bytes) LUMO_THROW(LUMO_INVALID_SIZE);
        MemRef<Allocator, T> ref(&base_, requested_, count);
        requested_ += bytes;
        return ref;
    }
    // The bytes the plan asks for: the registered total, raised to the minimum.
    uint64_t Requested() const { return std::max(requested_, minimum_); }
    uint64_t Registered() const { return requested_; }
    uint64_t Committed() const { return committed_; }
    void* Base() const { return base_; }

    // Nothing happens for an empty request; an allocation at least as large is kept; a smaller
    // one is replaced when `reallocate` is set, else the allocator's failure status is thrown
    // (the allocation kept).
    // Without `keepBytes`, the old allocation is released before the new one is made, and a
    // failure to make it leaves none. With `keepBytes` leading bytes to carry over, the new one
    // is first tried beside the old; where both do not fit at once, the bytes are staged in host
    // memory, the old one is released and the new one made, and a failure then leaves none (the
    // staged bytes are dropped). A failure to stage (host memory, or a copy) leaves the old one.
    void Commit(bool reallocate, uint64_t keepBytes = 0) {
        const uint64_t need = Requested();
        if (need == 0) return;
        if (base_ != nullptr && committed_ >= need) return;
        if (base_ != nullptr && !reallocate) LUMO_THROW(Allocator::kAllocationFailure);
        const size_t keep = base_ != nullptr ? size_t(std::min(keepBytes, committed_)) : 0;
        if (keep == 0) {
            Release();
            base_ = Allocator::Allocate(need);
            committed_ = need;
            return;
        }
        void* next = nullptr;
        try {
            next = Allocator::Allocate(need);
        } catch (const lumoException& e) {
            if (e.GetStatus() != Allocator::kAllocationFailure) throw;
            (void)cudaGetLastError();  // the failed allocation is answered here, not by a later launch check
        }
        if (next != nullptr) {
            if (cudaMemcpy(next, base_, keep, cudaMemcpyDefault) != cudaSuccess) {
                Allocator::Release(next);
                LUMO_THROW(LUMO_EXECUTION_FAILURE);
            }
            Release();
            base_ = next;
            committed_ = need;
            return;
        }
        std::unique_ptr<unsigned char[]> staged(new (std::nothrow) unsigned char[keep]);
        if (!staged) LUMO_THROW(Allocator::kAllocationFailure);
        if (cudaMemcpy(staged.get(), base_, keep, cudaMemcpyDefault) != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
        Release();
        base_ = Allocator::Allocate(need);
        committed_ = need;
        if (cudaMemcpy(base_, staged.get(), keep, cudaMemcpyDefault) != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
    }
    // Replaces the allocation by one of exactly the request (none for an empty one), made while
    // the old one is still held: false, the old one kept as it was, where it cannot be had.
    // Nothing is carried over. The caller registers the layout of whichever block it holds.
    bool Replace() {
        const uint64_t need = Requested();
        void* next = nullptr;
        if (need > 0) {
            try {
                next = Allocator::Allocate(need);
            } catch (const lumoException& e) {
                if (e.GetStatus() != Allocator::kAllocationFailure) throw;
                (void)cudaGetLastError();  // the failed allocation is answered here, not by a later launch check
                return false;
            }
        }
        Release();
        base_ = next;
        committed_ = next != nullptr ? need : 0;
        return true;
    }
    void Release() noexcept {
        if (base_ != nullptr) Allocator::Release(base_);
        base_ = nullptr;
        committed_ = 0;
    }

private:
    void* base_ = nullptr;
    uint64_t requested_ = 0, minimum_ = 0, committed_ = 0;
};

// Quantities of a plan for images of W x H in tiles of tw x th with code-blocks of cw x ch and C
// components.
struct PlanQuantities {
    uint64_t tiles = 1;  // T: tiles of the image (a side equal to the tile side counts once)
    uint64_t codeblocks = 0;  // K: code-blocks per tile, ((tw / cw) + 5) x ((th / ch) + 5) x C
    uint64_t tilePlane = 0;  // A: samples of one tile plane, rounded up to 256
    uint64_t compressed = 0;  // D: compressed bytes of one slot, 9 x K x T + the stream size
};
PlanQuantities ComputePlanQuantities(unsigned width, unsigned height, unsigned tileWidth, unsigned tileHeight,
                                     unsigned components, unsigned codeblockWidth, unsigned codeblockHeight,
                                     uint64_t streamSize);

// Device bytes of a plan holding `tilesHeld` tiles (0: all) for `batch` images with an output
// of outputWidth x outputHeight in `format`.
uint64_t EstimateDeviceMemorySize(unsigned outputWidth, unsigned outputHeight, unsigned batch, unsigned width,
                                  unsigned height, unsigned tileWidth, unsigned tileHeight, unsigned tilesHeld,
                                  lumoSurfaceFormat_t format, unsigned components, unsigned codeblockWidth,
                                  unsigned codeblockHeight, uint64_t streamSize);

// The memory limit from the free device memory and the caller's limit (0: none): a margin is
// kept below each; a margin larger than the memory leaves 0.
uint64_t PlanMemoryLimit(uint64_t freeBytes, uint64_t maxMemoryAvailable);

// Tiles held at once: 1 for sequential tiles or batches; else every tile (tiles of
// maxWidth x maxHeight by the even-rounded tile size) as far as the limit allows beside the
// one-tile estimate. `notEnough` tells that even one tile exceeds the limit.
unsigned PlanTilesHeld(const lumoJ2kImageInfo_t& info, unsigned maxWidth, unsigned maxHeight, unsigned batch,
                       bool sequentialTiles, unsigned outputWidth, unsigned outputHeight, lumoSurfaceFormat_t format,
                       uint64_t limit, bool* notEnough);

// The held-tile count after a commit that did not fit: one less below 20, else 5 % less,
// counted as a real number and rounded up.
unsigned NextTilesHeld(double* count);

}  // namespace j2k

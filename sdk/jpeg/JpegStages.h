// JpegStages.h - the device stages of one encode: forward DCT dispatch, run-length coding, Huffman coding,
// the segment-size prefix sum and the concatenation; and the general device prefix sum
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "JpegTables.h"
#include "core/MemSpace.h"
#include "core/SurfaceTraits.h"
#include "lumo/lumoJpeg.h"

// Per JPEG format 0..3: horizontal luma blocks per MCU, blocks per MCU, blocks per segment
// (one restart interval) and the restart interval written (MCUs per segment).
constexpr unsigned lumaHFactor[4] = {1, 1, 2, 2};
constexpr unsigned blocksPerMcu[4] = {1, 3, 4, 6};
constexpr unsigned blocksPerSegment[4] = {32, 30, 32, 30};
constexpr unsigned restartIntervalOf[4] = {32, 10, 8, 5};

// Byte count of a segment whose coded bytes outgrew its slot; it saturates the stream total.
constexpr unsigned kSegmentOverflow = 0xFFFFFFFFu;

inline unsigned McuHeight(unsigned format) { return format == 3 ? 16u : 8u; }
// MCUs of an image of the format, in 64 bits.
inline uint64_t GetMcuCount(unsigned format, unsigned width, unsigned height) {
    const uint64_t mcuWidth = 8ull * lumaHFactor[format];
    const uint64_t mcuHeight = McuHeight(format);
    return ((uint64_t(width) + mcuWidth - 1) / mcuWidth) * ((uint64_t(height) + mcuHeight - 1) / mcuHeight);
}

// Forward DCT launchers: 8-bit sources (I8, RGB8) and 12-bit sources (I12, planar 12-bit RGB).
// They enqueue their kernels on the calling thread's default stream and report nothing; a failed
// launch stays in the device error state.
template <class Trait, bool OddRow>
void DCT(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned h, const quantState_t* quant,
         const unsigned* src, unsigned height, unsigned width, unsigned pitch);
template <class Trait, bool OddRow>
void DCT16(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned h, const quantState_t* quant,
           const unsigned* r, const unsigned* g, const unsigned* b, unsigned height, unsigned width, unsigned pitch);

// Picks the DCT launcher of the source format and checks the launch (LUMO_EXECUTION_FAILURE).
template <class Trait>
void DCTImage(lumoJpegFormat_t format, short* coefficients, short* dcValues, const quantState_t* quantTables,
              const typename Trait::SampleType* r, const typename Trait::SampleType* g,
              const typename Trait::SampleType* b, unsigned height, unsigned width, unsigned pitch);

// Whether an encode codes each segment in one fused pass (kernels for the CPU device: every block is
// transformed and coded while it is in cache) instead of the staged forward, run-length and Huffman
// kernels. Both leave the same slots and sizes. The fused pass is used unless the staged kernels
// were asked for.
bool JpegUseFusedKernels();
// Makes every later encode on any thread use the staged kernels (true) or the fused pass (false); for
// tests that compare both.
void JpegForceStagedKernels(bool force);

// The forward, run-length and Huffman stages of one encode (fused or staged): the coded, stuffed bytes
// of every segment in its slot of `coded` (blocksPerSegment * 64 words each) and their counts (or
// kSegmentOverflow) in `sizes`. The staged kernels keep the coefficients in `coded`, the DC values in
// `dcValues` and the tokens in `tokens`. LUMO_EXECUTION_FAILURE on a launch error.
template <class Trait>
void EncodeSegments(lumoJpegFormat_t format, const quantState_t* quantTables, const HuffmanDcAcDenseTables_t* tables,
                    const typename Trait::SampleType* r, const typename Trait::SampleType* g,
                    const typename Trait::SampleType* b, unsigned height, unsigned width, unsigned pitch,
                    unsigned blocks, unsigned blocksPerSegment, unsigned* coded, unsigned* sizes, short* dcValues,
                    unsigned* tokens);

// Run-length tokens of every segment (LUMO_EXECUTION_FAILURE on a launch error).
void Rle(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned blocks, unsigned blocksPerSegment,
         unsigned* tokens, unsigned* segmentSizes);
// Huffman-coded, byte-stuffed bytes of every segment in its slot; outSizes gets the byte counts.
void HuffmanAndStuffing(unsigned* tokens, unsigned* tokenCounts, unsigned segments, unsigned coefficientsPerSegment,
                        unsigned* out, unsigned* outSizes, HuffmanDcAcDenseTables_t* tables);
// Exclusive prefix sum of the sizes into offsets; the total goes to `total` and is copied to the
// pinned `hostTotal`, after which `doneEvent` is recorded.
void GlobalScan(const unsigned* sizes, unsigned count, unsigned* offsets, unsigned* groupSums, unsigned* total,
                unsigned* hostTotal, cudaEvent_t* doneEvent);
// The final stream: the segments in order, each followed by its marker. `capacity` bounds the
// bytes written to `stream`.
void ConcatBytestream(unsigned* coded, unsigned* segmentSizes, unsigned segments, unsigned coefficientsPerSegment,
                      unsigned* segmentOffsets, unsigned* groupSums, unsigned* stream, unsigned* streamTotal,
                      unsigned* hostTotal, cudaEvent_t* doneEvent, uint64_t capacity);

// 0: element i receives the sum of the elements before it; 1: the sum up to and including it.
enum scanKind_t { kExclusiveScan = 0, kInclusiveScan = 1 };

// General device prefix sum over up to `capacity` elements, with a block-sum buffer of its own.
template <class T>
class ScanOperation {
public:
    explicit ScanOperation(unsigned capacity);
    ~ScanOperation() = default;
    ScanOperation(const ScanOperation&) = delete;
    ScanOperation& operator=(const ScanOperation&) = delete;

    // Byte size of its buffer.
    uint64_t RequestedGpuMemSpace() const { return space.GetRequestedSize(); }
    // out may equal in. count above the capacity: LUMO_INTERNAL_ERROR.
    template <int kind>
    void Scan(T* out, T* total, const T* in, unsigned count) {
        Scan_v2<kind>(out, total, in, count);
    }
    template <int kind>
    void Scan_v2(T* out, T* total, const T* in, unsigned count);

private:
    unsigned capacity;
    MemSpace<DeviceAllocator> space;
    DeviceMem<T> blockSums;
};

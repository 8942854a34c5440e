// JpegStages.cpp - launchers of the encoder's device stages and of the general device prefix sum
#include "JpegStages.h"

#include <cuda_kernel.h>

#include "JpegEntropyKernels.h"
#include "JpegForwardDct.h"
#include "core/BaseTrace.h"
#include "core/CudaHelpers.h"
#include "core/GlobalOptions.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"

namespace {

inline unsigned CeilDiv(unsigned a, unsigned b) { return (a + b - 1) / b; }

const dim3 kDctThreads(32, 4);

jpegdct::DctParams MakeParams(short* coefficients, short* dcValues, unsigned h, bool oddRow, const quantState_t* quant,
                              const unsigned* r, const unsigned* g, const unsigned* b, unsigned height,
                              unsigned width, unsigned pitch) {
    jpegdct::DctParams p;
    p.coefficients = reinterpret_cast<unsigned*>(coefficients);
    p.coefficientPitch = h;
    p.dcValues = reinterpret_cast<unsigned*>(dcValues);
    p.dcPitch = oddRow ? h : h / 2;
    p.quant = quant;
    p.r = r;
    p.g = g;
    p.b = b;
    p.height = height;
    p.width = width;
    p.pitchWords = pitch / 4;
    return p;
}

template <class K>
void LaunchDct(dim3 grid, const K& kernel) {
    (void)cudacpu::launchBlocks(grid, kDctThreads, GetDefaultStream(), kernel);
}

}  // namespace

template <class Trait, bool OddRow>
void DCT(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned h, const quantState_t* quant,
         const unsigned* src, unsigned height, unsigned width, unsigned pitch) {
    using namespace jpegdct;
    const jpegdct::DctParams p =
        MakeParams(coefficients, dcValues, h, OddRow, quant, src, nullptr, nullptr, height, width, pitch);
    const unsigned strips = CeilDiv(width, kTileWidth);
    if constexpr (Trait::channels == 1) {
        if (format == LUMO_GRAYSCALE) {
            jpegdct::DctParams gp = p;
            gp.coefficientPitch = CeilDiv(width, 8);
            LaunchDct(dim3(strips, CeilDiv(height, kGrayTileHeight)), DCTGrayKernel_v2<8, OddRow>{gp});
        } else if (format == LUMO_420) {
            LaunchDct(dim3(strips, CeilDiv(height, kGrayTileHeight)), DCTGrayAsRgbKernel<8, OddRow>{p});
        }
    } else {
    switch (format) {
        case LUMO_444:
            LaunchDct(dim3(strips, CeilDiv(height, kColourTileHeight)), DCT444Kernel<Trait, OddRow>{p});
            break;
        case LUMO_422:
            LaunchDct(dim3(strips, CeilDiv(height, kColourTileHeight)), DCT422Kernel<Trait, OddRow>{p});
            break;
        case LUMO_420:
            if (strips > 1)
                LaunchDct(dim3(strips - 1, CeilDiv(height, kColour420TileHeight)), DCT420Kernel_g<Trait, OddRow>{p});
            LaunchDct(dim3(1, CeilDiv(height, kColour420TileHeight)), DCT420Kernel_hv<Trait, OddRow>{p, strips - 1});
            break;
        default:
            break;
    }
    }
}

template <class Trait, bool OddRow>
void DCT16(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned h, const quantState_t* quant,
           const unsigned* r, const unsigned* g, const unsigned* b, unsigned height, unsigned width, unsigned pitch) {
    using namespace jpegdct;
    const jpegdct::DctParams p = MakeParams(coefficients, dcValues, h, OddRow, quant, r, g, b, height, width, pitch);
    const unsigned strips = CeilDiv(width, kTileWidth);
    if constexpr (Trait::channels == 1) {
        if (format == LUMO_GRAYSCALE) {
            jpegdct::DctParams gp = p;
            gp.coefficientPitch = CeilDiv(width, 8);
            LaunchDct(dim3(CeilDiv(width, kGray16TileWidth), CeilDiv(height, kGrayTileHeight)),
                      DCTGrayKernel_16bit<12, OddRow>{gp});
        }
    } else {
    switch (format) {
        case LUMO_444:
            LaunchDct(dim3(strips, CeilDiv(height, kColourTileHeight)), DCT444Kernel_16bit<Trait, OddRow>{p});
            break;
        case LUMO_422:
            LaunchDct(dim3(strips, CeilDiv(height, kColourTileHeight)), DCT422Kernel_16bit<Trait, OddRow>{p});
            break;
        case LUMO_420:
            LaunchDct(dim3(strips, CeilDiv(height, kColour420TileHeight)), DCT420Kernel_16bit<Trait, OddRow>{p});
            break;
        default:
            break;
    }
    }
}

template <class Trait>
void DCTImage(lumoJpegFormat_t format, short* coefficients, short* dcValues, const quantState_t* quantTables,
              const typename Trait::SampleType* r, const typename Trait::SampleType* g,
              const typename Trait::SampleType* b, unsigned height, unsigned width, unsigned pitch) {
    if (unsigned(format) > 3) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const unsigned mcuWidth = 8 * lumaHFactor[format];
    const unsigned blocksPerRow = blocksPerMcu[format] * CeilDiv(width, mcuWidth);
    const bool odd = (blocksPerRow & 1u) != 0;
    const unsigned* r32 = reinterpret_cast<const unsigned*>(r);
    if constexpr (Trait::bitsPerChannel == 8) {
        if (odd)
            DCT<Trait, true>(format, coefficients, dcValues, blocksPerRow, quantTables, r32, height, width, pitch);
        else
            DCT<Trait, false>(format, coefficients, dcValues, blocksPerRow, quantTables, r32, height, width, pitch);
    } else {
        const unsigned* g32 = reinterpret_cast<const unsigned*>(g);
        const unsigned* b32 = reinterpret_cast<const unsigned*>(b);
        if (odd)
            DCT16<Trait, true>(format, coefficients, dcValues, blocksPerRow, quantTables, r32, g32, b32, height, width,
                               pitch);
        else
            DCT16<Trait, false>(format, coefficients, dcValues, blocksPerRow, quantTables, r32, g32, b32, height,
                                width, pitch);
    }
    if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
}

template void DCTImage<SurfaceTrait<LUMO_I8>>(lumoJpegFormat_t, short*, short*, const quantState_t*, const uint8_t*,
                                               const uint8_t*, const uint8_t*, unsigned, unsigned, unsigned);
template void DCTImage<SurfaceTrait<LUMO_RGB8>>(lumoJpegFormat_t, short*, short*, const quantState_t*,
                                                 const uint8_t*, const uint8_t*, const uint8_t*, unsigned, unsigned,
                                                 unsigned);
template void DCTImage<SurfaceTrait<LUMO_I12>>(lumoJpegFormat_t, short*, short*, const quantState_t*,
                                                const uint16_t*, const uint16_t*, const uint16_t*, unsigned,
                                                unsigned, unsigned);
template void DCTImage<SurfaceTrait<LUMO_RGB12_PLANAR>>(lumoJpegFormat_t, short*, short*, const quantState_t*,
                                                         const uint16_t*, const uint16_t*, const uint16_t*, unsigned,
                                                         unsigned, unsigned);

void Rle(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned blocks, unsigned blocksPerSeg,
         unsigned* tokens, unsigned* segmentSizes) {
    if (unsigned(format) > 3) return;
    const jpegentropy::RleBalancedKernel kernel{jpegentropy::GetSamplingTrait(format), coefficients, dcValues, blocks,
                                                blocksPerSeg, tokens, segmentSizes};
    const unsigned grid = CeilDiv(blocks, blocksPerSeg * jpegentropy::kRleSegmentsPerBlock);
    (void)cudacpu::launchBlocks(dim3(grid), dim3(32, jpegentropy::kRleSegmentsPerBlock), GetDefaultStream(), kernel);
    if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
}

void HuffmanAndStuffing(unsigned* tokens, unsigned* tokenCounts, unsigned segments, unsigned coefficientsPerSegment,
                        unsigned* out, unsigned* outSizes, HuffmanDcAcDenseTables_t* tables) {
    const jpegentropy::HuffmanAndStuffingKernel kernel{tokens, tokenCounts, out, outSizes,
                                                       segments, coefficientsPerSegment, tables};
    (void)cudacpu::launchBlocks(dim3(CeilDiv(segments, jpegentropy::kSegmentsPerBlock)),
                                dim3(32, jpegentropy::kSegmentsPerBlock), GetDefaultStream(), kernel);
    LogCudaError("Huffman and stuffing test");
}

void GlobalScan(const unsigned* sizes, unsigned count, unsigned* offsets, unsigned* groupSums, unsigned* total,
                unsigned* hostTotal, cudaEvent_t* doneEvent) {
    using namespace jpegentropy;
    const unsigned perBlock = kScanGroup * kScanGroupsPerBlock;
    const unsigned groups = CeilDiv(count, kScanGroup);
    (void)cudacpu::launchBlocks(dim3(CeilDiv(count, perBlock)), dim3(32, kScanGroupsPerBlock), GetDefaultStream(),
                                Scan64Kernel{sizes, count, offsets, groupSums});
    (void)cudacpu::launchBlocks(dim3(1), dim3(32), GetDefaultStream(),
                                SumUpdatesKernel{groupSums, groupSums, total, groups, CeilDiv(groups, kScanGroup)});
    if (cudaMemcpyAsync(hostTotal, total, sizeof(unsigned), cudaMemcpyDeviceToHost, GetDefaultStream()) != cudaSuccess)
        LUMO_THROW(LUMO_EXECUTION_FAILURE);
    (void)cudaEventRecord(*doneEvent, GetDefaultStream());
    (void)cudacpu::launchBlocks(dim3(CeilDiv(count, perBlock)), dim3(32, kScanGroupsPerBlock), GetDefaultStream(),
                                ApplySumKernel{offsets, offsets, groupSums, count});
    LogCudaError("GlobalScan");
}

void ConcatBytestream(unsigned* coded, unsigned* segmentSizes, unsigned segments, unsigned coefficientsPerSegment,
                      unsigned* segmentOffsets, unsigned* groupSums, unsigned* stream, unsigned* streamTotal,
                      unsigned* hostTotal, cudaEvent_t* doneEvent, uint64_t capacity) {
    GlobalScan(segmentSizes, segments, segmentOffsets, groupSums, streamTotal, hostTotal, doneEvent);
    const jpegentropy::ConcatBytestreamKernel kernel{coded,    segmentSizes,
                                                     segmentOffsets, segments,
                                                     coefficientsPerSegment, reinterpret_cast<uint8_t*>(stream),
                                                     capacity};
    (void)cudacpu::launchBlocks(dim3(CeilDiv(segments, jpegentropy::kSegmentsPerBlock)),
                                dim3(32, jpegentropy::kSegmentsPerBlock), GetDefaultStream(), kernel);
    LogCudaError("ConcatBytestream");
}

// ---- general prefix sum ----

namespace {

constexpr unsigned kScanBlock = 512;

template <class T, int kind>
struct BlockScanKernel_v2 {
    T* out;
    T* blockSums;
    const T* in;
    unsigned count;
    LUMO_DEVICE void operator()(dim3 blockIdx) const {
        const size_t first = size_t(blockIdx.x) * kScanBlock;
        const size_t end = first + kScanBlock < count ? first + kScanBlock : count;
        T sum = 0;
        for (size_t i = first; i < end; ++i) {
            const T v = in[i];
            if (kind == kInclusiveScan) {
                sum = T(sum + v);
                out[i] = sum;
            } else {
                out[i] = sum;
                sum = T(sum + v);
            }
        }
        blockSums[blockIdx.x] = sum;
    }
};

template <class T>
struct TopScanKernel_v2 {
    const T* in;
    T* total;
    T* out;
    unsigned blocks;
    unsigned perThread;
    LUMO_DEVICE void operator()(dim3) const {
        T sum = 0;
        for (unsigned i = 0; i < blocks; ++i) {
            const T v = in[i];
            out[i] = sum;
            sum = T(sum + v);
        }
        *total = sum;
    }
};

template <class T>
struct UpdateScanKernel_v2 {
    T* out;
    const T* blockSums;
    unsigned count;
    LUMO_DEVICE void operator()(dim3 blockIdx) const {
        const size_t first = size_t(blockIdx.x) * kScanBlock;
        const size_t end = first + kScanBlock < count ? first + kScanBlock : count;
        const T add = blockSums[blockIdx.x];
        for (size_t i = first; i < end; ++i) out[i] = T(out[i] + add);
    }
};

}  // namespace

template <class T>
ScanOperation<T>::ScanOperation(unsigned capacityIn) : capacity(capacityIn) {
    BaseTrace* trace = GetBaseTrace();
    const uint64_t sums = (uint64_t(capacity) + kScanBlock - 1) / kScanBlock;
    space.Register(blockSums, sums);
    if (trace != nullptr) {
        trace->Write("cudaMalloc. Requested size, KB", float(space.GetRequestedSize()) / 1024.0f);
        trace->FlushStream();
    }
    space.Commit();
    if (trace != nullptr) {
        trace->WriteMessage("\tcudaMalloc: SUCCESS");
        trace->FlushStream();
    }
}

template <class T>
template <int kind>
void ScanOperation<T>::Scan_v2(T* out, T* total, const T* in, unsigned count) {
    if (count > capacity) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const unsigned blocks = CeilDiv(count, kScanBlock);
    T* sums = blockSums.GetBase();
    (void)cudacpu::launchBlocks(dim3(blocks), dim3(kScanBlock), GetDefaultStream(),
                                BlockScanKernel_v2<T, kind>{out, sums, in, count});
    if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
    (void)cudacpu::launchBlocks(dim3(1), dim3(kScanBlock), GetDefaultStream(),
                                TopScanKernel_v2<T>{sums, total, sums, blocks, CeilDiv(blocks, kScanBlock)});
    if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
    (void)cudacpu::launchBlocks(dim3(blocks), dim3(kScanBlock), GetDefaultStream(),
                                UpdateScanKernel_v2<T>{out, sums, count});
    if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
}

template class ScanOperation<unsigned>;
template class ScanOperation<short>;
template void ScanOperation<unsigned>::Scan_v2<kExclusiveScan>(unsigned*, unsigned*, const unsigned*, unsigned);
template void ScanOperation<unsigned>::Scan_v2<kInclusiveScan>(unsigned*, unsigned*, const unsigned*, unsigned);
template void ScanOperation<short>::Scan_v2<kExclusiveScan>(short*, short*, const short*, unsigned);
template void ScanOperation<short>::Scan_v2<kInclusiveScan>(short*, short*, const short*, unsigned);

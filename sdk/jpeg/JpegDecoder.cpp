// JpegDecoder.cpp - the JPEG decoder component: checks, tables, the restart rule, then the decoding kernels
#include "JpegDecoder.h"

#include <cuda_kernel.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "core/CudaHelpers.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"

// The GPU forms, in CUDA's own model.
#include <cuda_model.h>

#include "JpegDecodeGpu.h"

namespace jpegdecode {
namespace {
// A CUDA device has no host passes: it takes the staged kernels.
std::atomic<bool> forceStaged{!cudacpu::kHostPasses};
}  // namespace
// The fused pass is a CPU form: where the GPU forms are asked for, the staged kernels run them.
bool DecodeUseStagedKernels() { return forceStaged.load(std::memory_order_relaxed) || !cudacpu::hostPasses(); }
// Passing false does not guarantee the fused road: DecodeUseStagedKernels still answers true on a
// device without host passes. Decode reads that answer once per call, so a change made during a
// decode takes effect with the next one.
void DecodeForceStagedKernels(bool force) { forceStaged.store(force); }
}  // namespace jpegdecode

namespace {
// Rounds up to a multiple of 8 by adding 7 and clearing the low three bits: 17 gives 24, while 16
// and 0 stay as they are.
inline uint64_t Pad8(uint64_t v) { return (v + 7) & ~uint64_t(7); }
inline uint64_t Pad32(uint64_t v) { return (v + 31) & ~uint64_t(31); }
// Byte 0 is the least significant one, so ByteOf(0x00010200, 1) is 2. The index must stay below 4,
// since a larger shift of a 32-bit word is undefined.
inline unsigned ByteOf(uint32_t word, unsigned i) { return (word >> (8 * i)) & 0xFFu; }
// Adds the remainder test after dividing instead of computing a + b - 1, which could wrap for a
// large a. The divisor must not be zero.
inline unsigned CeilDiv(unsigned a, unsigned b) { return a / b + (a % b != 0 ? 1u : 0u); }

// The lookahead maps of the standard tables, built once for every decoder of the process when a
// scan is first rewritten.
// Whether the device runs one thread block at a time (a single multiprocessor).
bool OneBlockAtATime() {
    int device = 0, count = 0;
    // A failed query counts as "more than one block". The error is fetched and dropped so that a
    // later cudaGetLastError in Decode does not report it as a failure of its own launches.
    if (cudaGetDevice(&device) != cudaSuccess ||
        cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
        (void)cudaGetLastError();
        return false;
    }
    return count == 1;
}

const huffmanAnalizedState_t& StandardMaps() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the others wait for it. If building the maps throws, nothing is kept and the next call tries
    // again.
    static const std::unique_ptr<huffmanAnalizedState_t> maps = [] {
        std::unique_ptr<huffmanAnalizedState_t> m(new huffmanAnalizedState_t);
        BuildLookaheadMaps(*m, huffmanStandard_8bits);
        return m;
    }();
    return *maps;
}

// Host code that reads or writes device buffers runs as a host pass on the default stream: it is
// then device work, after the work queued before it, with device memory open to it.
template <class Fn>
struct HostStepKernel {
    // The kernel holds a pointer to the caller's closure, not a copy, so the closure must stay
    // alive until the launch has run it.
    LUMO_HOST_PASS
    const Fn* step;
    void operator()(size_t) const { (*step)(); }
};

// Launches one block of one item. Decode's closures fill its locals u and walk by reference, and
// it reads u straight after this returns without a synchronize, so the step has to be complete by
// then.
template <class Fn>
void RunAsDeviceWork(const Fn& step) {
    if (cudacpu::launchItems(dim3(1), dim3(1), GetDefaultStream(), 1, HostStepKernel<Fn>{&step}) != cudaSuccess)
        LUMO_THROW(LUMO_EXECUTION_FAILURE);
}

// Maps the surface format to the kernels' output kind at compile time, because the result is used
// as a template argument. A format not listed falls through to Float, which is how LUMO_C3X32 gets
// its kind.
template <lumoSurfaceFormat_t F>
constexpr jpegdecode::Output OutputOf() {
    return F == LUMO_I8      ? jpegdecode::Output::Gray
           : F == LUMO_RGB8  ? jpegdecode::Output::Rgb8
           : F == LUMO_CRCBY ? jpegdecode::Output::CrCbY
           : F == LUMO_YCBCR ? jpegdecode::Output::YCbCr
                             : jpegdecode::Output::Float;
}
}  // namespace

// Sizes every buffer for the largest image up front, so that Decode only has to check its input
// against these limits. The surface returned through dst stays owned by the decoder and is deleted
// with it; the caller must not free it or use it afterwards.
template <class Trait>
JpegDecoder<Trait>::JpegDecoder(unsigned maxWidthIn, unsigned maxHeightIn, bool check, lumoDeviceSurfaceBuffer_t** dst)
    : checkBytestream(check) {
    if (maxWidthIn > 65535 || maxHeightIn > 65535) LUMO_THROW(LUMO_INVALID_SIZE);
    if (dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    // The floor of 64 matters for tiny 4:2:0 images. A single MCU is padded to 32 MCUs of six
    // blocks, or 32 * 6 * 64 = 12288 coefficients, which is exactly what 64 * 192 gives for a
    // 64x64 maximum. A smaller floor would make the coefficient buffer too short.
    maxWidth = std::max(maxWidthIn, 64u);
    maxHeight = std::max(maxHeightIn, 64u);
    // Counts the 8x8 blocks of one full-size plane, rounding partial blocks up: 1920x1080 gives
    // 135 * 240 = 32400. It also bounds the MCU count, which is largest when an MCU covers just
    // one such block.
    maxBlocks = ((uint64_t(maxHeight) + 7) / 8) * ((uint64_t(maxWidth) + 7) / 8);
    const uint64_t perBlock = Trait::channels == 1 ? 64 : 192;
    maxCoefficients = maxBlocks * perBlock;
    // The entropy-coded data of any valid image of the maximum size fits: cjpeg at quality 100 on
    // noise writes 4.1 bytes a pixel for colour and 1.6 for gray.
    const uint64_t pixels = uint64_t(maxWidth) * maxHeight;
    // Takes the larger of two bounds. For 1920x1080 in colour the first is 6220800 + 2 + 3 * 2025
    // = 6226877 and the second is 2073600 * 5 = 10368000, so the second wins.
    maxStreamSize = std::max(maxCoefficients + 2 + 3 * (maxBlocks / 16), pixels * (Trait::channels == 1 ? 2 : 5));
    // Held by a unique_ptr until the end of the constructor, so a throw from one of the
    // allocations or table builds below frees the surface object.
    std::unique_ptr<lumoDeviceSurfaceBuffer_t> surface(
        new lumoDeviceSurfaceBuffer_t(maxWidth, maxHeight, Trait::format));

    // The surface's pixels live in the same device allocation as the working buffers. Registration
    // only collects the sizes, so a new buffer has to be registered before the Commit below.
    deviceSpace.Register(surface->GetBuffer(), surface->GetBufferSize());
    const uint64_t planes = Trait::channels == 1 ? 1 : 3;
    // Planes are padded to multiples of 8 in both directions because the inverse DCT produces
    // whole 8x8 blocks, also at the right and bottom edges.
    deviceSpace.Register(planarBuffer, planes * Pad8(maxWidth) * Pad8(maxHeight));
    // One plane is enough for both chroma components: Reconstruct brings the first to full size
    // before it transforms the second into the same memory.
    deviceSpace.Register(chromaBuffer, Pad8(maxWidth) * Pad8(maxHeight));
    // The MCU count is padded to a multiple of 32 because the decoding kernels use the padded
    // count as the stride between coefficient planes.
    deviceSpace.Register(coefficients, Pad32(maxBlocks) * perBlock);
    deviceSpace.Register(rleTokens, Pad32(maxBlocks) * perBlock);
    // The extra 8 bytes hold the zeros that Decode writes behind the unstuffed data, so even a
    // stream of the maximum size has room for them.
    deviceSpace.Register(unstuffedStream, maxStreamSize + 8);
    deviceSpace.Register(rawStream, maxStreamSize);
    deviceSpace.Register(quantTables, 1);
    deviceSpace.Register(huffmanTables, 1);
    deviceSpace.Register(huffmanLookup, 1);
    deviceSpace.Register(dequantTables, 3);
    // A restart interval of 1 makes each MCU a segment of its own, so the segment arrays need as
    // many entries as there can be MCUs.
    deviceSpace.Register(segmentOffsets, maxBlocks);
    deviceSpace.Register(segmentEnds, maxBlocks);
    deviceSpace.Register(errorWord, 1);
    // The added entry covers a last chunk that is only partly filled; a size that is a multiple of
    // the chunk size leaves it unused.
    deviceSpace.Register(chunkKept, (maxStreamSize / jpegdecode::kUnstuffChunk) + 1);
    deviceSpace.Register(chunkMarkers, (maxStreamSize / jpegdecode::kUnstuffChunk) + 1);
    // Every plane of the largest MCU (4:2:0: six blocks) over at most maxBlocks MCUs.
    deviceSpace.Register(dcPrefix, (Trait::channels == 1 ? 1 : 6) * Pad32(maxBlocks));
    deviceSpace.Register(segmentBase, maxBlocks + 1);
    deviceSpace.Register(scanTotal, 1);
    // One entry for each run of kSeparatorInterval MCUs, with one more for a shorter run at the
    // end.
    deviceSpace.Register(segmentEntries, maxBlocks / kSeparatorInterval + 1);
    trace.Write("cudaMalloc. Requested size, KB", float(deviceSpace.GetRequestedSize()) / 1024.0f);
    deviceSpace.Commit();
    trace.WriteMessage("\tcudaMalloc: SUCCESS");
    memorySize += deviceSpace.GetRequestedSize();
    dcScan.reset(new ScanOperation<short>(unsigned(Pad32(maxBlocks))));
    memorySize += dcScan->RequestedGpuMemSpace();

    hostSpace.Register(separatorOutput, maxStreamSize);
    hostSpace.Register(hostQuantTables, 1);
    hostSpace.Register(huffmanCache, 1);
    hostSpace.Register(standardTables, 1);
    hostSpace.Register(standardLookup, 1);
    hostSpace.Register(customTables, 1);
    hostSpace.Register(customLookup, 1);
    hostSpace.Register(customMaps, 1);
    hostSpace.Register(hostDequantTables, 3);
    hostSpace.Register(hostErrorWord, 1);
    hostSpace.Register(hostChunkKept, chunkKept.GetCount());
    hostSpace.Register(hostChunkMarkers, chunkMarkers.GetCount());
    hostSpace.Commit();
    // Marks the lookahead maps as not built. Decode builds them the first time a scan with custom
    // tables has to be rewritten, so streams that never need it do not pay for them.
    customMaps.GetBase()->rebuildNeeded = 1;
    separatorScratch.Reserve(maxBlocks, maxStreamSize);

    // The standard tables are expanded once, here.
    Clear(huffmanCache);
    Clear(standardTables);
    Clear(customTables);
    BuildDecodingTables(*standardTables.GetBase(), *standardLookup.GetBase(), &huffmanStandard_8bits);
    // The device starts out holding the standard tables. From here on stdTablesLoaded records
    // which set the device holds, and it must change together with these copies.
    Copy(huffmanTables, standardTables);
    Copy(huffmanLookup, standardLookup);
    stdTablesLoaded = true;

    // Ownership moves to the plain member only after the steps that can throw. The destructor does
    // not run for a constructor that threw, so an earlier release would leak the surface.
    dstBuffer = surface.release();
    *dst = dstBuffer;
}

template <class Trait>
JpegDecoder<Trait>::~JpegDecoder() {
    // The surface object goes first, while the device memory its pixels lie in still exists.
    delete dstBuffer;
    hostSpace.Release();
    deviceSpace.Release();
}

// Reports the sum built up in the constructor: the device allocation plus the memory of the DC
// scan. The host staging buffers are not counted.
template <class Trait>
void JpegDecoder<Trait>::GetAllocatedGpuMemorySize(size_t* size) {
    if (size == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    *size = size_t(memorySize);
}

// Standard tables are prebuilt; custom ones are checked and expanded only when they differ from the
// last custom set (or when the scan is rewritten and their DC tables must code every category).
template <class Trait>
void JpegDecoder<Trait>::PrepareHuffmanTables(const lumoJfifInfo_t* info, bool rebuild) {
    if (CompareJpegHuffmanState(&info->huffmanState, &huffmanStandard_8bits)) {
        // Copies only when the device holds a custom set, so a run of images with standard tables
        // costs no transfer here. The custom set stays cached on the host.
        if (!stdTablesLoaded) {
            Copy(huffmanTables, standardTables);
            Copy(huffmanLookup, standardLookup);
            stdTablesLoaded = true;
        }
        return;
    }
    // An extended set also serves a decode that does not rewrite, but not the reverse. If the same
    // tables first come with rebuild false and then with rebuild true, customExtended is still
    // false and they are expanded again.
    const bool same = customValid && CompareJpegHuffmanState(&info->huffmanState, huffmanCache.GetBase()) &&
                      (customExtended || !rebuild);
    if (!same) {
        // The check comes before any cached state is touched, so a rejected table set leaves the
        // previous custom set usable.
        CheckBaselineHuffmanState(&info->huffmanState);
        lumoJpegHuffmanState_t tables = info->huffmanState;
        // Works on a local copy, so the caller's record keeps its own tables. A rewritten scan
        // starts new segments where the predictor is back at zero; the first DC difference is then
        // the full DC value and may need a category that the image's own table has no code for.
        if (rebuild) ExtendHuffmanDCTableTo12bit(&tables);
        // Cleared before building and set again at the end. If the build throws, the half-written
        // tables are not taken for a valid cache at the next call.
        customValid = false;
        BuildDecodingTables(*customTables.GetBase(), *customLookup.GetBase(), &tables);
        // Two versions are kept: customSource has the tables as expanded, possibly extended, for
        // building the lookahead maps, while huffmanCache has the caller's unextended ones, so the
        // comparison with the next image's tables can match.
        customSource = tables;
        customMaps.GetBase()->rebuildNeeded = 1;
        *huffmanCache.GetBase() = info->huffmanState;
        customValid = true;
        customExtended = rebuild;
        stdTablesLoaded = true;  // forces the copy below
    }
    // Also covers a return from the standard tables to an unchanged custom set, where nothing was
    // rebuilt but the device holds the wrong tables.
    if (stdTablesLoaded) {
        Copy(huffmanTables, customTables);
        Copy(huffmanLookup, customLookup);
        stdTablesLoaded = false;
    }
}

// The staged reconstruction: each component's blocks into an 8-bit plane (the chroma of a subsampled
// image at its own size, then brought to full size; neutral chroma for a gray image on a colour
// output), then the output from the full-size planes.
template <class Trait>
void JpegDecoder<Trait>::Reconstruct(const jpegdecode::McuLayout& layout, unsigned mcusPerRow, unsigned mcuRows,
                                     unsigned paddedMcuCount) {
    constexpr jpegdecode::Output kind = OutputOf<Trait::format>();
    // The surface pitch is in bytes. Float output is addressed in 4-byte elements, so its pitch is
    // divided by 4.
    const unsigned pitch = kind == jpegdecode::Output::Float ? dstBuffer->pitch / 4 : dstBuffer->pitch;
    // The planes are packed to the size of the current image, not the maximum. A 100x50 image
    // gives w8 = 104, h8 = 56 and planes of 5824 bytes, and the second plane starts right after
    // the first.
    const unsigned w8 = unsigned(Pad8(dstBuffer->width)), h8 = unsigned(Pad8(dstBuffer->height));
    const size_t planeSize = size_t(w8) * h8;
    unsigned char* planar = planarBuffer.GetBase();
    const unsigned mcuCount = mcusPerRow * mcuRows;
    // Launches the inverse DCT for component c, with one item per block. hBlocks and vBlocks are
    // the component's blocks in an MCU, and w and h are the size of the plane that is written.
    const auto transform = [&](unsigned c, unsigned hBlocks, unsigned vBlocks, unsigned char* plane, unsigned w,
                               unsigned h) {
        const jpegdecode::BlockIdctKernel idct{coefficients.GetBase(),
                                               paddedMcuCount,
                                               layout.firstBlock[c],
                                               hBlocks,
                                               vBlocks,
                                               mcusPerRow,
                                               dequantTables.GetBase() + c,
                                               plane,
                                               w,
                                               h,
                                               w};
        // For a 100x50 image in 4:2:0 there are 7 * 4 = 28 MCUs, so the luma launch has 28 * 2 * 2
        // = 112 items and fits in one group of 256.
        const unsigned items = mcuCount * hBlocks * vBlocks;
        // Both forms must do the same work with the same kernel arguments. The first spreads the
        // items over groups of 256; the second sizes its grid from kIdctBlocks, the number of
        // image blocks a thread block handles.
        cudacpu::pickForm(
            [&](auto) {
                (void)cudacpu::launchItems(dim3(CeilDiv(items, 256)), dim3(256), GetDefaultStream(), items, idct);
            },
            [&](auto) {
                (void)cudacpu::launchKernel(&jpegdecode::gpu::InverseDCTChannelKernel,
                                            jpegdecode::gpu::GridOf(CeilDiv(items, jpegdecode::gpu::kIdctBlocks)),
                                            dim3(32, 8), 0, GetDefaultStream(), idct, items);
            });
    };
    // Luma goes straight to its full-size plane. The MCUs can reach beyond it: four rows of 16
    // lines cover 64 lines where the plane of a 50-line image has 56. The kernel therefore
    // receives the plane size as well as the block counts.
    transform(0, layout.hLuma, layout.vLuma, planar, w8, h8);
    if (layout.components == 3 && layout.hLuma == 1 && layout.vLuma == 1) {
        for (unsigned c = 1; c < 3; ++c) transform(c, 1, 1, planar + c * planeSize, w8, h8);
    } else if (layout.components == 3) {
        // The chroma planes must hold one block per MCU.
        const unsigned cw = unsigned(Pad8(w8 / layout.hLuma + w8 % layout.hLuma));
        // Halves the padded size, rounding up, then pads to whole blocks. In the 100x50 example in
        // 4:2:0, 104 becomes 52 and then 56, and 56 becomes 28 and then 32: 7 * 4 blocks, one for
        // each of the 28 MCUs.
        const unsigned ch = unsigned(Pad8(h8 / layout.vLuma + h8 % layout.vLuma));
        if (CeilDiv(cw, 8) * CeilDiv(ch, 8) != mcuCount) LUMO_THROW(LUMO_INTERNAL_ERROR);
        // The order inside the loop is essential: the second component overwrites chromaBuffer, so
        // the first must already have been enlarged into its planar plane. Launching everything on
        // the same stream keeps that order without a wait.
        for (unsigned c = 1; c < 3; ++c) {
            transform(c, 1, 1, chromaBuffer.GetBase(), cw, ch);
            const jpegdecode::ChromaReconstructionKernel up{
                planar + c * planeSize, chromaBuffer.GetBase(), w8, w8, cw, layout.hLuma, layout.vLuma};
            cudacpu::pickForm(
                [&](auto) {
                    (void)cudacpu::launchItems(dim3(CeilDiv(h8, 256)), dim3(256), GetDefaultStream(), h8, up);
                },
                [&](auto) {
                    (void)cudacpu::launchKernel(&jpegdecode::gpu::ChromaReconstructionKernel,
                                                jpegdecode::gpu::GridOf(CeilDiv(cw * ch, 256)), dim3(256), 0,
                                                GetDefaultStream(), up, cw, ch, h8);
                });
        }
    } else if (kind != jpegdecode::Output::Gray) {
        // In 8-bit YCbCR a chroma value of 128 means no colour. One fill covers both chroma
        // planes, as they lie next to each other after the luma plane.
        if (cudaMemsetAsync(planar + planeSize, 128, 2 * planeSize, GetDefaultStream()) != cudaSuccess)
            LUMO_THROW(LUMO_EXECUTION_FAILURE);
    }
    // Runs last because it reads the full-size planes. It uses the true width and height, so the
    // padding of the planes does not reach the output.
    const jpegdecode::PlanarYCbCr2RGBKernel<kind> convert{
        planar, planeSize, w8, dstBuffer->width, dstBuffer->GetChannelR(), pitch};
    cudacpu::pickForm(
        [&](auto) {
            (void)cudacpu::launchItems(dim3(CeilDiv(dstBuffer->height, 256)), dim3(256), GetDefaultStream(),
                                       dstBuffer->height, convert);
        },
        [&](auto) {
            // The GPU form works by 8x8 blocks, 32 of them to a thread block, where the other form
            // takes one item per row. A 100x50 image has 13 * 7 = 91 blocks and needs 3 thread
            // blocks.
            const unsigned blocksPerRow = CeilDiv(dstBuffer->width, 8);
            (void)cudacpu::launchKernel(&jpegdecode::gpu::ImageProcessing_4<kind>,
                                        jpegdecode::gpu::GridOf(
                                            CeilDiv(blocksPerRow * CeilDiv(dstBuffer->height, 8), 32)),
                                        dim3(32, 8), 0, GetDefaultStream(), convert, dstBuffer->height, blocksPerRow);
        });
    LogCudaError("DCT");
}

// The staged unstuffing: counts per chunk, exclusive prefix sums, then the chunks' bytes in place.
template <class Trait>
jpegdecode::Unstuffed JpegDecoder<Trait>::UnstuffInChunks(unsigned size, unsigned segments) {
    // A size of zero gives no chunks. The counting and writing passes are then skipped, and the
    // tail step below still gives the segments their bounds.
    const unsigned chunks = CeilDiv(size, jpegdecode::kUnstuffChunk);
    unsigned* offsets = segmentOffsets.GetBase();
    unsigned* ends = segmentEnds.GetBase();
    jpegdecode::Unstuffed u;
    // The first segment starts at byte 0 with no marker in front of it, so its offset is set here
    // and not derived from a marker.
    if (segments > 0 && cudaMemsetAsync(offsets, 0, sizeof(unsigned), GetDefaultStream()) != cudaSuccess)
        LUMO_THROW(LUMO_EXECUTION_FAILURE);
    if (chunks > 0) {
        const jpegdecode::UnstuffCountKernel count{rawStream.GetBase(), size, chunkKept.GetBase(),
                                                   chunkMarkers.GetBase()};
        cudacpu::pickForm(
            [&](auto) {
                (void)cudacpu::launchItems(dim3(CeilDiv(chunks, 256)), dim3(256), GetDefaultStream(), chunks, count);
            },
            [&](auto) {
                (void)cudacpu::launchKernel(&jpegdecode::gpu::BytestreamMarkupMarkerAndFFKernel,
                                            jpegdecode::gpu::GridOf(
                                                CeilDiv(chunks * jpegdecode::gpu::kChunkThreads, 256)),
                                            dim3(256), 0, GetDefaultStream(), count.raw, count.size, count.kept,
                                            count.markers, chunks);
            });
        LogCudaError("ByteStuffing");
        // The exclusive prefix sums on the host, between copies of the counts.
        unsigned* keptCounts = hostChunkKept.GetBase();
        unsigned* markerCounts = hostChunkMarkers.GetBase();
        CopyAsync(keptCounts, chunkKept.GetBase(), chunks, cudaMemcpyDeviceToHost);
        CopyAsync(markerCounts, chunkMarkers.GetBase(), chunks, cudaMemcpyDeviceToHost);
        // The copies above are asynchronous, so the counts may be read only after this wait. With
        // data present it also ends the upload of the raw stream, so the caller's bytes are no
        // longer needed after this point.
        if (cudaStreamSynchronize(GetDefaultStream()) != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
        unsigned kept = 0, markers = 0;
        // Turns counts into the totals before each chunk, in place. Kept counts of 5, 3 and 4
        // become 0, 5 and 8, and the grand total of 12 is the unstuffed size. The old values are
        // read first because the same slots are overwritten.
        for (unsigned c = 0; c < chunks; ++c) {
            const unsigned k = keptCounts[c], m = markerCounts[c];
            keptCounts[c] = kept;
            markerCounts[c] = markers;
            kept += k;
            markers += m;
        }
        // There is no wait after these copies, so the host arrays must stay untouched until the
        // stream is synchronized again, which Decode does at its start.
        CopyAsync(chunkKept.GetBase(), keptCounts, chunks, cudaMemcpyHostToDevice);
        CopyAsync(chunkMarkers.GetBase(), markerCounts, chunks, cudaMemcpyHostToDevice);
        u.size = kept;
        u.markers = markers;
        // With the totals before it, each chunk knows where its first kept byte goes and how many
        // markers precede it, so the chunks can be written independently of one another.
        const jpegdecode::UnstuffWriteKernel write{rawStream.GetBase(),
                                                   size,
                                                   chunkKept.GetBase(),
                                                   chunkMarkers.GetBase(),
                                                   unstuffedStream.GetBase(),
                                                   offsets,
                                                   ends,
                                                   segments};
        cudacpu::pickForm(
            [&](auto) {
                (void)cudacpu::launchItems(dim3(CeilDiv(chunks, 256)), dim3(256), GetDefaultStream(), chunks, write);
            },
            [&](auto) {
                (void)cudacpu::launchKernel(&jpegdecode::gpu::BytestreamUnstuffKernel,
                                            jpegdecode::gpu::GridOf(
                                                CeilDiv(chunks * jpegdecode::gpu::kChunkThreads, 256)),
                                            dim3(256), 0, GetDefaultStream(), write.raw, write.size, write.keptBefore,
                                            write.markersBefore, write.out, write.offsets, write.ends, write.segments,
                                            chunks);
            });
        LogCudaError("ByteStuffing");
    }
    // The segment after the last marker ends with the data; segments beyond the markers are empty.
    if (u.markers < segments) {
        const jpegdecode::SegmentTailKernel tail{offsets, ends, u.markers, u.size};
        // Cannot wrap, because the branch is taken only with fewer markers than segments. With 4
        // segments and 2 markers, two items run: one closes segment 2 at u.size and one makes
        // segment 3 empty.
        const unsigned count = segments - u.markers;
        cudacpu::pickForm(
            [&](auto) {
                (void)cudacpu::launchItems(dim3(CeilDiv(count, 256)), dim3(256), GetDefaultStream(), count, tail);
            },
            [&](auto) {
                (void)cudacpu::launchKernel(&jpegdecode::gpu::SegmentTailKernel,
                                            jpegdecode::gpu::GridOf(CeilDiv(count, 256)), dim3(256), 0,
                                            GetDefaultStream(), tail, count);
            });
        LogCudaError("ByteStuffing");
    }
    return u;
}

// Waits for the work queued so far, since the error word is meaningful only after the decoding
// kernel has finished. Decode calls it only when checkBytestream is set, which spares other
// callers this wait.
template <class Trait>
bool JpegDecoder<Trait>::SegmentFailed() {
    CopyAsync(hostErrorWord, errorWord);
    if (cudaStreamSynchronize(GetDefaultStream()) != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
    return *hostErrorWord.GetBase() != jpegdecode::kNoError;
}

// Validates the record, derives the geometry, prepares tables and data, then takes one of two
// roads: fused, which decodes and reconstructs in one pass, or staged, with separate kernels for
// each step. The staged road ends without a wait for its last launches, so the output is complete
// only once the default stream has finished them.
template <class Trait>
void JpegDecoder<Trait>::Decode(lumoJfifInfo_t* info) {
    if (info == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    // Staging of an earlier decode may still be read by its copies: they end first.
    (void)cudaStreamSynchronize(GetDefaultStream());
    uint32_t format, mode;  // as the numbers they hold: C callers may store any value
    std::memcpy(&format, &info->jpegFmt, sizeof(format));
    std::memcpy(&mode, &info->jpegMode, sizeof(mode));
    // Gray output takes only gray images and RGB8 takes only colour ones. The other formats accept
    // both, and Reconstruct supplies neutral chroma where it is missing.
    if (Trait::format == LUMO_I8 && format != LUMO_GRAYSCALE) LUMO_THROW(LUMO_UNAPPLICABLE_OPERATION);
    if (Trait::format == LUMO_RGB8 && format == LUMO_GRAYSCALE) LUMO_THROW(LUMO_UNAPPLICABLE_OPERATION);
    // The format is compared as an unsigned number, so a negative value stored by the caller
    // becomes a large one and is rejected as well.
    if (info->bitsPerChannel != 8 || mode != LUMO_JPEG_SEQUENTIAL_DCT || format > LUMO_420)
        LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
    if (info->width == 0 || info->height == 0) LUMO_THROW(LUMO_INVALID_SIZE);

    // Geometry and the scan map.
    jpegdecode::McuLayout layout;
    layout.components = format == LUMO_GRAYSCALE ? 1 : 3;
    layout.hLuma = (format == LUMO_422 || format == LUMO_420) ? 2 : 1;
    layout.vLuma = format == LUMO_420 ? 2 : 1;
    // Only luma can have several blocks in an MCU. For 4:2:0 the counts are 4, 1 and 1, the first
    // blocks 0, 4 and 5, and blocksPerMcu is 6.
    layout.blockCount[0] = layout.hLuma * layout.vLuma;
    for (unsigned c = 1; c < layout.components; ++c) {
        layout.blockCount[c] = 1;
        layout.firstBlock[c] = layout.firstBlock[c - 1] + layout.blockCount[c - 1];
    }
    layout.blocksPerMcu = layout.blockCount[0] + (layout.components - 1);
    bool named[3] = {false, false, false};
    for (unsigned k = 0; k < layout.components; ++k) {
        layout.quantTable[k] = ByteOf(info->scanMap.quantTableMask, k);
        layout.scanComponent[k] = ByteOf(info->scanMap.scanChannelMask, k);
        layout.dcTable[k] = ByteOf(info->scanMap.huffmanTableMask[0], k);
        layout.acTable[k] = ByteOf(info->scanMap.huffmanTableMask[1], k);
        // The range checks come before named is indexed, and the short circuit keeps a bad
        // component number out of the array. The named test rejects a scan that lists a component
        // twice, such as 0, 1, 1, which would leave another one without data.
        if (layout.quantTable[k] > 3 || layout.dcTable[k] > 1 || layout.acTable[k] > 1 ||
            layout.scanComponent[k] >= layout.components || named[layout.scanComponent[k]])
            LUMO_THROW(LUMO_INVALID_FORMAT);
        named[layout.scanComponent[k]] = true;
    }
    // Has to precede the reconstruction on either road, because both take the width, height and
    // pitch of the output from dstBuffer.
    dstBuffer->SetImageSize(info->width, info->height);
    // The three channels of a row must fill whole groups of four values, which holds just when the
    // width is a multiple of 4: width 8 gives 24 and passes, width 6 gives 18 and does not.
    if (Trait::format == LUMO_C3X32 && (3 * uint64_t(info->width)) % 4 != 0) LUMO_THROW(LUMO_UNALIGNED_DATA);
    // Partial MCUs at the edges count as whole ones, because they are coded in full. At 100x50 in
    // 4:2:0 an MCU is 16x16 pixels, giving 7 columns and 4 rows.
    const unsigned mcusPerRow = CeilDiv(info->width, 8 * layout.hLuma);
    const unsigned mcuRows = CeilDiv(info->height, 8 * layout.vLuma);
    const unsigned mcuCount = mcusPerRow * mcuRows;

    // Restart rule.
    const bool usable = info->restartInterval >= 1 && info->restartInterval <= 1024;
    const unsigned segInterval = usable ? info->restartInterval : kSeparatorInterval;
    const unsigned segments = CeilDiv(mcuCount, segInterval);

    // Quantisation.
    Clear(hostQuantTables);
    for (unsigned t = 0; t < 4; ++t)
        PopulateExtendedQuantTable(hostQuantTables.GetBase()->table[t], info->quantState.table[t]);
    Copy(quantTables, hostQuantTables);
    // Dequantisation tables are stored by component, not by table number, so components that share
    // a table each get a copy. The table number was checked above to be at most 3.
    for (unsigned c = 0; c < layout.components; ++c)
        jpegdecode::MakeDequantTable(hostDequantTables.GetBase()[c],
                                     hostQuantTables.GetBase()->table[ByteOf(info->scanMap.quantTableMask, c)]);
    CopyAsync(dequantTables, hostDequantTables);

    PrepareHuffmanTables(info, !usable);

    // The entropy-coded data: the record's, or the rewritten scan.
    if (info->bytestream == nullptr && info->bytestreamSize != 0) LUMO_THROW(LUMO_INVALID_VALUE);
    const unsigned char* data = info->bytestream;
    uint64_t size = info->bytestreamSize;
    // Checked before any buffer is filled: the raw, unstuffed and rewritten streams and the chunk
    // arrays are all sized from maxStreamSize.
    if (size > maxStreamSize) LUMO_THROW(LUMO_INVALID_SIZE);
    const bool staged = jpegdecode::DecodeUseStagedKernels();
    const jpegdecode::SegmentEntry* entries = nullptr;
    SegmentWalk walk{};
    jpegdecode::Unstuffed u;
    bool chained = false;
    if (!usable && !staged) {
        // The fused road (host passes): the caller's input unstuffed as it is, without a copy, then one walk finds
        // where every 16 MCUs start.
        CheckScanMarkers(data, unsigned(size));
        // This is the division of the input itself, unlike segInterval. Without restarts the whole
        // image is one segment; 5000 MCUs with an interval of 2000 make 3 input segments.
        const unsigned interval = info->restartInterval == 0 ? mcuCount : info->restartInterval;
        const unsigned inputSegments = CeilDiv(mcuCount, interval);
        // The walk runs in the decoding's launch, ahead of the groups it has found; on a device that runs one
        // block at a time nothing could decode beside it, so the segments are decoded in order instead, each from
        // where the one before ended.
        chained = OneBlockAtATime();
        // The tables and buffers used in this step are device memory, so the closure has to run as
        // device work. The unstuffing comes first, as the walk reads its output and the segment
        // bounds it fills in.
        RunAsDeviceWork([&] {
            u = jpegdecode::EntropyUnstuff(unstuffedStream.GetBase(), segmentOffsets.GetBase(), segmentEnds.GetBase(),
                                           data, unsigned(size), inputSegments);
            std::memset(unstuffedStream.GetBase() + u.size, 0, 8);
            if (!chained)
                walk = PrepareSegmentWalk(unstuffedStream.GetBase(), segmentOffsets.GetBase(), segmentEnds.GetBase(),
                                          inputSegments, mcuCount, info->restartInterval, *huffmanTables.GetBase(),
                                          *huffmanLookup.GetBase(), layout, segmentEntries.GetBase(), separatorScratch);
        });
        // Set in the chained case too, where the decoding itself fills the entries through the
        // writable pointer given to the kernel. A non-null value tells the kernel to start
        // segments from entries instead of restart markers.
        entries = segmentEntries.GetBase();
    } else {
        if (!usable) {
            // PrepareHuffmanTables has just settled which set is in use, so stdTablesLoaded also
            // selects the matching host tables and maps. Tables and maps must come from the same
            // set.
            const huffmanState_t& tables = stdTablesLoaded ? *standardTables.GetBase() : *customTables.GetBase();
            if (!stdTablesLoaded && customMaps.GetBase()->rebuildNeeded)
                BuildLookaheadMaps(*customMaps.GetBase(), customSource);
            const huffmanAnalizedState_t& maps = stdTablesLoaded ? StandardMaps() : *customMaps.GetBase();
            // From here the data has a restart after each kSeparatorInterval MCUs, which matches
            // segInterval and segments. The steps below need no distinction between a rewritten
            // scan and one with usable restarts.
            size = BlockSeparator(data, unsigned(size), mcuCount, info->restartInterval, tables, maps, layout,
                                  separatorOutput.GetBase(), unsigned(maxStreamSize), separatorScratch);
            data = separatorOutput.GetBase();
        }
        // The staged road reads the data on the device; the fused one (host passes) unstuffs the host's bytes.
        if (staged && size > 0) CopyAsync(rawStream, data, size);
        if (staged) {
            u = UnstuffInChunks(unsigned(size), segments);
        } else {
            RunAsDeviceWork([&] {
                u = jpegdecode::EntropyUnstuff(unstuffedStream.GetBase(), segmentOffsets.GetBase(),
                                               segmentEnds.GetBase(), data, unsigned(size), segments);
            });
        }
        // Clears the 8 bytes behind the data, so that reading ahead past the last byte finds zeros
        // and not remains of an earlier image.
        if (cudaMemsetAsync(unstuffedStream.GetBase() + u.size, 0, 8, GetDefaultStream()) != cudaSuccess)
            LUMO_THROW(LUMO_EXECUTION_FAILURE);
        // A complete scan has one marker per segment: with 4 segments, three restart markers and
        // the marker that ends the scan. Fewer means that data is missing. Without the check, the
        // segments not reached are empty and decoding goes on.
        if (checkBytestream && u.markers < segments) LUMO_THROW(LUMO_BITSTREAM_CORRUPT);
    }

    *hostErrorWord.GetBase() = jpegdecode::kNoError;
    // Resets the error word on the device before the decoding is queued, so a failure recorded for
    // an earlier image does not count against this one.
    CopyAsync(errorWord, hostErrorWord);
    const unsigned paddedMcuCount = unsigned(Pad32(mcuCount));
    // One kernel description serves both roads. On the staged road it gets a token buffer, and a
    // later kernel expands the tokens; on the fused road that pointer is null.
    const jpegdecode::HuffmanDecodeKernel decode{coefficients.GetBase(),
                                                 staged ? rleTokens.GetBase() : nullptr,
                                                 paddedMcuCount,
                                                 errorWord.GetBase(),
                                                 unstuffedStream.GetBase(),
                                                 segmentOffsets.GetBase(),
                                                 segmentEnds.GetBase(),
                                                 huffmanTables.GetBase(),
                                                 huffmanLookup.GetBase(),
                                                 layout,
                                                 mcuCount,
                                                 segInterval,
                                                 entries,
                                                 entries != nullptr ? info->restartInterval : 0u,
                                                 chained ? segmentEntries.GetBase() : nullptr};
    // Limits the number of groups to 256: 1000 segments go 4 to a group, while 100 segments go one
    // to a group. The image is not empty, so there is at least one segment and the divisor is not
    // zero.
    const unsigned perGroup = CeilDiv(segments, std::min(segments, 256u));
    if (!staged) {
        // The fused road: each group of segments decoded and reconstructed in one pass.
        constexpr jpegdecode::Output kind = OutputOf<Trait::format>();
        const unsigned pitch = kind == jpegdecode::Output::Float ? dstBuffer->pitch / 4 : dstBuffer->pitch;
        const jpegdecode::ReconstructArgs args{coefficients.GetBase(),
                                               0u,
                                               dequantTables.GetBase(),
                                               layout,
                                               mcusPerRow,
                                               mcuRows,
                                               dstBuffer->width,
                                               dstBuffer->height,
                                               dstBuffer->GetChannelR(),
                                               pitch};
        // Picks the functions built for the processor's vector instructions. The three sets must
        // stay interchangeable, as the calls below are the same for each.
        const DecodeRoads& roads = jpegdecode::DecodeUseAvx2()   ? DecodeRoadsAvx2()
                                   : jpegdecode::DecodeUseNeon() ? DecodeRoadsNeon()
                                                                 : DecodeRoadsBase();
        // Tested first because entries is non-null in the chained case as well; the other order
        // would use a walk that was never prepared.
        if (chained)
            roads.chain(kind, decode, args, segments, perGroup);
        else if (entries != nullptr)
            roads.walk(kind, decode, args, segments, perGroup, walk);
        else
            roads.reconstruct(kind, decode, args, segments, perGroup);
        LogCudaError("Huffman");
        // The fused pass writes pixels while it decodes, so the surface may already hold part of
        // the damaged image when this throws.
        if (checkBytestream && SegmentFailed()) LUMO_THROW(LUMO_BITSTREAM_CORRUPT);
        return;
    }
    const jpegdecode::HuffmanTokenKernel tokenize{decode};
    cudacpu::pickForm(
        [&](auto) {
            (void)cudacpu::launchItems(dim3(CeilDiv(segments, 64)), dim3(64), GetDefaultStream(), segments, tokenize);
        },
        [&](auto) {
            (void)cudacpu::launchKernel(&jpegdecode::gpu::HuffmanDecodeKernel,
                                        jpegdecode::gpu::GridOf(CeilDiv(segments, 256)), dim3(256), 0,
                                        GetDefaultStream(), decode, segments);
        });
    LogCudaError("Huffman");
    // Checked before the tokens are expanded, so with checking on, a damaged stream stops here and
    // the surface keeps its earlier pixels.
    if (checkBytestream && SegmentFailed()) LUMO_THROW(LUMO_BITSTREAM_CORRUPT);
    if (staged) {
        const jpegdecode::RleDecodeKernel rle{coefficients.GetBase(), rleTokens.GetBase(), layout.blocksPerMcu,
                                              paddedMcuCount};
        cudacpu::pickForm(
            [&](auto) {
                (void)cudacpu::launchItems(dim3(CeilDiv(mcuCount, 128)), dim3(128), GetDefaultStream(), mcuCount, rle);
            },
            [&](auto) {
                (void)cudacpu::launchKernel(&jpegdecode::gpu::RleDecodeKernel,
                                            jpegdecode::gpu::GridOf(CeilDiv(mcuCount, 128)), dim3(128), 0,
                                            GetDefaultStream(), rle, mcuCount);
            });
        LogCudaError("RLE");
        // DC values are coded as differences from the previous block of the same component, so
        // each component is restored separately. The components share segmentBase, which is fine
        // because their launches follow one another on the stream.
        for (unsigned c = 0; c < layout.components; ++c) {
            const unsigned t = layout.firstBlock[c], n = layout.blockCount[c];
            // Each block of an MCU owns 64 planes of paddedMcuCount values, and the first plane
            // holds the DC terms of consecutive MCUs. With 28 MCUs padded to 32, the second
            // component of a 4:2:0 image starts at 4 * 64 * 32 = 8192.
            short* planes = coefficients.GetBase() + size_t(t) * 64 * paddedMcuCount;
            short* prefix = dcPrefix.GetBase() + size_t(t) * paddedMcuCount;
            // The sums run over the whole image and ignore restarts, which are taken out
            // afterwards. With one block per MCU and an interval of 2, differences 5, 2, 7, 1 sum
            // to 5, 7, 14, 15; subtracting the 7 reached before the second segment gives its DC
            // values 7 and 8.
            for (unsigned j = 0; j < n; ++j)
                dcScan->Scan<kInclusiveScan>(prefix + size_t(j) * paddedMcuCount, scanTotal.GetBase(),
                                             planes + size_t(j) * 64 * paddedMcuCount, mcuCount);
            const jpegdecode::DCSumKernel sums{segmentBase.GetBase(), prefix, n, segments, segInterval, paddedMcuCount};
            cudacpu::pickForm(
                [&](auto) {
                    (void)cudacpu::launchItems(dim3(CeilDiv(segments, 256)), dim3(256), GetDefaultStream(), segments,
                                               sums);
                },
                [&](auto) {
                    (void)cudacpu::launchKernel(&jpegdecode::gpu::DCSumKernel,
                                                jpegdecode::gpu::GridOf(CeilDiv(segments, 256)), dim3(256), 0,
                                                GetDefaultStream(), sums);
                });
            // Reads and clears the error state before the DC terms are overwritten, so a failed
            // scan or sum launch stops the decode here.
            if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
            // Must follow the sums, since it needs the base of each segment. It replaces the
            // differences in the coefficient planes with the real DC values that the inverse DCT
            // expects.
            const jpegdecode::DCRestoreKernel dc{planes,   prefix,      segmentBase.GetBase(), n,
                                                 mcuCount, segInterval, paddedMcuCount};
            cudacpu::pickForm(
                [&](auto) {
                    (void)cudacpu::launchItems(dim3(CeilDiv(mcuCount, 256)), dim3(256), GetDefaultStream(), mcuCount,
                                               dc);
                },
                [&](auto) {
                    (void)cudacpu::launchKernel(&jpegdecode::gpu::DCRestoreKernel,
                                                jpegdecode::gpu::GridOf(CeilDiv(mcuCount, 256)), dim3(256), 0,
                                                GetDefaultStream(), dc);
                });
        }
        LogCudaError("DPCM");
    }

    Reconstruct(layout, mcusPerRow, mcuRows, paddedMcuCount);
}

// The member templates are defined in this source file, so other code can link only against the
// formats instantiated here. A new format needs a line here, and a case in OutputOf unless its
// output is Float.
template class JpegDecoder<SurfaceTrait<LUMO_I8>>;
template class JpegDecoder<SurfaceTrait<LUMO_RGB8>>;
template class JpegDecoder<SurfaceTrait<LUMO_CRCBY>>;
template class JpegDecoder<SurfaceTrait<LUMO_YCBCR>>;
template class JpegDecoder<SurfaceTrait<LUMO_C3X32>>;

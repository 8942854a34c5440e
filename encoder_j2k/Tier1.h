// Tier1.h - bit-plane coding of code-blocks (ISO/IEC 15444-1 Annex D: significance propagation,
// magnitude refinement and cleanup passes, all passes in one codeword segment, code-block style
// 0) with the MQ coder of Annex C, and the partition of subbands into code-blocks
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Quantization.h"

// Truncation points of one code-block: the convex hull of (bytes, distortion) over its passes.
// Point 0 is the empty truncation; slopes fall along the hull. A code-block has at most 20
// magnitude bit-planes (lossless: depth 16 + 3; lossy: the quality cap), so 58 passes.
constexpr int kMaxTruncationPoints = 59;
constexpr float kEmptyPointSlope = 3.4028234e35f;
struct CodeblockTruncations {
    int32_t hullSize = 0;
    int32_t passes[kMaxTruncationPoints];  // pass count of each hull point
    int32_t lengths[kMaxTruncationPoints];  // bytes kept at each hull point
    float slopes[kMaxTruncationPoints];  // distortion decrease per byte
};
static_assert(sizeof(CodeblockTruncations) == 712, "truncation records are planned at 712 bytes");

// Result of one code-block; its bytes and truncation record lie in buffers planned by the
// memory space (or the caller's own).
struct Codeblock {
    int32_t bitplanes = 0;  // coded magnitude bit-planes Nb
    int32_t passes = 0;  // coding passes kept (3 Nb - 2, or 0)
    int32_t length = 0;  // bytes of the codeword segment (before a block is coded again: the room of its buffer)
    int32_t overflow = 0;  // 1: the segment did not fit the MQ buffer (nothing usable in it)
    CodeblockTruncations* truncations = nullptr;  // filled with rate allocation
    union {
        uint8_t* bytes = nullptr;  // until gathering: the MQ buffer (leading byte, then the segment)
        int64_t offset;  // after gathering: leading byte of its kept bytes in the tile's stretch
    };
};
static_assert(sizeof(Codeblock) == 32, "code-block records are planned at 32 bytes");

// What the coder reads of one code-block.
struct RawCodeblock {
    int32_t width = 0, height = 0;
    const int32_t* samples = nullptr;  // int32 (reversible) or float bits (irreversible)
    int32_t stride = 0;
    SubbandType type = SUBBAND_LL;
    float reciprocalStep = 1.0f;
    float step = 1.0f;
    bool lossless = true;
    int32_t component = 0;
    int32_t level = 0;  // 0 for the finest detail bands; an LL band one above its detail bands
};
static_assert(sizeof(RawCodeblock) == 48, "code-block descriptors are planned at 48 bytes");

// The Tier-1 work of one tile group: per tile of the group (entry k) its slices of the slot's
// planned buffers. The engine fills it in host memory; its device twin is planned beside it.
struct Picture;
struct Tile;
struct Tier1BuffersPool {
    int32_t tile_count = 0;
    int32_t capacity = 256;
    Picture* pictures[256];
    Tile* tiles[256];
    int32_t* max_codeblocks[256];
    int32_t codeblock_count[256];
    int32_t allocated_codeblock_count[256];
    int32_t max_codeblock_count = 0;
    Codeblock* codeblocks[256];
    Codeblock* codeblocks_host[256];
    RawCodeblock* raw_codeblocks[256];
    RawCodeblock* raw_codeblocks_host[256];
    CodeblockTruncations* truncations[256];
    uint8_t* contexts[256];
    uint8_t* pass_data_a[256];
    uint8_t* pass_data_b[256];
    int32_t max_bitplanes = 0;
    uint8_t* mq_buffers[256];
    uint8_t* mq_buffers_host[256];
    int32_t mq_total[256];
    int32_t mq_total_copy[256];
    int32_t mq_buffer_size[256];
    int32_t output_size[256];
    float* max_slope[256];
    int32_t* lblock[256];
};

// Bit-plane bound of a slot: lossless depth + 3, otherwise max(1, ceil(depth - 1.414214 ln step)),
// at most kMaxMagnitudeBitplanes (a step of 0 gets that).
constexpr int kMaxMagnitudeBitplanes = 31;
int MaxNumberOfBitplanes(bool lossless, float step, int bitDepth);
// MQ output bytes reserved per code-block (a multiple of 32).
int SelectMQBufferSize(bool lossless, int codeblockWidth, int codeblockHeight, float quality, int bitDepth);

// True on an x86-64 host whose processor has AVX2, BMI2 and LZCNT (decided once), unless the base
// coder was asked for: the code-block coder then runs its build for them (the same bytes).
bool Tier1UseBmi2();
// Makes every later launch (and call that leaves the choice to Tier1UseBmi2) on any thread use the
// base coder (true) or the best one (false); for tests that compare both.
void Tier1ForceBaseInstructionSet(bool force);

// Codes one code-block; `scratch` holds the coder's per-block state (reused between calls).
namespace j2k_tier1_encoder {
struct BlockJob;
}
struct Tier1Scratch {
    Tier1Scratch();
    ~Tier1Scratch();
    Tier1Scratch(const Tier1Scratch&) = delete;
    Tier1Scratch& operator=(const Tier1Scratch&) = delete;
    j2k_tier1_encoder::BlockJob& Job(int k);

    std::vector<uint32_t> magnitude;  // in stripe order
    std::vector<uint32_t> flags;  // a word per stripe column
    std::vector<uint8_t> symbols[2];  // the decisions of the blocks in flight
    std::unique_ptr<j2k_tier1_encoder::BlockJob[]> jobs;
};
// Writes the codeword into out.bytes (leading byte first), never past `capacity` bytes; returns
// false (and sets out.overflow) when the codeword needs more room: the caller codes the block
// again into a larger buffer. With `rateAllocation` the distortion decrease of every pass, the
// byte length needed to stop after each pass and the truncation hull are formed as well, into
// *out.truncations. Returns the block's largest hull slope through `maxSlope` when given.
// `useBmi2` picks the coder's build (Tier1UseBmi2, read once by a launcher for all its blocks).
bool EncodeCodeblock(const RawCodeblock& raw, Codeblock& out, int capacity, Tier1Scratch& scratch,
                     bool rateAllocation = false, float* maxSlope = nullptr, bool useBmi2 = Tier1UseBmi2());
// Two code-blocks at once, each with the same result as EncodeCodeblock (out.overflow says
// which did not fit); their MQ coding runs side by side.
void EncodeCodeblockPair(const RawCodeblock& raw0, Codeblock& out0, int capacity0, float* maxSlope0,
                         const RawCodeblock& raw1, Codeblock& out1, int capacity1, float* maxSlope1,
                         Tier1Scratch& scratch, bool rateAllocation, bool useBmi2 = Tier1UseBmi2());

// The GPU form of coding every code-block of a tile group (the pool in device memory, its
// `contexts` pointing at each entry's context data of Tier1ContextBytes(cw, ch) bytes per
// code-block and `pass_data_a` at its pass data of Tier1PassBytes() bytes per code-block): a block of (cw, ch / 4) threads per code-block over a (gx, gy, tiles) grid
// quantises it (gy = ceil(n / 65535), gx = ceil(n / gy), n the largest count of an entry), then
// a thread per code-block in blocks of 128 over a (ceil(n / 128), 1, tiles) grid models and
// MQ-codes it, with the same records, bytes and truncation data as EncodeCodeblock. A codeword
// past its MQ buffer is flagged in its record as there.
size_t Tier1ContextBytes(int cw, int ch);
size_t Tier1PassBytes();
cudaError_t EncodeAllCodeblocksGPU(bool rateAllocation, int cw, int ch, Tier1BuffersPool* devicePool, int tileCount,
                                   int maxCodeblocks, cudaStream_t stream);

// Packs the leading byte and the kept bytes of every code-block that keeps a pass into `output`
// (a thread per code-block in blocks of 256, each reserving its region with an atomic add on a
// counter, so the regions' order may change between runs) and sets each record's offset from the
// stretch's start; `counters` are two 64-bit cells of device memory the launches count in.
// Returns the bytes written, -1 (nothing written) when they would pass `capacity` or a 32-bit
// offset; a launch or the read of the counts that fails fails the encoding call (DeviceCalls.h).
// *needed (when given) receives the bytes the kept code-blocks need. Blocks without passes take
// no room.
int64_t Gather(Codeblock* records, int count, uint8_t* output, uint64_t capacity, unsigned long long* counters,
               uint64_t* needed = nullptr);

// Distortion tables and weighting of the rate allocation.
int Get_MSE_Decrease_SPP(uint32_t magnitude, int bitplane);
int Get_MSE_Decrease_MRP(uint32_t magnitude, int bitplane);
float Get_Weighted_MSE_Decrease(int sum, int component, int level, SubbandType type, int bitplane, bool lossless,
                                float reciprocalStep);
// Byte length needed to end the codeword after each of the passes first..last: states[j] holds
// (A, C, B, CT) after pass j, lengths[j] the bytes output by then (leading byte included); on
// return lengths[j] holds the truncation length without the leading byte, *total the bytes the
// last pass needs (leading byte included).
struct MqRegisters {
    uint32_t A, C, B, CT;
};
void MQ_CalcTruncation(const MqRegisters* states, int* lengths, const uint8_t* buffer, int* total, int first, int last);
// Hull of the points 0..passes from their lengths R and remaining distortions D; returns the
// largest slope of hull points 1 and up (0 when there are none).
float PCRD_CalculateSlopesForAllTruncationPoints(const int* R, const float* D, int passes, CodeblockTruncations& out);

// Number of code-blocks of one band on its own grid (cells of cw x ch anchored at 0).
int CountCodeblocksInSubband(int x0, int y0, int width, int height, int cw, int ch);
// Fills the band's code-block grid fields, recursively for nodes.
void SetSubbandCodeblocks(Subband* subband, int cw, int ch);

// Tier1.cpp - the MQ coder and the three coding passes of one code-block
#include "Tier1.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <cuda_kernel.h>
#include <cuda_model.h>

#include "Tier1Device.h"
#include "core_common/VectorIsa.h"

#if LUMO_NEON
#include <arm_neon.h>
#endif

namespace j2k_tier1_encoder {

const MqTableRow kMq[47] = J2K_MQ_TABLE_ROWS;

enum : int { kCtxRL = 17, kCtxUniform = 18, kContexts = 19 };

// A context's state as one word: Qe in bits 16-31 and the entry 2 x (index of Table C.2) + mps
// in bits 0-6 (the more probable symbol in bit 0). The transitions are words too: entry 4 e + k
// is the word after coding in state e the more probable symbol with renormalisation (k = 0), or
// without it (k = 1: the state stays), or the less probable symbol (k = 2, 3: the switch
// applied). A decision then needs one look-up, for the next state, beside the coding.
inline uint32_t MqWord(int index, int mps) { return uint32_t(kMq[index].qe) << 16 | uint32_t(2 * index + mps); }
struct MqPackedTable {
    uint32_t next[94 * 4];
    MqPackedTable() {
        for (int i = 0; i < 47; ++i)
            for (int mps = 0; mps < 2; ++mps) {
                uint32_t* t = next + 4 * (2 * i + mps);
                t[0] = MqWord(kMq[i].nmps, mps);
                t[1] = MqWord(i, mps);
                t[2] = t[3] = MqWord(kMq[i].nlps, kMq[i].sw ? 1 - mps : mps);
            }
    }
};
const MqPackedTable kMqPacked;

// The MQ encoder of C.2 writing behind a leading byte (position 0, value 0) into a buffer of
// `capacity` bytes; bytes past it are dropped (a sink keeps the register B) and the overflow is
// flagged. It is a plain value: a pass copies it into locals, so A, C, CT and the byte pointer
// live in registers while the pass runs, and copies it back at its end.
struct MqEncoder {
    uint32_t A;
    // C, and above it the bits of the bytes not yet put out: a byte is due when CT reaches 0,
    // but the coder lets up to kSlack more bits (and one decision's shift) gather in the register
    // before it puts the due bytes out together (CT then -kSlack < CT <= 0; each due byte is the one the
    // register held -CT bits lower). Carries into a held byte land on its bits as they would on
    // the byte already put out, and no carry passes a 0xFF byte, so the bytes are the same.
    uint64_t C;
    int CT;
    uint8_t* b;  // the byte B: in the buffer, or in the sink once the buffer is full
    uint8_t* end;  // one past the buffer (past the sink's first byte after an overflow)
    uint8_t* out;
    uint8_t* sink;  // two bytes
    bool overflow;
    // A decision shifts by at most 15 bits, so CT stays above -kSlack - 15 = -36: the 28 bits of C
    // and the 35 held bits above them fit the 64-bit register.
    static constexpr int kSlack = 21;

    void Init(uint8_t* o, int cap, uint8_t* sinkBytes) {
        out = o;
        sink = sinkBytes;
        sink[0] = sink[1] = 0;
        overflow = cap <= 0;
        if (overflow) {
            b = sink;
            end = sink + 1;
        } else {
            b = o;
            end = o + cap;
        }
        *b = 0;
        A = 0x8000u << 16;
        C = 0;
        CT = 12;
    }
    void Emit(uint32_t v) {
        if (++b == end) {
            b = sink;
            end = sink + 1;
            overflow = true;
        }
        *b = uint8_t(v);
    }
    // Puts out the byte due e bits ago: the register as it stood then is C >> e (the bits below
    // e came later and stay). Returns false when the byte may be wrong: a held byte of 0xFF is
    // one that no carry may enter (the byte after it takes the carry in its top bit), but in
    // the register a later carry passes through it, leaving it 0; so a held byte put out as 0
    // is not trusted (the caller codes the stretch again with every byte put out when due).
    bool ByteOut(int e = 0) {
        const uint64_t low = (uint64_t(1) << e) - 1u;
        const uint64_t x = C >> e;
        uint32_t v;
        if (*b == 0xFF) {
            v = uint32_t(x >> 20);
            C &= (uint64_t(0xFFFFF) << e) | low;
            CT += 7;
        } else if (x < 0x8000000u) {
            v = uint32_t(x >> 19);
            C &= (uint64_t(0x7FFFF) << e) | low;
            CT += 8;
        } else {
            ++*b;
            if (*b == 0xFF) {
                C &= (uint64_t(0x7FFFFFF) << e) | low;
                v = uint32_t(C >> (e + 20));
                C &= (uint64_t(0xFFFFF) << e) | low;
                CT += 7;
            } else {
                v = uint32_t(x >> 19);
                C &= (uint64_t(0x7FFFF) << e) | low;
                CT += 8;
            }
        }
        Emit(v);
        return uint8_t(v) != 0;
    }
    // Puts out every due byte (CT > 0 after); false when one of them is not trusted.
    bool Flush() {
        bool sure = true;
        while (CT <= 0) sure &= ByteOut(-CT);
        return sure;
    }
    // Codes decision v (the context in bits 1-5, the decision in bit 0). A is kept 16 bits up,
    // so its leading zeros are the renormalisation's shift. Without branches on the decision:
    // the interval either takes Qe or keeps A - Qe (C grows by Qe), then A and C shift until
    // A's top bit is set; the bytes due are put out a few at a time.
    __attribute__((always_inline)) inline void Encode(uint32_t* states, uint32_t v) {
        uint32_t* c = states + (v >> 1);
        const uint32_t st = *c;
        const uint32_t qe = st & 0xFFFF0000u;
        const uint32_t a = A - qe;
        const uint32_t lps = (v ^ st) & 1u;
        const uint32_t takeQe = 0u - (uint32_t(a < qe) ^ lps);  // all ones: A becomes Qe
        A = a ^ ((a ^ qe) & takeQe);
        C += (st >> 16) & ~takeQe;
        *c = kMqPacked.next[((st & 0x7Fu) << 2) | (lps << 1) | (a >> 31)];
        const int n = __builtin_clz(A);
        A <<= n;
        C <<= n;
        CT -= n;
    }
    // True when the held bytes are to be put out (the caller's BlockJob::Settle).
    bool Due() const { return CT <= -kSlack; }
    // Bytes output so far, leading byte included (the pending byte B not counted); with no byte
    // due.
    int Output() const { return overflow ? 0 : int(b - out); }
    // Registers and bytes output so far; with no byte due.
    MqRegisters Registers() const { return MqRegisters{A >> 16, uint32_t(C), *b, uint32_t(CT)}; }
    // Pushes every bit of C out (the truncation lengths then say how many bytes are needed);
    // returns the bytes output, leading byte included.
    int Terminate() {
        int n = 12;
        for (;;) {
            n -= CT;
            C <<= CT;
            CT = 0;
            if (n <= 0) break;
            ByteOut();
        }
        ByteOut();
        return Output();
    }
};

// The coder's state: one word per column of a stripe of four rows (the block bordered by a column
// on each side and a stripe above and below, all of which stay insignificant). Bits 0-5: the
// significance of rows -1 to 4 of the column (rows -1 and 4 are the edge rows of the stripes
// above and below, kept here so that every neighbourhood lies in three adjacent words); bits
// 6-11: their signs (set for every negative sample up front, read only beside significance);
// bits 12-15: rows 0-3 visited by this bit-plane's significance pass; bits 16-19: rows 0-3
// refined before.
constexpr uint32_t kColSig = 0x3F;
constexpr uint32_t kColSigRows = 0x1E;
constexpr int kColNeg = 6;
constexpr int kColVisited = 12;
constexpr uint32_t kColVisitedRows = 0xFu << kColVisited;
constexpr int kColRefined = 16;

// Context tables: zero coding per band kind over the significance of rows r-1..r+1 of the left
// column (index bits 0-2), the sample's own column (bits 3-5, its own bit 4 ignored) and the
// right column (bits 6-8); sign coding (context and flip bit) over the four direct neighbours'
// significance (bits 0-3: N, S, W, E) and signs (bits 4-7); the sign decision's context and
// flip bit (the context in bits 1-4, the flip in bit 0) over the same in the order a column's
// neighbourhood gives them (bits 0-7: W, W's sign, N, S, N's sign, S's sign, E, E's sign).
struct ContextTables {
    uint8_t zero[3][512];  // LL and LH, HL, HH
    uint8_t sign[256];  // context in bits 0-3, flip in bit 7
    uint8_t signGathered[256];
    uint64_t evenBytes[16];  // bit r of the index in byte 2 r
    ContextTables() {
        for (int i = 0; i < 16; ++i) {
            evenBytes[i] = 0;
            for (int r = 0; r < 4; ++r) evenBytes[i] |= uint64_t((i >> r) & 1) << (16 * r);
        }
        for (int i = 0; i < 512; ++i) {
            const int l = i & 7, c = (i >> 3) & 7, r = (i >> 6) & 7;
            const int h = ((l >> 1) & 1) + ((r >> 1) & 1);
            const int v = (c & 1) + ((c >> 2) & 1);
            const int d = (l & 1) + ((l >> 2) & 1) + (r & 1) + ((r >> 2) & 1);
            zero[0][i] = uint8_t(ZeroContext(SUBBAND_LL, h, v, d));
            zero[1][i] = uint8_t(ZeroContext(SUBBAND_HL, h, v, d));
            zero[2][i] = uint8_t(ZeroContext(SUBBAND_HH, h, v, d));
        }
        for (int m = 0; m < 256; ++m) sign[m] = uint8_t(SignContext(m));
        for (int o = 0; o < 256; ++o) {
            const int m = ((o >> 2) & 1) | ((o >> 2) & 2) | ((o & 1) << 2) | ((o >> 3) & 8) | (o & 0x10) | (o & 0x20) |
                          ((o & 2) << 5) | (o & 0x80);
            signGathered[o] = uint8_t(((sign[m] & 0xF) << 1) | (sign[m] >> 7));
        }
    }
};
const ContextTables kContextTables;

// One code-block in flight: its decisions, modelled pass by pass ahead of the MQ coding, and
// what the coding records at the end of each pass.
struct BlockJob {
    const RawCodeblock* raw = nullptr;
    Codeblock* out = nullptr;
    float* maxSlope = nullptr;
    int passes = 0;  // 0: nothing to code
    const uint8_t* sym = nullptr;
    // Up to 32 magnitude bit-planes: 3 x 32 - 2 passes (the planned bound is 20, but a band's
    // coefficients may reach a bit-plane or two past its estimate).
    static constexpr int kMaxPasses = 3 * 32 - 2;
    int ends[kMaxPasses + 1];  // ends[j]: decisions up to the end of pass j
    float distortion[kMaxPasses + 1];
    MqRegisters states[kMaxPasses + 1];
    int lengths[kMaxPasses + 1];
    uint32_t contexts[kContexts];
    MqEncoder mq;
    uint8_t sink[2];
    int i = 0;  // decisions coded
    int j = 1;  // next pass to end
    // The coder as it stood after the last bytes put out (the decisions coded, its registers,
    // the byte B and the context states), to code again from when a held byte is not trusted.
    int savedDecisions = 0;
    MqEncoder savedMq;
    uint8_t savedB = 0;
    uint32_t savedContexts[kContexts];

    void Save(const MqEncoder& m, int coded) {
        savedDecisions = coded;
        savedMq = m;
        savedB = *m.b;
        std::memcpy(savedContexts, contexts, sizeof(contexts));
    }
    // Puts out the bytes m holds, decisions 0..coded-1 being coded: when one is not trusted, the
    // decisions since the last save are coded again from it with every byte put out when due.
    __attribute__((noinline)) void Settle(MqEncoder& m, int coded) {
        if (m.Flush()) {
            Save(m, coded);
            return;
        }
        m = savedMq;
        *m.b = savedB;
        std::memcpy(contexts, savedContexts, sizeof(contexts));
        for (int k = savedDecisions; k < coded; ++k) {
            m.Encode(contexts, sym[k]);
            if (m.CT <= 0) m.Flush();
        }
        Save(m, coded);
    }

    // Records the ends of every pass whose decisions are all coded.
    void EndPasses() {
        if (j <= passes && ends[j] == i && mq.CT <= 0) Settle(mq, i);
        while (j <= passes && ends[j] == i) {
            states[j] = mq.Registers();
            lengths[j] = mq.Output();
            ++j;
        }
    }
    bool Done() const { return j > passes; }
};

// Terminates a coded block and forms its truncation lengths (and hull); false on overflow.
bool FinishBlock(BlockJob& job, bool rateAllocation) {
    Codeblock& out = *job.out;
    const int passes = job.passes;
    int total = job.mq.Terminate();
    if (job.mq.overflow) {
        out.overflow = 1;
        out.passes = 0;
        return false;
    }
    MQ_CalcTruncation(job.states, job.lengths, out.bytes, &total, rateAllocation ? 1 : passes, passes);
    out.passes = passes;
    out.length = std::max(total, 1) - 1;
    if (rateAllocation && out.truncations != nullptr) {
        const float best =
            PCRD_CalculateSlopesForAllTruncationPoints(job.lengths, job.distortion, passes, *out.truncations);
        if (job.maxSlope != nullptr) *job.maxSlope = best;
    }
    return true;
}

// The coder for any x86-64 processor (and other hosts); on aarch64 the passes find their columns
// 64 at a time by NEON masks over the column words.
namespace base {
#define TIER1_GATHER_BITS 0
#define TIER1_COLUMN_MASKS LUMO_NEON
#include "Tier1Passes.h"
#undef TIER1_COLUMN_MASKS
#undef TIER1_GATHER_BITS
}  // namespace base

}  // namespace j2k_tier1_encoder

#if LUMO_X86_GCC
#define TIER1_X86_BMI2 1
// The same coder with AVX2, BMI2 and LZCNT: shifts by a count in any register, leading zeros in
// one instruction, a row's context indices gathered from its neighbourhood in one instruction
// each. The same decisions and bytes.
#include <immintrin.h>
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,lzcnt,popcnt")
namespace j2k_tier1_encoder {
namespace bmi2 {
#define TIER1_GATHER_BITS 1
#define TIER1_COLUMN_MASKS 1
#include "Tier1Passes.h"
#undef TIER1_COLUMN_MASKS
#undef TIER1_GATHER_BITS
}  // namespace bmi2
}  // namespace j2k_tier1_encoder
#pragma GCC pop_options
#endif

using j2k_tier1_encoder::BlockJob;
using namespace j2k_tier1_encoder;

namespace {
std::atomic<bool> tier1ForceBase{false};
}  // namespace

bool Tier1UseBmi2() {
#ifdef TIER1_X86_BMI2
    static const bool bmi2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
                             __builtin_cpu_supports("lzcnt") && __builtin_cpu_supports("popcnt");
    return bmi2 && !tier1ForceBase.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void Tier1ForceBaseInstructionSet(bool force) { tier1ForceBase.store(force, std::memory_order_relaxed); }

Tier1Scratch::Tier1Scratch() : jobs(new BlockJob[2]) {}
Tier1Scratch::~Tier1Scratch() = default;
BlockJob& Tier1Scratch::Job(int k) { return jobs[k]; }
bool EncodeCodeblock(const RawCodeblock& raw, Codeblock& out, int capacity, Tier1Scratch& s, bool rateAllocation,
                     float* maxSlope, bool useBmi2) {
#ifdef TIER1_X86_BMI2
    if (useBmi2) return bmi2::EncodeOne(raw, out, capacity, s, rateAllocation, maxSlope);
#else
    (void)useBmi2;
#endif
    return base::EncodeOne(raw, out, capacity, s, rateAllocation, maxSlope);
}

void EncodeCodeblockPair(const RawCodeblock& raw0, Codeblock& out0, int capacity0, float* maxSlope0,
                         const RawCodeblock& raw1, Codeblock& out1, int capacity1, float* maxSlope1, Tier1Scratch& s,
                         bool rateAllocation, bool useBmi2) {
#ifdef TIER1_X86_BMI2
    if (useBmi2)
        return bmi2::EncodePair(raw0, out0, capacity0, maxSlope0, raw1, out1, capacity1, maxSlope1, s, rateAllocation);
#else
    (void)useBmi2;
#endif
    base::EncodePair(raw0, out0, capacity0, maxSlope0, raw1, out1, capacity1, maxSlope1, s, rateAllocation);
}

int MaxNumberOfBitplanes(bool lossless, float step, int bitDepth) {
    if (lossless) return bitDepth + 3;
    const float v = std::ceil(float(bitDepth) - 1.414214f * std::log(step));
    // A step of 0 (or none at all) would ask for endless bit-planes; magnitudes hold 31 bits.
    if (!(v < float(kMaxMagnitudeBitplanes))) return kMaxMagnitudeBitplanes;
    return v < 1.0f ? 1 : int(v);
}

int SelectMQBufferSize(bool lossless, int cw, int ch, float quality, int bitDepth) {
    struct Row {
        double base, a, b, c, d;
    };
    static const Row rows[3][2] = {
        {{384, 0.31, 0.029, 0.22, 5.7}, {640, 0.4, -0.37, 0.44, 5.9}},
        {{1408, 0.32, 0.061, 0.15, 7.1}, {2496, 0.47, -0.31, 0.36, 7.3}},
        {{5120, 0.3, 0.05, 0.25, 8.4}, {9600, 0.49, -0.34, 0.38, 8.7}},
    };
    const int area = cw * ch;
    const int row = (area <= 256 || area > 4096) ? 0 : (area <= 1024 ? 1 : 2);
    const Row& r = rows[row][bitDepth >= 12 ? 1 : 0];
    const double q = double(quality);
    const double base = lossless ? r.base : std::exp(((r.a * q + r.b) * q + r.c) * q + r.d);
    double size = bitDepth <= 11 ? double(bitDepth) * base / 8.0 : double(bitDepth) * base / 16.0;
    if (bitDepth == 12) size *= 1.1;
    // The lossy base grows with the cube of the quality in the exponent. A codeword past its
    // buffer is coded again into a larger one, so the first try needs no more than 16 bytes a
    // sample (far above what 20 bit-planes take), which keeps the size finite and within an int.
    size = std::min(size, 16.0 * double(std::max(cw, 1)) * double(std::max(ch, 1)));
    return 32 * int(std::ceil(size / 32.0));
}

namespace {

// Distortion decrease per sample (MseEntry) as tables.
struct MseTables {
    int16_t spp[128], spp0[128], mrp[128], mrp0[128];
    MseTables() {
        for (int i = 0; i < 128; ++i) {
            spp[i] = int16_t(MseEntry(0, i));
            spp0[i] = int16_t(MseEntry(1, i));
            mrp[i] = int16_t(MseEntry(2, i));
            mrp0[i] = int16_t(MseEntry(3, i));
        }
    }
};
const MseTables kMse;

}  // namespace

namespace {

constexpr unsigned kGatherThreads = 256;

// counters[0]: the bytes the kept code-blocks need; counters[1]: the bytes gathered.
__global__ void kernel_GatherClean(unsigned long long* counters) {
    counters[0] = 0;
    counters[1] = 0;
}

// A thread per code-block: its leading byte and kept bytes counted.
__global__ void __launch_bounds__(kGatherThreads)
    kernel_GatherSize(const Codeblock* records, int count, unsigned long long* counters) {
    const int i = int(blockIdx.x * kGatherThreads + threadIdx.x);
    if (i >= count || records[i].passes <= 0) return;
    atomicAdd(&counters[0], (unsigned long long)(records[i].length) + 1ull);
}

// A thread per code-block: reserves its leading byte and kept bytes of the tile's stretch with an
// atomic add on the counter, copies them there and records where they lie. The stretch's order is
// the order in which the threads win the counter; readers go through the offsets. Nothing is
// written when the whole would not fit the output or a 32-bit offset.
__global__ void __launch_bounds__(kGatherThreads)
    kernel_GatherCodeblockBuffers(Codeblock* records, int count, unsigned long long* counters, uint8_t* output,
                                  unsigned long long capacity) {
    const int i = int(blockIdx.x * kGatherThreads + threadIdx.x);
    if (i >= count || counters[0] > capacity || counters[0] > 0x7FFFFFFFull) return;
    Codeblock& cb = records[i];
    if (cb.passes <= 0) return;
    const unsigned long long o = atomicAdd(&counters[1], (unsigned long long)(cb.length) + 1ull);
    for (int m = 0; m <= cb.length; ++m) output[o + unsigned(m)] = cb.bytes[m];
    cb.offset = int64_t(o);
}

}  // namespace

int64_t Gather(Codeblock* records, int count, uint8_t* output, uint64_t capacity, unsigned long long* counters,
               uint64_t* needed) {
    if (needed != nullptr) *needed = 0;
    if (count <= 0) return 0;
    cudaStream_t stream = cudaStreamPerThread;
    const unsigned blocks = unsigned((size_t(count) + kGatherThreads - 1) / kGatherThreads);
    if (cudacpu::launchKernel(&kernel_GatherClean, dim3(1), dim3(1), 0, stream, counters) != cudaSuccess ||
        cudacpu::launchKernel(&kernel_GatherSize, dim3(blocks), dim3(kGatherThreads), 0, stream, records, count,
                              counters) != cudaSuccess ||
        cudacpu::launchKernel(&kernel_GatherCodeblockBuffers, dim3(blocks), dim3(kGatherThreads), 0, stream, records,
                              count, counters, output, (unsigned long long)capacity) != cudaSuccess)
        return -2;
    // The counts are the launches' results: read once the stream has run them.
    unsigned long long c[2] = {0, 0};
    if (cudaMemcpyAsync(c, counters, sizeof(c), cudaMemcpyDeviceToHost, stream) != cudaSuccess ||
        cudaStreamSynchronize(stream) != cudaSuccess)
        return -2;
    if (needed != nullptr) *needed = c[0];
    // The stretch must fit the output and its offsets a 32-bit counter.
    if (c[0] > capacity || c[0] > 0x7FFFFFFFull) return -1;
    return int64_t(c[1]);
}

int Get_MSE_Decrease_SPP(uint32_t m, int p) {
    const uint64_t v = uint64_t(m) * 64u;
    return p >= 1 ? kMse.spp[(v >> p) & 127] : kMse.spp0[v & 127];
}

int Get_MSE_Decrease_MRP(uint32_t m, int p) {
    const uint64_t v = uint64_t(m) * 64u;
    return p >= 1 ? kMse.mrp[(v >> p) & 127] : kMse.mrp0[v & 127];
}

float Get_Weighted_MSE_Decrease(int sum, int component, int level, SubbandType type, int bitplane, bool lossless,
                                float reciprocalStep) {
    return WeightedMseDecrease(kDistortionWeights, sum, component, level, type, bitplane, lossless, reciprocalStep);
}

void MQ_CalcTruncation(const MqRegisters* states, int* lengths, const uint8_t* buffer, int* total, int first,
                       int last) {
    CalcTruncation(states, lengths, buffer, total, first, last);
}

float PCRD_CalculateSlopesForAllTruncationPoints(const int* R, const float* D, int passes, CodeblockTruncations& out) {
    return SlopesForAllTruncationPoints(R, D, passes, out);
}

int CountCodeblocksInSubband(int x0, int y0, int w, int h, int cw, int ch) {
    if (w <= 0 || h <= 0) return 0;
    const int cols = (x0 + w - 1) / cw - x0 / cw + 1;
    const int rows = (y0 + h - 1) / ch - y0 / ch + 1;
    return cols * rows;
}

void SetSubbandCodeblocks(Subband* s, int cw, int ch) {
    if (s == nullptr) return;
    if (s->type == SUBBAND_NODE) {
        for (Subband* c : s->children) SetSubbandCodeblocks(c, cw, ch);
        return;
    }
    if (s->width <= 0 || s->height <= 0) {
        s->codeblock_columns = s->codeblock_rows = s->codeblock_count = 0;
        return;
    }
    s->codeblock_columns = (s->x0 + s->width - 1) / cw - s->x0 / cw + 1;
    s->codeblock_rows = (s->y0 + s->height - 1) / ch - s->y0 / ch + 1;
    s->codeblock_count = s->codeblock_columns * s->codeblock_rows;
}

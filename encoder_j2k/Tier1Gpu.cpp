// Tier1Gpu.cpp - the GPU form of code-block coding in CUDA's own model: a block of threads per
// code-block quantises its samples (a thread per column of each four-row stripe) into the
// code-block's context data and finds its magnitude bit-planes; then a thread per code-block,
// in blocks of 128, walks the passes over that data, codes each decision with the MQ encoder of
// Tier1Device.h as it is formed (every byte put out when due), records what each pass end needs
// for truncation and ends the codeword. The same decisions, bytes, lengths and hull as the CPU
// coder.
#include <cuda_model.h>

#include <cstdint>
#include <cstring>

#include "DeviceCalls.h"
#include "Tier1.h"
#include "Tier1Device.h"

namespace j2k_tier1_encoder {
namespace gpu {

using j2k::kContexts;
using j2k::kCtxRunLength;
using j2k::kCtxUniform;
constexpr unsigned kCodingThreads = 128;
// Up to 32 magnitude bit-planes: 3 x 32 - 2 passes.
constexpr int kMaxPasses = 3 * 32 - 2;

// A sample's state in the context data: significant, negative, coded by this bit-plane's
// significance pass, refined before.
constexpr uint8_t kSig = 1, kNeg = 2, kVisited = 4, kRefined = 8;

// One code-block's passes over its context data (magnitudes and states, row by row), each
// decision coded as it is formed.
struct BlockCoder {
    const uint32_t* mag;
    uint8_t* f;
    int w, h;
    SubbandType type;
    MqEncoder mq;
    uint8_t sink[2];
    uint32_t states[kContexts];
    int decrease;

    __device__ bool Sig(int x, int y) const { return x >= 0 && x < w && y >= 0 && y < h && (f[y * w + x] & kSig); }
    __device__ bool AnySignificantNeighbour(int x, int y) const {
        return Sig(x - 1, y - 1) || Sig(x, y - 1) || Sig(x + 1, y - 1) || Sig(x - 1, y) || Sig(x + 1, y) ||
               Sig(x - 1, y + 1) || Sig(x, y + 1) || Sig(x + 1, y + 1);
    }
    __device__ int ZeroCtx(int x, int y) const {
        const int hz = int(Sig(x - 1, y)) + int(Sig(x + 1, y));
        const int vt = int(Sig(x, y - 1)) + int(Sig(x, y + 1));
        const int dg =
            int(Sig(x - 1, y - 1)) + int(Sig(x + 1, y - 1)) + int(Sig(x - 1, y + 1)) + int(Sig(x + 1, y + 1));
        return ZeroContext(type, hz, vt, dg);
    }
    __device__ int Neg(int x, int y) const { return (f[y * w + x] & kNeg) ? 1 : 0; }
    // Codes the sign of (x, y), which turns significant.
    __device__ void Significant(int x, int y, int p) {
        int m = 0;
        if (Sig(x, y - 1)) m |= 1 | Neg(x, y - 1) << 4;
        if (Sig(x, y + 1)) m |= 2 | Neg(x, y + 1) << 5;
        if (Sig(x - 1, y)) m |= 4 | Neg(x - 1, y) << 6;
        if (Sig(x + 1, y)) m |= 8 | Neg(x + 1, y) << 7;
        const int sc = SignContext(m);
        mq.EncodeDue(states, sc & 0xF, uint32_t(Neg(x, y) ^ (sc >> 7)));
        f[y * w + x] |= kSig;
        decrease += MseDecreaseSignificance(mag[y * w + x], p);
    }
    __device__ void SignificancePass(int p) {
        for (int y0 = 0; y0 < h; y0 += 4)
            for (int x = 0; x < w; ++x)
                for (int y = y0; y < y0 + 4 && y < h; ++y) {
                    if ((f[y * w + x] & kSig) || !AnySignificantNeighbour(x, y)) continue;
                    const uint32_t bit = (mag[y * w + x] >> p) & 1u;
                    mq.EncodeDue(states, ZeroCtx(x, y), bit);
                    f[y * w + x] |= kVisited;
                    if (bit) Significant(x, y, p);
                }
    }
    __device__ void RefinementPass(int p) {
        for (int y0 = 0; y0 < h; y0 += 4)
            for (int x = 0; x < w; ++x)
                for (int y = y0; y < y0 + 4 && y < h; ++y) {
                    const uint8_t s = f[y * w + x];
                    if (!(s & kSig) || (s & kVisited)) continue;
                    const int cx = j2k::RefinementContext((s & kRefined) != 0, AnySignificantNeighbour(x, y));
                    mq.EncodeDue(states, cx, (mag[y * w + x] >> p) & 1u);
                    f[y * w + x] = uint8_t(s | kRefined);
                    decrease += MseDecreaseRefinement(mag[y * w + x], p);
                }
    }
    // Whether rows y0 - 1 ... y0 + 4 of columns x - 1 ... x + 1 hold no significant sample.
    __device__ bool QuietColumn(int x, int y0) const {
        for (int y = y0 - 1; y <= y0 + 4; ++y)
            if (Sig(x - 1, y) || Sig(x, y) || Sig(x + 1, y)) return false;
        return true;
    }
    __device__ void CleanupPass(int p) {
        for (int y0 = 0; y0 < h; y0 += 4) {
            const int rows = h - y0 < 4 ? h - y0 : 4;
            for (int x = 0; x < w; ++x) {
                int start = 0;
                if (rows == 4 && QuietColumn(x, y0)) {
                    // Run-length: four insignificant samples without significant neighbours.
                    int first = -1;
                    for (int r = 0; r < 4 && first < 0; ++r)
                        if ((mag[(y0 + r) * w + x] >> p) & 1u) first = r;
                    if (first < 0) {
                        mq.EncodeDue(states, kCtxRunLength, 0);
                        continue;
                    }
                    mq.EncodeDue(states, kCtxRunLength, 1);
                    mq.EncodeDue(states, kCtxUniform, uint32_t(first >> 1));
                    mq.EncodeDue(states, kCtxUniform, uint32_t(first & 1));
                    Significant(x, y0 + first, p);
                    start = first + 1;
                }
                for (int r = start; r < rows; ++r) {
                    const int y = y0 + r;
                    if (f[y * w + x] & (kSig | kVisited)) continue;
                    const uint32_t bit = (mag[y * w + x] >> p) & 1u;
                    mq.EncodeDue(states, ZeroCtx(x, y), bit);
                    if (bit) Significant(x, y, p);
                }
                for (int r = 0; r < rows; ++r) f[(y0 + r) * w + x] &= uint8_t(~kVisited);
            }
        }
    }
};

// Bytes of pass data per code-block: the coder's registers, the bytes output and the distortion
// left at each pass end.
constexpr size_t kPassBytes = (kMaxPasses + 1) * (sizeof(MqRegisters) + sizeof(int) + sizeof(float));

// Bytes of context data per code-block: its magnitudes and its sample states.
__host__ __device__ inline size_t ContextBytes(int cw, int ch) { return (size_t(cw) * size_t(ch) * 5 + 15) / 16 * 16; }

// A block per code-block (blockIdx.x + gridDim.x blockIdx.y of entry blockIdx.z), a thread per
// column of each four-row stripe: the quantised magnitudes and signs into the context data, the
// magnitude bit-planes into the record.
__global__ void __launch_bounds__(1024) kernel_ContextModeling(Tier1BuffersPool* pool, size_t contextBytes) {
    LUMO_LAUNCH_BOUNDS(1024);
    LUMO_SHARED(uint32_t[1024], any);
    const int z = int(blockIdx.z);
    const int i = int(blockIdx.y * gridDim.x + blockIdx.x);
    if (i >= pool->codeblock_count[z]) return;  // the whole block
    const RawCodeblock& raw = pool->raw_codeblocks[z][i];
    const int w = raw.width, h = raw.height;
    uint32_t* mag = reinterpret_cast<uint32_t*>(pool->contexts[z] + size_t(i) * contextBytes);
    uint8_t* f = reinterpret_cast<uint8_t*>(mag + size_t(w > 0 && h > 0 ? w * h : 0));
    const int x = int(threadIdx.x), t = int(threadIdx.y * blockDim.x + threadIdx.x);
    uint32_t all = 0;
    if (x < w)
        for (int y = int(threadIdx.y) * 4; y < int(threadIdx.y) * 4 + 4 && y < h; ++y) {
            uint32_t neg;
            const uint32_t m = QuantisedMagnitude(raw.samples[size_t(y) * size_t(raw.stride) + size_t(x)], raw.lossless,
                                                  raw.reciprocalStep, &neg);
            mag[y * w + x] = m;
            f[y * w + x] = neg ? kNeg : 0;
            all |= m;
        }
    any[t] = all;
    __syncthreads();
    const int threads = int(blockDim.x * blockDim.y);
    for (int half = threads / 2; half > 0; half /= 2) {
        if (t < half) any[t] |= any[t + half];
        __syncthreads();
    }
    if (t == 0) {
        int nb = 0;
        while (nb < 32 && (any[0] >> nb)) ++nb;
        pool->codeblocks[z][i].bitplanes = w > 0 && h > 0 ? nb : 0;
    }
}

// A thread per code-block: its passes modelled and MQ-coded, the codeword ended, the lengths
// needed at each pass end and (with rate allocation) the truncation hull, the entry's largest
// slope raised to the block's.
template <bool Rate>
__global__ void __launch_bounds__(kCodingThreads)
    kernel_EncodeSortedContexts(Tier1BuffersPool* pool, size_t contextBytes, DistortionWeights weights) {
    LUMO_LAUNCH_BOUNDS(kCodingThreads);
    const int z = int(blockIdx.z);
    const int i = int(blockIdx.x * kCodingThreads + threadIdx.x);
    if (i >= pool->codeblock_count[z]) return;
    const RawCodeblock& raw = pool->raw_codeblocks[z][i];
    Codeblock& out = pool->codeblocks[z][i];
    const int nb = out.bitplanes;
    // A block coded again after its codeword passed the MQ buffer brings its own room.
    const int room = out.length > 0 ? out.length : pool->mq_buffer_size[z];
    out.passes = 0;
    out.length = 0;
    out.overflow = 0;
    if (Rate && out.truncations != nullptr) {
        out.truncations->hullSize = 1;
        out.truncations->passes[0] = 0;
        out.truncations->lengths[0] = 0;
        out.truncations->slopes[0] = kEmptyPointSlope;
    }
    if (nb <= 0 || raw.width <= 0 || raw.height <= 0) {
        out.bitplanes = 0;
        if (Rate) atomicMaxFloat(pool->max_slope[z], 0.0f);
        return;
    }
    BlockCoder c;
    c.mag = reinterpret_cast<const uint32_t*>(pool->contexts[z] + size_t(i) * contextBytes);
    c.f = reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(c.mag) + size_t(raw.width) * size_t(raw.height));
    c.w = raw.width;
    c.h = raw.height;
    c.type = raw.type;
    c.decrease = 0;
    c.mq.Init(out.bytes, room, c.sink);
    ResetContexts(c.states);
    const int passes = 3 * nb - 2;
    // What each pass end records, in the code-block's pass data.
    MqRegisters* states = reinterpret_cast<MqRegisters*>(pool->pass_data_a[z] + size_t(i) * kPassBytes);
    int* lengths = reinterpret_cast<int*>(states + kMaxPasses + 1);
    float* distortion = reinterpret_cast<float*>(lengths + kMaxPasses + 1);
    lengths[0] = 0;
    distortion[0] = 0.0f;
    int j = 0;
    // The first bit-plane has its cleanup pass alone.
    for (int p = nb - 1; p >= 0; --p) {
        j2k::CodingPass kind = p == nb - 1 ? j2k::CodingPass::Cleanup : j2k::CodingPass::Significance;
        for (;;) {
            if (kind == j2k::CodingPass::Significance)
                c.SignificancePass(p);
            else if (kind == j2k::CodingPass::Refinement)
                c.RefinementPass(p);
            else
                c.CleanupPass(p);
            ++j;
            states[j] = c.mq.Registers();
            lengths[j] = c.mq.Output();
            if (Rate) {
                distortion[j] = distortion[j - 1] - WeightedMseDecrease(weights, c.decrease, raw.component, raw.level,
                                                                        raw.type, p, raw.lossless, raw.reciprocalStep);
                c.decrease = 0;
            }
            if (kind == j2k::CodingPass::Cleanup) break;
            kind = j2k::NextPass(kind);
        }
    }
    int total = c.mq.Terminate();
    float best = 0.0f;
    if (c.mq.overflow) {
        out.overflow = 1;
        out.passes = 0;
    } else {
        CalcTruncation(states, lengths, out.bytes, &total, Rate ? 1 : passes, passes);
        out.passes = passes;
        out.length = (total > 1 ? total : 1) - 1;
        if (Rate && out.truncations != nullptr)
            best = SlopesForAllTruncationPoints(lengths, distortion, passes, *out.truncations);
    }
    if (Rate) atomicMaxFloat(pool->max_slope[z], best);
}

}  // namespace gpu
}  // namespace j2k_tier1_encoder

size_t Tier1ContextBytes(int cw, int ch) { return j2k_tier1_encoder::gpu::ContextBytes(cw, ch); }
size_t Tier1PassBytes() { return j2k_tier1_encoder::gpu::kPassBytes; }

cudaError_t EncodeAllCodeblocksGPU(bool rateAllocation, int cw, int ch, Tier1BuffersPool* devicePool, int tileCount,
                                   int maxCodeblocks, cudaStream_t stream) {
    using namespace j2k_tier1_encoder::gpu;
    const int n = maxCodeblocks;
    if (n <= 0 || tileCount <= 0) return cudaSuccess;
    if (cw < 1 || ch < 4 || cw * (ch / 4) > 1024) return cudaErrorInvalidValue;
    const size_t contextBytes = ContextBytes(cw, ch);
    const unsigned gy = unsigned((n + 65534) / 65535);
    const unsigned gx = unsigned((unsigned(n) + gy - 1) / gy);
    cudaError_t e = cudacpu::launchKernel(&kernel_ContextModeling, dim3(gx, gy, unsigned(tileCount)),
                                          dim3(unsigned(cw), unsigned(ch / 4)), 0, stream, devicePool, contextBytes);
    if (e != cudaSuccess) return e;
    const dim3 grid(unsigned((n + int(kCodingThreads) - 1) / int(kCodingThreads)), 1, unsigned(tileCount));
    if (rateAllocation)
        return cudacpu::launchKernel(&kernel_EncodeSortedContexts<true>, grid, dim3(kCodingThreads), 0, stream,
                                     devicePool, contextBytes, j2k_tier1_encoder::kDistortionWeights);
    return cudacpu::launchKernel(&kernel_EncodeSortedContexts<false>, grid, dim3(kCodingThreads), 0, stream, devicePool,
                                 contextBytes, j2k_tier1_encoder::kDistortionWeights);
}

// The gathering of the coded code-blocks' bytes into one stretch of the tile, in CUDA's model on
// both roads.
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
    LUMO_LAUNCH_BOUNDS(kGatherThreads);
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
    LUMO_LAUNCH_BOUNDS(kGatherThreads);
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
    j2kdevice::RequireLaunch(cudacpu::launchKernel(&kernel_GatherClean, dim3(1), dim3(1), 0, stream, counters));
    j2kdevice::RequireLaunch(cudacpu::launchKernel(&kernel_GatherSize, dim3(blocks), dim3(kGatherThreads), 0, stream,
                                                   records, count, counters));
    j2kdevice::RequireLaunch(cudacpu::launchKernel(&kernel_GatherCodeblockBuffers, dim3(blocks), dim3(kGatherThreads),
                                                   0, stream, records, count, counters, output,
                                                   (unsigned long long)capacity));
    // The counts are the launches' results: read once the stream has run them.
    unsigned long long c[2] = {0, 0};
    j2kdevice::RequireCopy(cudaMemcpyAsync(c, counters, sizeof(c), cudaMemcpyDeviceToHost, stream));
    j2kdevice::RequireSync(cudaStreamSynchronize(stream));
    if (needed != nullptr) *needed = c[0];
    // The stretch must fit the output and its offsets a 32-bit counter.
    if (c[0] > capacity || c[0] > 0x7FFFFFFFull) return -1;
    return int64_t(c[1]);
}

// jpeg_stages_test.cpp - the encoder's device stages on their own: prefix sums, concatenation, stuffing, slot bounds
#include <cuda_cpu.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "core_common/VectorIsa.h"
#if LUMO_NEON
// On aarch64 the encoder's coders run their NEON forms (the copy into the slot among them): the writers
// below are checked in those forms there.
#include <arm_neon.h>
#define JPEG_NEON 1
#endif

#include "JpegEntropyKernels.h"
#include "JpegFusedKernels.h"
#include "JpegStages.h"
#include "core/lumoException.h"

namespace {

template <class T>
struct DeviceArray {
    T* p = nullptr;
    size_t n;
    explicit DeviceArray(size_t count) : n(count) { cudaMalloc(reinterpret_cast<void**>(&p), count * sizeof(T) + 16); }
    ~DeviceArray() { cudaFree(p); }
    void Put(const std::vector<T>& v) { cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice); }
    std::vector<T> Get() const {
        std::vector<T> v(n);
        cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost);
        return v;
    }
};

// Runs the stages through their GPU forms (CUDA's execution model) while it lives.
struct GpuForms {
    explicit GpuForms(bool on) { cudaCpuSetGpuForms(on ? 1 : 0); }
    ~GpuForms() { cudaCpuSetGpuForms(0); }
};

// Both forms: the CPU forms (the road here) and the GPU forms.
TEST(JpegStages, GlobalScanOverManyGroupsGivesExclusiveOffsetsAndTheTotal) {
    for (bool gpu : {false, true})
        for (unsigned count : {1u, 63u, 64u, 65u, 1025u, 70000u}) {
            const GpuForms forms(gpu);
            std::vector<unsigned> sizes(count);
            for (unsigned i = 0; i < count; ++i) sizes[i] = (i * 2654435761u) % 8193;
            DeviceArray<unsigned> in(count), offsets(count), groups((count + 63) / 64), total(1);
            in.Put(sizes);
            unsigned* host = nullptr;
            ASSERT_EQ(cudaMallocHost(reinterpret_cast<void**>(&host), sizeof(unsigned)), cudaSuccess);
            cudaEvent_t event;
            ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
            GlobalScan(in.p, count, offsets.p, groups.p, total.p, host, &event);
            ASSERT_EQ(cudaEventSynchronize(event), cudaSuccess);
            cudaDeviceSynchronize();
            std::vector<unsigned> expected(count);
            std::exclusive_scan(sizes.begin(), sizes.end(), expected.begin(), 0u);
            EXPECT_EQ(offsets.Get(), expected) << count << " gpu " << gpu;
            const unsigned sum = std::accumulate(sizes.begin(), sizes.end(), 0u);
            EXPECT_EQ(*host, sum);
            EXPECT_EQ(total.Get()[0], sum);
            cudaEventDestroy(event);
            cudaFreeHost(host);
        }
}

TEST(JpegStages, ScanOperationInclusiveExclusiveAndCapacity) {
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "GPU forms" : "CPU forms");
        const GpuForms forms(gpu);
        const unsigned capacity = 5000;
        ScanOperation<unsigned> scan(capacity);
        ScanOperation<short> scan16(capacity);
        EXPECT_EQ(scan.RequestedGpuMemSpace(), 128u);  // ten block sums rounded up to 128 bytes
        std::vector<unsigned> values(capacity);
        std::vector<short> values16(capacity);
        for (unsigned i = 0; i < capacity; ++i) {
            values[i] = i % 17;
            values16[i] = short(int(i % 7) - 3);
        }
        DeviceArray<unsigned> in(capacity), out(capacity), total(1);
        DeviceArray<short> in16(capacity), total16(1);
        in.Put(values);
        in16.Put(values16);
        scan.Scan<kExclusiveScan>(out.p, total.p, in.p, capacity);
        std::vector<unsigned> expected(capacity);
        std::exclusive_scan(values.begin(), values.end(), expected.begin(), 0u);
        EXPECT_EQ(out.Get(), expected);
        EXPECT_EQ(total.Get()[0], std::accumulate(values.begin(), values.end(), 0u));
        // In place, inclusive, 16-bit.
        scan16.Scan<kInclusiveScan>(in16.p, total16.p, in16.p, capacity);
        std::vector<short> expected16(capacity);
        short running = 0;
        for (unsigned i = 0; i < capacity; ++i) expected16[i] = running = short(running + values16[i]);
        EXPECT_EQ(in16.Get(), expected16);
        try {
            scan.Scan<kExclusiveScan>(out.p, total.p, in.p, capacity + 1);
            FAIL() << "count above the capacity";
        } catch (const lumoException& e) {
            EXPECT_EQ(e.GetStatus(), LUMO_INTERNAL_ERROR);
        }
        // Sums that wrap, over blocks of the scan (512 elements) and their tops.
        for (unsigned n : {1u, 511u, 512u, 513u, 5000u}) {
            std::vector<unsigned> big(n);
            std::vector<short> big16(n);
            for (unsigned i = 0; i < n; ++i) {
                big[i] = 0x9E3779B9u * (i + 1);
                big16[i] = short(uint16_t(40503u * (i + 7)));
            }
            in.Put(big);
            in16.Put(big16);
            scan.Scan<kInclusiveScan>(out.p, total.p, in.p, n);
            scan16.Scan<kExclusiveScan>(in16.p, total16.p, in16.p, n);
            std::vector<unsigned> want(n);
            std::inclusive_scan(big.begin(), big.end(), want.begin());
            std::vector<unsigned> got = out.Get();
            got.resize(n);
            EXPECT_EQ(got, want) << n;
            EXPECT_EQ(total.Get()[0], want.back()) << n;
            std::vector<short> want16(n);
            short sum16 = 0;
            for (unsigned i = 0; i < n; ++i) {
                want16[i] = sum16;
                sum16 = short(sum16 + big16[i]);
            }
            std::vector<short> got16 = in16.Get();
            got16.resize(n);
            EXPECT_EQ(got16, want16) << n;
            EXPECT_EQ(total16.Get()[0], sum16) << n;
        }
    }
}

// Tokens that code to 0xFF bytes: every one gains a stuffed zero; a segment whose bytes outgrow
// its slot is marked, and the total then marks the whole stream.
TEST(JpegStages, StuffingGrowsTheSegmentAndOverflowIsMarked) {
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "GPU forms" : "CPU forms");
        const GpuForms forms(gpu);
        HuffmanDcAcDenseTables_t tables{};
        tables.table[1] = 0xFFu | (8u << 16);  // one symbol: the 8-bit code 0xFF
        const unsigned perSegment = 64;  // slot of 64 words = 256 bytes
        const unsigned segments = 2;
        std::vector<unsigned> tokens(perSegment * segments, 0);
        for (unsigned i = 0; i < perSegment; ++i) tokens[i] = jpegentropy::MakeToken(1, 0, 0);
        for (unsigned i = 0; i < perSegment; ++i) tokens[perSegment + i] = jpegentropy::MakeToken(1, 0, 0);
        const std::vector<unsigned> counts = {60, 64};
        DeviceArray<unsigned> t(tokens.size()), c(segments), out(perSegment * segments);
        t.Put(tokens);
        c.Put(counts);
        DeviceArray<HuffmanDcAcDenseTables_t> table(1);
        table.Put({tables});
        HuffmanAndStuffing(t.p, c.p, segments, perSegment, out.p, c.p, table.p);
        const std::vector<unsigned> sizes = c.Get();
        EXPECT_EQ(sizes[0], 120u);  // 60 bytes 0xFF, each followed by 0x00
        EXPECT_EQ(sizes[1], 128u);
        const std::vector<unsigned> words = out.Get();
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(words.data());
        for (unsigned i = 0; i < 120; i += 2) {
            EXPECT_EQ(bytes[i], 0xFF);
            EXPECT_EQ(bytes[i + 1], 0x00);
        }
        // A 16-bit code of 0xFFFF with 15 value bits of ones: 31 one-bits per token; 64 of them make
        // 248 bytes of 0xFF, 496 with stuffing: more than the 256-byte slot.
        tables.table[2 * 16 + 0] = 0xFFFFu | (16u << 16);
        table.Put({tables});
        for (unsigned i = 0; i < perSegment; ++i) tokens[i] = jpegentropy::MakeToken(2 * 16, 15, 0x7FFF);
        t.Put(tokens);
        c.Put({64, 1});
        HuffmanAndStuffing(t.p, c.p, 1, perSegment, out.p, c.p, table.p);
        EXPECT_EQ(c.Get()[0], jpegentropy::kOverflowSize);
    }
}

// The fused pass's 64-bit writer against the staged kernels' writer: the same codes and value bits,
// many of them all ones (0xFF bytes to stuff), into slots from far too small to ample, give the same
// count, the same overflow mark and the same bytes below the count (all of the slot once it
// overflowed). The 64-bit writer may use the rest of its slot as scratch, but never a byte at or past
// the slot's capacity.
TEST(JpegStages, WideBitWriterWritesTheBytesOfTheStuffedWriter) {
    uint32_t state = 7;
    auto next = [&state](unsigned bits) {
        state = state * 1664525u + 1013904223u;
        return bits == 0 ? 0u : (state >> 8) & ((1u << bits) - 1u);
    };
    constexpr unsigned kGuard = 16;
    for (unsigned capacity : {0u, 1u, 7u, 8u, 9u, 31u, 64u, 200u, 4096u})
        for (unsigned trial = 0; trial < 20; ++trial) {
            std::vector<uint8_t> staged(capacity + kGuard, 0xA5), wide(capacity + kGuard, 0xA5);
            jpegentropy::StuffedBitWriter a(staged.data(), capacity);
            jpegfused::WideBitWriter b(wide.data(), capacity);
            const unsigned symbols = 1 + next(9);
            for (unsigned i = 0; i < symbols; ++i) {
                const unsigned length = 1 + next(4), size = next(4);
                const bool ones = next(1) != 0;
                const unsigned code = ones ? (1u << length) - 1u : next(length);
                const unsigned bits = ones ? (1u << size) - 1u : next(size);
                a.Emit(code | (length << 16), size, bits);
                b.Emit(code | (length << 16), size, bits);
            }
            const unsigned count = a.Finish();
            ASSERT_EQ(count, b.Finish()) << "capacity " << capacity << " trial " << trial;
            const unsigned written = count == jpegentropy::kOverflowSize ? capacity : count;
            ASSERT_LE(written, capacity);
            EXPECT_TRUE(std::equal(staged.begin(), staged.begin() + written, wide.begin()))
                << "capacity " << capacity << " trial " << trial;
            for (unsigned i = capacity; i < capacity + kGuard; ++i)
                ASSERT_EQ(wide[i], 0xA5) << "capacity " << capacity << " trial " << trial << " byte " << i;
        }
}

// The fused pass's unstuffed writer and the copy into the slot against the staged kernels' writer: the
// same count, overflow mark and bytes below the count (all of the slot once it overflowed), nothing at or
// past the capacity; codes of every length, many all ones (and some trials none, so that long runs hold no
// 0xFF and the copy goes a vector at a time up to the end of the slot), slots from empty to ample.
TEST(JpegStages, UnstuffedCodesStuffedIntoTheSlotAreTheBytesOfTheStuffedWriter) {
    uint32_t state = 11;
    auto next = [&state](unsigned bits) {
        state = state * 1664525u + 1013904223u;
        return bits == 0 ? 0u : (state >> 8) & ((1u << bits) - 1u);
    };
    constexpr unsigned kGuard = 40;
    std::vector<uint8_t> raw(jpegfused::kRawSegmentBytes);
    for (unsigned capacity : {0u, 1u, 2u, 31u, 32u, 33u, 64u, 200u, 4096u})
        for (unsigned trial = 0; trial < 20; ++trial) {
            std::vector<uint8_t> staged(capacity + kGuard, 0xA5), slot(capacity + kGuard, 0xA5);
            jpegentropy::StuffedBitWriter a(staged.data(), capacity);
            jpegfused::RawBitWriter b(raw.data());
            const unsigned symbols = 1 + next(9);
            const bool allOnes = trial % 4 == 0;
            for (unsigned i = 0; i < symbols; ++i) {
                const unsigned length = 1 + next(4), size = next(4);
                const bool ones = allOnes || (trial % 4 != 1 && next(1) != 0);
                const unsigned code = ones ? (1u << length) - 1u : next(length);
                const unsigned bits = ones ? (1u << size) - 1u : next(size);
                a.Emit(code | (length << 16), size, bits);
                b.Emit(code | (length << 16), size, bits);
            }
            const unsigned count = a.Finish();
            ASSERT_EQ(count, jpegfused::StuffInto(raw.data(), b.Finish(), slot.data(), capacity))
                << "capacity " << capacity << " trial " << trial;
            const unsigned written = count == jpegentropy::kOverflowSize ? capacity : count;
            EXPECT_TRUE(std::equal(staged.begin(), staged.begin() + written, slot.begin()))
                << "capacity " << capacity << " trial " << trial;
            for (unsigned i = capacity; i < capacity + kGuard; ++i)
                ASSERT_EQ(slot[i], 0xA5) << "capacity " << capacity << " trial " << trial << " byte " << i;
        }
}

TEST(JpegStages, ConcatenationPlacesSegmentsAndMarkersAndStaysInsideItsCapacity) {
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "GPU forms" : "CPU forms");
        const GpuForms forms(gpu);
        const unsigned segments = 10, perSegment = 16;
        std::vector<unsigned> coded(segments * perSegment);
        unsigned char* bytes = reinterpret_cast<unsigned char*>(coded.data());
        std::vector<unsigned> sizes(segments);
        for (unsigned s = 0; s < segments; ++s) {
            sizes[s] = 3 + s;
            for (unsigned k = 0; k < sizes[s]; ++k) bytes[s * perSegment * 4 + k] = uint8_t(16 * s + k);
        }
        DeviceArray<unsigned> in(coded.size()), sz(segments), offsets(segments), groups(1), total(1), stream(64);
        in.Put(coded);
        sz.Put(sizes);
        unsigned* host = nullptr;
        cudaMallocHost(reinterpret_cast<void**>(&host), 4);
        cudaEvent_t event;
        cudaEventCreate(&event);
        ConcatBytestream(in.p, sz.p, segments, perSegment, offsets.p, groups.p, stream.p, total.p, host, &event, 256);
        cudaEventSynchronize(event);
        cudaDeviceSynchronize();
        const unsigned length = *host + 2 * segments;
        std::vector<unsigned> result = stream.Get();
        const unsigned char* out = reinterpret_cast<const unsigned char*>(result.data());
        std::vector<unsigned char> expected;
        for (unsigned s = 0; s < segments; ++s) {
            for (unsigned k = 0; k < sizes[s]; ++k) expected.push_back(uint8_t(16 * s + k));
            expected.push_back(0xFF);
            expected.push_back(s + 1 == segments ? 0xD9 : uint8_t(0xD0 + (s & 7)));
        }
        ASSERT_EQ(length, expected.size());
        EXPECT_EQ(0, std::memcmp(out, expected.data(), length));
        // With room for only part of the stream, nothing lands past the room.
        std::vector<unsigned> fill(64, 0xA5A5A5A5u);
        stream.Put(fill);
        ConcatBytestream(in.p, sz.p, segments, perSegment, offsets.p, groups.p, stream.p, total.p, host, &event, 40);
        cudaDeviceSynchronize();
        result = stream.Get();
        out = reinterpret_cast<const unsigned char*>(result.data());
        for (unsigned i = 40; i < 256; ++i) EXPECT_EQ(out[i], 0xA5) << i;
        cudaEventDestroy(event);
        cudaFreeHost(host);
    }
}

// The GPU forms of the run-length and Huffman stages (one warp a segment) write the tokens, bytes and
// counts of the CPU forms: every sampling, blocks with long zero runs (ZRL), blocks without AC
// coefficients, a last segment cut short and a single block; codes of every length, many of them all
// ones (0xFF bytes to stuff), into slots from far too small (overflow: the slot holds the start of the
// stuffed bytes) to ample. Each launch has the stage's configuration.
TEST(JpegStages, GpuFormsOfTheRunLengthAndHuffmanStagesWriteWhatTheCpuFormsWrite) {
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (unsigned format = 0; format < 4; ++format)
        for (unsigned blocks : {1u, 61u, 200u, 577u}) {
            SCOPED_TRACE("format " + std::to_string(format) + " blocks " + std::to_string(blocks));
            const unsigned bps = blocksPerSegment[format], segments = (blocks + bps - 1) / bps;
            std::vector<short> coefficients(size_t(blocks) * 64), dc(blocks);
            for (unsigned b = 0; b < blocks; ++b) {
                const unsigned kind = next() % 4;  // 0: DC only, 1: sparse with long runs, 2: dense, 3: extremes
                for (unsigned k = 1; k < 64; ++k) {
                    short v = 0;
                    if (kind == 1 && next() % 23 == 0) v = short(int(next() % 63) - 31);
                    if (kind == 2) v = short(int(next() % 9) - 4);
                    if (kind == 3 && next() % 3 == 0) v = next() % 2 ? 1023 : -1023;
                    coefficients[size_t(b) * 64 + k] = v;
                }
                dc[b] = coefficients[size_t(b) * 64] = short(int(next() % 2047) - 1023);
            }
            DeviceArray<short> coef(coefficients.size()), dcs(blocks);
            coef.Put(coefficients);
            dcs.Put(dc);
            DeviceArray<unsigned> tokens(size_t(segments) * bps * 64), sizes(segments);
            std::vector<unsigned> cpuTokens, cpuSizes;
            for (bool gpu : {false, true}) {
                const GpuForms forms(gpu);
                std::vector<unsigned> fill(tokens.n, 0xDEADBEEFu);
                tokens.Put(fill);
                Rle(lumoJpegFormat_t(format), coef.p, dcs.p, blocks, bps, tokens.p, sizes.p);
                std::vector<unsigned> t = tokens.Get(), n = sizes.Get();
                if (!gpu) {
                    cpuTokens = t;
                    cpuSizes = n;
                    continue;
                }
                dim3 grid, block;
                ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, nullptr), cudaSuccess);
                EXPECT_EQ(grid.x, (blocks + 8 * bps - 1) / (8 * bps));
                EXPECT_EQ(block.x, 32u);
                EXPECT_EQ(block.y, 8u);
                ASSERT_EQ(n, cpuSizes);
                for (unsigned s = 0; s < segments; ++s)
                    for (unsigned i = 0; i < n[s]; ++i)
                        ASSERT_EQ(t[size_t(s) * bps * 64 + i], cpuTokens[size_t(s) * bps * 64 + i]) << s << " " << i;
            }
        }
    // Huffman: random tokens over a table of random codes, a third of them all ones.
    HuffmanDcAcDenseTables_t tables{};
    for (unsigned i = 0; i < 512; ++i) {
        const unsigned length = 1 + next() % 16;
        const unsigned code = next() % 3 == 0 ? (1u << length) - 1 : next() & ((1u << length) - 1);
        tables.table[i] = code | (length << 16);
    }
    DeviceArray<HuffmanDcAcDenseTables_t> table(1);
    table.Put({tables});
    const unsigned segments = 37;
    for (unsigned perSegment : {4u, 40u, 160u, 1920u}) {
        SCOPED_TRACE("slot words " + std::to_string(perSegment));
        std::vector<unsigned> tokens(size_t(segments) * perSegment), counts(segments);
        for (unsigned s = 0; s < segments; ++s) {
            counts[s] = s == 0 ? 0 : next() % (perSegment + 1);
            for (unsigned i = 0; i < counts[s]; ++i) {
                const unsigned size = next() % 16;
                const unsigned bits = next() % 4 == 0 ? (1u << size) - 1 : next() & ((1u << size) - 1);
                tokens[size_t(s) * perSegment + i] = jpegentropy::MakeToken(next() % 512, size, bits);
            }
        }
        DeviceArray<unsigned> t(tokens.size()), c(segments), out(tokens.size());
        t.Put(tokens);
        std::vector<unsigned> cpuSizes, cpuBytes;
        for (bool gpu : {false, true}) {
            const GpuForms forms(gpu);
            c.Put(counts);
            out.Put(std::vector<unsigned>(tokens.size(), 0x5A5A5A5Au));
            HuffmanAndStuffing(t.p, c.p, segments, perSegment, out.p, c.p, table.p);
            const std::vector<unsigned> n = c.Get(), words = out.Get();
            if (!gpu) {
                cpuSizes = n;
                cpuBytes = words;
                continue;
            }
            dim3 grid, block;
            ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, nullptr), cudaSuccess);
            EXPECT_EQ(grid.x, (segments + 15) / 16);
            EXPECT_EQ(block.x, 32u);
            EXPECT_EQ(block.y, 16u);
            ASSERT_EQ(n, cpuSizes);
            for (unsigned s = 0; s < segments; ++s) {
                const unsigned kept = n[s] == jpegentropy::kOverflowSize ? perSegment * 4 : n[s];
                EXPECT_EQ(0,
                          std::memcmp(reinterpret_cast<const unsigned char*>(words.data() + size_t(s) * perSegment),
                                      reinterpret_cast<const unsigned char*>(cpuBytes.data() + size_t(s) * perSegment),
                                      kept))
                    << "segment " << s << " size " << n[s];
            }
        }
    }
}

}  // namespace

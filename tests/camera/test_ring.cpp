// test_ring.cpp - the frame ring: slot sequence, publishing, counters, the reader's claim, allocation and slot copies
#include "camera/CircularBuffer.h"
#include "wait_bound.h"

#include <gtest/gtest.h>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

int indexOf(CircularBuffer& ring, GPUImage<unsigned char>* s) {
    for (int i = 0; i < ring.slotCount(); ++i)
        if (ring.slot(i) == s) return i;
    return -1;
}

}  // namespace

TEST(FrameRing, EmptyRingHandsOutNothing) {
    CircularBuffer ring;
    EXPECT_EQ(ring.getImage(), nullptr);
    EXPECT_EQ(ring.getBuffer(), nullptr);
    EXPECT_EQ(ring.getLastImage(), nullptr);
    EXPECT_EQ(ring.surfaceFmt(), LUMO_I8);
    EXPECT_EQ(ring.size(), 0u);
}

TEST(FrameRing, SizesOfTheSlots) {
    CircularBuffer ring;
    ASSERT_TRUE(ring.allocate(4096, 3000, LUMO_I12));
    EXPECT_EQ(ring.size(), 49152000u);  // 2 x 8192 x 3000
    for (int i = 0; i < 4; ++i) {
        GPUImage<unsigned char>* s = ring.slot(i);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->pitch, 8192u);
        EXPECT_EQ(s->bitsPerChannel, 12u);
        EXPECT_EQ(s->surfaceFmt, LUMO_I12);
        EXPECT_TRUE(s->data);
    }
    // Odd widths round the pitch up to 4 bytes.
    ASSERT_TRUE(ring.allocate(13, 5, LUMO_I8));
    EXPECT_EQ(ring.slot(0)->pitch, 16u);
    EXPECT_EQ(ring.size(), 160u);
}

TEST(FrameRing, WriterSequenceSkipsThePublishedSlot) {
    CircularBuffer ring;
    ASSERT_TRUE(ring.allocate(64, 8, LUMO_I8));
    EXPECT_EQ(ring.getLastImage(), nullptr);
    EXPECT_EQ(ring.readCount(), 0);

    // Publishing every frame: 1, 2, 3, 0, 1, ...
    std::vector<int> seen;
    for (int i = 0; i < 6; ++i) {
        seen.push_back(indexOf(ring, ring.getImage()));
        ring.release();
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 0, 1, 2}));

    // Frames taken without publishing go around the ring and jump the published slot:
    // write index 0 with slot 1 published gives slot 2.
    ASSERT_TRUE(ring.allocate(64, 8, LUMO_I8));
    ring.getImage();  // 1
    ring.release();  // last = 1
    ring.getImage();  // 2
    ring.getImage();  // 3
    EXPECT_EQ(indexOf(ring, ring.getImage()), 0);
    EXPECT_EQ(ring.writeIndex(), 0);
    EXPECT_EQ(ring.lastIndex(), 1);
    EXPECT_EQ(indexOf(ring, ring.getImage()), 2);
    EXPECT_EQ(ring.writeIndex(), 2);
}

TEST(FrameRing, CountersAndBacklog) {
    CircularBuffer ring;
    ASSERT_TRUE(ring.allocate(64, 8, LUMO_I8));
    for (int i = 0; i < 3; ++i) {
        ring.getImage();
        ring.release();
    }
    GPUImage<unsigned char>* last = ring.getLastImage();
    EXPECT_EQ(indexOf(ring, last), 3);
    EXPECT_EQ(ring.writeCount(), 3);
    EXPECT_EQ(ring.readCount(), 1);
    ring.getImage();
    ring.release();
    EXPECT_EQ(ring.backlogCount(), 3);
    // Asking again without a new frame gives the newest frame and counts.
    EXPECT_EQ(indexOf(ring, ring.getLastImage()), 0);
    EXPECT_EQ(ring.getLastImage(), ring.getLastImage());
    EXPECT_EQ(ring.readCount(), 4);
}

TEST(FrameRing, WriterNeverGetsTheSlotTheReaderHolds) {
    CircularBuffer ring;
    ASSERT_TRUE(ring.allocate(64, 8, LUMO_I8));
    ring.getImage();
    ring.release();  // slot 1 published
    GPUImage<unsigned char>* held = ring.getLastImage();
    ASSERT_EQ(indexOf(ring, held), 1);
    // However many frames the writer makes, it never touches the reader's slot.
    for (int i = 0; i < 20; ++i) {
        GPUImage<unsigned char>* w = ring.getImage();
        ASSERT_NE(w, held) << i;
        ASSERT_NE(indexOf(ring, w), ring.lastIndex()) << i;
        ring.release();
    }
    // Once the reader moves on, the old slot is free again.
    GPUImage<unsigned char>* next = ring.getLastImage();
    EXPECT_NE(next, held);
    bool reused = false;
    for (int i = 0; i < 4; ++i) {
        reused = reused || ring.getImage() == held;
        ring.release();
    }
    EXPECT_TRUE(reused);
}

// A writer at full speed and a slow reader: every slot the reader holds keeps the frame it had
// when it was taken, checked at both ends of the slot after a pause.
TEST(FrameRing, SlowReaderSeesNoTornFrame) {
    CircularBuffer ring;
    constexpr int kWidth = 256, kHeight = 64;
    ASSERT_TRUE(ring.allocate(kWidth, kHeight, LUMO_I8));
    std::atomic<bool> done{false};
    std::atomic<uint32_t> written{0};
    std::thread writer([&] {
        std::vector<uint32_t> frame(kWidth * kHeight / 4);
        for (uint32_t n = 1; !done.load() && n < 2000000; ++n) {
            GPUImage<unsigned char>* s = ring.getImage();
            std::fill(frame.begin(), frame.end(), n);
            cudaMemcpy(s->data.get(), frame.data(), frame.size() * 4, cudaMemcpyHostToDevice);
            ring.release();
            written.store(n);
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kHangBoundMs);
    uint32_t previous = 0;
    int checked = 0;
    while (checked < 40 && std::chrono::steady_clock::now() < until) {
        GPUImage<unsigned char>* s = ring.getLastImage();
        if (s == nullptr) {
            std::this_thread::yield();
            continue;
        }
        uint32_t head = 0, tail = 0;
        cudaMemcpy(&head, s->data.get(), 4, cudaMemcpyDeviceToHost);
        // The reader works on the slot while several frames go by.
        const uint32_t target = written.load() + 8;
        while (written.load() < target && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        cudaMemcpy(&tail, s->data.get() + kWidth * kHeight - 4, 4, cudaMemcpyDeviceToHost);
        if (head != tail || head <= previous) {
            ADD_FAILURE() << "frame " << head << " changed under the reader (" << tail << ") or came out of order";
            break;
        }
        previous = head;
        ++checked;
    }
    done.store(true);
    writer.join();
    EXPECT_EQ(checked, 40);
}

TEST(FrameRing, FailedAllocationLeavesAnEmptyRing) {
    CircularBuffer ring;
    ASSERT_TRUE(ring.allocate(64, 8, LUMO_I8));
    ring.getImage();
    ring.release();
    cudaCpuFailNextMalloc();
    EXPECT_FALSE(ring.allocate(128, 16, LUMO_I16));
    cudaCpuClearFaults();
    EXPECT_EQ(ring.getImage(), nullptr);
    EXPECT_EQ(ring.getBuffer(), nullptr);
    EXPECT_EQ(ring.getLastImage(), nullptr);
    EXPECT_EQ(ring.surfaceFmt(), LUMO_I8);
    EXPECT_EQ(ring.size(), 0u);
    // And it recovers with the next allocation.
    ASSERT_TRUE(ring.allocate(128, 16, LUMO_I16));
    EXPECT_NE(ring.getImage(), nullptr);
}

TEST(FrameRing, NewFormatResetsTheRing) {
    CircularBuffer ring;
    ASSERT_TRUE(ring.allocate(64, 8, LUMO_I8));
    for (int i = 0; i < 3; ++i) {
        ring.getImage();
        ring.release();
    }
    ring.getLastImage();
    ring.releaseLastImage();
    const size_t before = cudaCpuAllocatedBytes();
    ASSERT_TRUE(ring.allocate(100, 10, LUMO_I10));
    EXPECT_EQ(ring.slotCount(), 4);
    EXPECT_EQ(ring.writeIndex(), 0);
    EXPECT_EQ(ring.lastIndex(), -1);
    EXPECT_EQ(ring.readCount(), 0);
    EXPECT_EQ(ring.writeCount(), 0);
    EXPECT_EQ(ring.getLastImage(), nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ring.slot(i)->pitch, 200u);
        EXPECT_EQ(ring.slot(i)->bitsPerChannel, 10u);
        EXPECT_EQ(ring.slot(i)->surfaceFmt, LUMO_I10);
    }
    // The old memory was given back: 4 x (2 x 200 x 10) replaces 4 x (2 x 64 x 8).
    EXPECT_EQ(cudaCpuAllocatedBytes() + 4 * 2 * 64 * 8, before + 4 * 2 * 200 * 10);
    EXPECT_EQ(indexOf(ring, ring.getImage()), 1);
}

TEST(FrameSlot, CopyDuplicatesTheFrame) {
    GPUImage<unsigned char> a;
    a.width = 10;
    a.height = 3;
    a.pitch = 12;
    a.bitsPerChannel = 12;
    a.gain = 6.5f;
    a.exposure = 1234;
    a.surfaceFmt = LUMO_I12;
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 72), cudaSuccess);  // a slot holds twice the frame
    a.data.reset(static_cast<unsigned char*>(p));
    std::vector<unsigned char> bytes(72);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    cudaMemcpy(a.data.get(), bytes.data(), 72, cudaMemcpyHostToDevice);

    const size_t before = cudaCpuAllocatedBytes();
    GPUImage<unsigned char> b(a);
    EXPECT_EQ(cudaCpuAllocatedBytes() - before, 36u);  // pitch x height, not the slot size
    ASSERT_TRUE(b.data);
    EXPECT_NE(b.data.get(), a.data.get());
    EXPECT_EQ(b.width, 10u);
    EXPECT_EQ(b.pitch, 12u);
    EXPECT_EQ(b.gain, 6.5f);
    EXPECT_EQ(b.exposure, 1234u);
    EXPECT_EQ(b.surfaceFmt, LUMO_I12);
    std::vector<unsigned char> back(36);
    cudaMemcpy(back.data(), b.data.get(), 36, cudaMemcpyDeviceToHost);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin()));

    // Without device memory the copy has the fields and no data.
    cudaCpuFailNextMalloc();
    testing::internal::CaptureStderr();
    GPUImage<unsigned char> c(a);
    const std::string err = testing::internal::GetCapturedStderr();
    cudaCpuClearFaults();
    EXPECT_FALSE(c.data);
    EXPECT_EQ(c.height, 3u);
    EXPECT_NE(err.find("Memory allocation failed: "), std::string::npos) << err;

    GPUImage<unsigned char> d;
    EXPECT_FALSE(d.data);
    EXPECT_EQ(d.bitsPerChannel, 8u);
    EXPECT_EQ(d.exposure, 30000u);
    EXPECT_EQ(d.surfaceFmt, LUMO_I8);
}

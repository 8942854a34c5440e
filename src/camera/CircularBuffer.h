// CircularBuffer.h - the ring of four device frame slots between a camera thread (writer) and the processing thread (reader)
#pragma once

#include "GPUImage.h"

#include <QMutex>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <vector>

// One writer (the camera's acquisition thread) fills slots and publishes them; one reader (the
// processing thread) always takes the slot published last. Frames the reader has not taken are
// overwritten later: the ring drops frames, it never queues them, and neither side waits.
// The writer is never handed the slot published last nor the slot the reader took last, so a
// frame the reader works on stays intact however slow the reader is.
class CircularBuffer : public QObject {
    Q_OBJECT
public:
    explicit CircularBuffer(QObject* parent = nullptr);
    ~CircularBuffer() override;

    // Gives every slot 2 x pitch x height bytes of device memory for frames of that size and
    // format and forgets what was published. Only while the writer is stopped. A slot the reader
    // still holds is never freed under it: the call waits up to readerWaitMs for the reader to
    // release it (the reader gets no slot meanwhile) and otherwise refuses, changing nothing.
    // False, with no slot left, when the memory cannot be had.
    bool allocate(int width, int height, lumoSurfaceFormat_t format);

    // Closes the ring to the reader and waits up to readerWaitMs for it to release its slot; the
    // next allocate reopens it. False (ring open and unchanged) when the reader keeps its slot.
    // For callers that must know before they change anything that allocate will not be refused.
    bool closeToReader();

    // Longest wait of allocate for the reader to release its slot.
    std::atomic<int> readerWaitMs{2000};

    // Writer: the next slot to fill (null when the ring has no slots), then release() to publish it.
    GPUImage<unsigned char>* getImage();
    void release();

    // Reader: the slot published last (null while nothing is published or while the ring is being
    // reallocated). The reader holds the slot until its next call or releaseLastImage; the writer
    // leaves it alone and allocate does not free it meanwhile.
    GPUImage<unsigned char>* getLastImage();
    // Reader: done with the slot taken last (nothing when none is held).
    void releaseLastImage();
    // Reader: the number of the publication of the slot it holds (1 for the first frame ever published, counting
    // on across allocate), 0 when it holds none. A wake-up with no frame published since hands the reader the
    // slot it had already taken, with the same number.
    uint64_t heldSequence() const;
    // Whether the reader holds a slot.
    bool readerHolds() const { return readerIndex_.load(std::memory_order_seq_cst) >= 0; }

    // Writer: the device memory of the next slot to fill (advances like getImage).
    unsigned char* getBuffer();

    // Device bytes of each slot.
    uint64_t size() const { return slotBytes; }
    lumoSurfaceFormat_t surfaceFmt() const;

    // State of the ring, for the statistics and for tests.
    int slotCount() const { return slotCount_; }
    int writeIndex() const { return writeIndex_; }
    int lastIndex() const { return lastIndex_.load(std::memory_order_acquire); }
    int readerIndex() const { return readerIndex_.load(std::memory_order_acquire); }
    int readCount() const { return readCount_.load(std::memory_order_relaxed); }
    int writeCount() const { return writeCount_.load(std::memory_order_relaxed); }
    int backlogCount() const { return backlogCount_.load(std::memory_order_relaxed); }
    GPUImage<unsigned char>* slot(int index);

private:
    bool reallocate(int width, int height, lumoSurfaceFormat_t format);

    const int slotCount_ = 4;
    int writeIndex_ = 0;  // slot last handed to the writer
    std::atomic<int> lastIndex_{-1};  // slot last published; -1: none
    std::atomic<int> readerIndex_{-1};  // slot the reader holds; -1: none
    std::atomic<bool> reallocating_{false};  // allocate is under way: the reader gets no slot
    std::vector<GPUImage<unsigned char>> slots_;  // the slot records ("slots" is a Qt keyword)
    // Publication number of each slot, written by the writer before it publishes the slot; the writer never
    // writes the one of the slot published last or held by the reader.
    std::vector<uint64_t> sequence_;
    uint64_t published_ = 0;  // publications so far (writer only)
    QMutex mutex;  // serialises allocate
    uint64_t slotBytes = 0;
    std::atomic<int> readCount_{0};  // slots handed to the reader since allocate
    // Counters read by other threads (statistics, tests) while the writer counts.
    std::atomic<int> writeCount_{0};  // release calls since allocate
    std::atomic<int> backlogCount_{0};  // writeCount - readCount at the last release
};

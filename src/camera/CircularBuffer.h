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
    // format and forgets what was published. Only while writer and reader are both stopped.
    // False, with no slot left, when the memory cannot be had.
    bool allocate(int width, int height, lumoSurfaceFormat_t format);

    // Writer: the next slot to fill (null when the ring has no slots), then release() to publish it.
    GPUImage<unsigned char>* getImage();
    void release();

    // Reader: the slot published last (null while nothing is published). The reader keeps the
    // slot until its next call; the writer leaves it alone meanwhile.
    GPUImage<unsigned char>* getLastImage();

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
    int writeCount() const { return writeCount_; }
    int backlogCount() const { return backlogCount_; }
    GPUImage<unsigned char>* slot(int index);

private:
    const int slotCount_ = 4;
    int writeIndex_ = 0;                 // slot last handed to the writer
    std::atomic<int> lastIndex_{-1};     // slot last published; -1: none
    std::atomic<int> readerIndex_{-1};   // slot the reader took last; -1: none
    std::vector<GPUImage<unsigned char>> slots_; // the slot records ("slots" is a Qt keyword)
    QMutex mutex;                        // serialises allocate
    uint64_t slotBytes = 0;
    std::atomic<int> readCount_{0};      // slots handed to the reader since allocate
    int writeCount_ = 0;                 // release calls since allocate
    int backlogCount_ = 0;               // writeCount - readCount at the last release
};

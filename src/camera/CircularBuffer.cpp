// CircularBuffer.cpp - the ring of four device frame slots between a camera thread and the processing thread
#include "CircularBuffer.h"

#include "RawFrameLayout.h"

#include <QMutexLocker>

#include <chrono>
#include <new>
#include <thread>

CircularBuffer::CircularBuffer(QObject* parent) : QObject(parent) {}

CircularBuffer::~CircularBuffer() = default;  // each slot frees its memory without throwing

bool CircularBuffer::closeToReader() {
    // Close the ring to the reader, then wait for it to give back the slot it holds. The reader
    // stores its claim before it reads the flag and this side stores the flag before it reads the
    // claim, so one of the two always sees the other.
    reallocating_.store(true, std::memory_order_seq_cst);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(readerWaitMs.load());
    while (readerIndex_.load(std::memory_order_seq_cst) >= 0) {
        if (std::chrono::steady_clock::now() >= until) {
            reallocating_.store(false, std::memory_order_seq_cst);
            qWarning("Frame ring not reallocated: the processor still holds a frame");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool CircularBuffer::allocate(int width, int height, lumoSurfaceFormat_t format) {
    if (!reallocating_.load(std::memory_order_seq_cst) && !closeToReader()) return false;
    bool ok;
    {
        QMutexLocker lock(&mutex);
        ok = reallocate(width, height, format);
    }
    reallocating_.store(false, std::memory_order_seq_cst);
    return ok;
}

bool CircularBuffer::reallocate(int width, int height, lumoSurfaceFormat_t format) {
    const unsigned pitch = rawRowPitch(format, width > 0 ? static_cast<unsigned>(width) : 0u);
    const unsigned bits = rawSampleBits(format);

    if (slots_.size() < static_cast<size_t>(slotCount_)) slots_.resize(static_cast<size_t>(slotCount_));
    while (slots_.size() > static_cast<size_t>(slotCount_)) slots_.pop_back();
    sequence_.assign(static_cast<size_t>(slotCount_), 0);

    writeIndex_ = 0;
    lastIndex_.store(-1, std::memory_order_release);
    readerIndex_.store(-1, std::memory_order_release);
    slotBytes = 0;

    const uint64_t bytes = 2 * uint64_t(pitch) * uint64_t(height > 0 ? height : 0);
    bool ok = width > 0 && height > 0 && pitch != 0;
    for (auto& s : slots_) {
        if (!ok) break;
        s.width = static_cast<unsigned>(width);
        s.height = static_cast<unsigned>(height);
        s.pitch = pitch;
        s.bitsPerChannel = bits;
        s.surfaceFmt = format;
        void* fresh = nullptr;
        if (cudaMalloc(&fresh, static_cast<size_t>(bytes)) != cudaSuccess || fresh == nullptr) {
            ok = false;
            break;
        }
        unsigned char* old = s.data.release();
        s.data.reset(static_cast<unsigned char*>(fresh));
        CudaAllocator()(old);  // a failing free leaves as std::bad_alloc
    }
    if (!ok) {
        slots_.clear();
        return false;
    }
    slotBytes = bytes;
    readCount_.store(0, std::memory_order_relaxed);
    writeCount_.store(0, std::memory_order_relaxed);
    return true;
}

GPUImage<unsigned char>* CircularBuffer::getImage() {
    if (slots_.empty()) return nullptr;
    const int last = lastIndex_.load(std::memory_order_relaxed);  // only the writer stores it
    const int reader = readerIndex_.load(std::memory_order_seq_cst);
    int next = (writeIndex_ + 1) % slotCount_;
    // Of the three slots after the current one at most two are taken.
    for (int step = 1; step <= 3; ++step) {
        next = (writeIndex_ + step) % slotCount_;
        if (next != last && next != reader) break;
    }
    writeIndex_ = next;
    return &slots_[static_cast<size_t>(next)];
}

unsigned char* CircularBuffer::getBuffer() {
    GPUImage<unsigned char>* s = getImage();
    return s != nullptr ? s->data.get() : nullptr;
}

void CircularBuffer::release() {
    if (static_cast<size_t>(writeIndex_) < sequence_.size()) sequence_[static_cast<size_t>(writeIndex_)] = ++published_;
    lastIndex_.store(writeIndex_, std::memory_order_seq_cst);
    // Only the writer counts writes: a relaxed increment is enough.
    const int written = writeCount_.fetch_add(1, std::memory_order_relaxed) + 1;
    backlogCount_.store(written - readCount_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

GPUImage<unsigned char>* CircularBuffer::getLastImage() {
    if (slots_.empty()) return nullptr;
    int last = lastIndex_.load(std::memory_order_seq_cst);
    if (last < 0) return nullptr;
    // Claim the slot, then make sure it is still the one published last: the writer reads the
    // claim before it picks a slot, so a slot claimed while it was the last one is never handed
    // to the writer afterwards.
    for (;;) {
        readerIndex_.store(last, std::memory_order_seq_cst);
        if (reallocating_.load(std::memory_order_seq_cst)) {
            readerIndex_.store(-1, std::memory_order_seq_cst);
            return nullptr;
        }
        const int again = lastIndex_.load(std::memory_order_seq_cst);
        if (again == last) break;
        if (again < 0) {
            readerIndex_.store(-1, std::memory_order_seq_cst);
            return nullptr;
        }
        last = again;
    }
    readCount_.fetch_add(1, std::memory_order_relaxed);
    return &slots_[static_cast<size_t>(last)];
}

void CircularBuffer::releaseLastImage() { readerIndex_.store(-1, std::memory_order_seq_cst); }

uint64_t CircularBuffer::heldSequence() const {
    const int held = readerIndex_.load(std::memory_order_seq_cst);
    return held >= 0 && static_cast<size_t>(held) < sequence_.size() ? sequence_[static_cast<size_t>(held)] : 0;
}

lumoSurfaceFormat_t CircularBuffer::surfaceFmt() const { return slots_.empty() ? LUMO_I8 : slots_.front().surfaceFmt; }

GPUImage<unsigned char>* CircularBuffer::slot(int index) {
    if (index < 0 || static_cast<size_t>(index) >= slots_.size()) return nullptr;
    return &slots_[static_cast<size_t>(index)];
}

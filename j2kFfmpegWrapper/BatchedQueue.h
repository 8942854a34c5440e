// BatchedQueue.h - a ring of batches between writer and reader threads: each writer and reader
// walks the ring with its own stride, and every batch reaches its one reader after its writer
// committed it, in sequence order per reader, whatever the ring size
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace j2kwrap {

// Batches that pass through the ring are numbered 0, 1, 2, ...; writer w handles w, w + W, ...,
// reader r handles r, r + R, ...; number s lives in ring slot s mod the batch count. Each slot
// counts its laps (completed write-read cycles) in the same word as its filled bit, so that a
// quick writer or reader never takes a slot that still belongs to the previous lap.
template <typename T>
class Batch {
public:
    explicit Batch(int size) : size_(size > 0 ? size : 0), filled_(size_), items_(new T[size_t(size_)]()) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    T* At(int i) { return i >= 0 && i < size_ ? &items_[size_t(i)] : nullptr; }
    int GetSize() const { return size_; }
    // Items of the batch in use, at most its size (the size until set).
    int GetFilledItem() const { return filled_; }
    void SetFilltedItem(unsigned n) { filled_ = int(std::min<unsigned>(n, unsigned(size_))); }

private:
    template <typename>
    friend class BatchedQueue;
    int size_;
    int filled_;
    std::unique_ptr<T[]> items_;
    // 2 x lap + 1 while filled, 2 x lap while free.
    std::atomic<int64_t> state_{0};
    bool IsFree() const { return (state_.load() & 1) == 0; }
    std::mutex mutex_;
    std::condition_variable freeSignal_, fillSignal_;
};

template <typename T>
class BatchedQueue {
public:
    BatchedQueue(int batchCount, int batchSize, std::atomic<bool>* stop, int writers, int readers)
        : batchSize_(batchSize),
          stop_(stop),
          writers_(writers),
          readers_(readers),
          writerSeq_(size_t(writers > 0 ? writers : 0)),
          readerSeq_(size_t(readers > 0 ? readers : 0)),
          writerFinished_(new std::atomic<bool>[size_t(writers > 0 ? writers : 0)]) {
        for (int i = 0; i < batchCount; ++i) batches_.emplace_back(new Batch<T>(batchSize));
        Reinit();
    }
    BatchedQueue(const BatchedQueue&) = delete;
    BatchedQueue& operator=(const BatchedQueue&) = delete;

    int GetSize() const { return int(batches_.size()); }
    int GetBatchSize() const { return batchSize_; }
    Batch<T>* At(int i) { return i >= 0 && i < GetSize() ? batches_[size_t(i)].get() : nullptr; }
    int GetMaxItemCount() const { return GetSize() * batchSize_; }
    int GetNextWriterIndex(int p) const { return Reduce(p + writers_); }
    int GetNextReaderIndex(int p) const { return Reduce(p + readers_); }

    // Writer w's next batch once it is free for this lap; null when stopped while waiting.
    Batch<T>* GetNextWriterBatch(int w) {
        if (batches_.empty()) return nullptr;
        const int64_t seq = writerSeq_[size_t(w)] + writers_;
        Batch<T>& b = Slot(seq);
        const int64_t freeState = 2 * (seq / GetSize());
        if (b.state_.load() != freeState) {
            std::unique_lock<std::mutex> lock(b.mutex_);
            b.freeSignal_.wait(lock, [&] { return Stopped() || b.state_.load() == freeState; });
            if (b.state_.load() != freeState) return nullptr;
        }
        writerSeq_[size_t(w)] = seq;
        return &b;
    }

    void CommitWriterBatch(int w) {
        Batch<T>& b = Slot(writerSeq_[size_t(w)]);
        {
            std::lock_guard<std::mutex> lock(b.mutex_);
            b.state_.store(2 * (writerSeq_[size_t(w)] / GetSize()) + 1);
        }
        b.fillSignal_.notify_all();
    }

    // Reader r's next batch; with `wait` only once its writer committed it (null when stopped,
    // or when every writer finished and it stays empty). Without `wait` at once, filled or not.
    Batch<T>* GetNextReaderBatch(int r, bool wait) {
        if (batches_.empty()) return nullptr;
        const int64_t seq = readerSeq_[size_t(r)] + readers_;
        Batch<T>& b = Slot(seq);
        if (wait && !Ready(b, seq)) {
            std::unique_lock<std::mutex> lock(b.mutex_);
            b.fillSignal_.wait(lock, [&] { return Stopped() || Ready(b, seq) || AllWriterFinished(); });
            if (!Ready(b, seq)) return nullptr;
        }
        readerSeq_[size_t(r)] = seq;
        return &b;
    }

    // Whether reader r's current batch is committed; with `wait` until it is (false when stopped).
    bool CheckReaderBatchReady(int r, bool wait) {
        if (batches_.empty()) return false;
        const int64_t seq = readerSeq_[size_t(r)];
        if (seq < 0) return false;
        Batch<T>& b = Slot(seq);
        if (!wait || Ready(b, seq)) return Ready(b, seq);
        std::unique_lock<std::mutex> lock(b.mutex_);
        b.fillSignal_.wait(lock, [&] { return Stopped() || Ready(b, seq); });
        return Ready(b, seq);
    }

    void FreeReaderBatch(int r) {
        const int64_t seq = readerSeq_[size_t(r)];
        if (seq < 0 || batches_.empty()) return;
        Batch<T>& b = Slot(seq);
        {
            std::lock_guard<std::mutex> lock(b.mutex_);
            b.state_.store(2 * (seq / GetSize() + 1));
        }
        b.freeSignal_.notify_all();
    }

    // Wakes every waiter; they then see the stop flag.
    void ReleaseAll() {
        for (auto& b : batches_) {
            std::lock_guard<std::mutex> lock(b->mutex_);
            b->fillSignal_.notify_all();
        }
        for (auto& b : batches_) {
            std::lock_guard<std::mutex> lock(b->mutex_);
            b->freeSignal_.notify_all();
        }
    }

    void WriterFinished(int w) {
        writerFinished_[size_t(w)].store(true);
        if (!AllWriterFinished()) return;
        for (auto& b : batches_) {
            std::lock_guard<std::mutex> lock(b->mutex_);
            b->fillSignal_.notify_all();
        }
    }

    bool AllWriterFinished() const {
        for (int w = 0; w < writers_; ++w)
            if (!writerFinished_[size_t(w)].load()) return false;
        return true;
    }

    // Items in the committed batches not yet given back by their readers.
    int GetFilledItemCount() const {
        int n = 0;
        for (const auto& b : batches_) n += b->IsFree() ? 0 : b->filled_;
        return n;
    }

    // Items in writer w's current batch; 0 before its first batch.
    int GetWriterBatchFilledItemCount(int w) const {
        const int64_t seq = writerSeq_[size_t(w)];
        return seq < 0 || batches_.empty() ? 0 : batches_[size_t(seq % GetSize())]->filled_;
    }

    // Positions back to their start, every batch free.
    void Reinit() {
        for (int w = 0; w < writers_; ++w) {
            writerSeq_[size_t(w)] = int64_t(w) - writers_;
            writerFinished_[size_t(w)].store(false);
        }
        for (int r = 0; r < readers_; ++r) readerSeq_[size_t(r)] = int64_t(r) - readers_;
        for (auto& b : batches_) {
            std::lock_guard<std::mutex> lock(b->mutex_);
            b->state_.store(0);
        }
    }

    // Before the first read: waits (until stopped) while the last two batches of the ring are free.
    void WaitFirstQueueFill() {
        const int n = GetSize();
        for (int i = std::max(0, n - 2); i < n; ++i) {
            Batch<T>& b = *batches_[size_t(i)];
            std::unique_lock<std::mutex> lock(b.mutex_);
            b.fillSignal_.wait(lock, [&] { return Stopped() || !b.IsFree(); });
        }
    }

    // Waits (until stopped) until the last filled batch on reader r's walk is free again.
    void WaitAllFree(int r) {
        if (batches_.empty()) return;
        Batch<T>* last = nullptr;
        int64_t seq = std::max<int64_t>(readerSeq_[size_t(r)], r);
        for (int i = 0; i < GetSize(); ++i, seq += readers_) {
            Batch<T>& b = Slot(seq);
            if (!b.IsFree()) last = &b;
        }
        if (last == nullptr) return;
        std::unique_lock<std::mutex> lock(last->mutex_);
        last->freeSignal_.wait(lock, [&] { return Stopped() || last->IsFree(); });
    }

private:
    bool Stopped() const { return stop_ != nullptr && stop_->load(); }
    Batch<T>& Slot(int64_t seq) { return *batches_[size_t(seq % GetSize())]; }
    bool Ready(const Batch<T>& b, int64_t seq) const {
        return b.state_.load() == 2 * (seq / int64_t(batches_.size())) + 1;
    }
    int Reduce(int p) const { return p >= GetSize() ? p - GetSize() : p; }

    std::vector<std::unique_ptr<Batch<T>>> batches_;
    int batchSize_;
    std::atomic<bool>* stop_;
    int writers_, readers_;
    std::vector<int64_t> writerSeq_, readerSeq_;
    std::unique_ptr<std::atomic<bool>[]> writerFinished_;
};

}  // namespace j2kwrap

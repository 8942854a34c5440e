// Processor.h - the two rings between the caller's thread and the worker threads: the caller
// fills pairs into batches of the input ring and takes them back from the output ring in the
// order sent; worker i handles every N-th batch with its own codec
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <cuda_runtime.h>

#include "BatchedQueue.h"
#include "lumo/lumoBase.h"

struct AVPacket;
struct AVFrame;

namespace j2kwrap {

// One pair of a ring; the status is the worker's result for it.
struct QueueItem {
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    lumoStatus_t status = LUMO_OK;
};
using frameInfo_t = QueueItem;
using bytestreamInfo_t = QueueItem;

class RingProcessor {
public:
    virtual ~RingProcessor();

    // Caller side: queue a pair (`end`: the stream ends; the pair is ignored). A pair that can
    // never come back (sent after the end, or with no ring to take it) is refused with 8 ...
    lumoStatus_t Add(AVPacket* packet, AVFrame* frame, bool end);
    // ... and take back the next one in sending order (two nulls when none is ready; after the
    // end of the stream it waits). Returns the worker's status for the pair.
    lumoStatus_t Receive(AVPacket** packet, AVFrame** frame);
    int GetQueueLength() const { return input_ ? input_->GetFilledItemCount() : 0; }

protected:
    // N workers, batches of Q = max(B, 2) pairs; the ring batch counts are rounded up to a
    // multiple of N so that every ring slot keeps its worker from lap to lap.
    void Start(int threads, int batchSize, int inputBatches, int outputBatches);
    void Stop();
    // Handles one input batch into the output batch of the same position.
    virtual void Work(int worker, Batch<QueueItem>& in, Batch<QueueItem>& out) = 0;
    // Whether the pairs of a batch still depend on the work Work left queued on the worker's
    // stream (an export, a filter): a failed closing synchronisation then fails them.
    virtual bool PairsWaitForStream() const { return true; }
    bool Stopped() const { return stop_.load(); }

    int threads_ = 0, batchSize_ = 1, perBatch_ = 2;
    std::atomic<int32_t> lastStatus_{0};

private:
    void Worker(int index);

    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
    std::unique_ptr<BatchedQueue<QueueItem>> input_, output_;
    Batch<QueueItem>* writing_ = nullptr;
    Batch<QueueItem>* reading_ = nullptr;
    int writePos_ = 0, readPos_ = 0;
    int64_t inFlight_ = 0;
    bool ended_ = false;
};

// Builds `count` pipelines, each set up by `init` and numbered, then prints the device memory
// they hold; the first failing set-up stops the building and is returned.
template <class Pipeline, class Init>
lumoStatus_t BuildPipelines(std::vector<std::unique_ptr<Pipeline>>& pipelines, int count, Init init) {
    size_t memory = 0;
    for (int i = 0; i < count; ++i) {
        pipelines.emplace_back(new Pipeline());
        const lumoStatus_t s = init(*pipelines.back());
        if (s != LUMO_OK) return s;
        pipelines.back()->index = i;
        memory += pipelines.back()->GetAllocatedGpuMemorySize();
    }
    // The codecs' set-up (tables uploaded on this thread's stream) is done before the workers,
    // each on its own stream, use it.
    if (cudaStreamSynchronize(cudaStreamPerThread) != cudaSuccess) return LUMO_EXECUTION_FAILURE;
    std::printf("Requested GPU memory space: %.2f MB\n\n", double(memory) / 1048576.0);
    return LUMO_OK;
}

// Destroys the pipelines in order and forgets them; the first failure stops and is returned.
template <class Pipeline>
lumoStatus_t DestroyPipelines(std::vector<std::unique_ptr<Pipeline>>& pipelines) {
    for (size_t i = 0; i < pipelines.size(); ++i) {
        const lumoStatus_t s = pipelines[i]->Destroy();
        if (s != LUMO_OK) return s;
    }
    pipelines.clear();
    return LUMO_OK;
}

}  // namespace j2kwrap

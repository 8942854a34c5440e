// Processor.cpp - the caller's side of the two rings and the worker loop
#include "Processor.h"

#include <algorithm>

namespace j2kwrap {

RingProcessor::~RingProcessor() { Stop(); }

void RingProcessor::Start(int threads, int batchSize, int inputBatches, int outputBatches) {
    threads_ = threads;
    batchSize_ = batchSize;
    perBatch_ = std::max(batchSize, 2);
    auto roundUp = [&](int n) {
        return threads > 0 ? std::max((n + threads - 1) / threads, 1) * threads : 0;
    };
    input_.reset(new BatchedQueue<QueueItem>(roundUp(inputBatches), perBatch_, &stop_, 1, threads));
    output_.reset(new BatchedQueue<QueueItem>(roundUp(outputBatches), perBatch_, &stop_, threads, 1));
    stop_ = false;
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this, i] { Worker(i); });
    reading_ = output_->GetNextReaderBatch(0, false);
    readPos_ = 0;
    writing_ = input_->GetNextWriterBatch(0);
    writePos_ = 0;
    inFlight_ = 0;
    ended_ = false;
}

void RingProcessor::Stop() {
    stop_ = true;
    if (input_) input_->ReleaseAll();
    if (output_) output_->ReleaseAll();
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

void RingProcessor::Worker(int i) {
    while (!stop_) {
        Batch<QueueItem>* in = input_->GetNextReaderBatch(i, true);
        if (in == nullptr) return;
        Batch<QueueItem>* out = output_->GetNextWriterBatch(i);
        if (out == nullptr) return;
        Work(i, *in, *out);
        // The export and filter stages queue their device work on this thread's stream: it is
        // done before the pairs go back to the caller, who may read or free the frames at once.
        if (cudaStreamSynchronize(cudaStreamPerThread) != cudaSuccess) {
            // A failed synchronisation may leave the work queued: it finishes here all the same, so
            // none of it writes a frame after the pair went back; the error is this batch's where its
            // pairs wait for that work.
            (void)cudaStreamSynchronize(cudaStreamPerThread);
            (void)cudaGetLastError();
            for (int k = 0; k < out->GetSize() && PairsWaitForStream(); ++k) {
                QueueItem& item = *out->At(k);
                if ((item.packet != nullptr || item.frame != nullptr) && item.status == LUMO_OK) {
                    item.status = LUMO_EXECUTION_FAILURE;
                    lastStatus_ = LUMO_EXECUTION_FAILURE;
                }
            }
        }
        input_->FreeReaderBatch(i);
        output_->CommitWriterBatch(i);
    }
}

lumoStatus_t RingProcessor::Add(AVPacket* packet, AVFrame* frame, bool end) {
    if (ended_) return end ? LUMO_OK : LUMO_UNAPPLICABLE_OPERATION;
    if (writing_ == nullptr) return LUMO_UNAPPLICABLE_OPERATION;
    if (!end) {
        *writing_->At(writePos_++) = QueueItem{packet, frame, LUMO_OK};
        ++inFlight_;
        if (writePos_ < perBatch_) return LUMO_OK;
    } else {
        ended_ = true;
        // A batch committed at the end holds fewer pairs; its other items carry none.
        for (int k = writePos_; k < perBatch_; ++k) *writing_->At(k) = QueueItem{};
    }
    input_->CommitWriterBatch(0);
    writing_ = ended_ ? nullptr : input_->GetNextWriterBatch(0);
    writePos_ = 0;
    return LUMO_OK;
}

lumoStatus_t RingProcessor::Receive(AVPacket** packet, AVFrame** frame) {
    *packet = nullptr;
    *frame = nullptr;
    if (inFlight_ == 0 || reading_ == nullptr) return LUMO_OK;
    if (readPos_ >= perBatch_) {
        output_->FreeReaderBatch(0);
        reading_ = output_->GetNextReaderBatch(0, ended_);
        readPos_ = 0;
        if (reading_ == nullptr) return LUMO_OK;
    }
    if (!output_->CheckReaderBatchReady(0, ended_)) return LUMO_OK;
    const QueueItem item = *reading_->At(readPos_++);
    --inFlight_;
    *packet = item.packet;
    *frame = item.frame;
    return item.status;
}

}  // namespace j2kwrap

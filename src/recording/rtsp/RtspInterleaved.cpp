// RtspInterleaved.cpp - the queue of interleaved frames of one RTSP connection
#include "RtspInterleaved.h"

void InterleavedQueue::append(const uint8_t* buf, int size) {
    if (size <= 0 || size > 65535) return;
    const bool rtcp = size >= 2 && buf[1] >= 200 && buf[1] <= 204;
    const char head[4] = {'$', static_cast<char>(mChannels[rtcp ? 1 : 0]), static_cast<char>(size >> 8),
                          static_cast<char>(size & 0xff)};
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue.append(head, 4);
    mQueue.append(reinterpret_cast<const char*>(buf), size);
}

QByteArray InterleavedQueue::take() {
    QByteArray bytes;
    std::lock_guard<std::mutex> lock(mMutex);
    bytes.swap(mQueue);
    return bytes;
}

int64_t InterleavedQueue::size() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.size();
}

void InterleavedQueue::release() {
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue = QByteArray();
}

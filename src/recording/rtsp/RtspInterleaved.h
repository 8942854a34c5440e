// RtspInterleaved.h - RTP and RTCP packets framed for the RTSP connection ("$", channel, length) and queued by the
// pacing thread until the server thread hands them to the socket
#pragma once

#include <QByteArray>

#include <cstdint>
#include <mutex>

class InterleavedQueue {
public:
    // `channels` (RTP, RTCP) are read at each packet: the session's current ones.
    explicit InterleavedQueue(const uint8_t* channels) : mChannels(channels) {}
    // One RTP or RTCP packet (types 200 to 204 go on the second channel); packets of no or more than 65535
    // bytes are left out.
    void append(const uint8_t* packet, int size);
    // Everything queued, leaving the queue empty.
    QByteArray take();
    int64_t size();
    // Drops the queue and gives its memory back.
    void release();

private:
    const uint8_t* mChannels;
    std::mutex mMutex;
    QByteArray mQueue;
};

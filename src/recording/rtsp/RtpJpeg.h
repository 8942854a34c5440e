// RtpJpeg.h - JPEG pictures as RFC 2435 describes them, and the packetiser that sends them as RTP/JPEG
#pragma once

#include <cstdint>

struct AVIOContext;

// A JPEG as RFC 2435 describes it.
struct RtpJpeg {
    int type = 0;  // 0 4:2:2, 1 4:2:0
    int width = 0, height = 0;
    int restartInterval = 0;
    const uint8_t* luma = nullptr;
    const uint8_t* chroma = nullptr;
    const uint8_t* scan = nullptr;
    int scanSize = 0;
};

// What RFC 2435 needs of a baseline JPEG: sampling type, size, restart interval, the two quantisation tables
// (luma, chroma) and the entropy-coded data. False for pictures it cannot describe: grey, 4:4:4 and other
// samplings, sides above 2040, 16-bit or missing tables, progressive or damaged files.
bool parseRtpJpeg(const uint8_t* data, int size, RtpJpeg& out);

class RtpJpegPacketiser {
public:
    static constexpr int kPacketSize = 1400;  // bytes of one RTP packet at most

    // Sequence numbers start at `sequence`; every packet names `ssrc`.
    RtpJpegPacketiser(uint16_t sequence, uint32_t ssrc) : mSequence(sequence), mSsrc(ssrc) {}
    // One JPEG as RTP/JPEG packets, written one by one to `io` and flushed after each.
    void send(const RtpJpeg& jpeg, uint32_t timestamp, AVIOContext* io);

private:
    uint16_t mSequence;
    uint32_t mSsrc;
};

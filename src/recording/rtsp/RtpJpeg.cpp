// RtpJpeg.cpp - reading a baseline JPEG for RTP/JPEG and cutting it into packets
#include "RtpJpeg.h"

extern "C" {
#include <libavformat/avio.h>
}

#include <algorithm>
#include <cstring>

bool parseRtpJpeg(const uint8_t* data, int size, RtpJpeg& out) {
    if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    const uint8_t* tables[4] = {nullptr, nullptr, nullptr, nullptr};
    int tableOf[3] = {-1, -1, -1};
    bool frame = false;
    out.restartInterval = 0;
    for (int i = 2; i + 4 <= size;) {
        if (data[i] != 0xFF) {
            ++i;
            continue;
        }
        const uint8_t marker = data[i + 1];
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        const int length = (data[i + 2] << 8) | data[i + 3];
        if (length < 2 || i + 2 + length > size) return false;
        const uint8_t* seg = data + i + 4;
        const int segLength = length - 2;
        switch (marker) {
            case 0xDB:  // quantisation tables
                for (int k = 0; k < segLength;) {
                    const int pq = seg[k] >> 4, tq = seg[k] & 15;
                    if (pq != 0 || tq > 3 || k + 65 > segLength) return false;
                    tables[tq] = seg + k + 1;
                    k += 65;
                }
                break;
            case 0xC0: {  // baseline frame
                if (segLength < 6 + 9 || seg[0] != 8 || seg[5] != 3) return false;
                out.height = (seg[1] << 8) | seg[2];
                out.width = (seg[3] << 8) | seg[4];
                if (out.width <= 0 || out.height <= 0 || out.width > 2040 || out.height > 2040) return false;
                const int y = seg[7], cb = seg[10], cr = seg[13];
                if (cb != 0x11 || cr != 0x11) return false;
                if (y == 0x21)
                    out.type = 0;
                else if (y == 0x22)
                    out.type = 1;
                else
                    return false;
                for (int c = 0; c < 3; ++c) tableOf[c] = seg[8 + 3 * c] & 3;
                if (tableOf[1] != tableOf[2]) return false;
                frame = true;
                break;
            }
            case 0xDD:  // restart interval
                if (segLength < 2) return false;
                out.restartInterval = (seg[0] << 8) | seg[1];
                break;
            case 0xDA: {  // start of scan: the entropy-coded data follows
                if (!frame || tables[tableOf[0]] == nullptr || tables[tableOf[1]] == nullptr) return false;
                out.luma = tables[tableOf[0]];
                out.chroma = tables[tableOf[1]];
                out.scan = data + i + 2 + length;
                out.scanSize = size - (i + 2 + length);
                if (out.scanSize >= 2 && out.scan[out.scanSize - 2] == 0xFF && out.scan[out.scanSize - 1] == 0xD9)
                    out.scanSize -= 2;
                return out.scanSize > 0;
            }
            default:
                if ((marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC))
                    return false;  // not baseline
                break;
        }
        i += 2 + length;
    }
    return false;
}

void RtpJpegPacketiser::send(const RtpJpeg& j, uint32_t timestamp, AVIOContext* io) {
    const bool restart = j.restartInterval > 0;
    const int type = j.type + (restart ? 64 : 0);
    uint8_t packet[kPacketSize];
    for (int offset = 0; offset < j.scanSize;) {
        int h = 0;
        packet[h++] = 0x80;
        packet[h++] = 26;
        packet[h++] = static_cast<uint8_t>(mSequence >> 8);
        packet[h++] = static_cast<uint8_t>(mSequence);
        ++mSequence;
        for (int k = 3; k >= 0; --k) packet[h++] = static_cast<uint8_t>(timestamp >> (8 * k));
        for (int k = 3; k >= 0; --k) packet[h++] = static_cast<uint8_t>(mSsrc >> (8 * k));
        packet[h++] = 0;  // type-specific
        packet[h++] = static_cast<uint8_t>(offset >> 16);
        packet[h++] = static_cast<uint8_t>(offset >> 8);
        packet[h++] = static_cast<uint8_t>(offset);
        packet[h++] = static_cast<uint8_t>(type);
        packet[h++] = 255;  // the tables travel in band
        packet[h++] = static_cast<uint8_t>(j.width / 8);
        packet[h++] = static_cast<uint8_t>(j.height / 8);
        if (restart) {
            packet[h++] = static_cast<uint8_t>(j.restartInterval >> 8);
            packet[h++] = static_cast<uint8_t>(j.restartInterval);
            // Fragments are not cut at restart markers: first and last bits set, count 0x3FFF.
            packet[h++] = 0xFF;
            packet[h++] = 0xFF;
        }
        if (offset == 0) {
            packet[h++] = 0;  // MBZ
            packet[h++] = 0;  // 8-bit tables
            packet[h++] = 0;
            packet[h++] = 128;  // two tables of 64 bytes
            std::memcpy(packet + h, j.luma, 64);
            std::memcpy(packet + h + 64, j.chroma, 64);
            h += 128;
        }
        const int n = std::min(j.scanSize - offset, kPacketSize - h);
        std::memcpy(packet + h, j.scan + offset, static_cast<size_t>(n));
        offset += n;
        if (offset >= j.scanSize) packet[1] |= 0x80;  // marker: the frame's last packet
        avio_write(io, packet, h + n);
        avio_flush(io);
    }
}

// CTPTransport.cpp - datagrams of a frame and their reassembly
#include "CTPTransport.h"

#include <QDebug>

#include <algorithm>
#include <cstring>

namespace {

// Writes the most significant byte first whatever the host's byte order, so kMagic goes out as 01
// 10 01 10 and get32 reads it back the same way.
void put32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

// A field past the datagram's end reads as 0.
uint32_t get32(const unsigned char* data, int size, int at) {
    if (data == nullptr || at + 4 > size) return 0;
    return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
}

}  // namespace

// Steps through the frame in kPayloadSize strides: 130000 bytes give chunks 0, 1 and 2 at offsets
// 0, 60000 and 120000 with payloads of 60000, 60000 and 10000, each header carrying the total
// 130000.
void CTPTransport::createPacket(const unsigned char* data, int length, std::vector<QByteArray>& out) {
    out.clear();
    if (length > 0 && data != nullptr) {
        uint32_t chunk = 0;
        for (int offset = 0; offset < length; offset += kPayloadSize, ++chunk) {
            const int n = std::min(kPayloadSize, length - offset);
            QByteArray d(kHeaderSize + n, Qt::Uninitialized);
            char* p = d.data();
            put32(p, kMagic);
            put32(p + 4, mSerial);
            put32(p + 8, chunk);
            put32(p + 12, static_cast<uint32_t>(offset));
            put32(p + 16, static_cast<uint32_t>(length));
            std::memcpy(p + kHeaderSize, data + offset, static_cast<size_t>(n));
            out.push_back(std::move(d));
        }
    }
    ++mSerial;
}

bool CTPTransport::addUdpPacket(const unsigned char* data, int size) {
    // A datagram shorter than four bytes reads as 0 here, which is not the magic, so it is refused
    // by the same test.
    if (get32(data, size, 0) != kMagic) return false;
    const uint32_t serial = get32(data, size, 4);
    const uint32_t chunk = get32(data, size, 8);
    const uint32_t offset = get32(data, size, 12);
    const uint32_t total = get32(data, size, 16);
    // A successful assembly keeps its chunks, so the next chunk 0 also lands in this branch unless
    // the caller ran clearPacket in between.
    if (chunk == 0) {
        if (!mChunks.empty()) {
            qDebug("ctp: error of begin packet, current count of packets %d\n", static_cast<int>(mChunks.size()));
            clearPacket();
        }
    } else if (mChunks.empty()) {
        qDebug("ctp: error of continuing \n");
        return false;
    }
    if (offset == 0) {
        // The first datagram sets the serial its followers must carry. It is the same field
        // createPacket stamps and advances.
        mSerial = serial;
    } else if (serial != mSerial) {
        qDebug("ctp: error of serial number\n");
        clearPacket();
    }
    Udp u;
    const int payload = std::max(0, size - kHeaderSize);
    if (payload > 0) u.payload = QByteArray(reinterpret_cast<const char*>(data) + kHeaderSize, payload);
    u.offset = offset;
    u.total = total;
    u.chunk = chunk;
    mChunks.push_back(std::move(u));
    // The frame's last datagram is the one that ends at the total, such as 120000 + 10000 =
    // 130000. The sum is 64-bit so that a large offset cannot wrap round to a match.
    if (static_cast<uint64_t>(payload) + offset == total) assemplyPacket();
    return true;
}

void CTPTransport::clearPacket() {
    mChunks.clear();
    mPacket.clear();
}

void CTPTransport::assemplyPacket() {
    mPacket.clear();
    if (mChunks.empty()) return;
    // Copied before the loop because an order error empties mChunks.
    const uint32_t needed = mChunks.front().total;
    for (size_t i = 0; i < mChunks.size(); ++i) {
        if (i > 0) {
            const uint32_t previous = mChunks[i - 1].chunk;
            const uint32_t found = mChunks[i].chunk;
            // Chunks are joined in arrival order and never sorted. A repeated index passes this
            // test, but its extra bytes make the length check below fail; a jump from 1 to 3 drops
            // the frame here.
            if (found != previous && found != previous + 1) {
                mPacket.clear();
                mChunks.clear();
                qDebug("ctp: error of order packet. need - %d, current - %d\n", static_cast<int>(previous + 1),
                       static_cast<int>(found));
                // mChunks is empty now, so going on to the append would index a cleared vector.
                break;
            }
        }
        mPacket.append(mChunks[i].payload);
    }
    if (static_cast<uint32_t>(mPacket.size()) != needed) {
        qDebug("ctp: packet did not assembled. needed - %d, current - %d\n", static_cast<int>(needed),
               static_cast<int>(mPacket.size()));
        clearPacket();
    }
}

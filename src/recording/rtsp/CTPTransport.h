// CTPTransport.h - the "RTP/AVP/CTP" datagram framing: one encoded frame cut into UDP datagrams with a 20-byte
// big-endian header (magic, frame serial, chunk index, offset, total), and the receiving side's reassembly
#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

class CTPTransport {
public:
    static constexpr uint32_t kMagic = 0x01100110u;
    static constexpr int kHeaderSize = 20;
    static constexpr int kPayloadSize = 60000;

    // One received datagram of the frame being assembled.
    struct Udp {
        QByteArray payload;
        uint32_t offset = 0;
        uint32_t total = 0;
        uint32_t chunk = 0;
    };

    CTPTransport() = default;

    // Replaces `out` with the datagrams of one frame; the serial advances also for an empty frame.
    void createPacket(const unsigned char* data, int length, std::vector<QByteArray>& out);
    // Takes one received datagram; false when it was refused.
    bool addUdpPacket(const unsigned char* data, int size);
    bool isPacketAssembly() const { return !mPacket.isEmpty(); }
    QByteArray getPacket() const { return mPacket; }
    unsigned SN() const { return mSerial; }
    void clearPacket();
    // Joins the held chunks into the frame (addUdpPacket calls it at the frame's last datagram).
    void assemplyPacket();

private:
    uint32_t mSerial = 0;
    std::vector<Udp> mChunks;
    QByteArray mPacket;
};

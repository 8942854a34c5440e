// CtpOutput.h - a session's media over the CTP datagram transport: each encoded frame cut into datagrams and sent
// from the server's port to the client's
#pragma once

#include "CTPTransport.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

class CtpOutput {
public:
    CtpOutput() = default;
    ~CtpOutput() { close(); }
    CtpOutput(const CtpOutput&) = delete;
    CtpOutput& operator=(const CtpOutput&) = delete;

    // A datagram socket on the server's port (a port it cannot bind is logged; the socket still sends); false
    // without a socket.
    bool open(uint16_t serverPort);
    void close();
    bool isOpen() const { return mSocket >= 0; }
    // One encoded frame to `peer`:`port` (an IPv4 address); nothing goes to an address that is none.
    void send(const uint8_t* data, int size, const QString& peer, uint16_t port);

private:
    int mSocket = -1;
    CTPTransport mTransport;
    std::vector<QByteArray> mDatagrams;
};

// CtpOutput.cpp - the CTP datagram socket of a session
#include "CtpOutput.h"

#include <QDebug>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

bool CtpOutput::open(uint16_t serverPort) {
    // Reopening releases the former descriptor first.
    close();
    mSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mSocket < 0) return false;
    const int one = 1;
    ::setsockopt(mSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(serverPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Without a bound port the kernel picks a source port at the first send.
    if (::bind(mSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) qDebug("ctp: cannot bind port %d", serverPort);
    // The datagrams of a frame leave in one burst of non-waiting sends, so the buffer has to take
    // what the network has not yet carried off.
    const int size = 5000000;
    ::setsockopt(mSocket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return true;
}

void CtpOutput::close() {
    if (mSocket >= 0) {
        ::close(mSocket);
        // Marks the socket as closed, which turns another close or a send into a no-op.
        mSocket = -1;
    }
}

void CtpOutput::send(const uint8_t* data, int size, const QString& peer, uint16_t port) {
    if (mSocket < 0) return;
    // Cut before the address is checked, so the frame serial advances even when the peer is no
    // IPv4 address.
    mTransport.createPacket(data, size, mDatagrams);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, peer.toLatin1().constData(), &to.sin_addr) != 1) return;
    for (const QByteArray& d : mDatagrams)
        ::sendto(mSocket, d.constData(), static_cast<size_t>(d.size()), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
}

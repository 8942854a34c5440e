// RtspPorts.cpp - port draws and the reservation of a session's server ports
#include "RtspPorts.h"

#include <QDebug>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>

namespace {

// A UDP socket bound to the port on every address, or -1 when the port is taken.
int bindUdp(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int rtspDraw(int range) {
    static std::mutex m;
    static std::mt19937 gen{std::random_device{}()};
    std::lock_guard<std::mutex> lock(m);
    return static_cast<int>(gen() % static_cast<unsigned>(range));
}

RtspServerPorts::RtspServerPorts() { drawPair(); }

void RtspServerPorts::drawPair() {
    const int r = rtspDraw(5000);
    mPort[0] = static_cast<uint16_t>(50000 + r);
    mPort[1] = static_cast<uint16_t>(50001 + r);
}

void RtspServerPorts::reserve() {
    if (mReserved[0] >= 0) return;
    // The drawn pair first; another process may hold it (the range lies among the ephemeral ports),
    // so a few more draws before the drawn pair is announced as it is.
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (attempt > 0) drawPair();
        const int rtp = bindUdp(mPort[0]);
        const int rtcp = rtp >= 0 ? bindUdp(mPort[1]) : -1;
        if (rtcp >= 0) {
            mReserved[0] = rtp;
            mReserved[1] = rtcp;
            return;
        }
        if (rtp >= 0) ::close(rtp);
    }
    qDebug("no free server ports, announcing %d-%d", mPort[0], mPort[1]);
}

void RtspServerPorts::free() {
    for (int& fd : mReserved) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void rtspDrawClientPorts(uint16_t ports[2]) {
    if (ports[0] != 0) return;
    const int p = 5000 + rtspDraw(60000);
    ports[0] = static_cast<uint16_t>(p);
    ports[1] = static_cast<uint16_t>(p + 1);
}

// RtspPorts.h - the UDP ports of a session: draws seeded per process, the server's pair held from SETUP until the
// media output binds it, and client ports chosen for a client that leaves them to the server
#pragma once

#include <cstdint>

// A number below `range`, drawn from a generator seeded once per process (servers started side by side do not all
// pick the same ports).
int rtspDraw(int range);

class RtspServerPorts {
public:
    // A first pair drawn from 50000..54999.
    RtspServerPorts();
    ~RtspServerPorts() { free(); }
    RtspServerPorts(const RtspServerPorts&) = delete;
    RtspServerPorts& operator=(const RtspServerPorts&) = delete;

    uint16_t rtp() const { return mPort[0]; }
    uint16_t rtcp() const { return mPort[1]; }
    // Finds a free pair (the drawn one first) and keeps both bound until free(); a pair another process holds is
    // never announced while a free one is found.
    void reserve();
    void free();

private:
    void drawPair();

    uint16_t mPort[2] = {50000, 50001};
    int mReserved[2] = {-1, -1};  // sockets holding the announced ports
};

// Client ports 5000..65000 for a client that asked the server to choose them (port 0); others stay as they are.
void rtspDrawClientPorts(uint16_t ports[2]);

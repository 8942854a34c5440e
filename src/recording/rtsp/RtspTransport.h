// RtspTransport.h - where a session's media goes, as the Transport header of its SETUP says: RTP over UDP to the
// client's ports, RTP interleaved on the RTSP connection, or the CTP datagram transport
#pragma once

#include <QString>

#include <cstdint>

struct RtspTransport {
    enum Kind { RtpUdp = 0, RtpTcp = 1, Ctp = 2 };

    Kind kind = RtpUdp;
    QString text = QStringLiteral("RTP/AVP/UDP");  // the profile as replies name it
    bool ctp = false;  // a CTP transport was taken once
    uint16_t clientPort[2] = {5000, 5001};
    uint8_t channels[2] = {0, 1};  // interleaved channels of RTP and RTCP

    // Takes the first usable transport of a Transport value (a list of alternatives in the client's order of
    // preference); false, with nothing changed, when none is usable.
    bool take(const QString& value);
};

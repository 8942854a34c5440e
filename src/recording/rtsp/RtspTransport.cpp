// RtspTransport.cpp - the Transport header of a SETUP
#include "RtspTransport.h"

#include "RtspRequest.h"

#include <QStringList>

namespace {

// "a" or "a-b" of numbers up to `limit`: a lone "a" stands for a and a + 1. False for anything else, for a pair
// that would not fit (a lone `limit`) and for a second number that repeats the first.
bool numberPair(const QString& text, int limit, int& first, int& second) {
    const QStringList pieces = text.trimmed().split(QLatin1Char('-'));
    if (pieces.size() > 2 || !rtspDecimal(pieces[0], limit, first)) return false;
    if (pieces.size() == 1) {
        second = first + 1;
        return second <= limit;
    }
    return rtspDecimal(pieces[1], limit, second) && second != first;
}

// Client ports: a pair of real ports, or 0-0 (or a lone 0) for "choose them for me".
bool portPair(const QString& text, int& first, int& second) {
    if (text.trimmed() == QLatin1String("0-0")) {
        first = second = 0;
        return true;
    }
    return numberPair(text, 65535, first, second) && (first == 0 ? second == 1 : second != 0);
}

}  // namespace

bool RtspTransport::take(const QString& value) {
    for (const QString& spec : value.split(QLatin1Char(','))) {
        Kind k = kind;
        QString t = text;
        bool ok = true, ports = false, interleaved = false;
        int port[2] = {0, 0}, channel[2] = {0, 1};
        for (const QString& part : spec.split(QLatin1Char(';'))) {
            if (part.contains(QLatin1Char('='))) {
                const QString key = part.section(QLatin1Char('='), 0, 0).trimmed();
                const QString number = part.section(QLatin1Char('='), 1);
                if (key == QLatin1String("client_port")) {
                    ports = true;
                    ok = ok && portPair(number, port[0], port[1]);
                } else if (key == QLatin1String("interleaved")) {
                    interleaved = true;
                    ok = ok && numberPair(number, 255, channel[0], channel[1]);
                }
            } else if (part.contains(QLatin1String("AVP"))) {
                if (part.contains(QLatin1String("UDP"))) {
                    k = RtpUdp;
                    t = QStringLiteral("RTP/AVP/UDP");
                }
                if (part.contains(QLatin1String("TCP"))) {
                    k = RtpTcp;
                    t = QStringLiteral("RTP/AVP/TCP");
                }
                if (part.contains(QLatin1String("CTP"))) {
                    k = Ctp;
                    t = QStringLiteral("RTP/AVP/CTP");
                }
            }
        }
        // Datagrams go only to ports the client named.
        if (!ok || (k != RtpTcp && !ports)) continue;
        kind = k;
        text = t;
        if (k == Ctp) ctp = true;
        if (ports) {
            clientPort[0] = static_cast<uint16_t>(port[0]);
            clientPort[1] = static_cast<uint16_t>(port[1]);
        }
        if (interleaved) {
            channels[0] = static_cast<uint8_t>(channel[0]);
            channels[1] = static_cast<uint8_t>(channel[1]);
        }
        return true;
    }
    return false;
}

// RtspSdp.cpp - SDP of an H.264, H.265 or RTP/JPEG stream
#include "RtspSdp.h"

#include "RtspParameterSets.h"

QString rtspSdp(SdpVideo video, const QString& local, unsigned short port, RtspParameterSets* sets) {
    QString sdp;
    if (video == SdpVideo::Jpeg) {
        sdp = QStringLiteral(
                  "v=0\r\no=- 0 0 IN IP4 %1\r\ns=No Name\r\nc=IN IP4 %1\r\nt=0 0\r\n"
                  "a=tool:libavformat 57.83.100\r\nm=video %2 RTP/AVP 26\r\nb=AS:200\r\n"
                  "a=control:streamid=0")
                  .arg(local)
                  .arg(port);
    } else if (video == SdpVideo::H264) {
        // Parameter sets of the stream itself once the encoder has made them.
        QString fmtp = QStringLiteral("packetization-mode=1");
        if (sets != nullptr) {
            std::lock_guard<std::mutex> lock(sets->mutex);
            const QByteArray& sps = sets->sps;
            if (sps.size() >= 4 && !sets->pps.isEmpty())
                fmtp += QStringLiteral("; sprop-parameter-sets=%1,%2; profile-level-id=%3")
                            .arg(QString::fromLatin1(sps.toBase64()), QString::fromLatin1(sets->pps.toBase64()),
                                 QString::fromLatin1(sps.mid(1, 3).toHex().toUpper()));
        }
        sdp = QStringLiteral(
                  "v=0\r\no=- 0 0 IN IP4 %1\r\ns=No Name\r\nc=IN IP4 %1\r\nt=0 0\r\n"
                  "a=tool:libavformat 58.29.100\r\nm=video %2 RTP/AVP 96\r\na=rtpmap:96 H264/%3\r\n"
                  "a=fmtp:96 %4\r\na=control:streamid=0\r\n")
                  .arg(local)
                  .arg(port)
                  .arg(90000)
                  .arg(fmtp);
    } else if (video == SdpVideo::H265) {
        sdp = QStringLiteral(
                  "v=0\r\no=- 0 0 IN IP4 %1\r\ns=No Name\r\nc=IN IP4 %1\r\nt=0 0\r\n"
                  "a=tool:libavformat 58.29.100\r\nm=video %2 RTP/AVP 96\r\na=rtpmap:96 H265/%3\r\n")
                  .arg(local)
                  .arg(port)
                  .arg(90000);
    }
    return sdp;
}

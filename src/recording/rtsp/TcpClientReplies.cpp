// TcpClientReplies.cpp - the replies of an RTSP session, queued on its connection
#include "TcpClient.h"

#include <QDateTime>
#include <QTcpSocket>

void TcpClient::write(const QByteArray& bytes) {
    // Queued on the socket; the server thread never waits for a slow client.
    if (mSocket == nullptr || mSocket->state() != QAbstractSocket::ConnectedState) return;
    // A client that keeps asking and never reads the answers is not queued for without end (its media stops
    // at the backlog bound; the replies get room for one more frame on top).
    if (mSocket->bytesToWrite() > kMaxReplyBacklog) {
        if (!mClosing)
            QMetaObject::invokeMethod(this, "abandon", Qt::QueuedConnection,
                                      Q_ARG(QString, QStringLiteral("does not read its replies")));
        mClosing = true;
        return;
    }
    mSocket->write(bytes);
}

void TcpClient::reply(const QString& header, const QByteArray& body) {
    write(header.toLatin1());
    if (!body.isEmpty()) write(body);
    // Handed to the system now rather than when the socket next polls for writing: a player that half-closes its
    // connection right after its last request still gets the answer (the socket is closed, and whatever it still
    // holds is dropped, as soon as it reads the end of the player's stream).
    if (mSocket != nullptr && mSocket->state() == QAbstractSocket::ConnectedState) mSocket->flush();
}

void TcpClient::sendConnect() {
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nCSeq: ") + mSeq + QStringLiteral("\r\n") +
          QStringLiteral("Server: %1\r\n").arg(mUserAgent) +
          QStringLiteral(
              "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n\r\n"));
}

void TcpClient::sendOk() {
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nServer: Custom\r\nCSeq: ") + mSeq + QStringLiteral("\r\n\r\n"));
}

void TcpClient::sendStatus(int code, const char* reason) {
    reply(QStringLiteral("RTSP/1.0 %1 %2\r\nServer: Custom\r\nCSeq: ").arg(code).arg(QLatin1String(reason)) + mSeq +
          QStringLiteral("\r\n\r\n"));
}

void TcpClient::badRequest() {
    sendStatus(400, "Bad Request");
    closeConnection();
}

void TcpClient::closeConnection() {
    mClosing = true;
    mFramer.clear();
    if (mSocket != nullptr) mSocket->disconnectFromHost();
}

void TcpClient::sendDescribe() {
    mSessionId = QString::number(QDateTime::currentMSecsSinceEpoch());
    const QByteArray body = sdp().toLatin1();
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nCSeq: ") + mSeq + QStringLiteral("\r\n") +
              QStringLiteral("Content-Base: %1\r\n").arg(mUrl) +
              QStringLiteral("Content-Type: application/sdp\r\nContent-Length: ") + QString::number(body.size()) +
              QStringLiteral("\r\n\r\n"),
          body);
}

void TcpClient::sendSetupOk() {
    // A session set up without a DESCRIBE (a CTP receiver) still gets its own id.
    if (mSessionId.isEmpty()) mSessionId = QString::number(QDateTime::currentMSecsSinceEpoch());
    QString transport;
    if (mTransport.kind == RtspTransport::RtpTcp) {
        mServerPorts.free();
        transport = QStringLiteral("RTP/AVP/TCP;unicast;interleaved=%1-%2\r\n")
                        .arg(mTransport.channels[0])
                        .arg(mTransport.channels[1]);
    } else {
        rtspDrawClientPorts(mTransport.clientPort);
        mServerPorts.reserve();
        transport = QStringLiteral("%5;unicast;client_port=%1-%2;server_port=%3-%4;\r\n")
                        .arg(mTransport.clientPort[0])
                        .arg(mTransport.clientPort[1])
                        .arg(mServerPorts.rtp())
                        .arg(mServerPorts.rtcp())
                        .arg(mTransport.text);
    }
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nCSeq: ") + mSeq + QStringLiteral("\r\nServer: ") +
          QStringLiteral("Custom") + QStringLiteral("\r\nTransport: ") + transport + QStringLiteral("Session: ") +
          mSessionId + QStringLiteral("\r\n\r\n"));
}

void TcpClient::sendGetParameter(const QString& cseq) {
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nCSeq: ") + cseq + QStringLiteral("\r\n") +
              QStringLiteral("Date: %1\r\n").arg(QDateTime::currentDateTime().toString(Qt::TextDate)) +
              QStringLiteral("Session: ") + mSessionId + QStringLiteral("\r\nContent-Length: 10") +
              QStringLiteral("\r\n\r\n"),
          QByteArrayLiteral("2023.07.13"));
}

void TcpClient::sendRealChallenge() {
    rtspDrawClientPorts(mTransport.clientPort);
    mServerPorts.reserve();
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nCSeq: ") + mSeq + QStringLiteral("\r\nRealChallenge1: ") + mSessionId +
          QStringLiteral("\r\nETag: ") + mSessionId + QStringLiteral("\r\n") +
          QStringLiteral("Transport: %3;client_port=%1;server_port=%2\r\n")
              .arg(mTransport.clientPort[0])
              .arg(mServerPorts.rtp())
              .arg(mTransport.text) +
          QStringLiteral("\r\n"));
}

void TcpClient::sendRequiredReply() {
    const QByteArray body = sdp().toLatin1();
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nETag: ") + mSessionId + QStringLiteral("\r\nCSeq: ") + mSeq +
              QStringLiteral("\r\nDate: Tue, 10 Oct 2006 13:46:05 GMT\r\nSession: ") + mSessionId +
              QStringLiteral("\r\nx-real-usestrackid: 2\r\nWWW-Authenticate: RN5 realm=") + mLocalAddress +
              QStringLiteral(", nonce=\"7302591846027315\"") + QStringLiteral("\r\nContent-Length: ") +
              QString::number(body.size()) + QStringLiteral("\r\n\r\n"),
          body);
}

// CLIWorkerServer.cpp - the control server's connection side: the WebSocket server's life, the
// clients, their command queues served in turns, pings, closes and replies sent
#include "CLIWorker.h"

#include "recording/RawProcessor.h"

#include <cuda_runtime.h>

#include <QDebug>
#include <QDir>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QWebSocket>
#include <QWebSocketServer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

QString jsonToStr(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson()); }

// Largest command message a client may send, in bytes.
constexpr quint64 kMaxCommandBytes = 1024 * 1024;

// Replies to one client not yet sent (it does not read them): beyond this the client is closed
// (1008) and the replies are dropped, about ten full-size snapshots.
constexpr qint64 kMaxUnsentBytes = 8 * 1024 * 1024;
// Commands of one client waiting their turn: beyond either bound the client is closed (1008).
constexpr int kMaxWaitingCommands = 256;
constexpr qint64 kMaxWaitingBytes = 8 * 1024 * 1024;
// Commands of all clients together, present and gone: a client that has commands waiting and
// sends one beyond either bound is closed (1008) as well.
constexpr int kMaxAllWaitingCommands = 1024;
constexpr qint64 kMaxAllWaitingBytes = 16 * 1024 * 1024;
// Every client is pinged this often; one that answered nothing since the previous ping is cut off.
constexpr int kPingIntervalMs = 30000;
// A connection that does not finish its opening handshake in this time is dropped.
constexpr int kHandshakeTimeoutMs = 10000;
// A client closed by the server that does not finish the closing handshake (it reads nothing) is
// cut off after this time.
constexpr int kCloseGraceMs = 30000;

const char* const kClientProperty = "quorvexClient";
const char* const kAwaitingPongProperty = "quorvexAwaitingPong";
const char* const kClosingProperty = "quorvexClosing";
const char* const kPeerProperty = "quorvexPeer";

// The client's address and port; kept from its connection, since a socket forgets them once it
// has disconnected.
QString Peer(const QWebSocket* socket) {
    const QVariant kept = socket->property(kPeerProperty);
    if (kept.isValid()) return kept.toString();
    return QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
}

#if defined(__linux__)
// The descriptor of a client's TCP connection (QWebSocket does not hand it out): the process's
// socket whose local and peer ends are the client's; -1 when there is none.
int ConnectionDescriptor(const QWebSocket* socket) {
    const QStringList names =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        bool ok = false;
        const int fd = name.toInt(&ok);
        if (!ok) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        quint16 localPort = 0, peerPort = 0;
        const QHostAddress peerAddress(reinterpret_cast<const sockaddr*>(&peer));
        if (local.ss_family == AF_INET && peer.ss_family == AF_INET) {
            localPort = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
            peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        } else if (local.ss_family == AF_INET6 && peer.ss_family == AF_INET6) {
            localPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
            peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        } else {
            continue;
        }
        if (localPort == socket->localPort() && peerPort == socket->peerPort() &&
            peerAddress.isEqual(socket->peerAddress(), QHostAddress::TolerantConversion))
            return fd;
    }
    return -1;
}
#endif

// Closes a client with `code`. QWebSocket ends the TCP connection once the close frame is written
// and reads nothing meanwhile: whatever the client sent after the decision would be left unread,
// which makes the system reset the connection and drop the replies and the close frame still on
// their way. The connection is therefore kept (a duplicate of its descriptor) and drained: its
// sending side is shut once the socket has written everything, what the client sends is read
// and dropped until it closes its side, and after `graceMs` it is let go in any case.
void CloseLingering(QWebSocket* socket, QObject* owner, QWebSocketProtocol::CloseCode code, const QString& why,
                    int graceMs) {
#if defined(__linux__)
    const int fd = ConnectionDescriptor(socket);
    const int kept = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (kept >= 0) {
        auto* drain = new QSocketNotifier(kept, QSocketNotifier::Read, owner);
        QObject::connect(drain, &QObject::destroyed, [kept] { ::close(kept); });
        auto done = [drain] {
            drain->setEnabled(false);
            drain->deleteLater();
        };
        QObject::connect(drain, &QSocketNotifier::activated, drain, [kept, done] {
            char scratch[16384];
            for (;;) {
                const ssize_t n = ::recv(kept, scratch, sizeof scratch, MSG_DONTWAIT);
                if (n > 0) continue;
                if (n < 0 && errno == EINTR) continue;
                // Nothing more for now, or the client closed its side (or the connection failed).
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
                done();
                return;
            }
        });
        QObject::connect(socket, &QWebSocket::disconnected, drain, [kept] { ::shutdown(kept, SHUT_WR); });
        QTimer::singleShot(graceMs, drain, done);
    }
    socket->close(code, why);
    if (kept >= 0 && socket->state() == QAbstractSocket::UnconnectedState) ::shutdown(kept, SHUT_WR);
#else
    Q_UNUSED(owner);
    Q_UNUSED(graceMs);
    socket->close(code, why);
#endif
}

}  // namespace

CLIWorker::CLIWorker(QObject* parent)
    : QObject(parent),
      mQueues(
          CommandQueues::Limits{kMaxWaitingCommands, kMaxWaitingBytes, kMaxAllWaitingCommands, kMaxAllWaitingBytes}) {
    initGammaTables();
    connect(&mStatTimer, &QTimer::timeout, this, &CLIWorker::onTimeoutStat);
    mServeTimer.setSingleShot(true);
    mServeTimer.setInterval(0);
    connect(&mServeTimer, &QTimer::timeout, this, &CLIWorker::serveTurn);
    mPingTimer.setInterval(kPingIntervalMs);
    connect(&mPingTimer, &QTimer::timeout, this, &CLIWorker::onPingTimer);
}

CLIWorker::~CLIWorker() {
    // Settings never read (a start that failed before the camera search) are not written over
    // the file's.
    if (mSettingsRead) writeSettings();
    stopProcessor();
    close();
}

// ---------------------------------------------------------------- start-up

bool CLIWorker::start(int port) {
    int devices = 0;
    if (cudaGetDeviceCount(&devices) != cudaSuccess || devices < 1) {
        (void)cudaGetLastError();
        qDebug("Device not found");
        return false;
    }
    if (port > 0) mPort = static_cast<quint16>(port);
    close();
    mServer = new QWebSocketServer(QStringLiteral("quorvex"), QWebSocketServer::NonSecureMode, this);
    mServer->setHandshakeTimeout(kHandshakeTimeoutMs);
    connect(mServer, &QWebSocketServer::newConnection, this, &CLIWorker::onNewConnection);
    if (!mServer->listen(QHostAddress::Any, mPort)) return false;
    mPingTimer.start();
    return tryOpenCamera();
}

void CLIWorker::close() {
    mPingTimer.stop();
    mServeTimer.stop();
    mQueues.clear();
    mSockets.clear();
    if (mServer == nullptr) return;
    // Closing a client can report its disconnection at once, which edits the list: walk a copy.
    const QList<QWebSocket*> clients = mClients;
    mClients.clear();
    for (QWebSocket* client : clients) {
        client->close(QWebSocketProtocol::CloseCodeNormal, QString());
        client->deleteLater();
    }
    mServer->close();
    delete mServer;
    mServer = nullptr;
}

// ---------------------------------------------------------------- sockets

void CLIWorker::onNewConnection() {
    while (mServer != nullptr && mServer->hasPendingConnections()) {
        QWebSocket* socket = mServer->nextPendingConnection();
        if (socket == nullptr) return;
        // Owned by the worker: released when it disconnects, or with the worker at the latest.
        socket->setParent(this);
        if (mClients.size() >= mMaxClients) {
            qWarning(
                "WebSocket connection from %s refused: %d clients are connected, the most \"WebSocket/MaxClients\" allows",
                qPrintable(Peer(socket)), mClients.size());
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            CloseLingering(socket, this, QWebSocketProtocol::CloseCodePolicyViolated,
                           QStringLiteral("too many connections"), kCloseGraceMs);
            QTimer::singleShot(kCloseGraceMs, socket, [socket] { socket->abort(); });
            continue;
        }
        // Commands are small JSON objects. A message beyond the limit is refused by the socket (close
        // code 1009, "too much data") before it is gathered: unlimited, one huge message took about eight
        // times its size in memory while it was assembled and decoded (1.6 GB for 200 MB of text).
        socket->setMaxAllowedIncomingMessageSize(kMaxCommandBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxCommandBytes);
        const quint64 id = mNextClient++;
        socket->setProperty(kClientProperty, id);
        socket->setProperty(kPeerProperty, Peer(socket));
        mSockets.insert(id, socket);
        mClients.append(socket);
        connect(socket, &QWebSocket::connected, this, &CLIWorker::onConnected);
        connect(socket, &QWebSocket::disconnected, this, &CLIWorker::onDisconnected);
        connect(socket, &QWebSocket::textMessageReceived, this, &CLIWorker::onTextMessageReceived);
        connect(socket, &QWebSocket::binaryMessageReceived, this, &CLIWorker::onBinaryMessageReceived);
        connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                &CLIWorker::onSocketError);
        connect(socket, &QWebSocket::pong, this, [socket] { socket->setProperty(kAwaitingPongProperty, false); });
#if defined(__GLIBC__)
        // The memory of a client's replies goes back to the system when it has gone.
        connect(socket, &QObject::destroyed, [] { malloc_trim(0); });
#endif
    }
}

void CLIWorker::onConnected() { qDebug("new connection"); }

void CLIWorker::onDisconnected() {
    qDebug("disconnected");
    // A closed connection is released here, or every one would stay in memory for the server's
    // whole life. Of the commands it sent before it left, those that only answer are dropped
    // (nobody reads the answers); the others still run, in order, unanswered.
    if (auto* socket = qobject_cast<QWebSocket*>(sender())) {
        mClients.removeAll(socket);
        const quint64 id = socket->property(kClientProperty).toULongLong();
        mSockets.remove(id);
        const CommandQueues::Departure gone = mQueues.leave(id);
        if (gone.dropped > 0 || gone.kept > 0)
            qDebug(
                "WebSocket client %s left: %d waiting commands that only answer it dropped, %d that change "
                "state still run",
                qPrintable(Peer(socket)), gone.dropped, gone.kept);
        socket->deleteLater();
    }
}

void CLIWorker::closeClient(QWebSocket* socket, QWebSocketProtocol::CloseCode code, const QString& why) {
    if (socket->property(kClosingProperty).toBool()) return;
    socket->setProperty(kClosingProperty, true);
    qWarning("WebSocket client %s closed (%d): %s", qPrintable(Peer(socket)), static_cast<int>(code), qPrintable(why));
    mQueues.drop(socket->property(kClientProperty).toULongLong());
    CloseLingering(socket, this, code, why, kCloseGraceMs);
    QTimer::singleShot(kCloseGraceMs, socket, [socket] { socket->abort(); });
}

void CLIWorker::onPingTimer() {
    const QList<QWebSocket*> clients = mClients;
    for (QWebSocket* socket : clients) {
        if (socket->property(kAwaitingPongProperty).toBool()) {
            qWarning("WebSocket client %s answered nothing for %d s: connection dropped", qPrintable(Peer(socket)),
                     kPingIntervalMs / 1000);
            socket->abort();
            continue;
        }
        socket->setProperty(kAwaitingPongProperty, true);
        socket->ping();
    }
}

void CLIWorker::replyAfterRecordingControl(QWebSocket* socket, const QJsonObject& reply) {
    replyAfterRecordingControl(socket, jsonToStr(reply));
}

void CLIWorker::replyAfterRecordingControl(QWebSocket* socket, const QString& replyText) {
    if (mProcessor == nullptr) return;
    // The queue the command was taken from, a present client's or the departed clients', is not taken again until
    // the job is done: the departed clients' recording commands, unanswered, wait their turn as a present client's
    // do, rather than all being handed to the control thread at once ahead of everyone else's.
    const quint64 held = mServing;
    if (socket == nullptr && held == 0) return;
    if (held != 0) mQueues.hold(held);
    QPointer<QWebSocket> target(socket);
    const QString reply = replyText;
    // Runs on the control thread once what was asked before is done; the processor, which waits for its control
    // thread as it goes, ends before this worker does.
    mProcessor->postRecordingControl([this, target, held, reply] {
        QMetaObject::invokeMethod(
            this,
            [this, target, held, reply] {
                if (target) sendText(target, reply);
                if (held != 0) {
                    mQueues.release(held);
                    scheduleServe();
                }
            },
            Qt::QueuedConnection);
    });
}

void CLIWorker::scheduleServe() {
    if (!mServeTimer.isActive()) mServeTimer.start();
}

void CLIWorker::serveTurn() {
    // One command per pass of the event loop, the clients taken in turn: between two commands the
    // loop reads what has arrived and sees who has left, so a crowd that queues and leaves runs next
    // to nothing of what it asked, and a turn of many clients never holds the loop for long.
    quint64 id = 0;
    if (!mQueues.nextClient(mLastServed, id)) return;
    mLastServed = id;
    CommandQueues::Command command;
    if (mQueues.take(id, command)) {
        mServing = id;
        dispatch(command.request, id == CommandQueues::kDeparted ? nullptr : mSockets.value(id).data());
        mServing = 0;
    }
    if (mQueues.waiting() > 0) scheduleServe();
}

void CLIWorker::onSocketError(QAbstractSocket::SocketError error) {
    qDebug("Socket error: %d", static_cast<int>(error));
}

void CLIWorker::onBinaryMessageReceived(const QByteArray&) {
    if (auto* socket = qobject_cast<QWebSocket*>(sender())) socket->setProperty(kAwaitingPongProperty, false);
}

void CLIWorker::onTextMessageReceived(const QString& message) {
    auto* socket = qobject_cast<QWebSocket*>(sender());
    qDebug("Received:{\n%s\n}", message.toUtf8().constData());
    if (socket == nullptr) {
        parseRecvJson(message, nullptr);
        return;
    }
    if (socket->property(kClosingProperty).toBool()) return;
    socket->setProperty(kAwaitingPongProperty, false);
    const quint64 id = socket->property(kClientProperty).toULongLong();
    if (!mSockets.contains(id)) {
        parseRecvJson(message, socket);
        return;
    }
    // Commands wait their turn, so that one client's burst does not hold up the others. A message
    // that is no JSON is logged now and never waits.
    QJsonObject request;
    if (!parseRequest(message, request)) return;
    CommandQueues::Command command;
    command.changesState = changesState(request);
    command.request = std::move(request);
    command.bytes = qint64(message.size()) * 2;
    switch (mQueues.offer(id, std::move(command))) {
        case CommandQueues::Admission::Taken:
            scheduleServe();
            break;
        case CommandQueues::Admission::ClientFull:
            closeClient(socket, QWebSocketProtocol::CloseCodePolicyViolated,
                        QStringLiteral("more than %1 commands or %2 MB waiting; replies are not read")
                            .arg(kMaxWaitingCommands)
                            .arg(kMaxWaitingBytes >> 20));
            break;
        case CommandQueues::Admission::AllFull:
            closeClient(socket, QWebSocketProtocol::CloseCodePolicyViolated,
                        QStringLiteral("more than %1 commands or %2 MB waiting from all clients")
                            .arg(kMaxAllWaitingCommands)
                            .arg(kMaxAllWaitingBytes >> 20));
            break;
    }
}

void CLIWorker::sendText(QWebSocket* socket, const QString& text) {
    if (socket == nullptr || socket->property(kClosingProperty).toBool()) return;
    if (socket->bytesToWrite() > kMaxUnsentBytes) {
        closeClient(
            socket, QWebSocketProtocol::CloseCodePolicyViolated,
            QStringLiteral("more than %1 MB of replies unsent; replies are not read").arg(kMaxUnsentBytes >> 20));
        return;
    }
    socket->sendTextMessage(text);
}

void CLIWorker::sendReply(QWebSocket* socket, const QJsonObject& reply) { sendText(socket, jsonToStr(reply)); }

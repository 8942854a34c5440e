// RtspHost.cpp - the listen address of a server URL's host: dotted IPv4 addresses, names resolved within a bound and
// held to this host's own addresses
#include "RtspHost.h"

#include <QNetworkInterface>
#include <QStringList>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Four decimal numbers of at most three digits, each up to 255, joined by dots: nothing shorter ("0", "127.1"), no
// hexadecimal, no spaces.
bool dottedIpv4(const QString& host) {
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4) return false;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3) return false;
        for (const QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        if (part.toInt() > 255) return false;
    }
    return true;
}

QHostAddress withoutScope(QHostAddress a) {
    a.setScopeId(QString());
    return a;
}

bool ownAddress(const QHostAddress& a, const QList<QHostAddress>& own) {
    if (a.isLoopback()) return true;
    const QHostAddress bare = withoutScope(a);
    for (const QHostAddress& o : own)
        if (withoutScope(o).isEqual(bare, QHostAddress::TolerantConversion)) return true;
    return false;
}

bool anyAddress(const QHostAddress& a) {
    return a.isEqual(QHostAddress::AnyIPv4, QHostAddress::TolerantConversion) || a == QHostAddress::AnyIPv6;
}

}  // namespace

RtspHostLookup rtspResolve(const QString& name) {
    RtspHostLookup result;
    result.answered = true;
    const QByteArray text = name.toUtf8();
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(text.constData(), nullptr, &hints, &list);
    if (rc != 0) {
        result.error = QString::fromLocal8Bit(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
        return result;
    }
    for (const addrinfo* i = list; i != nullptr; i = i->ai_next) {
        if (i->ai_addr == nullptr) continue;
        const QHostAddress a(i->ai_addr);
        if (!a.isNull() && !result.addresses.contains(a)) result.addresses.append(a);
    }
    freeaddrinfo(list);
    if (result.addresses.isEmpty()) result.error = QStringLiteral("no address");
    return result;
}

RtspHostLookup rtspResolveWithin(const QString& name, int ms, const RtspResolver& resolve) {
    // Shared with the lookup thread, which may outlive this call.
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        RtspHostLookup result;
    };
    auto pending = std::make_shared<Pending>();
    try {
        std::thread([pending, name, resolve] {
            RtspHostLookup r = resolve(name);
            std::lock_guard<std::mutex> lock(pending->mutex);
            pending->result = std::move(r);
            pending->finished = true;
            pending->done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        RtspHostLookup failed;
        failed.answered = true;
        failed.error = QStringLiteral("the lookup could not start: %1").arg(QString::fromLocal8Bit(e.what()));
        return failed;
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->done.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pending->finished; }))
        return RtspHostLookup();
    return pending->result;
}

QString rtspListenAddress(const QString& host, QHostAddress& address, int ms, const RtspResolver& resolve) {
    if (host.isEmpty()) return QStringLiteral("wrong url. host: none given (0.0.0.0 serves every interface)");
    if (dottedIpv4(host)) {
        address = QHostAddress(host);
        return QString();
    }
    const RtspHostLookup found = rtspResolveWithin(host, ms, resolve);
    if (!found.answered)
        return QStringLiteral("wrong url. host '%1' did not resolve within %2 s").arg(host).arg((ms + 999) / 1000);
    if (found.addresses.isEmpty())
        return QStringLiteral("wrong url. host '%1' does not resolve (%2)").arg(host, found.error);
    const QList<QHostAddress> own = QNetworkInterface::allAddresses();
    QStringList foreign;
    bool any = false;
    for (const QHostAddress& a : found.addresses)
        if (!ownAddress(a, own)) {
            foreign << a.toString();
            any = any || anyAddress(a);
        }
    if (!foreign.isEmpty())
        return QStringLiteral("wrong url. host '%1' resolves to %2, not to an address of this host%3")
            .arg(host, foreign.join(QStringLiteral(", ")),
                 any ? QStringLiteral(" (0.0.0.0 serves every interface)") : QString());
    address = found.addresses.first();
    for (const QHostAddress& a : found.addresses)
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            address = a;
            break;
        }
    return QString();
}

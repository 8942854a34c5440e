// RtspHost.h - the listen address of a server URL's host: a dotted IPv4 address as written, a name only when it
// resolves to addresses of this host, looked up within a bound
#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>

// How long a name lookup may hold up the caller (the command loop) before the name is refused, in milliseconds.
constexpr int kRtspHostLookupMs = 5000;

struct RtspHostLookup {
    bool answered = false;  // the resolver answered within the bound
    QList<QHostAddress> addresses;  // what the name resolves to, in the resolver's order; empty when it does not
    QString error;  // the resolver's reason when it does not resolve
};
using RtspResolver = std::function<RtspHostLookup(const QString& name)>;

// The system resolver (getaddrinfo, every address family); it may block for as long as the resolver takes.
RtspHostLookup rtspResolve(const QString& name);

// `resolve` on a thread of its own, waited for at most `ms` milliseconds. A lookup still running then finishes on its
// own and its answer is dropped (`answered` stays false).
RtspHostLookup rtspResolveWithin(const QString& name, int ms, const RtspResolver& resolve = rtspResolve);

// The address a server for `host` listens on, or the failure text (empty when there is an address). Four dotted
// decimal numbers are the address itself ("0.0.0.0" is every IPv4 interface; a foreign one fails later, at listen).
// Anything else is a name: every address it resolves to must be one of this host's (a loopback address or one of its
// interfaces), and the server listens on the first IPv4 one among them (127.0.0.1 for "localhost"), or on the first
// address when there is no IPv4 one. A name never stands for every interface.
QString rtspListenAddress(const QString& host, QHostAddress& address, int ms = kRtspHostLookupMs,
                          const RtspResolver& resolve = rtspResolve);

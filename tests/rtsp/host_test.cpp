// host_test.cpp - the host of a server URL: dotted addresses as written, names held to this host's addresses and to
// the lookup's bound, and the socket the server really listens on (read back from the kernel's table)
#include "rtsp_test_support.h"

#include "recording/rtsp/RtspHost.h"

#include <QNetworkInterface>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace rtsptest;

namespace {

// The local addresses of the sockets listening on TCP `port`, as the kernel lists them (/proc/net/tcp and tcp6:
// each 32-bit word of an address printed as a host-order number).
std::vector<QHostAddress> listenersOn(uint16_t port) {
    std::vector<QHostAddress> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.find(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
            const std::string hex = local.substr(0, colon);
            uint8_t bytes[16] = {};
            for (size_t w = 0; w * 8 < hex.size() && w < 4; ++w) {
                const uint32_t word = static_cast<uint32_t>(std::strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
                std::memcpy(bytes + 4 * w, &word, 4);
            }
            if (hex.size() == 8) {
                uint32_t v4;
                std::memcpy(&v4, bytes, 4);
                out.emplace_back(ntohl(v4));
            } else {
                out.emplace_back(bytes);
            }
        }
    }
    return out;
}

// An IPv4 address of an interface of this host that is up and not the loopback; null when there is none.
QHostAddress otherLocalAddress() {
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        const auto flags = i.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) ||
            (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& e : i.addressEntries())
            if (e.ip().protocol() == QAbstractSocket::IPv4Protocol && !e.ip().isLoopback()) return e.ip();
    }
    return QHostAddress();
}

// Connects to `address`:`port` and asks OPTIONS: the reply's status line, "refused" when the connection is refused,
// or the failure.
std::string optionsAt(const QHostAddress& address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "no socket";
    timeval bound{60, 0};  // a hang, not a speed
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address.toIPv4Address());
    std::string result;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        result = errno == ECONNREFUSED ? "refused" : std::string("connect: ") + std::strerror(errno);
    } else {
        const char request[] = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        std::string got;
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)) {
            char buffer[256];
            while (got.find("\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, size_t(n));
            }
        }
        result = got.substr(0, got.find("\r\n"));
    }
    ::close(fd);
    return result;
}

// A started MJPEG server at rtsp://<host>:<free port>/live, or the reason it did not start. The free port may be
// taken by another process before the server listens on it: a few tries.
struct HostServer {
    std::unique_ptr<RTSPStreamerServer> server;
    uint16_t port = 0;
    QString failure;

    explicit HostServer(const QString& host) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            server.reset(new RTSPStreamerServer);
            port = freePort();
            RtspOptions o;
            o.width = 64;
            o.height = 64;
            o.fps = 25;
            o.url = QStringLiteral("rtsp://%1:%2/live").arg(host).arg(port);
            o.codec = 2;
            if (!server->open(o)) {
                failure = server->errorStr();
                return;
            }
            const bool started = server->startServer();
            failure = server->errorStr();
            if (!started || server->isStarted()) return;
        }
    }
};

}  // namespace

TEST(RtspHost, DottedAddressesStandAsWrittenAndNamesMustNameThisHost) {
    struct Case {
        const char* host;
        const char* address;  // the listen address, or null when refused
        const char* reason;  // a part of the refusal
    };
    const Case cases[] = {
        {"0.0.0.0", "0.0.0.0", nullptr},
        {"127.0.0.1", "127.0.0.1", nullptr},
        // Not on this host: taken as written, and listening fails later with its own reason.
        {"192.0.2.1", "192.0.2.1", nullptr},
        {"localhost", "127.0.0.1", nullptr},
        // Numbers in a short form are names: the resolver reads them as addresses.
        {"127.1", "127.0.0.1", nullptr},
        {"0", nullptr, "wrong url. host '0' resolves to 0.0.0.0, not to an address of this host (0.0.0.0 serves"},
        {"1.1", nullptr, "wrong url. host '1.1' resolves to 1.0.0.1, not to an address of this host"},
        {"", nullptr, "wrong url. host: none given"},
        // The reserved top-level name resolves nowhere; a host without a resolver may only run out of time.
        {"nosuch.invalid", nullptr, "wrong url. host 'nosuch.invalid' d"},
        {"256.1.1.1", nullptr, "wrong url. host '256.1.1.1' d"},
    };
    for (const Case& c : cases) {
        QHostAddress address;
        const QString failure = rtspListenAddress(QString::fromLatin1(c.host), address);
        if (c.address != nullptr) {
            EXPECT_EQ(failure, QString()) << c.host;
            EXPECT_EQ(address.toString(), QString::fromLatin1(c.address)) << c.host;
        } else {
            EXPECT_TRUE(failure.startsWith(QString::fromLatin1(c.reason))) << c.host << ": " << failure.toStdString();
            EXPECT_TRUE(address.isNull()) << c.host;
        }
    }
}

TEST(RtspHost, EveryAddressOfANameMustBeLocalAndTheLookupIsBounded) {
    const QHostAddress other = otherLocalAddress();
    struct Case {
        QList<QHostAddress> resolved;
        QString address;  // empty when refused
        QString reason;
    };
    std::vector<Case> cases = {
        // Loopback in both families: the IPv4 one, as the URL's own addresses are IPv4.
        {{QHostAddress("::1"), QHostAddress("127.0.0.1")}, "127.0.0.1", ""},
        {{QHostAddress("::1")}, "::1", ""},
        // Any loopback address is this host's own.
        {{QHostAddress("127.0.0.2")}, "127.0.0.2", ""},
        {{QHostAddress("127.0.0.1"), QHostAddress("203.0.113.7")},
         "",
         "wrong url. host 'cam' resolves to 203.0.113.7, not to an address of this host"},
        {{QHostAddress("::")},
         "",
         "wrong url. host 'cam' resolves to ::, not to an address of this host (0.0.0.0 serves every interface)"},
        {{}, "", "wrong url. host 'cam' does not resolve (Name or service not known)"},
    };
    if (!other.isNull()) cases.push_back({{QHostAddress("::1"), other}, other.toString(), ""});
    for (const Case& c : cases) {
        const RtspResolver resolver = [&c](const QString& name) {
            RtspHostLookup r;
            r.answered = true;
            if (name == QLatin1String("cam")) r.addresses = c.resolved;
            if (r.addresses.isEmpty()) r.error = QStringLiteral("Name or service not known");
            return r;
        };
        QHostAddress address;
        const QString failure = rtspListenAddress(QStringLiteral("cam"), address, 60000, resolver);
        if (!c.address.isEmpty()) {
            EXPECT_EQ(failure, QString()) << c.address.toStdString();
            EXPECT_EQ(address.toString(), c.address);
        } else {
            EXPECT_EQ(failure.toStdString(), c.reason.toStdString());
            EXPECT_TRUE(address.isNull()) << c.reason.toStdString();
        }
    }

    // A resolver that never answers: the name is refused once the bound has passed, and the lookup left behind ends
    // on its own when its resolver does.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        bool ended = false;
    };
    auto gate = std::make_shared<Gate>();
    const RtspResolver stuck = [gate](const QString&) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
        gate->ended = true;
        gate->opened.notify_all();
        RtspHostLookup r;
        r.answered = true;
        r.addresses << QHostAddress("127.0.0.1");
        return r;
    };
    QHostAddress address;
    EXPECT_EQ(rtspListenAddress(QStringLiteral("slow.example"), address, 200, stuck),
              QStringLiteral("wrong url. host 'slow.example' did not resolve within 1 s"));
    EXPECT_TRUE(address.isNull());
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->open = true;
    gate->opened.notify_all();
    EXPECT_TRUE(gate->opened.wait_for(lock, std::chrono::minutes(2), [&] { return gate->ended; }));
}

TEST(RtspHost, LocalhostServesTheLoopbackOnlyAndTheAnyAddressEveryInterface) {
    const QHostAddress other = otherLocalAddress();
    if (other.isNull()) std::printf("no interface but the loopback: the other-address checks are left out\n");

    HostServer local(QStringLiteral("localhost"));
    ASSERT_TRUE(local.server->isStarted()) << local.failure.toStdString();
    EXPECT_EQ(local.server->address(), QHostAddress(QHostAddress::LocalHost));
    const std::vector<QHostAddress> bound = listenersOn(local.port);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0], QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(optionsAt(QHostAddress(QHostAddress::LocalHost), local.port), "RTSP/1.0 200 OK");
    if (!other.isNull()) {
        EXPECT_EQ(optionsAt(other, local.port), "refused") << other.toString().toStdString();
    }

    HostServer any(QStringLiteral("0.0.0.0"));
    ASSERT_TRUE(any.server->isStarted()) << any.failure.toStdString();
    const std::vector<QHostAddress> all = listenersOn(any.port);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], QHostAddress(QHostAddress::AnyIPv4));
    EXPECT_EQ(optionsAt(QHostAddress(QHostAddress::LocalHost), any.port), "RTSP/1.0 200 OK");
    if (!other.isNull()) {
        EXPECT_EQ(optionsAt(other, any.port), "RTSP/1.0 200 OK") << other.toString().toStdString();
    }

    // Names that do not name this host: the server does not start, says why, and listens nowhere.
    for (const char* host : {"nosuch.invalid", "0", ""}) {
        HostServer refused{QString::fromLatin1(host)};
        EXPECT_FALSE(refused.server->isStarted()) << host;
        EXPECT_TRUE(refused.server->isError()) << host;
        EXPECT_TRUE(refused.failure.startsWith(QStringLiteral("wrong url. host")))
            << host << ": " << refused.failure.toStdString();
        EXPECT_TRUE(listenersOn(refused.port).empty()) << host;
    }
}

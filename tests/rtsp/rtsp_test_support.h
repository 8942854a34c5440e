// rtsp_test_support.h - a server fed with synthetic frames, a raw RTSP client on a blocking socket, ffmpeg runs
#pragma once

#include "recording/rtsp/RTSPStreamerServer.h"

#include <lumoSDK.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtsptest {

using testsupport::RunCommand;

inline uint16_t freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// The waits of these helpers are bounds for a loaded machine, not expectations of speed: a wait that
// succeeds returns as soon as it can, and only a failure takes the whole bound.
inline bool waitFor(const std::function<bool()>& done, int ms = testsupport::kHangBoundMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(2);
    }
    return true;
}

// The synthetic picture: smooth luma ramps and a checker of 16-pixel squares, flat chroma per quadrant.
inline uint8_t lumaAt(int x, int y) {
    return static_cast<uint8_t>(40 + ((x / 4 + y / 3) % 120) + (((x / 16) ^ (y / 16)) & 1) * 60);
}
inline uint8_t cbAt(int x, int y) { return static_cast<uint8_t>(x < 160 ? 100 : 150) + (y < 120 ? 0 : 10); }
inline uint8_t crAt(int x, int y) { return static_cast<uint8_t>(y < 120 ? 110 : 140) + (x < 160 ? 0 : 5); }

// A server at rtsp://127.0.0.1:<free port>/live whose callbacks hand out the synthetic picture.
struct FedServer {
    std::unique_ptr<RTSPStreamerServer> server{new RTSPStreamerServer};
    std::atomic<int> yuvCalls{0};
    std::atomic<int> jpegCalls{0};
    std::atomic<int> jpegDelayMs{0};  // how long the JPEG callback takes before it hands out the picture
    std::vector<unsigned char> jpeg;  // what the JPEG callback hands out (set through setJpeg while it runs)
    std::mutex jpegMutex;
    uint16_t port = 0;
    QString url;
    int width, height;

    FedServer(int codec, int w = 640, int h = 480, float fps = 25.0f, int bitrate = 4000000) : width(w), height(h) {
        // The free port can be taken by another process before the server listens on it: a few tries.
        for (int attempt = 0; attempt < 5 && !started; ++attempt) {
            if (attempt > 0) server.reset(new RTSPStreamerServer);
            start(codec, fps, bitrate);
        }
    }
    // The server goes first: until it has stopped, its pacing thread calls back into the picture, the JPEG and its
    // mutex, which the members' own order would free before it.
    ~FedServer() { server.reset(); }
    FedServer(const FedServer&) = delete;
    FedServer& operator=(const FedServer&) = delete;
    void start(int codec, float fps, int bitrate) {
        port = freePort();
        url = QStringLiteral("rtsp://127.0.0.1:%1/live").arg(port);
        RtspOptions o;
        o.width = width;
        o.height = height;
        o.fps = fps;
        o.bitrate = bitrate;
        o.bFrames = 0;
        o.url = url;
        o.codec = codec;
        ok = server->open(o);
        server->setMultithreading(false);
        server->setUseCustomEncodeJpeg(true);
        server->setEncodeFun([this](int, int, int, Buffer& b) {
            if (jpegDelayMs > 0) QThread::msleep(static_cast<unsigned long>(jpegDelayMs.load()));
            std::lock_guard<std::mutex> lock(jpegMutex);
            b.data.assign(jpeg.begin(), jpeg.end());
            b.size = jpeg.size();
            ++jpegCalls;
        });
        server->setEncodeNv12Fun([](unsigned char*, int) {});
        server->setEncodeYUV420Fun([this](unsigned char* p, int bits) {
            ++yuvCalls;
            if (bits != 8) return;
            auto* planes = reinterpret_cast<lumoChannelDescription_t*>(p);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) planes[0].data[size_t(y) * planes[0].pitch + x] = lumaAt(x, y);
            for (int y = 0; y < height / 2; ++y)
                for (int x = 0; x < width / 2; ++x) {
                    planes[1].data[size_t(y) * planes[1].pitch + x] = cbAt(2 * x, 2 * y);
                    planes[2].data[size_t(y) * planes[2].pitch + x] = crAt(2 * x, 2 * y);
                }
        });
        started = ok && server->startServer() && server->isStarted();
    }
    void setJpeg(std::vector<unsigned char> j) {
        std::lock_guard<std::mutex> lock(jpegMutex);
        jpeg = std::move(j);
    }
    bool ok = false;
    bool started = false;
};

// A raw RTSP client: requests in, replies (header block and body) out.
struct RawClient {
    QTcpSocket socket;
    QByteArray pending;

    // `receiveBuffer` > 0 sets the connection's kernel receive buffer before it connects (the window it
    // announces), so a player that stops reading fills the server's side after a few frames, not megabytes.
    bool connect(uint16_t port, int receiveBuffer = 0) {
        if (receiveBuffer <= 0) {
            socket.connectToHost(QHostAddress::LocalHost, port);
            return socket.waitForConnected(testsupport::kHangBoundMs);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return false;
        }
        return socket.setSocketDescriptor(fd);
    }
    void send(const QByteArray& bytes) {
        socket.write(bytes);
        socket.waitForBytesWritten(testsupport::kHangBoundMs);
    }
    // One reply: the header block with its blank line and the body of its Content-Length; empty on a timeout.
    // On a playing TCP connection interleaved frames ('$', channel, 16-bit length) may come before the reply:
    // they are passed over whole, as a player hands them to its media path.
    QByteArray reply(int ms = testsupport::kHangBoundMs) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            while (pending.size() >= 4 && pending.at(0) == '$') {
                const int len = (uint8_t(pending.at(2)) << 8) | uint8_t(pending.at(3));
                if (pending.size() < 4 + len) break;
                pending.remove(0, 4 + len);
            }
            const int end = pending.startsWith('$') ? -1 : pending.indexOf("\r\n\r\n");
            if (end >= 0) {
                int length = 0;
                const int cl = pending.indexOf("Content-Length: ");
                if (cl >= 0 && cl < end) length = pending.mid(cl + 16, pending.indexOf("\r\n", cl) - cl - 16).toInt();
                if (pending.size() >= end + 4 + length) {
                    const QByteArray r = pending.left(end + 4 + length);
                    pending.remove(0, end + 4 + length);
                    return r;
                }
            }
            if (t.elapsed() > ms) return QByteArray();
            if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0) return QByteArray();
            if (socket.waitForReadyRead(50)) pending += socket.readAll();
        }
    }
    QByteArray exchange(const QByteArray& request) {
        send(request);
        return reply();
    }
    // Interleaved frames ('$', channel, length): up to `count` within `ms`.
    std::vector<std::pair<int, QByteArray>> frames(int count, int ms = testsupport::kHangBoundMs) {
        std::vector<std::pair<int, QByteArray>> out;
        QElapsedTimer t;
        t.start();
        // Frames are taken from `at` on and the taken bytes dropped once: removing each frame from the front
        // would move the whole rest every time, and a reader that slow falls behind a fast stream.
        int at = 0;
        while (static_cast<int>(out.size()) < count && t.elapsed() < ms) {
            if (pending.size() - at >= 4 && pending.at(at) == '$') {
                const int len = (uint8_t(pending.at(at + 2)) << 8) | uint8_t(pending.at(at + 3));
                if (pending.size() - at >= 4 + len) {
                    out.emplace_back(uint8_t(pending.at(at + 1)), pending.mid(at + 4, len));
                    at += 4 + len;
                    continue;
                }
            }
            if (socket.waitForReadyRead(50)) {
                pending.remove(0, at);
                at = 0;
                pending += socket.readAll();
            }
        }
        pending.remove(0, at);
        return out;
    }
};

// Luma PSNR of a decoded gray frame against the synthetic picture.
inline double lumaPsnr(const uint8_t* frame, int w, int h) {
    double se = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = double(frame[size_t(y) * w + x]) - lumaAt(x, y);
            se += d * d;
        }
    const double mse = se / (double(w) * h);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace rtsptest

// RawProcessorRtsp.cpp - RTSP streaming of the processed frames: the server's codec and address, and the pictures
// it pulls
#include "RawProcessor.h"

#include "RawProcessorLayout.h"
#include "AEAGCalculator.h"
#include "LocalOutput.h"

#include "processing/CUDAProcessorGray.h"

#include "recording/rtsp/RTSPStreamerServer.h"
#include "CommonComponents/allocators.h"
#include "recording/avfilewriter/avfilewriter.h"
#include "processing/dng/dng_ext_color_spec.h"
#include <dng_temperature.h>

#include <cuda_runtime.h>

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRgba64>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

int RawProcessor::rtspCodec(VideoCodec format) {
    switch (format) {
        case vcH264:
            return 0;
        case vcH265:
            return 1;
        default:
            return 2;
    }
}

void RawProcessor::setRtspServer(const QString& url) {
    if (url.isEmpty() || mOptions.roiWidth == 0 || mOptions.roiHeight == 0) return;
    {
        // An address no server can take (a host name that does not name this host too) is refused before the
        // running server goes.
        QHostAddress host;
        uint16_t port = 0;
        const QString failure = RTSPStreamerServer::parseUrl(url, host, port);
        if (!failure.isEmpty()) {
            const QString text = QStringLiteral("Error open the rtsp server: %1 (%2)").arg(failure, url);
            setRtspError(text);
            emit error(text);
            return;
        }
    }
    mRtspUrl = url;
    unsigned long fps100 = 0;
    if (!mCamera.isNull()) mCamera->GetStatistics(GPUCameraBase::statCurrFps100, fps100);
    float fps = static_cast<float>(fps100) * 0.01f;
    // No measured rate yet: the camera's set rate, else 25.
    if (fps < 1.0f && !mCamera.isNull()) fps = mCamera->fps;
    if (fps < 1.0f) fps = 25.0f;
    RtspOptions o;
    o.width = static_cast<int>(mOptions.roiWidth);
    o.height = static_cast<int>(mOptions.roiHeight);
    o.fps = fps;
    o.bitrate = mOptions.bitrate;
    o.bFrames = mOptions.bFrames;
    o.url = url;
    o.codec = rtspCodec(mOptions.outFormat);
    auto* server = new RTSPStreamerServer;
    if (!server->open(o)) {
        const QString text = QStringLiteral("Error open the rtsp server: %1").arg(server->errorStr());
        setRtspError(text);
        emit error(text);
        delete server;
        return;
    }
    RTSPStreamerServer* previous;
    {
        QMutexLocker lock(&mRtspMutex);
        previous = mRtsp;
        mRtsp = nullptr;
    }
    delete previous;
    server->setMultithreading(false);
    server->setUseCustomEncodeJpeg(true);
    server->setEncodeFun([this](int w, int h, int c, Buffer& out) { rtspJpeg(w, h, c, out); });
    server->setEncodeNv12Fun([this](unsigned char* dst, int n) { rtspNv12(dst, n); });
    server->setEncodeYUV420Fun([this](unsigned char* planes, int bits) { rtspYuv420(planes, bits); });
    // The server listens before startServer returns: a port in use or an address not on this host shows now.
    if (!server->startServer() || !server->isStarted()) {
        const QString text = QStringLiteral("Error open the rtsp server: %1").arg(server->errorStr());
        setRtspError(text);
        emit error(text);
    } else {
        setRtspError(QString());
    }
    QMutexLocker lock(&mRtspMutex);
    mRtsp = server;
}

void RawProcessor::setRtspError(const QString& text) {
    QMutexLocker lock(&mErrorMutex);
    mRtspError = text;
    if (!text.isEmpty()) qDebug("%s", qPrintable(text));
}

QString RawProcessor::rtspError() const {
    QMutexLocker lock(&mErrorMutex);
    return mRtspError;
}

void RawProcessor::startRtspServer() {
    if (mRtspUrl.isEmpty() || mCamera.isNull()) return;
    // The recording format stays the recording's own.
    setRtspServer(mRtspUrl);
}

void RawProcessor::stopRtspServer() {
    RTSPStreamerServer* server;
    {
        QMutexLocker lock(&mRtspMutex);
        server = mRtsp;
        mRtsp = nullptr;
    }
    delete server;
}

bool RawProcessor::isStartedRtsp() {
    QMutexLocker lock(&mRtspMutex);
    return mRtsp != nullptr && mRtsp->isStarted();
}

bool RawProcessor::isConnectedRtspClient() {
    QMutexLocker lock(&mRtspMutex);
    return mRtsp != nullptr && mRtsp->isConnected();
}

void RawProcessor::rtspJpeg(int width, int height, int, Buffer& out) {
    out.size = 0;
    if (mProcessor.isNull() || width <= 0 || height <= 0) return;
    const bool gray = qobject_cast<CUDAProcessorGray*>(mProcessor.data()) != nullptr;
    const size_t size = static_cast<size_t>(alignedWidth(static_cast<unsigned>(width))) * height * (gray ? 1u : 3u);
    if (out.data.size() < size) out.data.resize(size);
    unsigned length = static_cast<unsigned>(std::min<size_t>(size, 0xffffffffu));
    int quality;
    {
        CUDAProcessorBase::PriorityLock lock(*mProcessor);
        quality = mOptions.jpegQuality;
    }
    // RTP/JPEG carries 4:2:0 (or 4:2:2) colour pictures: the stream is 4:2:0 whatever sampling a
    // recording chose. A failed export hands over nothing.
    const int status =
        gray ? mProcessor->exportJPEGData(out.data.data(), static_cast<unsigned>(quality), length)
             : mProcessor->exportJPEGDataAs(out.data.data(), static_cast<unsigned>(quality), length, LUMO_420);
    if (status != 0 || length > size) return;
    out.size = length;
}

void RawProcessor::rtspNv12(unsigned char* dst, int) {
    if (!mProcessor.isNull()) mProcessor->exportNV12DataDevice(dst);
}

void RawProcessor::rtspYuv420(unsigned char* planes, int bits) {
    if (mProcessor.isNull()) return;
    if (bits == 8)
        mProcessor->exportYuv8Data(planes);
    else
        mProcessor->exportP010Data(planes);
}

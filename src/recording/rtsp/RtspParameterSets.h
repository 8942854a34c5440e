// RtspParameterSets.h - what the sessions share of the stream
#pragma once

#include <QByteArray>
#include <QString>

#include <mutex>

// The newest H.264 parameter sets (the server updates them from every encoded frame) and, for MJPEG, why RTP/JPEG
// cannot carry it (empty when it can).
struct RtspParameterSets {
    std::mutex mutex;
    QByteArray sps;
    QByteArray pps;
    QString rtpJpegRefusal;
};

// AVFileWriterLog.cpp - FFmpeg's log sink: one time-stamped log file per process
#include "avfilewriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
}

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <QThread>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

QFile fsLog;
QString fsLogFileName = QStringLiteral("ffmpeg_log_default.txt");

namespace {

const QMap<int, QString> csLogLevels = {
    {-8, QStringLiteral("AV_LOG_QUIET  ")}, {0, QStringLiteral("AV_LOG_PANIC  ")},
    {8, QStringLiteral("AV_LOG_FATAL  ")},  {16, QStringLiteral("AV_LOG_ERROR  ")},
    {24, QStringLiteral("AV_LOG_WARNING")}, {32, QStringLiteral("AV_LOG_INFO   ")},
    {40, QStringLiteral("AV_LOG_VERBOSE")}, {48, QStringLiteral("AV_LOG_DEBUG  ")},
    {56, QStringLiteral("AV_LOG_TRACE  ")},
};

std::mutex gLogMutex;  // FFmpeg logs from any thread

}  // namespace

void log_callback(void*, int level, const char* format, va_list arguments) {
    char message[4096] = {0};
    vsnprintf(message, sizeof(message), format, arguments);
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (!fsLog.isOpen()) {
        fsLog.setFileName(fsLogFileName);
        fsLog.open(QIODevice::WriteOnly | QIODevice::Append);
    }
    if (!fsLog.isOpen()) return;
    const QString levelText = csLogLevels.value(level, QString::number(level));
    fsLog.write(QStringLiteral("%1: %2").arg(levelText, QString::fromUtf8(message)).toUtf8());
    fsLog.flush();
}

void set_log_callback() {
    static bool isset = false;
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        if (isset) return;
        isset = true;
        fsLogFileName = QStringLiteral("ffmpeg_log_%1.txt")
                            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy_MM_dd_hh_mm_ss_zzz")));
        fsLog.close();
        fsLog.setFileName(fsLogFileName);
        fsLog.open(QIODevice::WriteOnly | QIODevice::Append);
    }
    av_log_set_callback(log_callback);
}

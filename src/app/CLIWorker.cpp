// CLIWorker.cpp - the control server: WebSocket server, camera search and opening, settings it
// keeps, the JSON command dispatcher and the recording and snapshot commands
#include "CLIWorker.h"

#include <AEAGCalculator.h>
#include <RTSPStreamerServer.h>
#include <RawProcessor.h>
#include <avfilewriter.h>
#include <XimeaCamera.h>

#include <cuda_runtime.h>

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QThread>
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

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "AppJSonStorage.h"

namespace {

QString jsonToStr(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson()); }

QString SimpleReply(const QString& name) { return QStringLiteral("{\"cmd\": \"%1\"}").arg(name); }

// A recording prefix is a file-name part: no folder separators and no parent references.
bool SafePrefix(const QString& prefix) {
    return !prefix.contains(QLatin1Char('/')) && !prefix.contains(QLatin1Char('\\')) &&
           !prefix.contains(QLatin1String(".."));
}

// A request member as the client wrote it, for log lines.
QString JsonText(const QJsonValue& v) {
    QJsonArray a;
    a.append(v);
    const QByteArray text = QJsonDocument(a).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// Image formats read as packed data on the device.
bool PackedFormat(int format) { return format == 2 || format == 4 || format == 6 || format == 7; }

// Largest command message a client may send, in bytes.
constexpr quint64 kMaxCommandBytes = 1024 * 1024;

// Replies to one client not yet sent (it does not read them): beyond this the client is closed
// (1008) and the replies are dropped, about ten full-size snapshots.
constexpr qint64 kMaxUnsentBytes = 8 * 1024 * 1024;
// Commands of one client waiting their turn: beyond either bound the client is closed (1008).
constexpr int kMaxWaitingCommands = 256;
constexpr qint64 kMaxWaitingBytes = 8 * 1024 * 1024;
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

QString Peer(const QWebSocket* socket) {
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

CLIWorker::CLIWorker(QObject* parent) : QObject(parent) {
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

QVector<QSharedPointer<GPUCameraBase>> CLIWorker::getCameraPtrs() {
    return {QSharedPointer<GPUCameraBase>(new XimeaCamera())};
}

bool CLIWorker::searchAllAvailableCameras() {
    for (const QSharedPointer<GPUCameraBase>& kind : getCameraPtrs()) {
        const unsigned count = kind->getCameraCount();
        for (unsigned j = 0; j < count; ++j) {
            const QString serial = kind->getCameraSerial(j);
            Camera& entry = mCameraList[serial];
            entry.id = static_cast<int>(j);
            entry.camera = kind;
            entry.name = kind->getCameraName(j);
            entry.serial = serial;
        }
    }
    return !mCameraList.isEmpty();
}

QMap<QString, QVariant> CLIWorker::enumerateFoundCameras(bool log) {
    QMap<QString, QVariant> result;
    if (log) qDebug("Cameras:");
    for (auto it = mCameraList.cbegin(); it != mCameraList.cend(); ++it) {
        result[it.key()] = it->name;
        if (log) qDebug("    name %s, SN %s, id %d", qPrintable(it->name), qPrintable(it->serial), it->id);
    }
    return result;
}

void CLIWorker::loadDenoise(AppJSonStorage& s, const QString& prefix, lumoDenoiseStaticParameters_t& st,
                            lumoDenoiseParameters_t& p) {
    st.thresholdFunction = static_cast<lumoDenoiseThresholdFunctionType_t>(
        s.value(prefix + QStringLiteral("/function"), static_cast<int>(st.thresholdFunction)).toInt());
    st.wavelet = static_cast<lumoWaveletType_t>(
        s.value(prefix + QStringLiteral("/wavelet"), static_cast<int>(st.wavelet)).toInt());
    // Lists longer than their arrays keep only what fits.
    SL(&p.thresholdPerLevel[0][0], 33,
       s.value(prefix + QStringLiteral("/threshold_per_level"), getList(&p.thresholdPerLevel[0][0], 33)).toList());
    SL(p.threshold, 3, s.value(prefix + QStringLiteral("/threshold"), getList(p.threshold, 3)).toList());
    SL(p.enhance, 3, s.value(prefix + QStringLiteral("/enhance"), getList(p.enhance, 3)).toList());
    p.dwtLevels = s.value(prefix + QStringLiteral("/dwt_levels"), p.dwtLevels).toInt();
}

bool CLIWorker::tryOpenCamera() {
    stopProcessor();
    if (!searchAllAvailableCameras()) {
        qDebug("Cameras was not found");
        return false;
    }
    readSettings();
    // Loading the camera's groups changes the object only: the full write at the end stores them.
    AppJSonStorage s(mSettingsPath);
    s.restoreIfEmpty(mLastSettings);
    s.setAutoSave(false);
    QString serial = s.value(QStringLiteral("cameraID")).toString();
    if (serial.isEmpty()) serial = mCameraList.firstKey();
    const auto found = mCameraList.find(serial);
    if (found == mCameraList.end() || found->camera.isNull()) {
        // A stored id no camera has: ends like a camera that does not open.
        enumerateFoundCameras(true);
        qDebug("Camera '%s' was not open", qPrintable(serial));
        return false;
    }
    const Camera entry = *found;
    mCamera = entry.camera->getInstance();
    if (!mCamera->open(static_cast<unsigned>(entry.id))) {
        enumerateFoundCameras(true);
        qDebug("Camera '%s' was not open", qPrintable(entry.serial));
        return false;
    }

    CameraParameters params;
    params.id = mCamera->serial;
    s.loadCameraSettings(params, QString());
    mCamera->setCameraPrameters(params);
    AEAGOptions aeag;
    aeag.cameraId = mCamera->serial;
    s.loadAEAGSettings(aeag, QString());
    mCamera->updateAEAGOptions(aeag);
    loadPresets(mCamera);

    mStatTimer.start(500);
    delete mProcessor;
    mProcessor = new RawProcessor(mCamera);
    gpuProcessor = mProcessor->processor().data();
    if (gpuProcessor != nullptr) gpuProcessor->procFlags = Globals::procFlags;
    mCamera->setFrameProcessor(mProcessor);
    if (mProcessor->aeag() != nullptr)
        connect(mProcessor->aeag(), &AEAGCalculator::AEAGComplete, this, &CLIWorker::onAEAGComplete);

    mOptions.enableSAM = params.enableSAM;
    mOptions.enableBPC = params.enableBPC;
    lumoBaseColorCorrection_t correction = mOptions.colorCorrection;
    // A stored white balance is a temperature above 0 with a tint beside it; the tint may be
    // negative (towards green), so only a missing key, not its sign, means none was stored.
    const QJsonObject storedGroup = s.root().value(settings::CameraGroup(params, QString())).toObject();
    const bool storedWhite = storedGroup.contains(QStringLiteral("temp")) &&
                             storedGroup.contains(QStringLiteral("tint")) && params.temp > 0 &&
                             std::isfinite(params.temp) && std::isfinite(params.tint);
    if (!mCamera->profile.isNull()) {
        float temp = 6504.0f, tint = 0.0f;
        const float nr = static_cast<float>(mCamera->neutral[0]);
        const float ng = static_cast<float>(mCamera->neutral[1]);
        const float nb = static_cast<float>(mCamera->neutral[2]);
        tempTintFromNeutral(mCamera, temp, tint, nr, ng, nb);
        if (!storedWhite) {
            qDebug() << "Loading default temperature" << temp << "and tint" << tint;
            mOptions.temperature = temp;
            mOptions.tint = tint;
            calcCCM(mCamera, nr, ng, nb, correction);
        } else {
            qDebug() << "White balance: temperature:" << params.temp << "tint:" << params.tint;
            calcCCM(mCamera, params.temp, params.tint, correction);
            mOptions.temperature = params.temp;
            mOptions.tint = params.tint;
        }
    } else {
        qDebug("DCP profile not found");
        calcCCM(mCamera, params.r, params.g, params.b, correction);
        mOptions.wbRed = params.r;
        mOptions.wbGreen = params.g;
        mOptions.wbBlue = params.b;
        // Without a profile they do not colour the image, but they are the values the client
        // set and reads back.
        if (storedWhite) {
            mOptions.temperature = params.temp;
            mOptions.tint = params.tint;
        }
    }
    mOptions.colorCorrection = correction;

    QRect roi;
    mCamera->getRoi(roi);
    mOptions.roiWidth = static_cast<uint32_t>(roi.width());
    mOptions.roiHeight = static_cast<uint32_t>(roi.height());
    mOptions.maxWidth = static_cast<uint32_t>(mCamera->sensorWidth);
    mOptions.maxHeight = static_cast<uint32_t>(mCamera->sensorHeight);
    mOptions.bayerPattern = mCamera->bayerPattern;
    mOptions.surfaceFmt = mCamera->surfaceFormat;
    mOptions.blackLevel = static_cast<uint16_t>(mCamera->blackLevel);
    mOptions.whiteLevel = static_cast<uint16_t>(mCamera->whiteLevel);
    mOptions.packedRaw = PackedFormat(static_cast<int>(mCamera->imageFormat));
    mOptions.rawFormat = mCamera->rawFormat();
    setGamma(mGamma);

    const int bx = std::max(1, mCamera->binningX), by = std::max(1, mCamera->binningY);
    const int dx = std::max(1, mCamera->decimationX), dy = std::max(1, mCamera->decimationY);
    const int mw = mCamera->sensorWidth / bx / dx, mh = mCamera->sensorHeight / by / dy;
    mMaps.initMaps(mw, mh, roi);
    mOptions.mapX = mMaps.getMapX();
    mOptions.mapY = mMaps.getMapY();
    mOptions.mapWidth = mw;
    mOptions.mapHeight = mh;

    mOptions.outFormat = mRecFormat;
    mOptions.jpegQuality = mJpegQuality;
    mOptions.jpegFormat = static_cast<lumoJpegFormat_t>(mJpegFormat);
    bool bitrateOk = false;
    const int bitrate = getBitrate(mRecBitrate, 10000, &bitrateOk);
    if (bitrateOk)
        mOptions.bitrate = bitrate;
    else
        qWarning("Settings file %s: Record/Bitrate '%s' is not a bitrate; %d bit/s is used", qPrintable(mSettingsPath),
                 qPrintable(mRecBitrate), mOptions.bitrate);
    mOptions.ffmpegCmd = mEncoderCmd;
    mProcessor->setOutPath(mOutPath);
    mProcessor->setFilePrefix(mFilePrefix);

    mOptions.enableUSM = s.value(QStringLiteral("USM/EnableUSM"), mOptions.enableUSM).toBool();
    mOptions.usmAmount = s.value(QStringLiteral("USM/value"), mOptions.usmAmount).toFloat();
    mOptions.usmSigma = s.value(QStringLiteral("USM/sigma"), mOptions.usmSigma).toFloat();
    mOptions.enableDenoise = s.value(QStringLiteral("DenoiseParams/EnableDenoise"), mOptions.enableDenoise).toBool();
    mOptions.enableBayerDenoise =
        s.value(QStringLiteral("BayerDenoiseParams/EnableBayerDenoise"), mOptions.enableBayerDenoise).toBool();
    loadDenoise(s, QStringLiteral("DenoiseParams"), mOptions.denoiseStatic, mOptions.denoiseParams);
    loadDenoise(s, QStringLiteral("BayerDenoiseParams"), mOptions.bayerDenoiseStatic, mOptions.bayerDenoiseParams);

    // Calibration files are looked for by name in the camera's own calibration folders.
    auto calibrationFile = [&](const QString& folder, const QString& stored) -> QString {
        if (!QDir().mkpath(folder)) return QString();
        const QFileInfo candidate(folder + QLatin1Char('/') + QFileInfo(stored).fileName());
        return !stored.isEmpty() && candidate.exists() && candidate.isFile() ? candidate.filePath() : QString();
    };
    mCamera->flatFieldFile = calibrationFile(Globals::getFFCCalibrationDataPath(mCamera->model, mCamera->manufacturer),
                                             params.flatFieldFile);
    mCamera->darkFrameFile = calibrationFile(Globals::getFPNCalibrationDataPath(mCamera->model, mCamera->manufacturer),
                                             params.darkFrameFile);

    handOver();
    mCamera->start();
    mProcessor->start();
    if (s.value(QStringLiteral("Rtsp/On"), false).toInt() != 0) {
        QThread::sleep(1);
        (void)start_rtsp(QJsonObject());
    }
    writeSettings();
    return true;
}

void CLIWorker::readSettings() {
    AppJSonStorage s(mSettingsPath);
    s.restoreIfEmpty(mLastSettings);
    mLastSettings = s.root();
    mSettingsRead = true;
    Globals::procFlags = s.value(QStringLiteral("ProcFlags"), 0).toUInt();
    qDebug("procFlags %d", static_cast<int>(Globals::procFlags));
    mOutPath = s.value(QStringLiteral("Record/OutPath"), QDir::homePath() + QStringLiteral("/Videos")).toString();
    mRecFormat = Globals::outFormat2Enum(s.value(QStringLiteral("Record/OutFormat"), 3).toString());
    mFilePrefix = s.value(QStringLiteral("Record/FilePrefix"), QStringLiteral("Frame_")).toString();
    mRecBitrate = s.value(QStringLiteral("Record/Bitrate"), QStringLiteral("20 Mbit/s")).toString();
    mJpegFormat = s.value(QStringLiteral("Record/SamplingFormat"), 3).toInt();
    mJpegQuality = s.value(QStringLiteral("Record/JpegQty"), 90).toInt();
    mGamma = static_cast<OutputGamma>(s.value(QStringLiteral("Common/Gamma"), 1).toInt());
    mEncoderCmd = s.value(QStringLiteral("Record/Cmd"), QString()).toString();
    // A stored option string the encoder refuses would break every MP4 recording: it is not used.
    if (const QString why = RawProcessor::encoderOptionsError(mEncoderCmd, mRecFormat);
        !mEncoderCmd.isEmpty() && !why.isEmpty()) {
        qDebug("Record/Cmd \"%s\" not used: %s", qPrintable(mEncoderCmd), qPrintable(why));
        mEncoderCmd.clear();
    }
    mRtspFormat = Globals::outFormat2Enum(s.value(QStringLiteral("Rtsp/Format"), 1).toString());
    mRtspBFrames = s.value(QStringLiteral("Rtsp/BFrames"), mRtspBFrames).toInt();
    if (mRtspBFrames < 0 || mRtspBFrames > kMaxBFrames) {
        qDebug("Rtsp/BFrames %d is not 0..%d: 2 taken", mRtspBFrames, kMaxBFrames);
        mRtspBFrames = 2;
    }
    mRtspUrl = s.value(QStringLiteral("Rtsp/Server"), mRtspUrl).toString();
    mRtspBitrate = s.value(QStringLiteral("Rtsp/Bitrate"), mRtspBitrate).toInt();
    RTSPStreamerServer::setClientLimit(
        s.value(QStringLiteral("Rtsp/MaxClients"), RTSPStreamerServer::kDefaultMaxClients).toInt());
    const QVariant maxClients = s.value(QStringLiteral("WebSocket/MaxClients"), kDefaultMaxClients);
    mMaxClients = maxClients.toInt();
    if (mMaxClients < 1) {
        qWarning("Settings file %s: WebSocket/MaxClients %s is not a whole number above 0; %d is used",
                 qPrintable(mSettingsPath), qPrintable(maxClients.toString()), kDefaultMaxClients);
        mMaxClients = kDefaultMaxClients;
    }
    mMapXFile = s.value(QStringLiteral("calibration/mapX"), QString()).toString();
    mMapYFile = s.value(QStringLiteral("calibration/mapY"), QString()).toString();
    // The fallbacks are written at once, in one write.
    bool fallback = false;
    if (mRtspUrl.isEmpty()) {
        mRtspUrl = QStringLiteral("rtsp://0.0.0.0:1234");
        fallback = true;
    }
    if (mOutPath.isEmpty()) {
        mOutPath = QDir::homePath() + QStringLiteral("/Tandrel/Record");
        QDir().mkpath(mOutPath);
        fallback = true;
    }
    if (mFilePrefix.isEmpty()) {
        mFilePrefix = QStringLiteral("Frame_");
        fallback = true;
    }
    if (fallback) writeSettings();
    mMaps.setCalibMaps(mMapXFile, mMapYFile);
}

void CLIWorker::writeSettings() {
    // The whole file, written once: every key this program keeps, on top of the file as it is
    // now (or as it was last read or written, when it went missing meanwhile).
    AppJSonStorage s(mSettingsPath);
    s.restoreIfEmpty(mLastSettings);
    s.setAutoSave(false);
    s.setValue(QStringLiteral("Record/FilePrefix"), mFilePrefix);
    s.setValue(QStringLiteral("Record/OutPath"), mOutPath);
    s.setValue(QStringLiteral("Record/OutFormat"), Globals::enum2OutFormat(mRecFormat));
    s.setValue(QStringLiteral("Record/SamplingFormat"), mJpegFormat);
    s.setValue(QStringLiteral("Record/JpegQty"), mJpegQuality);
    s.setValue(QStringLiteral("Record/Bitrate"), mRecBitrate);
    s.setValue(QStringLiteral("Record/Cmd"), mEncoderCmd);
    s.setValue(QStringLiteral("Rtsp/Format"), Globals::enum2OutFormat(mRtspFormat));
    s.setValue(QStringLiteral("Rtsp/Bitrate"), mRtspBitrate);
    s.setValue(QStringLiteral("Rtsp/BFrames"), mRtspBFrames);
    s.setValue(QStringLiteral("Rtsp/Server"), mRtspUrl);
    s.setValue(QStringLiteral("Rtsp/On"), mProcessor != nullptr && mProcessor->isStartedRtsp());
    s.setValue(QStringLiteral("Common/Gamma"), static_cast<int>(mGamma));
    s.setValue(QStringLiteral("calibration/mapX"), mMapXFile);
    s.setValue(QStringLiteral("calibration/mapY"), mMapYFile);
    s.setValue(QStringLiteral("WebSocket/MaxClients"), mMaxClients);
    if (!mCamera.isNull() && mCamera->state.load() != GPUCameraBase::cmrClosed) {
        CameraParameters params;
        mCamera->getCameraPrameters(params);
        // A value the camera has not taken yet is saved as set, so that the file written before a
        // "set_parameter" reply holds it; once the camera reports another value, that one is saved.
        auto settle = [](PendingValue& pending, float& stored) {
            if (!pending.set) return;
            if (stored == pending.before)
                stored = pending.value;
            else
                pending.set = false;
        };
        settle(mPendingExposure, params.exposure);
        settle(mPendingGain, params.gain);
        s.saveCameraSettings(params, QString());
        AEAGOptions aeag = mCamera->getAEAGOptions();
        s.saveAEAGSettings(aeag, QString());
        savePresets(mCamera);
    }
    const bool saved = s.saveSettings();
    mLastSettings = s.root();
    // A failing write is reported once, not on every change, until a write succeeds again.
    if (!saved && !mSaveFailed)
        qWarning("Settings file %s cannot be written (%s): changes are kept in memory and written with the next change",
                 qPrintable(mSettingsPath), qPrintable(s.lastError()));
    else if (saved && mSaveFailed)
        qWarning("Settings file %s written again", qPrintable(mSettingsPath));
    mSaveFailed = !saved;
}

void CLIWorker::stopProcessor() {
    mStatTimer.stop();
    if (mProcessor != nullptr) {
        mProcessor->stopWriting();
        mProcessor->stop();
        if (!mCamera.isNull()) mCamera->setFrameProcessor(nullptr);
        delete mProcessor;
        mProcessor = nullptr;
        gpuProcessor = nullptr;
    }
    if (!mCamera.isNull()) {
        mCamera->stop();
        mCamera->close();
    }
    mCamera.reset();
}

void CLIWorker::handOver() {
    if (mProcessor != nullptr) mProcessor->updateOptions(mOptions);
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
        mQueues[id].socket = socket;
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
    // whole life. Commands it sent before it left still run, unanswered.
    if (auto* socket = qobject_cast<QWebSocket*>(sender())) {
        mClients.removeAll(socket);
        const auto it = mQueues.find(socket->property(kClientProperty).toULongLong());
        if (it != mQueues.end() && it->commands.isEmpty()) mQueues.erase(it);
        socket->deleteLater();
    }
}

void CLIWorker::closeClient(QWebSocket* socket, QWebSocketProtocol::CloseCode code, const QString& why) {
    if (socket->property(kClosingProperty).toBool()) return;
    socket->setProperty(kClosingProperty, true);
    qWarning("WebSocket client %s closed (%d): %s", qPrintable(Peer(socket)), static_cast<int>(code), qPrintable(why));
    mQueues.remove(socket->property(kClientProperty).toULongLong());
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

void CLIWorker::scheduleServe() {
    if (!mServeTimer.isActive()) mServeTimer.start();
}

void CLIWorker::serveTurn() {
    bool more = false;
    const QList<quint64> ids = mQueues.keys();
    for (const quint64 id : ids) {
        auto it = mQueues.find(id);
        if (it == mQueues.end()) continue;
        if (it->commands.isEmpty()) {
            if (it->socket.isNull() || it->socket->state() == QAbstractSocket::UnconnectedState) mQueues.erase(it);
            continue;
        }
        QWebSocket* socket = it->socket.data();
        const QString message = it->commands.dequeue();
        it->bytes -= qint64(message.size()) * 2;
        parseRecvJson(message, socket);
        // The command may have closed clients: look the queue up again.
        it = mQueues.find(id);
        if (it != mQueues.end() && !it->commands.isEmpty()) more = true;
    }
    if (more) scheduleServe();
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
    const auto it = mQueues.find(socket->property(kClientProperty).toULongLong());
    if (it == mQueues.end()) {
        parseRecvJson(message, socket);
        return;
    }
    // Commands wait their turn, so that one client's burst does not hold up the others.
    const qint64 bytes = qint64(message.size()) * 2;
    if (it->commands.size() >= kMaxWaitingCommands || it->bytes + bytes > kMaxWaitingBytes) {
        closeClient(socket, QWebSocketProtocol::CloseCodePolicyViolated,
                    QStringLiteral("more than %1 commands or %2 MB waiting; replies are not read")
                        .arg(kMaxWaitingCommands)
                        .arg(kMaxWaitingBytes >> 20));
        return;
    }
    it->commands.enqueue(message);
    it->bytes += bytes;
    scheduleServe();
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

// ---------------------------------------------------------------- commands

void CLIWorker::parseRecvJson(const QString& message, QWebSocket* socket) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(message.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        qDebug("JsonParse error: %s", qPrintable(error.errorString()));
        return;
    }
    const QJsonObject request = doc.isObject() ? doc.object() : QJsonObject();
    QString cmd;
    if (!request.contains(QStringLiteral("cmd")))
        qDebug("Json did not contains cmd");
    else
        cmd = request.value(QStringLiteral("cmd")).toString();

    const Command* command = findCommand(cmd);
    if (command == nullptr) return;
    if (command->needs != Needs::Nothing && mProcessor == nullptr) return;
    if (command->needs == Needs::IdleProcessor && mProcessor->isWriting()) return;
    if (command->log != nullptr) qDebug("%s", command->log);
    const QJsonObject reply = (this->*command->handler)(request, socket);
    switch (command->reply) {
        case ReplyForm::Name:
            sendText(socket, SimpleReply(cmd));
            break;
        case ReplyForm::Object:
            sendReply(socket, reply);
            break;
        case ReplyForm::ByHandler:
            break;
    }
}

// The commands in the order the protocol lists them: name, what must be there for the command to run (else it
// is dropped unanswered), the log line written before it runs, its handler and the form of its reply.
const CLIWorker::Command* CLIWorker::findCommand(const QString& name) {
    static const Command commands[] = {
        {"start", Needs::Processor, "start streaming", &CLIWorker::onStart, ReplyForm::Name},
        {"stop", Needs::Processor, "stop streaming", &CLIWorker::onStop, ReplyForm::Name},
        {"start_writing", Needs::IdleProcessor, "start writing", &CLIWorker::onStartWriting, ReplyForm::Object},
        {"stop_writing", Needs::Processor, "stop writing", &CLIWorker::onStopWriting, ReplyForm::Name},
        {"enumerate_cameras", Needs::Nothing, nullptr, &CLIWorker::onEnumerateCameras, ReplyForm::Object},
        {"start_rtsp", Needs::Processor, nullptr, &CLIWorker::onStartRtsp, ReplyForm::Object},
        {"stop_rtsp", Needs::Processor, "stop rtsp server", &CLIWorker::onStopRtsp, ReplyForm::Name},
        {"get_image", Needs::Nothing, nullptr, &CLIWorker::onGetImage, ReplyForm::ByHandler},
        {"status", Needs::Nothing, "status", &CLIWorker::onStatus, ReplyForm::Object},
        {"camera_info", Needs::Nothing, "get camera info", &CLIWorker::onCameraInfo, ReplyForm::Object},
        {"get_stats", Needs::Nothing, "get_stats", &CLIWorker::onGetStats, ReplyForm::Object},
        {"get_rec_stats", Needs::Nothing, "get_rec_stats", &CLIWorker::onGetRecStats, ReplyForm::Object},
        {"get_parameter", Needs::Nothing, "get_parameter", &CLIWorker::onGetParameter, ReplyForm::Object},
        {"set_parameter", Needs::Nothing, "set_parameter", &CLIWorker::onSetParameter, ReplyForm::Object},
    };
    for (const Command& c : commands)
        if (name == QLatin1String(c.name)) return &c;
    return nullptr;
}

QJsonObject CLIWorker::onStart(const QJsonObject&, QWebSocket*) {
    mProcessor->start();
    return QJsonObject();
}

QJsonObject CLIWorker::onStop(const QJsonObject&, QWebSocket*) {
    mProcessor->stop();
    return QJsonObject();
}

QJsonObject CLIWorker::onStartWriting(const QJsonObject& request, QWebSocket*) { return start_record(request); }

QJsonObject CLIWorker::onStopWriting(const QJsonObject&, QWebSocket*) {
    mProcessor->stopWriting();
    return QJsonObject();
}

QJsonObject CLIWorker::onEnumerateCameras(const QJsonObject&, QWebSocket*) {
    QJsonObject reply = QJsonObject::fromVariantMap(enumerateFoundCameras(false));
    reply.insert(QStringLiteral("cmd"), QStringLiteral("enumerate_cameras"));
    return reply;
}

QJsonObject CLIWorker::onStartRtsp(const QJsonObject& request, QWebSocket*) {
    const QJsonObject reply = start_rtsp(request);
    // The address in use once the request is taken.
    qDebug("start rtsp server: %s", qPrintable(mRtspUrl));
    return reply;
}

QJsonObject CLIWorker::onStopRtsp(const QJsonObject&, QWebSocket*) {
    mProcessor->stopRtspServer();
    mRtspLimit.clear();
    return QJsonObject();
}

QJsonObject CLIWorker::onGetImage(const QJsonObject& request, QWebSocket* socket) { return get_image(socket, request); }

QJsonObject CLIWorker::onStatus(const QJsonObject&, QWebSocket*) { return get_status(); }

QJsonObject CLIWorker::onCameraInfo(const QJsonObject&, QWebSocket*) { return get_camera_info(); }

QJsonObject CLIWorker::onGetStats(const QJsonObject&, QWebSocket*) { return get_stats(); }

QJsonObject CLIWorker::onGetRecStats(const QJsonObject&, QWebSocket*) { return get_rec_stats(); }

QJsonObject CLIWorker::onGetParameter(const QJsonObject& request, QWebSocket*) {
    // One name or an array of names; elements that are not strings name nothing.
    const QJsonValue names = request.value(QStringLiteral("parameter"));
    QStringList list;
    if (names.isArray())
        for (const QJsonValue& v : names.toArray()) list << v.toString();
    else
        list << names.toString();
    return get_parameter(list);
}

QJsonObject CLIWorker::onSetParameter(const QJsonObject& request, QWebSocket*) { return set_parameter(request); }

QJsonObject CLIWorker::start_record(const QJsonObject& request) {
    // A member that cannot be taken is refused (logged) and the value in force stays; the reply
    // names the values in force, and no recording starts, so nothing is recorded with other
    // settings than those asked for.
    bool refused = false;
    bool changed = false;
    if (request.contains(QStringLiteral("path"))) {
        const QString path = request.value(QStringLiteral("path")).toString();
        // Recordings go to local folders only: a URL is refused and the folder stays as it was.
        if (mProcessor->setOutPath(path)) {
            mOutPath = path;
            changed = true;
        } else {
            qDebug("start writing: path '%s' refused", qPrintable(path));
            refused = true;
        }
    }
    if (request.contains(QStringLiteral("prefix"))) {
        const QString prefix = request.value(QStringLiteral("prefix")).toString();
        if (SafePrefix(prefix)) {
            mFilePrefix = prefix;
            mProcessor->setFilePrefix(mFilePrefix);
            changed = true;
        } else {
            // Recordings stay inside the recording folder.
            qDebug("start writing: prefix '%s' refused", qPrintable(prefix));
            refused = true;
        }
    }
    if (request.contains(QStringLiteral("jpeg_format"))) {
        const QJsonValue v = request.value(QStringLiteral("jpeg_format"));
        // 1 4:4:4, 2 4:2:2, 3 4:2:0; a monochrome camera also takes 0 (grey).
        const int lowest = !mCamera.isNull() && !mCamera->isColor ? 0 : 1;
        const int format = v.toInt(-1);
        if (format < lowest || format > 3) {
            qDebug("start writing: jpeg_format %s refused: not a whole number %d..3; %d kept", qPrintable(JsonText(v)),
                   lowest, mJpegFormat);
            refused = true;
        } else {
            const int previous = mJpegFormat;
            mJpegFormat = format;
            mOptions.jpegFormat = static_cast<lumoJpegFormat_t>(mJpegFormat);
            // The JPEG encoder takes its sampling when the chain is built: without a rebuild the
            // files would keep the old sampling (and an AVI's stream header would name the new one).
            if (mJpegFormat != previous) {
                handOver();
                const int status = mProcessor->init();
                if (status != 0)
                    qDebug("start writing: the pipeline was not rebuilt for jpeg_format %d: %d", mJpegFormat, status);
            }
            changed = true;
        }
    }
    if (request.contains(QStringLiteral("jpeg_quality"))) {
        const QJsonValue v = request.value(QStringLiteral("jpeg_quality"));
        const int quality = v.toInt(-1);
        if (quality < 1 || quality > 100) {
            qDebug("start writing: jpeg_quality %s refused: not a whole number 1..100; %d kept",
                   qPrintable(JsonText(v)), mJpegQuality);
            refused = true;
        } else {
            mJpegQuality = quality;
            mOptions.jpegQuality = mJpegQuality;
            changed = true;
        }
    }
    if (request.contains(QStringLiteral("video_codec"))) {
        mRecFormat = Globals::outFormat2Enum(request.value(QStringLiteral("video_codec")).toString());
        changed = true;
    }
    if (request.contains(QStringLiteral("bitrate"))) {
        const QJsonValue b = request.value(QStringLiteral("bitrate"));
        // A number is bit/s, as for streaming.
        const QString text = b.isDouble() ? QString::number(static_cast<qint64>(b.toDouble())) : b.toString();
        bool ok = false;
        (void)getBitrate(text, 10000, &ok);
        if (!ok) {
            qDebug("start writing: bitrate %s refused: not a bitrate; '%s' kept", qPrintable(JsonText(b)),
                   qPrintable(mRecBitrate));
            refused = true;
        } else {
            mRecBitrate = text;
            changed = true;
        }
    }
    // The recording uses the format, quality and bitrate its reply names: one hand-over (it waits
    // for the frame being processed) and one settings write for the whole command.
    mOptions.outFormat = mRecFormat;
    bool ok = false;
    const int bitrate = getBitrate(mRecBitrate, 10000, &ok);
    if (ok) mOptions.bitrate = bitrate;
    handOver();
    if (changed) writeSettings();
    if (!refused) {
        if (!mProcessor->startWriting())
            qDebug("start writing: recording did not start: %s", qPrintable(mProcessor->recordingError()));
    } else {
        qDebug("start writing: a member was refused; no recording started");
    }
    QJsonObject reply;
    reply.insert(QStringLiteral("cmd"), QStringLiteral("start_writing"));
    reply.insert(QStringLiteral("bitrate"), mRecBitrate);
    reply.insert(QStringLiteral("path"), mOutPath);
    reply.insert(QStringLiteral("prefix"), mFilePrefix);
    reply.insert(QStringLiteral("jpeg_format"), mJpegFormat);
    reply.insert(QStringLiteral("jpeg_quality"), mJpegQuality);
    reply.insert(QStringLiteral("video_codec"), Globals::enum2OutFormat(mRecFormat));
    return reply;
}

QJsonObject CLIWorker::start_rtsp(const QJsonObject& request) {
    const VideoCodec recording = mOptions.outFormat;
    if (request.contains(QStringLiteral("video_codec")))
        mRtspFormat = Globals::outFormat2Enum(request.value(QStringLiteral("video_codec")).toString());
    if (request.contains(QStringLiteral("bitrate"))) {
        const QJsonValue b = request.value(QStringLiteral("bitrate"));
        if (b.isString()) {
            bool ok = false;
            const int bitrate = getBitrate(b.toString(), 10000, &ok);
            if (ok)
                mRtspBitrate = bitrate;
            else
                qDebug("start rtsp: bitrate \"%s\" refused: not a bitrate; %d kept", qPrintable(b.toString()),
                       mRtspBitrate);
        } else if (b.isDouble())
            mRtspBitrate =
                static_cast<int>(std::min<double>(std::max<double>(b.toDouble(), std::numeric_limits<int>::min()),
                                                  std::numeric_limits<int>::max()));
    }
    if (request.contains(QStringLiteral("b_frames"))) {
        // As many B-frames as every encoder takes; another count is refused and the one in force kept.
        const QJsonValue v = request.value(QStringLiteral("b_frames"));
        const int n = v.toInt(-1);
        if (v.isDouble() && n >= 0 && n <= kMaxBFrames && double(n) == v.toDouble())
            mRtspBFrames = n;
        else
            qDebug("start rtsp: b_frames %s refused: not a whole number 0..%d; %d kept", qPrintable(JsonText(v)),
                   kMaxBFrames, mRtspBFrames);
    }
    const QString previousUrl = mRtspUrl;
    if (request.contains(QStringLiteral("url"))) mRtspUrl = request.value(QStringLiteral("url")).toString();
    const QString requestedUrl = mRtspUrl;
    mOptions.outFormat = mRtspFormat;
    mOptions.bFrames = mRtspBFrames;
    mOptions.bitrate = mRtspBitrate;
    handOver();
    if (mProcessor != nullptr) {
        mProcessor->setRtspServer(mRtspUrl);
        // A refused address is not kept: the settings keep the one in use (the reply names the request).
        if (mProcessor->url() != mRtspUrl) {
            qDebug("start rtsp: url '%s' refused", qPrintable(mRtspUrl));
            mRtspUrl = previousUrl;
        }
    }
    writeSettings();
    // RTP/JPEG cannot carry every MJPEG stream: the limit and the way round it go to the reply and the status.
    // Colour streams go out in 4:2:0 whatever a recording chose; grey ones stay grey.
    const int sampling = mCamera.isNull() || mCamera->isColor ? int(LUMO_420) : 0;
    mRtspLimit = RawProcessor::rtspCodec(mRtspFormat) == 2 && rtspStarted()
                     ? RTSPStreamerServer::rtpJpegLimit(int(mOptions.roiWidth), int(mOptions.roiHeight), sampling)
                     : QString();
    QJsonObject reply;
    reply.insert(QStringLiteral("cmd"), QStringLiteral("start_rtsp"));
    reply.insert(QStringLiteral("video_codec"), Globals::enum2OutFormat(mRtspFormat));
    reply.insert(QStringLiteral("bitrate"), mRtspBitrate);
    reply.insert(QStringLiteral("b_frames"), mRtspBFrames);
    reply.insert(QStringLiteral("url"), requestedUrl);
    if (!mRtspLimit.isEmpty()) {
        reply.insert(QStringLiteral("last_error"), int(LUMO_UNSUPPORTED_FORMAT));
        reply.insert(QStringLiteral("error_description"), mRtspLimit);
    }
    mOptions.outFormat = recording;
    return reply;
}

QJsonObject CLIWorker::get_image(QWebSocket* socket, const QJsonObject&) {
    QJsonObject reply;
    // Without a socket there is no one to send the snapshot to.
    if (socket == nullptr || mProcessor == nullptr || !mProcessor->isRunning() || mProcessor->processor().isNull())
        return reply;
    const size_t capacity = size_t(mOptions.maxWidth) * mOptions.maxHeight * 4;
    std::vector<unsigned char> buffer(capacity);
    unsigned size = static_cast<unsigned>(std::min<size_t>(capacity, std::numeric_limits<unsigned>::max()));
    const int status = mProcessor->processor()->exportJPEGData(buffer.data(), 90, size);
    if (status != 0) {
        qDebug("Error %d", status);
        return reply;
    }
    const QByteArray jpeg(reinterpret_cast<const char*>(buffer.data()), static_cast<int>(size));
    reply.insert(QStringLiteral("cmd"), QStringLiteral("get_image"));
    reply.insert(QStringLiteral("parameter"), QString::fromLatin1(jpeg.toBase64()));
    sendReply(socket, reply);
    return reply;
}

int CLIWorker::getBitrate(QString text, int minimum, bool* ok) {
    text.remove(QStringLiteral("/s"));
    text = text.toUpper();
    const int m = text.indexOf(QLatin1String("MBIT"));
    const int k = text.indexOf(QLatin1String("KBIT"));
    // The number before the unit may have a fraction ("2.5 Mbit/s").
    double value = 0;
    bool read = false;
    if (m < 0 && k < 0) {
        value = text.trimmed().toDouble(&read);
    } else if (m > 0) {
        value = text.left(m).trimmed().toDouble(&read) * 1000000.0;
    } else if (k > 0) {
        value = text.left(k).trimmed().toDouble(&read) * 1000.0;
    }
    const bool valid = read && std::isfinite(value) && value > 0;
    if (ok != nullptr) *ok = valid;
    if (!valid) return minimum;
    const double clamped = std::min<double>(std::max<double>(value, minimum), std::numeric_limits<int>::max());
    return static_cast<int>(clamped);
}

// CLIWorker.h - the control server of quorvex_cli: WebSocket server, camera opening, processing
// options, JSON commands, white balance and output gamma
#pragma once

#include "processing/CUDAProcessorOptions.h"
#include "camera/BaseSettingsStorage.h"
#include "camera/GPUCameraBase.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QRect>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVector>
#include <QWebSocketProtocol>

#include <functional>

#include <lumoSDK.h>

#include "CommandQueues.h"
#include "processing/Globals.h"
#include "ProjectSettings.h"

class CUDAProcessorBase;
class QWebSocket;
class QWebSocketServer;
class RawProcessor;

class CLIWorker : public QObject {
    Q_OBJECT
public:
    // A found camera: its index in its enumerating object's list, that object, name and serial.
    struct Camera {
        int id = 0;
        QSharedPointer<GPUCameraBase> camera;
        QString name;
        QString serial;
    };

    // Output gamma of the processed image (setting "Common/Gamma"); other values act as sRGB.
    enum OutputGamma : int {
        ogLinear = 0,  // 16-bit linear
        ogSRGB = 1,  // sRGB encoding
        ogSRGB_ACR = 2,  // sRGB encoding followed by the default ACR3 tone curve
    };

    // Entries of each output gamma table: entry i belongs to the 16-bit input value 4 i.
    static constexpr int kGammaTableSize = 16384;

    explicit CLIWorker(QObject* parent = nullptr);
    ~CLIWorker() override;

    // Fills the three output gamma tables (the constructor calls it).
    static void initGammaTables();

    // Colour correction (camera to linear sRGB, and the camera white levels) for a camera
    // neutral r, g, b: through the camera's colour profile when it has one, else diagonal
    // gains. False, with `correction` unchanged, without a camera, for gains that are not
    // positive finite numbers, or when the profile cannot be used (each failure is logged).
    static bool calcCCM(QSharedPointer<GPUCameraBase> camera, float r, float g, float b,
                        lumoBaseColorCorrection_t& correction);
    // The same for a white of colour temperature (kelvin) and tint; without a profile the
    // identity. Temperatures and tints that are not finite (or temperatures not above 0) are
    // refused for a camera with a profile.
    static bool calcCCM(QSharedPointer<GPUCameraBase> camera, float temperature, float tint,
                        lumoBaseColorCorrection_t& correction);
    // Temperature and tint of a camera neutral (6504 K and 0 without a profile). False, with
    // both unchanged, without a camera, for a refused neutral or an unusable profile.
    static bool tempTintFromNeutral(QSharedPointer<GPUCameraBase> camera, float& temperature, float& tint, float r,
                                    float g, float b);

    // Copies the output gamma table of `gamma` (linear, sRGB with the ACR3 curve, or sRGB for
    // any other value) into the GPU processor's output table while holding its processing
    // mutex, so no frame is transformed meanwhile. Nothing happens without a GPU processor.
    void setGamma(OutputGamma gamma);
    static void setGamma(CUDAProcessorBase* processor, OutputGamma gamma);

    // The GPU processor of the processing thread; null while there is none.
    CUDAProcessorBase* gpuProcessor = nullptr;

    // ---- server start-up and camera opening ----
    void setSettingsPath(const QString& path) { mSettingsPath = path; }
    const QString& settingsPath() const { return mSettingsPath; }
    void setWebSocketPort(quint16 port) { mPort = port; }
    quint16 webSocketPort() const { return mPort; }
    // Opens the server on all addresses and the camera; false on any failure (logged).
    bool start(int port);
    void close();
    bool tryOpenCamera();
    bool searchAllAvailableCameras();
    // One enumerating object per supported camera kind (the XIMEA camera here).
    QVector<QSharedPointer<GPUCameraBase>> getCameraPtrs();
    QMap<QString, QVariant> enumerateFoundCameras(bool log);
    void readSettings();
    void writeSettings();
    void stopProcessor();

    // ---- commands ----
    void parseRecvJson(const QString& message, QWebSocket* socket);
    QJsonObject start_record(const QJsonObject& request);
    QJsonObject start_rtsp(const QJsonObject& request);
    QJsonObject get_image(QWebSocket* socket, const QJsonObject& request);
    // Bit/s of a text such as "20 Mbit/s", "2.5 Mbit/s", "500 kbit/s" or "8000000", at least
    // `minimum`. A text that names no bitrate above 0 ("abc", "0", "", "Mbit/s") gives `minimum`
    // and sets *ok to false; callers then keep the bitrate they had.
    static int getBitrate(QString text, int minimum, bool* ok = nullptr);

    // ---- parameters (CLIWorkerParams.cpp) ----
    QJsonObject get_parameter(const QStringList& names);
    QJsonObject set_parameter(const QJsonObject& request);
    // Switches the dark-frame and flat-field correction and loads its data for the current
    // region; false without a camera or processor.
    bool enableSAM(bool on);
    void loadPresets(QSharedPointer<GPUCameraBase> camera);
    void savePresets(QSharedPointer<GPUCameraBase> camera);
    // A region text "left top width height"; the null rectangle unless it has four parts.
    static QRect getRoiFromString(const QString& text);

    // ---- status and statistics (CLIWorkerStats.cpp) ----
    QJsonObject get_stats();
    QJsonObject get_rec_stats();
    QJsonObject get_status();
    QJsonObject get_camera_info();
    const QMap<QString, QVariant>& statistics() const { return mStatistics; }
    const ProjectSettings& maps() const { return mMaps; }

    RawProcessor* processor() const { return mProcessor; }
    const CUDAProcessorOptions& options() const { return mOptions; }
    QSharedPointer<GPUCameraBase> camera() const { return mCamera; }

public slots:
    void onNewConnection();
    void onConnected();
    void onDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void onBinaryMessageReceived(const QByteArray& message);
    void onTextMessageReceived(const QString& message);
    void onTimeoutStat();
    void onAEAGComplete(float exposure, float gainDb);

public:
    // Most WebSocket clients connected at once (setting "WebSocket/MaxClients"); further ones are
    // closed with 1008 and logged.
    int maxClients() const { return mMaxClients; }
    static constexpr int kDefaultMaxClients = 64;

    // The commands waiting their turn (all clients, present and gone).
    const CommandQueues& commandQueues() const { return mQueues; }

private:
    // Serves one waiting command, of the client after the one served last (the clients that left
    // count as one, after all present ones), then lets the event loop run (new messages, new
    // connections, departures) before the next.
    void serveTurn();
    void scheduleServe();
    // Closes a client for a protocol or policy reason: its waiting commands are dropped, and a
    // peer that does not finish the closing handshake is cut off.
    void closeClient(QWebSocket* socket, QWebSocketProtocol::CloseCode code, const QString& why);
    // Every reply leaves here: beyond the bound on unsent replies the client is closed.
    void sendText(QWebSocket* socket, const QString& text);
    // Pings every client; one that answered nothing since the last ping is cut off.
    void onPingTimer();

    // The request of a command message; false (logged) for a message that is no JSON.
    static bool parseRequest(const QString& message, QJsonObject& request);
    // Runs one request of `socket` (null: nobody to answer) by the command table.
    void dispatch(const QJsonObject& request, QWebSocket* socket);
    // Whether a request does anything besides answering (a command that changes settings,
    // recording, streaming or processing); such commands of a client that left still run.
    static bool changesState(const QJsonObject& request);

    // ---- the command table ----
    // What a command needs before it runs: nothing, a processing thread, or one that is not recording.
    enum class Needs { Nothing, Processor, IdleProcessor };
    // The reply: {"cmd": name}, the handler's object, or none (the handler answers itself).
    enum class ReplyForm { Name, Object, ByHandler };
    using Handler = QJsonObject (CLIWorker::*)(const QJsonObject& request, QWebSocket* socket);
    // Whether a command does anything besides its reply.
    enum class Effect { ReplyOnly, ChangesState };
    struct Command {
        const char* name;
        Needs needs;
        const char* log;  // written before the handler runs; null: none
        Handler handler;
        ReplyForm reply;
        Effect effect;
    };
    // The table entry of a command name; null for a name that is no command.
    static const Command* findCommand(const QString& name);
    QJsonObject onStart(const QJsonObject& request, QWebSocket* socket);
    QJsonObject onStop(const QJsonObject& request, QWebSocket* socket);
    QJsonObject onStartWriting(const QJsonObject& request, QWebSocket* socket);
    QJsonObject onStopWriting(const QJsonObject& request, QWebSocket* socket);
    QJsonObject onEnumerateCameras(const QJsonObject& request, QWebSocket* socket);
    QJsonObject onStartRtsp(const QJsonObject& request, QWebSocket* socket);
    QJsonObject onStopRtsp(const QJsonObject& request, QWebSocket* socket);
    QJsonObject onGetImage(const QJsonObject& request, QWebSocket* socket);
    QJsonObject onStatus(const QJsonObject& request, QWebSocket* socket);
    QJsonObject onCameraInfo(const QJsonObject& request, QWebSocket* socket);
    QJsonObject onGetStats(const QJsonObject& request, QWebSocket* socket);
    QJsonObject onGetRecStats(const QJsonObject& request, QWebSocket* socket);
    QJsonObject onGetParameter(const QJsonObject& request, QWebSocket* socket);
    QJsonObject onSetParameter(const QJsonObject& request, QWebSocket* socket);

    void handOver();
    void sendReply(QWebSocket* socket, const QJsonObject& reply);
    // The recording's counters and the GPU processor's statistics (empty without a processor).
    QMap<QString, float> processorStats() const;
    bool rtspStarted() const;
    // Watches the camera's frame counter on every statistics tick: a streaming camera that
    // delivers no frame for longer than its frame timing allows is reported (logged, shown in
    // "status", its frame rate and throughput read 0) until frames come again.
    void watchCameraFrames();
    // Why the camera delivers nothing, empty while it does.
    QString cameraFault() const;
    // Outcome of "roi" and "imageFormat" in set_parameter: applied (echoed); refused (logged,
    // not echoed, the command goes on); or ending the command with the reply built so far,
    // without hand-over or settings write (the value in force asked for again, an image format
    // the camera does not offer, or one it fails to take).
    enum class Change { Applied, Refused, EndsCommand };
    Change changeRoi(const QString& text);
    Change changeImageFormat(int format);
    // Sets a camera parameter; exposure and gain are remembered until the camera reports them.
    bool setCameraValue(GPUCameraBase::cmrCameraParameter id, float value);
    void loadDenoise(class AppJSonStorage& s, const QString& prefix, lumoDenoiseStaticParameters_t& st,
                     lumoDenoiseParameters_t& p);

    quint16 mPort = 1233;
    QList<QWebSocket*> mClients;
    QMap<quint64, QPointer<QWebSocket>> mSockets;  // connected clients by number, in order of connection
    CommandQueues mQueues;
    quint64 mLastServed = 0;  // the client whose command ran last
    // The queue whose command runs now (CommandQueues::kDeparted: the departed clients'); 0 outside a turn.
    quint64 mServing = 0;
    // Sends `replyText` to `socket` (null: nobody to answer) once the recording control thread has done what was
    // asked of it. The queue the command came from is held until then: a client's "start_writing" or
    // "stop_writing" is answered once the recording's files are open or closed, and its next commands come after
    // it; the departed clients' queue waits the same way. The other clients are served meanwhile.
    void replyAfterRecordingControl(QWebSocket* socket, const QString& replyText);
    void replyAfterRecordingControl(QWebSocket* socket, const QJsonObject& reply);
    quint64 mNextClient = 1;
    QTimer mServeTimer;
    QTimer mPingTimer;
    int mMaxClients = kDefaultMaxClients;
    QWebSocketServer* mServer = nullptr;
    QString mSettingsPath;
    bool mSettingsRead = false;  // readSettings ran: the members hold the file's values
    // The settings file as last read or written: what a write starts from when the file went
    // missing meanwhile.
    QJsonObject mLastSettings;
    bool mSaveFailed = false;  // the last write failed (logged once until one succeeds again)
    // Exposure or gain set while the camera streams is applied before its next frame; until then
    // the camera reports the value it had (`before`), and a settings write stores `value`.
    struct PendingValue {
        bool set = false;
        float before = 0.0f;
        float value = 0.0f;
    };
    PendingValue mPendingExposure;
    PendingValue mPendingGain;
    QTimer mStatTimer;
    QMap<QString, QVariant> mStatistics;
    quint64 mFramesSeen = 0;  // the camera's frame total at the last tick
    QElapsedTimer mSinceFrame;  // since that total last grew (invalid: not streaming)
    bool mCameraStalled = false;
    QString mFilePrefix;
    QString mOutPath;
    VideoCodec mRecFormat = vcH264;
    int mJpegFormat = 3;
    int mJpegQuality = 90;
    QString mRecBitrate;
    QString mEncoderCmd;
    VideoCodec mRtspFormat = vcNone;
    int mRtspBitrate = 5000000;
    int mRtspBFrames = 2;
    QString mRtspUrl = QStringLiteral("rtsp://0.0.0.0:1234");
    QString mRtspLimit;  // why RTP cannot carry the running stream (its players need CTP), or empty
    OutputGamma mGamma = ogSRGB;
    QString mMapXFile;
    QString mMapYFile;
    ProjectSettings mMaps;
    QMap<QString, Camera> mCameraList;
    QSharedPointer<GPUCameraBase> mCamera;
    QVector<CameraPreset> mPresets;
    CUDAProcessorOptions mOptions;
    RawProcessor* mProcessor = nullptr;

public:
    // The output gamma tables, process-wide; all zero until the first CLIWorker is made.
    static QVector<unsigned short> gammaLin;
    static QVector<unsigned short> gammaSRGB;
    static QVector<unsigned short> gammaSRGB_ACR;
};

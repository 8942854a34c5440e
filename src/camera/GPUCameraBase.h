// GPUCameraBase.h - the abstract camera: identity, geometry, sample format, states, parameters, statistics, frame ring
#pragma once

#include "AEAGOptions.h"
#include "CameraParameters.h"
#include "CircularBuffer.h"
#include "FrameProcessor.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QRect>
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QVector>

#include <lumoSDK.h>

#include <dng_matrix.h>

#include <atomic>
#include <chrono>
#include <cstdint>

class dng_camera_profile;

class GPUCameraBase : public QObject {
    Q_OBJECT
public:
    enum cmrCameraState {
        cmrClosed = 0,  // no device open
        cmrOpened = 1,  // device open, not streaming
        cmrStreaming = 2,  // the acquisition loop runs or is about to run
    };
    Q_ENUM(cmrCameraState)

    // Parameters by id; values are floats both ways.
    enum cmrCameraParameter {
        prmFrameRate = 0,  // frames per second
        prmExposure = 1,  // microseconds
        prmOffsetX = 2,
        prmOffsetY = 3,
        prmWidth = 4,
        prmHeight = 5,
        prmBinningH = 6,
        prmBinningV = 7,
        prmDecimationH = 8,
        prmDecimationV = 9,
        prmGain = 10,  // dB
    };

    // Sample format a camera delivers.
    enum cmrImageFormat {
        cmrFmtNone = -1,
        cmrFmt8 = 0,
        cmrFmt10 = 1,
        cmrFmt10Packed = 2,
        cmrFmt10g160 = 3,  // groups of 16 pixels in 160 bits
        cmrFmt10GE = 4,  // GigE Vision packing
        cmrFmt12 = 5,
        cmrFmt12Packed = 6,
        cmrFmt12GE = 7,
        cmrFmt12g192 = 8,  // groups of 16 pixels in 192 bits
        cmrFmt16 = 9,
    };

    // Keys of the statistics table.
    enum cmrCameraStatistic {
        statFramesTotal = 0,  // frames received since the last reset
        statFramesDropped = 1,  // frames missing from the frame-number sequence
        statFramesIncomplete = 2,
        statCurrFrameID = 3,  // frame number of the last frame
        statCurrTimestamp = 4,  // time stamp of the last frame, microseconds
        statCurrTroughputMbs100 = 5,  // transfer rate, Mbit/s x 100
        statCurrFps100 = 6,  // frame rate x 100
        statUploadTimeUs = 7,  // host-to-device copy of the last frame, microseconds
    };

    struct cmrParameterInfo {
        cmrCameraParameter paramId = prmFrameRate;
        float minValue = 0.0f;
        float maxValue = 0.0f;
        float increment = 0.0f;
    };

    struct Roi {
        int x = 0, y = 0, width = 0, height = 0;
    };

    GPUCameraBase();
    ~GPUCameraBase() override;

    virtual bool open(unsigned index) = 0;
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual void close() = 0;
    virtual bool getParameter(cmrCameraParameter param, float& value) = 0;
    virtual bool setParameter(cmrCameraParameter param, float value) = 0;
    virtual bool getParameterInfo(cmrParameterInfo& info) = 0;
    virtual QSharedPointer<GPUCameraBase> getInstance() const = 0;
    virtual void getRoi(QRect& rect);
    virtual bool setRoi(const QRect& rect);
    virtual void getBinning(int& x, int& y);
    virtual bool setBinning(int x, int y);
    virtual void getDecimation(int& x, int& y);
    virtual bool setDecimation(int x, int y);
    virtual void getCameraPrameters(CameraParameters& p);
    virtual void setCameraPrameters(const CameraParameters& p);
    virtual bool setImageFormat(cmrImageFormat format);
    virtual unsigned getCameraCount() const;
    virtual QString getCameraName(unsigned index) const;
    virtual QString getCameraSerial(unsigned index) const = 0;

    static QString getFormatName(cmrImageFormat format);
    static int getBpp(cmrImageFormat format);
    static lumoRawFormat_t rawFormatOf(cmrImageFormat format);
    // Packing of the current image format, for the raw import of the processing side.
    lumoRawFormat_t rawFormat() const { return rawFormatOf(imageFormat); }

    // False when the key was never written (value untouched).
    bool GetStatistics(cmrCameraStatistic key, unsigned long& value);
    // Copies the options and marks them as this camera's (camera id = serial).
    void updateAEAGOptions(const AEAGOptions& options);
    // A copy of the auto exposure options, taken under the camera's mutex.
    AEAGOptions getAEAGOptions();
    // The processor woken after every frame, set under the camera's mutex (null: none).
    void setFrameProcessor(FrameProcessor* p);

signals:
    void stateChanged(GPUCameraBase::cmrCameraState newState);

public:
    QString darkFrameFile;
    QString flatFieldFile;
    QString model;
    QString manufacturer;
    QString serial;
    QString url;
    int sensorWidth = 0;
    int sensorHeight = 0;
    Roi roi;
    float fps = 0.0f;
    int whiteLevel = 255;
    int blackLevel = 0;
    int deviceIndex = 0;
    int binningX = 1, binningY = 1;
    int decimationX = 1, decimationY = 1;
    AEAGOptions aeagOptions;
    bool isColor = true;
    std::atomic<cmrCameraState> state{cmrClosed};
    lumoBayerPattern_t bayerPattern = LUMO_BAYER_NONE;
    lumoSurfaceFormat_t surfaceFormat = LUMO_I8;
    cmrImageFormat imageFormat = cmrFmtNone;
    std::atomic<bool> loopActive{false};
    CircularBuffer frameBuffer;
    FrameProcessor* processor = nullptr;  // not owned; set before the first start
    QVector<cmrImageFormat> availableImageFormats;
    QSharedPointer<dng_camera_profile> profile;  // colour profile of the model, null when it has none
    dng_vector_3 neutral{1.0, 1.0, 1.0};  // response to neutral grey, green 1 (found with the profile)

protected:
    // Sets the state and reports the change.
    void setState(cmrCameraState newState);

    QThread cameraThread;
    QMutex mutex;  // aeagOptions, statistics and a subclass's pending parameters
    QHash<int, quint64> statistics;
    quint64 lastFrameId = 0;
    quint64 lostFrames = 0;
    std::chrono::system_clock::time_point startTime{};
    std::chrono::system_clock::time_point lastFrameTime{};
    quint64 bytesReceived = 0;
};

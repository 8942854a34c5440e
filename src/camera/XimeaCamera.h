// XimeaCamera.h - the camera over xiAPI: enumeration, opening, formats, parameters, and its acquisition thread
#pragma once

#include "GPUCameraBase.h"

#include <QPair>
#include <QVector>

#include <xiApi.h>

#include <atomic>
#include <chrono>

class XimeaCamera : public GPUCameraBase {
    Q_OBJECT
public:
    // xiGetImage waits this long for a frame; stop() waits longer than that for the loop.
    static constexpr unsigned kImageTimeoutMs = 5000;
    static constexpr unsigned kStopTimeoutMs = 6000;

    XimeaCamera();
    ~XimeaCamera() override;

    bool open(unsigned index) override;
    bool start() override;
    bool stop() override;
    void close() override;
    bool getParameter(cmrCameraParameter param, float& value) override;
    bool setParameter(cmrCameraParameter param, float value) override;
    bool getParameterInfo(cmrParameterInfo& info) override;
    QSharedPointer<GPUCameraBase> getInstance() const override;
    bool setRoi(const QRect& rect) override;
    bool setBinning(int x, int y) override;
    bool setDecimation(int x, int y) override;
    void setCameraPrameters(const CameraParameters& p) override;
    bool setImageFormat(cmrImageFormat format) override;
    unsigned getCameraCount() const override;
    QString getCameraName(unsigned index) const override;
    QString getCameraSerial(unsigned index) const override;

    static unsigned s_getCameraCount();

    // Highest frame rate of the current format and region.
    float getMaxFps();
    float getMaxFps_IMX250(float bandwidth);
    float getMaxFps_IMX255(float bandwidth);
    float getMaxFps_CMV300(float bandwidth);
    float getMaxFps_Default(float bandwidth);
    float getReadoutTime_CMV300(float bandwidth);
    // An exposure time the device can take: the next lower step of its range.
    float roundExposure(float exposure);
    // Limits the transport to 95 % of the available bandwidth (the argument is not used).
    void setBandwidth(unsigned long long bandwidth = 0);
    bool isXiC() const;
    bool isXiQ() const;

    // The acquisition loop, on the camera thread; returns once the state leaves streaming.
    void startStreaming();
    // One frame into the statistics; a null record resets them.
    void updateStatistics(const XI_IMG* image);
    void updateStatistics(const XI_IMG* image, std::chrono::system_clock::time_point now);
    void resetStatistics();

    // Unpacks the whole groups of 16 pixels of `bits` (10 or 12) bits in `lengthBits` bits of
    // grouped data into 16-bit samples.
    static void read_inputstreamP(const char* packed, unsigned long lengthBits, int bits, unsigned short* out);
    // The same, group after group while the bit position is below `lengthBits`, so a partial
    // last group is unpacked too.
    static void read_inputstream(const char* packed, unsigned long lengthBits, int bits, unsigned short* out);
    // The n-bit field (n up to 9) at `bitPosition`, least significant bit first.
    static unsigned getdata(const char* p, int& bitPosition, int n);
    // Dumps a frame into "<counter>.raw" in the working folder (00000.raw, 00001.raw, ...).
    static void writeImage(const void* data, unsigned long length);

    // Sample bits of a surface format as the loop unpacks it (0 for formats it does not unpack).
    static int sampleBits(lumoSurfaceFormat_t format);

public:
    HANDLE handle = nullptr;
    std::atomic<bool> acquiring{false};
    int availableBandwidth = 0;  // Mbit/s
    int bitsPerPixel = 0;  // of the current format on the transport
    QString sensorName;
    int channelCount = 16;
    float (XimeaCamera::*maxFpsFn)(float) = nullptr;

private:
    bool probeFormats();
    bool setSubsampling(cmrCameraParameter paramH, cmrCameraParameter paramV, int fx, int fy, int& currentX,
                        int& currentY);
    bool getInt(const char* name, int& value);
    bool getFloat(const char* name, float& value);
    // Profile of a colour camera the built-in calibrations do not know, from the device's own
    // colour correction matrix; false (nothing changed) when the device has none.
    bool profileFromDevice();

    QVector<QPair<QString, float>> pendingParams;  // under mutex
    bool loopRunning = false;  // under mutex: the loop has started acquisition and applies the queue
};

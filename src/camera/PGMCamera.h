// PGMCamera.h - the virtual file camera: plays PGM, TIFF or RAW files, one or a list in a loop, into the frame ring at a set rate
#pragma once

#include "GPUCameraBase.h"
#include "PGMImageReader.h"

#include <QString>
#include <QStringList>

#include <cuda_runtime.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

class PGMCamera : public GPUCameraBase {
    Q_OBJECT
public:
    // No file yet: open() asks for the source in a dialog.
    PGMCamera();
    // One file, or a list played in a loop; starts the camera thread.
    PGMCamera(const QString& path, lumoBayerPattern_t pattern, bool isColor);
    PGMCamera(const QStringList& paths, lumoBayerPattern_t pattern, bool isColor);
    // Takes only the source (url) of `other`.
    PGMCamera(const PGMCamera& other);
    ~PGMCamera() override;

    bool open(unsigned index) override;
    bool start() override;
    bool stop() override;
    void close() override;
    bool getParameter(cmrCameraParameter param, float& value) override;
    bool setParameter(cmrCameraParameter param, float value) override;
    bool getParameterInfo(cmrParameterInfo& info) override;
    QSharedPointer<GPUCameraBase> getInstance() const override;
    bool setRoi(const QRect& rect) override;
    void setCameraPrameters(const CameraParameters& p) override;
    unsigned getCameraCount() const override;
    QString getCameraName(unsigned index) const override;
    QString getCameraSerial(unsigned index) const override;

    // The next file of the list into deviceImage; false with one file or none, or when the file
    // cannot be read or differs from the first file in size or depth (the previous image stays).
    bool loadNextPgm();
    // One frame into the statistics, at `now` (the clock's current time by default).
    void UpdateStatistics();
    void UpdateStatistics(std::chrono::system_clock::time_point now);
    void resetStatistics();

    // The camera thread's loop, queued by start(); returns once the state leaves streaming.
    void startStreaming();
    // One frame into the ring: copy on `stream`, wait for `event`, publish, wake the processor.
    void deliverFrame(cudaStream_t stream, cudaEvent_t event);

    // Surface format of images of that depth.
    static lumoSurfaceFormat_t surfaceFormatFor(unsigned bits);

    QStringList fileList;
    int fileIndex = 0;
    uint64_t frameCounter = 0;
    std::atomic<float> frameIntervalUs{1000000.0f / 60.0f};  // set by the control thread, read by the loop
    std::unique_ptr<PGMImageReader> reader;
    PGMImageReader::TYPE readerType = PGMImageReader::PGM;
    unsigned char* deviceImage = nullptr;
    uint64_t deviceImageBytes = 0;
    uint32_t deviceImagePitch = 0;
    bool useDeviceImage = true;

private:
    void startThread();
    // The reader's image into deviceImage (reallocated when its size differs); false on failure.
    bool uploadImage();
    void freeDeviceImage();
    // Whether the region lies inside the (binned, decimated) image.
    bool regionFits(int64_t x, int64_t y, int64_t w, int64_t h) const;

    uint32_t firstWidth_ = 0, firstHeight_ = 0, firstBits_ = 0;  // the list's first image
};

// The largest width and the largest height in the headers of the listed PGM/PPM files; files
// whose header cannot be read are skipped; (0, 0) for an empty list.
std::pair<unsigned, unsigned> searchMaxSize(const QStringList& files);

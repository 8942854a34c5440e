// CUDAProcessorGray.h - the GPU processor of a monochrome camera: grey chain, grey-to-RGB image for the viewport and exports
#pragma once

#include "CUDAProcessorBase.h"

class CUDAProcessorGray : public CUDAProcessorBase {
    Q_OBJECT
public:
    explicit CUDAProcessorGray(QObject* parent = nullptr);
    ~CUDAProcessorGray() override;

    int Init(CUDAProcessorOptions& options) override;
    int Transform(GPUImage<unsigned char>* image, CUDAProcessorOptions& options) override;
    void freeFilters() override;
    // rgb: the three-channel image (rows ((width + 3) / 4) x 12 bytes apart); otherwise the grey
    // image (rows of width rounded up to 4 bytes).
    int export8bitData(void* dstPtr, bool rgb = true) override;
    int exportJPEGData(void* dstPtr, unsigned quality, unsigned& size) override;
    bool isGrayscale() override { return true; }

protected:
    int initGrayLocked(CUDAProcessorOptions& options);
    int transformGrayLocked(GPUImage<unsigned char>* image, CUDAProcessorOptions& options);

    lumoSurfaceConverterHandle_t hGrayToRGBTransform = nullptr;
    lumoDeviceSurfaceBuffer_t* gray8Buffer = nullptr;
    lumoExportToHostHandle_t hDeviceToHostGrayAdapter = nullptr;
};

// CUDAProcessorStages.cpp - the optional stages of the colour pipeline's SDK chain, each created on demand: mux
// points, SAM, bad-pixel correction, denoise, unsharp mask, the exports and converters, histogram and JPEG encoder
#include "CUDAProcessorBase.h"

#include "GPU.h"

#include <lumoNppGeometry.h>

#include <cuda_runtime.h>

#include <QDebug>

#include <cstring>

namespace {

// Viewport and JPEG stream bytes: ((maxWidth + 3) rounded down to 4) x maxHeight x 3.
size_t rgbBytes(unsigned maxWidth, unsigned maxHeight) {
    return static_cast<size_t>((maxWidth + 3u) & ~3u) * maxHeight * 3u;
}

}  // namespace

int CUDAProcessorBase::createStageMux(lumoMuxHandle_t& mux, lumoDeviceSurfaceBuffer_t* stageOut,
                                      lumoDeviceSurfaceBuffer_t*& muxOut, lumoDeviceSurfaceBuffer_t*& current,
                                      const char* failText, const char* createdText) {
    lumoDeviceSurfaceBuffer_t* inputs[2] = {current, stageOut};
    const lumoStatus_t ret = lumoMuxCreate(&mux, inputs, 2, &muxOut);
    if (ret != LUMO_OK) return InitFailed(failText, ret);
    if (createdText != nullptr) cudaMemoryInfo(createdText);
    current = muxOut;
    return 0;
}

// Dark frame and flat field behind their mux.
int CUDAProcessorBase::createSamStage(CUDAProcessorOptions& options, lumoDeviceSurfaceBuffer_t*& current) {
    if (!(procFlags & ProcSAM)) return 0;
    lumoSam16_t sam{options.darkFrame, options.flatFieldGain};
    const lumoStatus_t ret = lumoImageFilterCreate(&hSam, LUMO_SAM16, &sam, maxWidth, maxHeight, current, &dstSam);
    if (ret != LUMO_OK) return InitFailed("lumoImageFilterCreate for MAD failed", ret);
    cudaMemoryInfo("Created SAM");
    return createStageMux(hSamMux, dstSam, dstSamMux, current, "lumoMuxCreate hSamMux failed", "Created hSamMux");
}

// The export of the linear raw buffer.
int CUDAProcessorBase::createLinearRawExport() {
    lumoSurfaceFormat_t fmt = LUMO_I8;
    const lumoStatus_t ret = lumoExportToHostCreate(&hDeviceToHostLinRawAdapter, &fmt, dstLinearizationLut);
    if (ret != LUMO_OK) return InitFailed("lumoExportToHostCreate for RAW linearized data failed", ret);
    cudaMemoryInfo("Created hDeviceToHostLinRawAdapter");
    if (info && fmt != LUMO_I16)
        qDebug("hDeviceToHostLinRawAdapter returned invalid format = %u", static_cast<unsigned>(fmt));
    return 0;
}

// Bad-pixel correction behind its mux.
int CUDAProcessorBase::createBpcStage(CUDAProcessorOptions& options, lumoDeviceSurfaceBuffer_t*& current) {
    if (!(procFlags & ProcBPC)) return 0;
    lumoBayerPattern_t pattern = options.bayerPattern;
    const lumoStatus_t ret =
        lumoImageFilterCreate(&hBpc, LUMO_BAD_PIXEL_CORRECTION_5X5, &pattern, maxWidth, maxHeight, current, &dstBpc);
    if (ret != LUMO_OK) return InitFailed("lumoImageFilterCreate for MAD failed", ret);
    cudaMemoryInfo("Created BPC");
    return createStageMux(hBpcMux, dstBpc, dstBpcMux, current, "lumoMuxCreate hBpcMux failed", "Created hBpcMux");
}

// Wavelet denoise of `format` behind its mux.
int CUDAProcessorBase::createDenoiseStage(lumoSurfaceFormat_t format, CUDAProcessorOptions& options,
                                          lumoDeviceSurfaceBuffer_t*& current) {
    if (!(procFlags & ProcDenoise)) return 0;
    const lumoStatus_t ret =
        lumoDenoiseCreate(&hDenoise, format, &options.denoiseStatic, maxWidth, maxHeight, current, &dstDenoise);
    if (ret != LUMO_OK) return InitFailed("lumoDenoiseCreate failed", ret);
    cudaMemoryInfo("Created hDenoise");
    return createStageMux(hDenoiseMux, dstDenoise, dstDenoiseMux, current, "lumoMuxCreate failed",
                          "Created hDenoiseMux");
}

// Unsharp mask; without it (or its mux) the chain goes on from `current`, unless in info mode.
int CUDAProcessorBase::createUsmStage(lumoDeviceSurfaceBuffer_t*& current) {
    if (!(procFlags & ProcUSM)) return 0;
    lumoStatus_t ret =
        lumoNppFilterCreate(&hUSM, NPP_UNSHARP_MASK_SOFT, nullptr, maxWidth, maxHeight, current, &dstUSM);
    if (ret == LUMO_OK) {
        cudaMemoryInfo("Created hUSM");
        lumoDeviceSurfaceBuffer_t* inputs[2] = {current, dstUSM};
        ret = lumoMuxCreate(&hUSMMux, inputs, 2, &dstUSMMux);
        if (ret == LUMO_OK) {
            cudaMemoryInfo("Created hUSMMux");
            current = dstUSMMux;
        } else {
            if (info) return InitFailed("lumoMuxCreate hUSMMux failed", ret);
            qWarning("lumoMuxCreate hUSMMux failed: the chain goes on without the unsharp mask");
            lumoNppFilterDestroy(hUSM);
            hUSM = nullptr;
        }
    } else {
        hUSM = nullptr;
        if (info) return InitFailed("lumoImageFilterCreate for USM failed", ret);
        qWarning("lumoImageFilterCreate for USM failed: the chain goes on without the unsharp mask");
    }
    return 0;
}

// The 16-bit export of `current`, the buffer final16Buffer names.
int CUDAProcessorBase::create16BitExport(lumoDeviceSurfaceBuffer_t* current, lumoSurfaceFormat_t expected) {
    lumoSurfaceFormat_t fmt = LUMO_I8;
    final16Buffer = current;
    const lumoStatus_t ret = lumoExportToHostCreate(&hDeviceToHost16Adapter, &fmt, current);
    if (ret != LUMO_OK) return InitFailed("lumoExportToHostCreate for 16 bit data failed", ret);
    cudaMemoryInfo("Created hDeviceToHost16Adapter");
    if (info && fmt != expected)
        qDebug("hDeviceToHost16Adapter returned invalid format = %u", static_cast<unsigned>(fmt));
    return 0;
}

// 16 to 8 bits of `current` into `out`.
int CUDAProcessorBase::create8BitConverter(lumoDeviceSurfaceBuffer_t* current, lumoDeviceSurfaceBuffer_t*& out) {
    lumoBitDepthConverter_t depth{0, false, 8};
    const lumoStatus_t ret = lumoSurfaceConverterCreate(&h16to8Transform, LUMO_BIT_DEPTH_CONVERTER, &depth, maxWidth,
                                                        maxHeight, current, &out);
    if (ret != LUMO_OK) return InitFailed("h16to8Transform failed", ret);
    cudaMemoryInfo("Created h16to8Transform");
    return 0;
}

// The 8-bit RGB export to the host.
int CUDAProcessorBase::create8BitHostExport() {
    lumoSurfaceFormat_t fmt = LUMO_I8;
    const lumoStatus_t ret = lumoExportToHostCreate(&hDeviceToHostAdapter, &fmt, dst8Buffer);
    if (ret != LUMO_OK) return InitFailed("lumoExportToHostCreate failed", ret);
    cudaMemoryInfo("Created hDeviceToHostAdapter");
    if (info && fmt != LUMO_RGB8)
        qDebug("lumoExportToHostCreate returned invalid format = %u", static_cast<unsigned>(fmt));
    return 0;
}

// The export of the 8-bit RGB frame to the viewport's device buffer.
int CUDAProcessorBase::createViewportExport() {
    lumoSurfaceFormat_t fmt = LUMO_I8;
    const lumoStatus_t ret = lumoExportToDeviceCreate(&hExportToDevice, &fmt, dst8Buffer);
    if (ret != LUMO_OK) return InitFailed("lumoExportToDeviceCreate for viewport bitmap failed", ret);
    cudaMemoryInfo("Created hExportToDevice");
    if (info && fmt != LUMO_RGB8)
        qDebug("lumoExportToDeviceCreate for viewport bitmap returned invalid format = %u", static_cast<unsigned>(fmt));
    return 0;
}

// The viewport's device buffer of the largest RGB frame.
int CUDAProcessorBase::createViewportBuffer() {
    const size_t viewportBytes = rgbBytes(maxWidth, maxHeight);
    if (cudaMalloc(&viewportBuffer, viewportBytes) != cudaSuccess) {
        cudaGetLastError();
        viewportBuffer = nullptr;
        return InitFailed("cudaMalloc failed", LUMO_INSUFFICIENT_DEVICE_MEMORY);
    }
    stats[QStringLiteral("totalViewportMemory")] = static_cast<float>(viewportBytes);
    cudaMemoryInfo("Created hGLBuffer");
    return 0;
}

int CUDAProcessorBase::createHistogram(lumoDeviceSurfaceBuffer_t* source) {
    const lumoStatus_t ret =
        lumoHistogramCreate(&hHistogram, LUMO_HISTOGRAM_COMMON, nullptr, 256, maxWidth, maxHeight, source);
    // The pinned result buffer of 256 bins for each of three channels, replacing the previous one.
    try {
        histogramBuffer.reset(static_cast<unsigned*>(LumoAllocator().allocate(3072)));
        std::memset(histogramBuffer.get(), 0, 3072);
    } catch (const std::bad_alloc&) {
        return InitFailed("Cannot allocate memory for histogram", LUMO_INSUFFICIENT_HOST_MEMORY);
    }
    if (ret != LUMO_OK) {
        hHistogram = nullptr;
        return InitFailed("lumoHistogramCreate for histogram failed", ret);
    }
    cudaMemoryInfo("Created hHistogram");
    return LUMO_OK;
}

int CUDAProcessorBase::createJpegEncoder(lumoDeviceSurfaceBuffer_t* source, lumoJpegFormat_t format,
                                         const CUDAProcessorOptions& options) {
    jfifInfo.jpegMode = LUMO_JPEG_SEQUENTIAL_DCT;
    jfifInfo.jpegFmt = format;
    jfifInfo.restartInterval = options.jpegRestartInterval;
    lumoStatus_t ret = lumoJpegEncoderCreate(&hMjpegEncoder, maxWidth, maxHeight, source);
    if (ret != LUMO_OK) return InitFailed("lumoJpegEncoderCreate failed", ret);
    jpegSource = source;
    const size_t bytes = rgbBytes(maxWidth, maxHeight);
    void* stream = nullptr;
    if (bytes > UINT32_MAX || lumoMalloc(&stream, static_cast<unsigned long>(bytes)) != LUMO_OK) {
        jfifInfo.h_Bytestream = nullptr;
        return InitFailed("Cannot allocate memory for JPEG stream", LUMO_INSUFFICIENT_HOST_MEMORY);
    }
    jfifInfo.h_Bytestream = static_cast<unsigned char*>(stream);
    jpegCapacity = static_cast<uint32_t>(bytes);
    jfifInfo.bytestreamSize = jpegCapacity;
    cudaMemoryInfo("Created hMjpegEncoder");
    return LUMO_OK;
}

// CUDAProcessorGray.cpp - monochrome pipeline: chain construction, frame transform and its grey exports
#include "CUDAProcessorGray.h"

#include <helper_jpeg_store.h>

#include <cuda_runtime.h>

#include <QDebug>

#include <chrono>

namespace {

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void currentSize(const lumoDeviceSurfaceBuffer_t* buffer, unsigned& width, unsigned& height)
{
    lumoDeviceSurfaceBufferInfo_t i{};
    if (buffer != nullptr)
        lumoGetDeviceSurfaceBufferInfo(buffer, &i);
    width = i.width;
    height = i.height;
}

}  // namespace

CUDAProcessorGray::CUDAProcessorGray(QObject* parent) : CUDAProcessorBase(parent) {}

CUDAProcessorGray::~CUDAProcessorGray()
{
    QMutexLocker lock(&mut);
    CUDAProcessorGray::freeFilters();
}

void CUDAProcessorGray::freeFilters()
{
    CUDAProcessorBase::freeFilters();
    if (hGrayToRGBTransform != nullptr) {
        lumoSurfaceConverterDestroy(hGrayToRGBTransform);
        hGrayToRGBTransform = nullptr;
        cudaMemoryInfo("Destroyed hGrayToRGBTransform");
    }
    if (hDeviceToHostGrayAdapter != nullptr) {
        lumoExportToHostDestroy(hDeviceToHostGrayAdapter);
        hDeviceToHostGrayAdapter = nullptr;
        cudaMemoryInfo("Destroyed hDeviceToHostGrayAdapter");
    }
    gray8Buffer = nullptr;
}

int CUDAProcessorGray::Init(CUDAProcessorOptions& options)
{
    // One lock for the teardown and the build: no export or frame sees a half-built chain.
    QMutexLocker lock(&mut);
    if (isInit) {
        isInit = false;
        freeFilters();
    }
    if (info)
        qDebug("Initialising CUDAProcessorGray...");
    return initGrayLocked(options);
}

int CUDAProcessorGray::initGrayLocked(CUDAProcessorOptions& options)
{
    if (const int r = initCommon(options, false))
        return r;
    lumoStatus_t ret;
    lumoSurfaceFormat_t fmt = LUMO_I8;

    // G1 raw export.
    ret = lumoExportToHostCreate(&hDeviceToHostRawAdapter, &fmt, srcBuffer);
    if (ret != LUMO_OK)
        return InitFailed("lumoExportToHostCreate for Raw data failed", ret);
    cudaMemoryInfo("Created hDeviceToHostRawAdapter");
    // G2 histogram of the raw buffer.
    if ((ret = static_cast<lumoStatus_t>(createHistogram(srcBuffer))) != LUMO_OK)
        return ret;
    // G3 linearisation.
    ret = static_cast<lumoStatus_t>(
        linearizationCreate(srcBuffer, options, 1.0 / (static_cast<double>(options.whiteLevel) - options.blackLevel)));
    if (ret != LUMO_OK)
        return InitFailed("lumoImageFilterCreate for Linearization Lut failed", ret);
    cudaMemoryInfo("Created hLinearizationLut");
    lumoDeviceSurfaceBuffer_t* current = dstLinearizationLut;
    // G4 linear raw export.
    ret = lumoExportToHostCreate(&hDeviceToHostLinRawAdapter, &fmt, dstLinearizationLut);
    if (ret != LUMO_OK)
        return InitFailed("lumoExportToHostCreate for RAW linearized data failed", ret);
    cudaMemoryInfo("Created hDeviceToHostLinRawAdapter");
    if (info && fmt != LUMO_I16)
        qDebug("hDeviceToHostLinRawAdapter returned invalid format = %u", static_cast<unsigned>(fmt));

    // G5 SAM.
    if (procFlags & ProcSAM) {
        lumoSam16_t sam{options.darkFrame, options.flatFieldGain};
        ret = lumoImageFilterCreate(&hSam, LUMO_SAM16, &sam, maxWidth, maxHeight, current, &dstSam);
        if (ret != LUMO_OK)
            return InitFailed("lumoImageFilterCreate for MAD failed", ret);
        cudaMemoryInfo("Created SAM");
        lumoDeviceSurfaceBuffer_t* inputs[2] = {current, dstSam};
        ret = lumoMuxCreate(&hSamMux, inputs, 2, &dstSamMux);
        if (ret != LUMO_OK)
            return InitFailed("lumoMuxCreate hSamMux failed", ret);
        cudaMemoryInfo("Created hSamMux");
        current = dstSamMux;
    }
    // G6 bad-pixel correction.
    if (procFlags & ProcBPC) {
        lumoBayerPattern_t pattern = options.bayerPattern;
        ret = lumoImageFilterCreate(&hBpc, LUMO_BAD_PIXEL_CORRECTION_5X5, &pattern, maxWidth, maxHeight, current,
                                    &dstBpc);
        if (ret != LUMO_OK)
            return InitFailed("lumoImageFilterCreate for MAD failed", ret);
        cudaMemoryInfo("Created BPC");
        lumoDeviceSurfaceBuffer_t* inputs[2] = {current, dstBpc};
        ret = lumoMuxCreate(&hBpcMux, inputs, 2, &dstBpcMux);
        if (ret != LUMO_OK)
            return InitFailed("lumoMuxCreate hBpcMux failed", ret);
        cudaMemoryInfo("Created hBpcMux");
        current = dstBpcMux;
    }
    // G7 wavelet denoise.
    if (procFlags & ProcDenoise) {
        ret = lumoDenoiseCreate(&hDenoise, LUMO_I16, &options.denoiseStatic, maxWidth, maxHeight, current, &dstDenoise);
        if (ret != LUMO_OK)
            return InitFailed("lumoDenoiseCreate failed", ret);
        cudaMemoryInfo("Created hDenoise");
        lumoDeviceSurfaceBuffer_t* inputs[2] = {current, dstDenoise};
        ret = lumoMuxCreate(&hDenoiseMux, inputs, 2, &dstDenoiseMux);
        if (ret != LUMO_OK)
            return InitFailed("lumoMuxCreate failed", ret);
        cudaMemoryInfo("Created hDenoiseMux");
        current = dstDenoiseMux;
    }
    // G8 NLM.
    if (procFlags & ProcNLM) {
        ret = lumoImageFilterCreate(&hNLM, LUMO_NLM_DENOISER, nullptr, maxWidth, maxHeight, current, &dstNLM);
        if (ret != LUMO_OK)
            return InitFailed("lumoImageFilterCreate for NLM denoise failed", ret);
        cudaMemoryInfo("Created hNLM");
        lumoDeviceSurfaceBuffer_t* inputs[2] = {current, dstNLM};
        ret = lumoMuxCreate(&hNlmMux, inputs, 2, &dstNlmMux);
        if (ret != LUMO_OK)
            return InitFailed("lumoMuxCreate for NLM failed", ret);
        current = dstNlmMux;
    }
    // G9 output table.
    ret = lumoImageFilterCreate(&hOutLut, LUMO_LUT_16_16, &outLut, maxWidth, maxHeight, current, &dstOutLut);
    if (ret != LUMO_OK)
        return InitFailed("lumoImageFilterCreate for Output lut failed", ret);
    cudaMemoryInfo("Created hOutLut");
    current = dstOutLut;
    // G10 unsharp mask; without it (or its mux) the chain goes on from the output table.
    if (procFlags & ProcUSM) {
        ret = lumoNppFilterCreate(&hUSM, NPP_UNSHARP_MASK_SOFT, nullptr, maxWidth, maxHeight, current, &dstUSM);
        if (ret == LUMO_OK) {
            cudaMemoryInfo("Created hUSM");
            lumoDeviceSurfaceBuffer_t* inputs[2] = {current, dstUSM};
            ret = lumoMuxCreate(&hUSMMux, inputs, 2, &dstUSMMux);
            if (ret == LUMO_OK) {
                cudaMemoryInfo("Created hUSMMux");
                current = dstUSMMux;
            } else {
                if (info)
                    return InitFailed("lumoMuxCreate hUSMMux failed", ret);
                qWarning("lumoMuxCreate hUSMMux failed: the chain goes on without the unsharp mask");
                lumoNppFilterDestroy(hUSM);
                hUSM = nullptr;
            }
        } else {
            hUSM = nullptr;
            if (info)
                return InitFailed("lumoImageFilterCreate for USM failed", ret);
            qWarning("lumoImageFilterCreate for USM failed: the chain goes on without the unsharp mask");
        }
    }
    // G11 16-bit export.
    final16Buffer = current;
    ret = lumoExportToHostCreate(&hDeviceToHost16Adapter, &fmt, current);
    if (ret != LUMO_OK)
        return InitFailed("lumoExportToHostCreate for 16 bit data failed", ret);
    cudaMemoryInfo("Created hDeviceToHost16Adapter");
    if (info && fmt != LUMO_I16)
        qDebug("hDeviceToHost16Adapter returned invalid format = %u", static_cast<unsigned>(fmt));
    // G12 16 to 8 bits.
    lumoBitDepthConverter_t depth{0, false, 8};
    ret = lumoSurfaceConverterCreate(&h16to8Transform, LUMO_BIT_DEPTH_CONVERTER, &depth, maxWidth, maxHeight, current,
                                     &gray8Buffer);
    if (ret != LUMO_OK)
        return InitFailed("h16to8Transform failed", ret);
    cudaMemoryInfo("Created h16to8Transform");
    // G13 grey export.
    ret = lumoExportToHostCreate(&hDeviceToHostGrayAdapter, &fmt, gray8Buffer);
    if (ret != LUMO_OK)
        return InitFailed("hDeviceToHostGrayAdapter failed", ret);
    cudaMemoryInfo("Created hDeviceToHostGrayAdapter");
    if (info && fmt != LUMO_I8)
        qDebug("hDeviceToHostGrayAdapter returned invalid format = %u", static_cast<unsigned>(fmt));
    // G14 grey to RGB.
    ret = lumoSurfaceConverterCreate(&hGrayToRGBTransform, LUMO_GRAY_TO_GRAY_RGB, &depth, maxWidth, maxHeight,
                                     gray8Buffer, &dst8Buffer);
    if (ret != LUMO_OK)
        return InitFailed("hGrayToRGBTransform failed", ret);
    cudaMemoryInfo("Created hGrayToRGBTransform");
    // G15 8-bit export.
    ret = lumoExportToHostCreate(&hDeviceToHostAdapter, &fmt, dst8Buffer);
    if (ret != LUMO_OK)
        return InitFailed("lumoExportToHostCreate failed", ret);
    cudaMemoryInfo("Created hDeviceToHostAdapter");
    if (info && fmt != LUMO_RGB8)
        qDebug("lumoExportToHostCreate returned invalid format = %u", static_cast<unsigned>(fmt));
    // G16 viewport export.
    ret = lumoExportToDeviceCreate(&hExportToDevice, &fmt, dst8Buffer);
    if (ret != LUMO_OK)
        return InitFailed("lumoExportToDeviceCreate for viewport bitmap failed", ret);
    cudaMemoryInfo("Created hExportToDevice");
    if (info && fmt != LUMO_RGB8)
        qDebug("lumoExportToDeviceCreate for viewport bitmap returned invalid format = %u", static_cast<unsigned>(fmt));
    // G17 NV12 and YCbCr 4:2:0 of the RGB image.
    ret = lumoSDIExportToHostCreate(&hSdiNV12, LUMO_NV12_BT_601, nullptr, maxWidth, maxHeight, dst8Buffer);
    if (ret == LUMO_OK)
        ret = lumoSDIExportToHostCreate(&hSdiYuv, LUMO_YCBCR420_BT_709, nullptr, maxWidth, maxHeight, dst8Buffer);
    if (ret != LUMO_OK)
        return InitFailed("lumoSDIExportToHostCreate failed", ret);
    ret = lumoSDIExportToDeviceCreate(&hSdiNV12Device, LUMO_NV12_BT_601, nullptr, maxWidth, maxHeight, dst8Buffer);
    if (ret == LUMO_OK)
        ret = lumoSDIExportToDeviceCreate(&hSdiYuvDevice, LUMO_YCBCR420_BT_709, nullptr, maxWidth, maxHeight,
                                          dst8Buffer);
    if (ret != LUMO_OK)
        return InitFailed("lumoSDIExportToDeviceCreate failed", ret);
    // G18 viewport buffer.
    const size_t viewportBytes = static_cast<size_t>((maxWidth + 3u) & ~3u) * maxHeight * 3u;
    if (cudaMalloc(&viewportBuffer, viewportBytes) != cudaSuccess) {
        cudaGetLastError();
        viewportBuffer = nullptr;
        return InitFailed("cudaMalloc failed", LUMO_INSUFFICIENT_DEVICE_MEMORY);
    }
    stats[QStringLiteral("totalViewportMemory")] = static_cast<float>(viewportBytes);
    cudaMemoryInfo("Created hGLBuffer");
    // G19 greyscale JPEG encoder, only with its flag.
    if (procFlags & ProcGrayJpeg) {
        if ((ret = static_cast<lumoStatus_t>(createJpegEncoder(gray8Buffer, LUMO_GRAYSCALE, options))) != LUMO_OK)
            return ret;
    }

    reportMemory();
    size_t extra = 0;
    for (auto* h : {hGrayToRGBTransform}) {
        size_t bytes = 0;
        if (h != nullptr && lumoSurfaceConverterGetAllocatedGpuMemorySize(h, &bytes) == LUMO_OK)
            extra += bytes;
    }
    size_t bytes = 0;
    if (hLinearizationLut != nullptr && lumoImageFiltersGetAllocatedGpuMemorySize(hLinearizationLut, &bytes) == LUMO_OK)
        extra += bytes;
    stats[QStringLiteral("allocatedMem")] += static_cast<float>(extra);
    emit initialized(QString());
    isInit = true;
    return 0;
}

int CUDAProcessorGray::Transform(GPUImage<unsigned char>* image, CUDAProcessorOptions& options)
{
    {
        QMutexLocker lock(&mut);
        if (image == nullptr) {
            errStr = QStringLiteral("Got null pointer data");
            lastStatus = LUMO_INVALID_VALUE;
            return LUMO_INVALID_VALUE;
        }
        if (!isInit)
            return lastStatus;
        const int ret = transformGrayLocked(image, options);
        if (ret != 0)
            return ret;
        // The exports write the statistics under this mutex too: publish before releasing it.
        publishStats();
    }
    emit finished();
    return 0;
}

int CUDAProcessorGray::transformGrayLocked(GPUImage<unsigned char>* image, CUDAProcessorOptions& options)
{
    const int64_t started = steadyNs();
    errStr.clear();
    lastStatus = LUMO_OK;
    lumoGpuTimerStruct* timer = nullptr;
    float gpuTotal = 0.0f;
    if (info && lumoGpuTimerCreate(&timer) != LUMO_OK)
        timer = nullptr;
    for (const char* key : {"hHostToDeviceAdapter", "hRawUnpacker", "hSam", "hBpc", "hWhiteBalance", "hDebayer",
                            "hDenoise", "hOutLut", "h16to8Transform", "hCrop", "hDeviceToHostAdapter",
                            "hExportToDevice", "hMjpegEncoder", "totalTime", "totalFps", "totalGPUTime",
                            "totalGPUCPUTime"})
        stats[QString::fromLatin1(key)] = -1;
    auto start = [&]() {
        if (info && timer != nullptr)
            lumoGpuTimerStart(timer);
    };

    const unsigned width = image->width, height = image->height;
    if (width > maxWidth || height > maxHeight)
        return TransformFailed("Unsupported image size", LUMO_INVALID_FORMAT, timer);
    stats[QStringLiteral("inputWidth")] = static_cast<float>(width);
    stats[QStringLiteral("inputHeight")] = static_cast<float>(height);

    lumoStatus_t ret;
    start();
    if (hHostToDeviceAdapter != nullptr) {
        ret = lumoImportFromDeviceCopy(hHostToDeviceAdapter, image->data.get(), width, image->pitch, height);
        if (ret != LUMO_OK)
            return TransformFailed("lumoImportFromHostCopy failed", ret, timer);
        stageTime(timer, "hHostToDeviceAdapter", gpuTotal);
    } else {
        // The source pitch of packed rows follows the packing, as in the colour pipeline.
        const unsigned rounded = (width + 7u) & ~7u;
        unsigned pitch = 0;
        switch (static_cast<int>(options.rawFormat)) {
        case 2: pitch = static_cast<unsigned>(rounded * 1.25); break;
        case 0:
        case 1:
        case 3:
        case 4: pitch = static_cast<unsigned>(rounded * 1.5); break;
        default: pitch = 0; break;
        }
        ret = lumoRawImportFromDeviceDecode(hRawUnpacker, image->data.get(), pitch, width, height);
        if (ret != LUMO_OK)
            return TransformFailed("lumoRawUnpackerDecode failed", ret, timer);
        stageTime(timer, "hRawUnpacker", gpuTotal);
    }

    // Linearisation with the frame's gain in its table.
    start();
    const double scale = options.wbGain / (static_cast<double>(options.whiteLevel) - options.blackLevel);
    if (linearTable == &lut8)
        InitLut(lut8, options.blackLevel, scale, options.linearizationCurve);
    else if (linearTable == &lut10)
        InitLut(lut10, options.blackLevel, scale, options.linearizationCurve);
    else if (linearTable == &lut12)
        InitLut(lut12, options.blackLevel, scale, options.linearizationCurve);
    else
        InitLut(lut16, options.blackLevel, scale, options.linearizationCurve);
    ret = lumoImageFiltersTransform(hLinearizationLut, linearTable, width, height);
    if (ret != LUMO_OK && info)
        return TransformFailed("lumoImageFiltersTransform for Linearization Lut failed", ret, timer);
    stageTime(timer, "hLinearizationLut", gpuTotal);

    if (hSam != nullptr && hSamMux != nullptr) {
        if (options.enableSAM) {
            start();
            lumoSam16_t sam{options.darkFrame, options.flatFieldGain};
            ret = lumoImageFiltersTransform(hSam, &sam, width, height);
            if (ret != LUMO_OK && info)
                return TransformFailed("lumoImageFiltersTransform for SAM failed", ret, timer);
            stageTime(timer, "hSAM", gpuTotal);
            chooseMux(hSamMux, 1);
        } else {
            stats[QStringLiteral("hSAM")] = -1;
            chooseMux(hSamMux, 0);
        }
    }
    if (hBpc != nullptr && hBpcMux != nullptr) {
        if (options.enableBPC) {
            start();
            lumoBayerPattern_t pattern = options.bayerPattern;
            ret = lumoImageFiltersTransform(hBpc, &pattern, width, height);
            if (ret != LUMO_OK && info)
                return TransformFailed("lumoImageFiltersTransform for BPC failed", ret, timer);
            stageTime(timer, "hBpc", gpuTotal);
            chooseMux(hBpcMux, 1);
        } else {
            stats[QStringLiteral("hBpc")] = -1;
            chooseMux(hBpcMux, 0);
        }
    }
    if (hDenoise != nullptr && hDenoiseMux != nullptr) {
        if (options.enableDenoise) {
            start();
            lumoDenoiseParameters_t params = options.denoiseParams;
            ret = lumoDenoiseTransform(hDenoise, &params, width, height);
            if (ret != LUMO_OK && info)
                return TransformFailed("lumoDenoiseTransform failed", ret, timer);
            chooseMux(hDenoiseMux, 1);
            stageTime(timer, "hDenoise", gpuTotal);
        } else {
            stats[QStringLiteral("hDenoise")] = -1;
            chooseMux(hDenoiseMux, 0);
        }
    }
    if (hNLM != nullptr) {
        if (options.enableNLM && (options.nlmBlurRadius & 1u) && (options.nlmSearchRadius & 1u) &&
            options.nlmCoefficient != 0) {
            start();
            lumoNlmDenoiser_t nlm{options.nlmBlurRadius, options.nlmSearchRadius, options.nlmCoefficient};
            ret = lumoImageFiltersTransform(hNLM, &nlm, width, height);
            if (ret != LUMO_OK)
                return TransformFailed("NLM denoiser failed", ret, timer);
            stageTime(timer, "hNLM", gpuTotal);
            chooseMux(hNlmMux, 1);
        } else {
            chooseMux(hNlmMux, 0);
        }
    }
    start();
    ret = lumoImageFiltersTransform(hOutLut, &outLut, width, height);
    if (ret != LUMO_OK)
        return TransformFailed("lumoImageFiltersTransform for output Lut failed", ret, timer);
    stageTime(timer, "hOutLut", gpuTotal);
    if (hUSM != nullptr && hUSMMux != nullptr) {
        if (options.enableUSM) {
            start();
            lumoNPPUnsharpMaskFilter_t usm{options.usmAmount, options.usmSigma, 0.5f, 5.0f, 4, -2.0f, 0.0f};
            ret = lumoNppFilterTransform(hUSM, width, height, &usm);
            if (ret != LUMO_OK)
                return TransformFailed("lumoImageFiltersTransform for USM failed", ret, timer);
            chooseMux(hUSMMux, 1);
            stageTime(timer, "hUSM", gpuTotal);
        } else {
            stats[QStringLiteral("hUSM")] = -1;
            chooseMux(hUSMMux, 0);
        }
    }
    start();
    lumoBitDepthConverter_t depth{0, false, 8};
    ret = lumoSurfaceConverterTransform(h16to8Transform, &depth, width, height);
    if (ret != LUMO_OK)
        return TransformFailed("h16to8Transform transform failed", ret, timer);
    stageTime(timer, "h16to8Transform", gpuTotal);
    // Histogram of the raw frame (one channel).
    if (options.enableHistogram && hHistogram != nullptr) {
        start();
        ret = lumoHistogramCalculate(hHistogram, nullptr, 0, 0, width, height, histogramBuffer.get());
        if (ret != LUMO_OK)
            return TransformFailed("lumoHistogramsCalculate for histogram failed", ret, timer);
        stageTime(timer, "hHistogram", gpuTotal);
    }
    start();
    ret = lumoSurfaceConverterTransform(hGrayToRGBTransform, &depth, width, height);
    if (ret != LUMO_OK)
        return TransformFailed("hGrayToRGBTransform transform failed", ret, timer);
    stageTime(timer, "hGrayToRGBTransform", gpuTotal);

    // Viewport copy, waited for by a blocking read-back; its failure never fails the frame.
    start();
    ret = lumoExportToDeviceCopy(hExportToDevice, viewportBuffer, width, width * 3u, height, nullptr);
    if (ret != LUMO_OK && info)
        qDebug("lumoExportToDeviceCopy failed, ret = %d", static_cast<int>(ret));
    unsigned char probe = 0;
    if (cudaMemcpy(&probe, viewportBuffer, 1, cudaMemcpyDeviceToHost) != cudaSuccess)
        cudaGetLastError();
    stageTime(timer, "hExportToDevice", gpuTotal);

    if (info) {
        if (cudaDeviceSynchronize() != cudaSuccess)
            cudaGetLastError();
        stats[QStringLiteral("totalGPUCPUTime")] = static_cast<float>(static_cast<double>(steadyNs() - started) / 1e6);
        stats[QStringLiteral("totalGPUTime")] = gpuTotal;
    }
    if (timer != nullptr)
        lumoGpuTimerDestroy(timer);
    return 0;
}

int CUDAProcessorGray::export8bitData(void* dstPtr, bool rgb)
{
    QMutexLocker lock(&mut);
    if (!isInit || hDeviceToHostAdapter == nullptr || hDeviceToHostGrayAdapter == nullptr)
        return LUMO_UNKNOWN_ERROR;
    unsigned w = 0, h = 0;
    currentSize(dst8Buffer, w, h);
    lumoExportParameters_t none{LUMO_CONVERT_NONE};
    const lumoStatus_t ret =
        rgb ? lumoExportToHostCopy(hDeviceToHostAdapter, dstPtr, w, ((w + 3u) / 4u) * 12u, h, &none)
            : lumoExportToHostCopy(hDeviceToHostGrayAdapter, dstPtr, w, (w + 3u) & ~3u, h, &none);
    if (ret != LUMO_OK)
        return TransformFailed("lumoExportToHostCopy for 8 bit data failed", ret, nullptr);
    return 0;
}

int CUDAProcessorGray::exportJPEGData(void* dstPtr, unsigned quality, unsigned& size)
{
    QMutexLocker lock(&mut);
    stats[QStringLiteral("hMjpegEncoder")] = -1;
    if (!isInit || hMjpegEncoder == nullptr) {
        size = 0;
        return LUMO_INVALID_HANDLE;
    }
    unsigned w = 0, h = 0;
    currentSize(gray8Buffer, w, h);
    jfifInfo.width = w;
    jfifInfo.height = h;
    jfifInfo.bytestreamSize = jpegCapacity;
    lumoStatus_t ret = lumoJpegEncode(hMjpegEncoder, quality, &jfifInfo);
    if (ret != LUMO_OK)
        return TransformFailed("lumoJpegEncode failed", ret, nullptr);
    ret = lumoJfifStoreToMemory(static_cast<unsigned char*>(dstPtr), &size, &jfifInfo);
    if (ret != LUMO_OK)
        return TransformFailed("lumoJpegEncode failed", ret, nullptr);
    return 0;
}

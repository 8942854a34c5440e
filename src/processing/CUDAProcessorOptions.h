// CUDAProcessorOptions.h - the record that says how a frame is processed, handed from the control server to the pipeline
#pragma once

#include "Globals.h"

#include <lumoSDK.h>

#include <QString>

#include <cstdint>
#include <vector>

// A plain value type: copying copies the strings and the curve, pointers are borrowed as they are.
// Fields read by Init take effect at the next Init, fields read by Transform at the next frame.
struct CUDAProcessorOptions {
    CUDAProcessorOptions() {
        Globals::initDenoiseParams(denoiseStatic);
        denoiseParams.dwtLevels = 0;
        for (int c = 0; c < 3; ++c) {
            denoiseParams.enhance[c] = 1.0f;
            denoiseParams.threshold[c] = 0.0f;
        }
        for (auto& level : denoiseParams.thresholdPerLevel)
            for (float& t : level) t = 1.0f;
    }

    uint32_t roiWidth = 0;  // width of the camera's region of interest (the frames that arrive)
    uint32_t roiHeight = 0;
    int32_t bFrames = 0;  // B-frames of the streaming encoder
    int32_t gpuId = -1;  // CUDA device index; -1: none chosen (device 0 is used)
    bool packedRaw = false;  // frames are packed 10/12-bit raw data unpacked on the device
    uint32_t maxWidth = 0;  // largest frame the pipeline is built for
    uint32_t maxHeight = 0;
    lumoSurfaceFormat_t surfaceFmt = static_cast<lumoSurfaceFormat_t>(5);  // format of the imported frame
    uint16_t blackLevel = 0;  // sensor black level, input sample units
    uint16_t whiteLevel = 65535;  // sensor saturation level, input sample units
    std::vector<uint16_t> linearizationCurve;  // input value per table entry; empty: the entry's index
    lumoDebayerType_t debayerType = LUMO_MG;
    lumoBayerPattern_t bayerPattern = LUMO_BAYER_BGGR;
    lumoRawFormat_t rawFormat = LUMO_MONOCHROME_12_BIT_PACKED;
    VideoCodec outFormat = vcNone;
    int32_t jpegQuality = 90;
    uint32_t jpegRestartInterval = 16;
    lumoJpegFormat_t jpegFormat = LUMO_420;
    int32_t bitrate = 0;
    QString ffmpegCmd;  // extra encoder options ("Record/Cmd")
    float wbRed = 1.0f;
    float wbGreen = 1.0f;
    float wbBlue = 1.0f;
    float temperature = 6504.0f;  // kelvin of the current white balance
    float tint = 0.0f;
    float wbGain = 1.0f;  // common gain of the four Bayer channels, per frame
    float* flatFieldGain = nullptr;  // one gain per pixel; borrowed
    uint16_t* darkFrame = nullptr;  // one sample per pixel; borrowed
    bool enableSAM = false;
    float saturation = 1.0f;
    float usmSigma = 0.5f;
    float usmAmount = 1.0f;
    bool enableUSM = true;
    bool enableHistogram = true;
    bool enableBayerDenoise = false;
    lumoDenoiseParameters_t bayerDenoiseParams{};
    lumoDenoiseStaticParameters_t bayerDenoiseStatic{};
    lumoRGBLut_3D_t cubeLut{};
    bool enableCubeLut = false;
    lumoBaseColorCorrection_t colorCorrection{};
    bool enableDenoise = true;
    lumoDenoiseParameters_t denoiseParams{};
    lumoDenoiseStaticParameters_t denoiseStatic{};
    bool enableBPC = false;
    float* mapX = nullptr;  // lens-correction remap maps (not used by the pipeline)
    float* mapY = nullptr;
    int32_t mapWidth = 0;
    int32_t mapHeight = 0;
    bool enableRemap = false;
    QString guid;  // "GUID" of the recording's side file
    bool enableNLM = false;
    uint16_t nlmBlurRadius = 0;  // odd
    uint16_t nlmSearchRadius = 0;  // odd
    uint32_t nlmCoefficient = 0;  // non-zero
    bool enableBilateral = false;
    uint16_t bilateralSize = 3;  // odd window size in pixels
    float sigmaSpace = 5.0f;
    float sigmaRange = 5000.0f;  // 16-bit sample units
};

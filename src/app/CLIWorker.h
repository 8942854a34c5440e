// CLIWorker.h - the control server of quorvex_cli: camera, options and commands; here its white balance and output gamma
#pragma once

#include <GPUCameraBase.h>

#include <QObject>
#include <QSharedPointer>
#include <QVector>

#include <lumoSDK.h>

class CUDAProcessorBase;

class CLIWorker : public QObject {
    Q_OBJECT
public:
    // Output gamma of the processed image (setting "Common/Gamma"); other values act as sRGB.
    enum OutputGamma : int {
        ogLinear = 0,   // 16-bit linear
        ogSRGB = 1,     // sRGB encoding
        ogSRGB_ACR = 2, // sRGB encoding followed by the default ACR3 tone curve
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
    static bool tempTintFromNeutral(QSharedPointer<GPUCameraBase> camera, float& temperature, float& tint,
                                    float r, float g, float b);

    // Copies the output gamma table of `gamma` (linear, sRGB with the ACR3 curve, or sRGB for
    // any other value) into the GPU processor's output table while holding its processing
    // mutex, so no frame is transformed meanwhile. Nothing happens without a GPU processor.
    void setGamma(OutputGamma gamma);
    static void setGamma(CUDAProcessorBase* processor, OutputGamma gamma);

    // The GPU processor of the processing thread; null while there is none.
    CUDAProcessorBase* gpuProcessor = nullptr;

    // The output gamma tables, process-wide; all zero until the first CLIWorker is made.
    static QVector<unsigned short> gammaLin;
    static QVector<unsigned short> gammaSRGB;
    static QVector<unsigned short> gammaSRGB_ACR;
};

// GPUCameraBase.cpp - the abstract camera: defaults, format table, statistics and stored parameters
#include "GPUCameraBase.h"

#include <QMutexLocker>

GPUCameraBase::GPUCameraBase() { qRegisterMetaType<GPUCameraBase::cmrCameraState>("GPUCameraBase::cmrCameraState"); }

GPUCameraBase::~GPUCameraBase() {
    // A subclass ends its thread before it goes; a thread still running here would abort the process.
    if (cameraThread.isRunning()) {
        cameraThread.quit();
        cameraThread.wait();
    }
}

void GPUCameraBase::setState(cmrCameraState newState) {
    state.store(newState);
    emit stateChanged(newState);
}

void GPUCameraBase::getRoi(QRect& rect) { rect = QRect(roi.x, roi.y, roi.width, roi.height); }

bool GPUCameraBase::setRoi(const QRect&) { return false; }

void GPUCameraBase::getBinning(int& x, int& y) {
    x = binningX;
    y = binningY;
}

bool GPUCameraBase::setBinning(int, int) { return false; }

void GPUCameraBase::getDecimation(int& x, int& y) {
    x = decimationX;
    y = decimationY;
}

bool GPUCameraBase::setDecimation(int, int) { return false; }

void GPUCameraBase::getCameraPrameters(CameraParameters& p) {
    p.id = serial;
    getRoi(p.roi);
    getBinning(p.binningX, p.binningY);
    getDecimation(p.decimationX, p.decimationY);
    p.fps = fps;
    float value = 0.0f;
    if (getParameter(prmExposure, value)) p.exposure = value;
    if (getParameter(prmGain, value)) p.gain = value;
    if (processor != nullptr) {
        const FrameProcessor::CalibrationState c = processor->calibrationState();
        p.r = c.r;
        p.g = c.g;
        p.b = c.b;
        p.temp = c.temp;
        p.tint = c.tint;
        p.darkFrameFile = darkFrameFile;
        p.flatFieldFile = flatFieldFile;
        p.enableBPC = c.enableBPC;
        p.enableSAM = c.enableSAM;
    }
    p.imageFormat = imageFormat;
    p.url = url;
}

void GPUCameraBase::setCameraPrameters(const CameraParameters&) {}

bool GPUCameraBase::setImageFormat(cmrImageFormat) { return false; }

unsigned GPUCameraBase::getCameraCount() const { return 0; }

QString GPUCameraBase::getCameraName(unsigned index) const { return QString("%1").arg(index); }

namespace {

struct FormatRow {
    const char* name;
    int bits;
    lumoRawFormat_t raw;
};

// Indexed by cmrImageFormat 0..9.
const FormatRow kFormats[10] = {
    {"8 bpp", 8, LUMO_MONOCHROME_12_BIT_PACKED},
    {"10 bpp", 10, LUMO_MONOCHROME_12_BIT_PACKED},
    {"10 bpp packed", 10, LUMO_MONOCHROME_10_BIT_PACKED},
    {"10g160 bpp packed", 10, LUMO_MONOCHROME_12_BIT_PACKED},
    {"10 bpp GE", 10, LUMO_MONOCHROME_10_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT},
    {"12 bpp", 12, LUMO_MONOCHROME_12_BIT_PACKED},
    {"12 bpp packed", 12, LUMO_MONOCHROME_12_BIT_PACKED},
    {"12 bpp GE", 12, LUMO_MONOCHROME_12_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT},
    {"12g192 bpp packed", 12, LUMO_MONOCHROME_12_BIT_PACKED},
    {"16 bpp", 16, LUMO_MONOCHROME_12_BIT_PACKED},
};

}  // namespace

QString GPUCameraBase::getFormatName(cmrImageFormat format) {
    if (format < cmrFmt8 || format > cmrFmt16) return QStringLiteral("Unsupported format");
    return QString::fromLatin1(kFormats[format].name);
}

int GPUCameraBase::getBpp(cmrImageFormat format) {
    if (format < cmrFmt8 || format > cmrFmt16) return 0;
    return kFormats[format].bits;
}

lumoRawFormat_t GPUCameraBase::rawFormatOf(cmrImageFormat format) {
    if (format < cmrFmt8 || format > cmrFmt16) return LUMO_MONOCHROME_12_BIT_PACKED;
    return kFormats[format].raw;
}

bool GPUCameraBase::GetStatistics(cmrCameraStatistic key, unsigned long& value) {
    QMutexLocker lock(&mutex);
    auto it = statistics.constFind(key);
    if (it == statistics.constEnd()) return false;
    value = static_cast<unsigned long>(it.value());
    return true;
}

void GPUCameraBase::updateAEAGOptions(const AEAGOptions& options) {
    QMutexLocker lock(&mutex);
    aeagOptions = options;
    aeagOptions.cameraId = serial;
}

AEAGOptions GPUCameraBase::getAEAGOptions() {
    QMutexLocker lock(&mutex);
    return aeagOptions;
}

void GPUCameraBase::setFrameProcessor(FrameProcessor* p) {
    QMutexLocker lock(&mutex);
    processor = p;
}

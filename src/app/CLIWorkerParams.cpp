// CLIWorkerParams.cpp - the commands "get_parameter" and "set_parameter": white balance, camera
// parameters, region and image-format changes, the dark-frame and flat-field switch, auto
// exposure options and results, and the preset hooks
#include "CLIWorker.h"

#include "processing/FFCReader.h"
#include "processing/FPNReader.h"
#include "recording/RawProcessor.h"

#include <QDebug>
#include <QJsonArray>

#include <cmath>

#include "AppJSonStorage.h"

namespace {

// A JSON number as it is, a string read as a number (0 when it is not one), true 1, false 0,
// anything else 0.
double getNumber(const QJsonValue& v) {
    if (v.isDouble()) return v.toDouble();
    if (v.isString()) return v.toString().toDouble();
    if (v.isBool()) return v.toBool() ? 1.0 : 0.0;
    return 0.0;
}

// Image formats read as packed data on the device.
bool PackedFormat(int format) { return format == 2 || format == 4 || format == 6 || format == 7; }

QString RoiText(const QRect& r) {
    return QStringLiteral("%1 %2 %3 %4").arg(r.left()).arg(r.top()).arg(r.width()).arg(r.height());
}

// Four integers separated by single blanks; false for any other text.
bool StrictRoi(const QString& text, qint64 v[4]) {
    const QStringList parts = text.split(QLatin1Char(' '));
    if (parts.size() != 4) return false;
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = parts[i].toInt(&ok, 10);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

QRect CLIWorker::getRoiFromString(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(' '));
    if (parts.size() != 4) return QRect();
    const int left = parts[0].toInt(nullptr, 10), top = parts[1].toInt(nullptr, 10);
    const int width = parts[2].toInt(nullptr, 10), height = parts[3].toInt(nullptr, 10);
    return QRect(QPoint(left, top), QPoint(left + width - 1, top + height - 1));
}

// ---------------------------------------------------------------- get_parameter

QJsonObject CLIWorker::get_parameter(const QStringList& names) {
    QJsonObject reply;
    reply.insert(QStringLiteral("cmd"), QStringLiteral("get_parameter"));
    const bool camera = !mCamera.isNull();
    auto stat = [this](const char* key) {
        bool ok = false;
        const float v = mStatistics.value(QString::fromLatin1(key)).toString().toFloat(&ok);
        return ok ? double(v) : 0.0;
    };
    CameraParameters params;
    AEAGOptions aeag;
    if (camera) {
        mCamera->getCameraPrameters(params);
        aeag = mCamera->getAEAGOptions();
    }
    for (const QString& name : names) {
        if (name == QLatin1String("temp")) {
            reply.insert(name, double(mOptions.temperature));
        } else if (name == QLatin1String("tint")) {
            reply.insert(name, double(mOptions.tint));
        } else if (name == QLatin1String("saturation")) {
            reply.insert(name, (double(mOptions.saturation) - 1.0) * 100.0);
        } else if (name == QLatin1String("fps")) {
            reply.insert(name, stat("statCurrFps100") / 100.0);
        } else if (name == QLatin1String("exposure")) {
            reply.insert(name, stat("exposure"));
        } else if (name == QLatin1String("gain")) {
            reply.insert(name, stat("gain"));
        } else if (name == QLatin1String("rgb")) {
            reply.insert(name, QStringLiteral("%1 %2 %3")
                                   .arg(double(mOptions.wbRed))
                                   .arg(double(mOptions.wbGreen))
                                   .arg(double(mOptions.wbBlue)));
        } else if (name == QLatin1String("roi")) {
            reply.insert(name, camera ? RoiText(params.roi) : QString());
        } else if (name == QLatin1String("recordOutPath")) {
            reply.insert(name, mOutPath);
        } else if (name == QLatin1String("ffmpeg_cmd")) {
            reply.insert(name, mEncoderCmd);
        } else if (!camera) {
            continue;
        } else if (name == QLatin1String("enableBPC")) {
            reply.insert(name, params.enableBPC);
        } else if (name == QLatin1String("enableSAM")) {
            reply.insert(name, params.enableSAM);
        } else if (name == QLatin1String("imageFormat")) {
            reply.insert(name, int(mCamera->imageFormat));
        } else if (name == QLatin1String("availableImageFormats")) {
            QStringList formats;
            for (GPUCameraBase::cmrImageFormat f : mCamera->availableImageFormats) formats << QString::number(int(f));
            reply.insert(name, formats.join(QLatin1Char(',')));
        } else if (name == QLatin1String("enableAEAG")) {
            reply.insert(name, aeag.enableAEAG);
        } else if (name == QLatin1String("maxExposure")) {
            reply.insert(name, double(aeag.maxExposure));
        } else if (name == QLatin1String("maxGainDb")) {
            reply.insert(name, double(aeag.maxGainDb));
        } else if (name == QLatin1String("meteringMode")) {
            reply.insert(name, aeag.meteringMode);
        }
    }
    return reply;
}

// ---------------------------------------------------------------- set_parameter

QJsonObject CLIWorker::set_parameter(const QJsonObject& request) {
    if (mCamera.isNull() || mProcessor == nullptr) return QJsonObject();
    QJsonObject reply;
    reply.insert(QStringLiteral("cmd"), QStringLiteral("set_parameter"));
    auto has = [&](const char* key) {
        return request.contains(QString::fromLatin1(key));
    };
    auto value = [&](const char* key) {
        return request.value(QString::fromLatin1(key));
    };
    auto echo = [&](const char* key) {
        reply.insert(QString::fromLatin1(key), value(key));
    };
    bool whiteBalance = false;

    if (has("temp")) {
        mOptions.temperature = float(getNumber(value("temp")));
        whiteBalance = true;
        echo("temp");
    }
    if (has("tint")) {
        mOptions.tint = float(getNumber(value("tint")));
        whiteBalance = true;
        echo("tint");
    }
    if (has("saturation")) {
        const float v = float(getNumber(value("saturation")));
        mOptions.saturation = v > 100.0f ? 2.0f : (v > -100.0f ? v / 100.0f + 1.0f : 0.0f);
        echo("saturation");
    }
    const struct {
        const char* key;
        float CUDAProcessorOptions::*field;
    } gains[] = {{"r", &CUDAProcessorOptions::wbRed},
                 {"g", &CUDAProcessorOptions::wbGreen},
                 {"b", &CUDAProcessorOptions::wbBlue}};
    for (const auto& g : gains) {
        if (!has(g.key)) continue;
        const double v = getNumber(value(g.key));
        if (!(v > 0.0 && std::isfinite(float(v)))) {
            // A gain of 0 or less would black out or invert the channel.
            qDebug("set_parameter: %s refused: not a positive number", g.key);
            continue;
        }
        mOptions.*g.field = float(v);
        whiteBalance = true;
        echo(g.key);
    }
    const struct {
        const char* key;
        GPUCameraBase::cmrCameraParameter id;
    } cameraParams[] = {{"fps", GPUCameraBase::prmFrameRate},
                        {"exposure", GPUCameraBase::prmExposure},
                        {"gain", GPUCameraBase::prmGain}};
    for (const auto& p : cameraParams) {
        if (!has(p.key)) continue;
        if (setCameraValue(p.id, float(getNumber(value(p.key)))))
            echo(p.key);
        else
            qDebug("set_parameter: the camera refused %s", p.key);
    }
    if (has("roi")) {
        const Change c = changeRoi(value("roi").toString());
        if (c == Change::EndsCommand) return reply;
        if (c == Change::Applied) echo("roi");
    }
    if (has("enableBPC")) {
        mOptions.enableBPC = getNumber(value("enableBPC")) != 0.0;
        echo("enableBPC");
    }
    if (has("enableSAM") && enableSAM(getNumber(value("enableSAM")) != 0.0)) echo("enableSAM");
    if (has("imageFormat")) {
        const double f = getNumber(value("imageFormat"));
        const Change c = changeImageFormat(f > -2147483648.0 && f < 2147483648.0 ? int(f) : -1);
        if (c == Change::EndsCommand) return reply;
        if (c == Change::Applied) echo("imageFormat");
    }
    if (has("enableAEAG") || has("maxExposure") || has("maxGainDb") || has("meteringMode")) {
        AEAGOptions aeag = mCamera->getAEAGOptions();
        if (has("enableAEAG")) {
            aeag.enableAEAG = getNumber(value("enableAEAG")) != 0.0;
            echo("enableAEAG");
        }
        if (has("maxExposure")) {
            aeag.maxExposure = float(getNumber(value("maxExposure")));
            echo("maxExposure");
        }
        if (has("maxGainDb")) {
            aeag.maxGainDb = float(getNumber(value("maxGainDb")));
            echo("maxGainDb");
        }
        if (has("meteringMode")) {
            const double m = getNumber(value("meteringMode"));
            aeag.meteringMode = m > 0.0 ? int(std::min(m, 2147483647.0)) : 0;
            echo("meteringMode");
        }
        mCamera->updateAEAGOptions(aeag);
    }
    if (has("recordOutPath")) {
        const QString path = value("recordOutPath").toString();
        // Recordings go to local folders only: a URL is refused (logged) and the folder stays as it was.
        if (!path.isEmpty() && mProcessor->setOutPath(path)) {
            mOutPath = path;
            reply.insert(QStringLiteral("recordOutPath"), mOutPath);
        }
    }
    if (has("ffmpeg_cmd")) {
        // An option string the MP4 encoder refuses is refused (logged) and never saved. An empty one clears the
        // string in force and ends the command with an empty reply; like the members before it, the cleared
        // string is saved with the next settings write.
        const QString cmd = value("ffmpeg_cmd").toString();
        if (cmd.isEmpty()) {
            mEncoderCmd.clear();
            mOptions.ffmpegCmd.clear();
            handOver();
            return QJsonObject();
        }
        const QString why = RawProcessor::encoderOptionsError(cmd, mRecFormat);
        if (why.isEmpty()) {
            mEncoderCmd = cmd;
            mOptions.ffmpegCmd = cmd;
            reply.insert(QStringLiteral("ffmpeg_cmd"), mEncoderCmd);
        } else {
            qDebug("set_parameter: ffmpeg_cmd \"%s\" refused: %s; \"%s\" kept", qPrintable(cmd), qPrintable(why),
                   qPrintable(mEncoderCmd));
        }
    }

    if (whiteBalance) {
        lumoBaseColorCorrection_t correction = mOptions.colorCorrection;
        if (!mCamera->profile.isNull()) {
            if (mOptions.temperature <= 0.0f)
                tempTintFromNeutral(mCamera, mOptions.temperature, mOptions.tint, float(mCamera->neutral[0]),
                                    float(mCamera->neutral[1]), float(mCamera->neutral[2]));
            calcCCM(mCamera, mOptions.temperature, mOptions.tint, correction);
        } else {
            calcCCM(mCamera, mOptions.wbRed, mOptions.wbGreen, mOptions.wbBlue, correction);
        }
        mOptions.colorCorrection = correction;
    }
    handOver();
    writeSettings();
    return reply;
}

CLIWorker::Change CLIWorker::changeRoi(const QString& text) {
    if (mProcessor->isWriting()) {
        qDebug("set_parameter: roi refused while recording");
        return Change::Refused;
    }
    qint64 v[4] = {};
    int bx = 1, by = 1, dx = 1, dy = 1;
    mCamera->getBinning(bx, by);
    mCamera->getDecimation(dx, dy);
    const qint64 maxW = mCamera->sensorWidth / std::max(1, bx) / std::max(1, dx);
    const qint64 maxH = mCamera->sensorHeight / std::max(1, by) / std::max(1, dy);
    if (!StrictRoi(text, v) || v[0] < 0 || v[1] < 0 || v[2] <= 0 || v[3] <= 0 || v[0] + v[2] > maxW ||
        v[1] + v[3] > maxH) {
        qDebug("set_parameter: roi '%s' refused: not a region inside %lld x %lld", qPrintable(text), maxW, maxH);
        return Change::Refused;
    }
    const QRect roi(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]));
    QRect current;
    mCamera->getRoi(current);
    if (roi == current) return Change::EndsCommand;

    // A loop whose start is still on its way counts as running: it is stopped and started again too.
    const bool loop = mProcessor->isStarted();
    const bool rtsp = rtspStarted();
    if (loop) {
        mCamera->stop();
        // The stream is sized for the old region: it ends here and starts again at the new size below.
        if (rtsp) mProcessor->stopRtspServer();
        mProcessor->stop();
    }
    const bool ok = mCamera->setRoi(roi);
    if (ok) {
        mOptions.roiWidth = uint32_t(roi.width());
        mOptions.roiHeight = uint32_t(roi.height());
        mMaps.setRoi(roi);
        mOptions.mapX = mMaps.getMapX();
        mOptions.mapY = mMaps.getMapY();
        handOver();
        mProcessor->init();
    } else {
        qDebug("set_parameter: the camera refused roi '%s'", qPrintable(text));
    }
    if (loop) {
        mCamera->start();
        mProcessor->start();
        if (rtsp) {
            mOptions.outFormat = mRtspFormat;
            mOptions.bFrames = mRtspBFrames;
            mOptions.bitrate = mRtspBitrate;
            handOver();
            mProcessor->startRtspServer();
        }
    }
    return ok ? Change::Applied : Change::Refused;
}

CLIWorker::Change CLIWorker::changeImageFormat(int format) {
    if (mProcessor->isWriting()) {
        qDebug("set_parameter: imageFormat refused while recording");
        return Change::Refused;
    }
    if (format == int(mCamera->imageFormat)) return Change::EndsCommand;
    // A number outside the enumeration is no format at all (and must not be cast to one).
    const bool known = format >= GPUCameraBase::cmrFmt8 && format <= GPUCameraBase::cmrFmt16;
    const auto f = known ? static_cast<GPUCameraBase::cmrImageFormat>(format) : GPUCameraBase::cmrFmtNone;
    if (!known || !mCamera->availableImageFormats.contains(f)) {
        qDebug() << "Unsupported image format" << format;
        return Change::EndsCommand;
    }
    const bool streaming = mCamera->state.load() == GPUCameraBase::cmrStreaming;
    // A loop whose start is still on its way counts as running: it is stopped and started again too.
    const bool loop = mProcessor->isStarted();
    if (streaming) {
        mCamera->stop();
        mProcessor->stop();
    }
    auto restart = [&] {
        if (!streaming) return;
        mCamera->start();
        if (loop) mProcessor->start();
    };
    if (!mCamera->setImageFormat(f)) {
        qDebug() << "Cannot set image format" << format;
        restart();
        return Change::EndsCommand;
    }
    mOptions.packedRaw = PackedFormat(format);
    mOptions.surfaceFmt = mCamera->surfaceFormat;
    mOptions.blackLevel = static_cast<uint16_t>(mCamera->blackLevel);
    mOptions.whiteLevel = static_cast<uint16_t>(mCamera->whiteLevel);
    mOptions.rawFormat = mCamera->rawFormat();
    handOver();
    mProcessor->init();
    restart();
    return Change::Applied;
}

bool CLIWorker::enableSAM(bool on) {
    if (mCamera.isNull() || mProcessor == nullptr) return false;
    QRect roi;
    mCamera->getRoi(roi);
    int bx = 1, by = 1, dx = 1, dy = 1;
    mCamera->getBinning(bx, by);
    mCamera->getDecimation(dx, dy);
    mOptions.enableSAM = on;

    CameraParameters params;
    mCamera->getCameraPrameters(params);
    // Calibration images of another size than the sensor's are not used.
    if (!params.flatFieldFile.isEmpty()) {
        FFCReader* reader = FFCStore::Instance().getReader(params.flatFieldFile);
        if (reader != nullptr && uint32_t(reader->width) == mOptions.maxWidth &&
            uint32_t(reader->height) == mOptions.maxHeight) {
            reader->setRoi(roi, bx, by, dx, dy);
            mOptions.flatFieldGain = reader->gain.get();
        } else {
            if (reader != nullptr)
                qWarning("Flat-field image %s is %d x %d, the sensor %u x %u: not used",
                         qPrintable(params.flatFieldFile), reader->width, reader->height, mOptions.maxWidth,
                         mOptions.maxHeight);
            mOptions.flatFieldGain = nullptr;
        }
    }
    if (!params.darkFrameFile.isEmpty()) {
        FPNReader* reader = FPNStore::Instance().getReader(params.darkFrameFile);
        if (reader != nullptr && uint32_t(reader->width) == mOptions.maxWidth &&
            uint32_t(reader->height) == mOptions.maxHeight) {
            reader->setRoi(roi, bx, by, dx, dy);
            mOptions.darkFrame = reader->dark.get();
        } else {
            if (reader != nullptr)
                qWarning("Dark frame %s is %d x %d, the sensor %u x %u: not used", qPrintable(params.darkFrameFile),
                         reader->width, reader->height, mOptions.maxWidth, mOptions.maxHeight);
            mOptions.darkFrame = nullptr;
        }
    }
    handOver();
    mProcessor->init();
    return true;
}

void CLIWorker::onAEAGComplete(float exposure, float gainDb) {
    if (mCamera.isNull() || !mCamera->getAEAGOptions().enableAEAG) return;
    setCameraValue(GPUCameraBase::prmGain, gainDb);
    if (exposure > 0.0f) setCameraValue(GPUCameraBase::prmExposure, exposure);
}

bool CLIWorker::setCameraValue(GPUCameraBase::cmrCameraParameter id, float value) {
    PendingValue* pending = id == GPUCameraBase::prmExposure ? &mPendingExposure
                            : id == GPUCameraBase::prmGain   ? &mPendingGain
                                                             : nullptr;
    float before = 0.0f;
    const bool known = pending != nullptr && mCamera->getParameter(id, before);
    if (!mCamera->setParameter(id, value)) return false;
    if (known) {
        // A second value set before the camera took the first keeps the first one's `before`: the
        // camera reports that until it takes both.
        if (!pending->set || before != pending->before) pending->before = before;
        pending->set = true;
        pending->value = value;
    }
    return true;
}

// ---------------------------------------------------------------- presets

void CLIWorker::loadPresets(QSharedPointer<GPUCameraBase> camera) {
    if (camera.isNull()) return;
    // The presets live in the settings file of the home folder; nothing here applies them.
    AppJSonStorage home;
    QVector<CameraPreset> list;
    // Reading through the store's groups writes them back: a file without presets stays untouched.
    if (home.value(settings::PresetListGroup(camera->serial)).isValid())
        home.loadCameraPresetList(list, camera->serial);
    qDebug("Presets of %s: %d", qPrintable(camera->serial), list.size());
}

void CLIWorker::savePresets(QSharedPointer<GPUCameraBase> camera) {
    // Presets made elsewhere stay in the file: an empty list in hand is never written over them.
    if (camera.isNull() || mPresets.isEmpty()) return;
    AppJSonStorage home;
    home.saveCameraPresetList(mPresets, camera->serial);
}

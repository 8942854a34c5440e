// XimeaCamera.cpp - the camera over xiAPI: enumeration, opening and format probe, parameters, region, binning,
// lifecycle (the frame-rate model is XimeaFrameRate.cpp)
#include "XimeaCamera.h"

#include "CameraCalibration.h"

#include <dng_camera_profile.h>

#include <QDebug>
#include <QMutexLocker>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <string>
#include <cstring>
#include <thread>

// Drives one camera through a single xiAPI handle, from enumeration to closing. open() moves the
// object to its own camera thread, reads model, colour data and full size, probes the usable
// formats, picks one and leaves the state at cmrOpened. Setters then change the device and keep
// members such as roi, fps and the binning factors in step with it; exposure and gain go through a
// queue while the acquisition loop runs. start() only posts startStreaming() to the camera thread,
// and stop() waits for acquiring to fall. close() gives up the handle only after that, because the
// loop still uses it.
XimeaCamera::XimeaCamera() = default;

// Closes the handle directly instead of through close(), which would keep it when stop() times
// out. The wait below has no time limit, so destruction blocks until the camera thread has ended;
// on a thread never started it returns at once.
XimeaCamera::~XimeaCamera() {
    stop();
    // The loop runs on the camera thread: once the thread has ended no xiAPI call is under way.
    cameraThread.quit();
    cameraThread.wait();
    if (handle != nullptr) {
        xiCloseDevice(handle);
        handle = nullptr;
    }
}

// --- enumeration ---------------------------------------------------------------------------

unsigned XimeaCamera::s_getCameraCount() {
    DWORD count = 0;
    // A failed query counts as no cameras, so deviceInfo() then refuses each index.
    if (xiGetNumberDevices(&count) != XI_OK) return 0;
    return count;
}

unsigned XimeaCamera::getCameraCount() const { return s_getCameraCount(); }

namespace {

// Asks for the number of devices again on each call, so an index kept from an earlier enumeration
// is checked against the present one. A bad index or a failed read gives a null string.
QString deviceInfo(unsigned index, const char* name) {
    if (index >= XimeaCamera::s_getCameraCount()) return QString();
    char buffer[129] = {};
    // One byte less than the buffer holds, so a text filling all 128 bytes still has room for its
    // terminator at index 128.
    DWORD size = 128;
    XI_PRM_TYPE type = xiTypeString;
    if (xiGetDeviceInfo(index, name, buffer, &size, &type) != XI_OK) return QString();
    buffer[128] = 0;
    return QString::fromLatin1(buffer);
}

}  // namespace

QString XimeaCamera::getCameraName(unsigned index) const { return deviceInfo(index, "device_name"); }

QString XimeaCamera::getCameraSerial(unsigned index) const { return deviceInfo(index, "device_sn"); }

// The new object is independent of this one: it has no device open until its own open() is called,
// and the shared pointer owns it.
QSharedPointer<GPUCameraBase> XimeaCamera::getInstance() const {
    return QSharedPointer<GPUCameraBase>(new XimeaCamera());
}

// A closed device reads as a failure like any other, so callers need no null test of their own.
// They preset or reset their variable where a failed read must give a known value.
bool XimeaCamera::getInt(const char* name, int& value) {
    return handle != nullptr && xiGetParamInt(handle, name, &value) == XI_OK;
}

bool XimeaCamera::getFloat(const char* name, float& value) {
    return handle != nullptr && xiGetParamFloat(handle, name, &value) == XI_OK;
}

// --- open ------------------------------------------------------------------------------------

bool XimeaCamera::profileFromDevice() {
    // The device's matrix takes camera RGB to linear sRGB, whose white is D65: the camera's
    // colour matrix for D65 is its inverse after XYZ to linear sRGB, and its neutral the camera
    // RGB of sRGB white.
    dng_matrix_3by3 cc;
    // Reads the nine elements row by row under the names ccMTX00 to ccMTX22; each takes 7
    // characters and a terminator, within the 16 bytes.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            char name[16];
            std::snprintf(name, sizeof(name), "ccMTX%d%d", r, c);
            float v = 0.0f;
            // One missing or non-finite element gives up the whole matrix, with profile and
            // neutral still untouched.
            if (!getFloat(name, v) || !std::isfinite(v)) return false;
            cc[r][c] = v;
        }
    // XYZ (D65) to linear sRGB, one row for each of R, G and B.
    const dng_matrix_3by3 xyzToSRGB(3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560, 0.0556434,
                                    -0.2040259, 1.0572252);
    try {
        // A matrix that cannot be inverted makes the DNG SDK throw, which the handler below turns
        // into a plain false.
        const dng_matrix inverse = Invert(cc);
        const dng_vector white = inverse * dng_vector_3(1.0, 1.0, 1.0);
        // Written as a negation so that NaN fails too. It also keeps the division by white[1]
        // below away from zero.
        if (!(white[0] > 0.0 && white[1] > 0.0 && white[2] > 0.0)) return false;
        QSharedPointer<dng_camera_profile> p(new dng_camera_profile);
        p->SetName("Velmora");
        p->SetBaselineExposureOffset(0.0);
        p->SetCalibrationIlluminant1(lsD65);
        // Read from right to left: XYZ goes to linear sRGB first, then through the inverse to
        // camera RGB.
        p->SetColorMatrix1(inverse * xyzToSRGB);
        if (!p->IsValid(3)) return false;
        // Assigned only after the three-channel validity check, so a rejected matrix never
        // replaces the member.
        profile = p;
        // Scaled so that green is 1: a white of (0.4, 0.8, 0.6) gives the neutral (0.5, 1, 0.75).
        neutral = dng_vector_3(white[0] / white[1], 1.0, white[2] / white[1]);
    } catch (const dng_exception&) {
        return false;
    }
    return true;
}

bool XimeaCamera::probeFormats() {
    // Finds the formats by setting them and seeing what the device accepts. That changes the
    // device, which is left with whatever was tried last, so open() chooses a format only after
    // this.
    availableImageFormats.clear();
    int maxDepth = 0;
    // An unreadable maximum becomes 0, which ends the loop at its first depth and leaves the list
    // empty; open() then fails.
    if (!getInt("sensor_bit_depth:max", maxDepth)) maxDepth = 0;
    // The depths rise, so the first one above the maximum ends the search. With a maximum of 12,
    // the depths 8, 10 and 12 are tried and 14 stops the loop; 14 and 16 have no branch and add
    // nothing.
    for (int depth : {8, 10, 12, 14, 16}) {
        if (depth > maxDepth) break;
        if (depth == 8) {
            if (xiSetParamInt(handle, "imgdataformat", XI_RAW8) == XI_OK) availableImageFormats.append(cmrFmt8);
        } else if (depth == 10) {
            // A device that refuses 10-bit output gets no 10-bit entry, but 12 bits are still
            // tried.
            if (xiSetParamInt(handle, "output_bit_depth", 10) != XI_OK) continue;
            if (xiSetParamInt(handle, "imgdataformat", XI_FRM_TRANSPORT_DATA) == XI_OK) {
                int packing = 0, type = 0;
                if (!getInt("output_bit_packing", packing)) packing = 0;
                if (!getInt("output_bit_packing_type", type)) type = 0;
                if (packing != 0)
                    qDebug().nospace() << "packing parameters: packed=" << packing << ", packing_type=" << type;
                // At most one 10-bit entry is added: the g160 layout when the transport data is
                // packed with type 0, otherwise the plain one.
                availableImageFormats.append(packing != 0 && type == 0 ? cmrFmt10g160 : cmrFmt10);
            } else if (xiSetParamInt(handle, "imgdataformat", XI_RAW16) == XI_OK) {
                availableImageFormats.append(cmrFmt10);
            }
        } else if (depth == 12) {
            // Unlike at 10 bits there is no fallback to XI_RAW16: a device that refuses transport
            // data gets no 12-bit entry.
            if (xiSetParamInt(handle, "imgdataformat", XI_FRM_TRANSPORT_DATA) == XI_OK) {
                xiSetParamInt(handle, "output_bit_depth", 12);
                // The result is not tested, because the packing read back next decides. A device
                // that stays unpacked reports 0 and is listed as cmrFmt12.
                xiSetParamInt(handle, "output_bit_packing", 1);
                int packing = 0, type = 0;
                if (!getInt("output_bit_packing", packing)) packing = 0;
                if (!getInt("output_bit_packing_type", type)) type = 0;
                if (packing == 0)
                    availableImageFormats.append(cmrFmt12);
                else if (type != 0)
                    availableImageFormats.append(cmrFmt12Packed);
                else
                    availableImageFormats.append(cmrFmt12g192);
            }
        }
    }
    return !availableImageFormats.isEmpty();
}

bool XimeaCamera::open(unsigned index) {
    // close() leaves the handle set when the loop does not end in time, which is what the next
    // line tests.
    if (handle != nullptr) close();
    if (handle != nullptr) return false;  // the previous device could not be closed under its running loop

    // Work posted to this object runs on the thread it belongs to, and start() relies on that. Qt
    // lets an object be moved only from its current thread, so the first open() must be called
    // there; later calls skip the move.
    if (thread() != &cameraThread) {
        cameraThread.setObjectName("XimeaCameraThread");
        moveToThread(&cameraThread);
    }
    // close() does not end the thread, so a later open() finds it running and reuses it.
    if (!cameraThread.isRunning()) cameraThread.start(QThread::InheritPriority);

    manufacturer = "Ximea";
    try {
        HANDLE h = nullptr;
        const XI_RETURN ret = xiOpenDevice(index, &h);
        if (ret != XI_OK || h == nullptr) {
            qWarning("Cannot open camera %d, ret = %d", static_cast<int>(index), ret);
            return false;
        }
        // Stored before the set-up because getInt(), getFloat() and the format probe work on the
        // member. An early return below leaves it set; the next open() or the destructor then
        // closes it.
        handle = h;
        xiStopAcquisition(handle);

        char text[256];
        // Cleared first and read with one byte to spare, so the text is terminated even if it
        // fills the space.
        std::memset(text, 0, sizeof(text));
        xiGetParamString(handle, "device_name", text, sizeof(text) - 1);
        model = QString::fromLatin1(text);
        qDebug() << "Looking dcp profile for" << model;
        // Comes before the device's own matrix is considered: that one is read further down only
        // if profile is still null after this call.
        builtInCameraCalibration(model, profile, neutral);

        std::memset(text, 0, sizeof(text));
        xiGetParamString(handle, "device_sn", text, sizeof(text) - 1);
        serial = QString::fromLatin1(text);
        {
            QMutexLocker lock(&mutex);
            aeagOptions.cameraId = serial;
        }

        getInt("sensor_output_channel_count", channelCount);
        getInt("width", sensorWidth);
        getInt("height", sensorHeight);
        // The size read just above is taken as the full sensor. setRoi() measures later regions
        // against it and setImageFormat() allocates the ring for it.
        roi = Roi{0, 0, sensorWidth, sensorHeight};
        // Offsets go to zero before the size is set, so that the full width and height fit.
        xiSetParamInt(handle, "offsetX", 0);
        xiSetParamInt(handle, "offsetY", 0);
        xiSetParamInt(handle, "width", sensorWidth);
        xiSetParamInt(handle, "height", sensorHeight);

        if (!probeFormats()) {
            qWarning("No image format found");
            return false;
        }
        // The first entry serves only when none of the preferred formats below is present. With 8,
        // 10 and 12g192 bits listed the choice is cmrFmt10, since 12g192 is not among the
        // preferred; with 8 bits alone it is cmrFmt8.
        cmrImageFormat chosen = availableImageFormats.first();
        for (cmrImageFormat f : {cmrFmt12Packed, cmrFmt12, cmrFmt10g160, cmrFmt10}) {
            if (availableImageFormats.contains(f)) {
                chosen = f;
                break;
            }
        }
        setImageFormat(chosen);

        xiSetParamInt(handle, "buffer_policy", 1);
        int iscolor = 0;
        getInt("iscolor", iscolor);
        isColor = iscolor != 0;
        // The order of the tests matters: profileFromDevice() replaces the profile, so it runs
        // only for a colour camera that has none yet.
        if (isColor && profile.isNull() && profileFromDevice())
            qDebug() << "Colour profile from the camera's colour correction matrix";
        xiSetParamFloat(handle, "exp_priority", 1.0f);
        xiSetParamInt(handle, "binning_horizontal_pattern", 2);
        xiSetParamInt(handle, "binning_vertical_pattern", 2);
        xiSetParamInt(handle, "binning_selector", 0);
        xiSetParamInt(handle, "decimation_horizontal_pattern", 2);
        xiSetParamInt(handle, "decimation_vertical_pattern", 1);

        bayerPattern = LUMO_BAYER_NONE;
        if (isColor) {
            // Stays 0 when the code cannot be read, which falls to the default and gives no
            // pattern, as for a monochrome camera.
            int cfa = 0;
            getInt("cfa", cfa);
            switch (cfa) {
                case 1:
                    bayerPattern = LUMO_BAYER_RGGB;
                    break;
                case 4:
                    bayerPattern = LUMO_BAYER_BGGR;
                    break;
                case 5:
                    bayerPattern = LUMO_BAYER_GRBG;
                    break;
                case 6:
                    bayerPattern = LUMO_BAYER_GBRG;
                    break;
                default:
                    bayerPattern = LUMO_BAYER_NONE;
                    break;
            }
        }

        int bufferMax = 0;
        if (getInt("acq_transport_buffer_size:max", bufferMax))
            xiSetParamInt(handle, "acq_transport_buffer_size", bufferMax);
        getInt("available_bandwidth", availableBandwidth);

        // The third to fifth characters of the model name: "MU181CR-ON" gives "181". A shorter
        // name gives a shorter or empty text that matches no entry.
        const QString sensorId = model.mid(2, 3);
        if (isXiC()) {
            if (sensorId == "023") {
                sensorName = "IMX174";
            } else if (sensorId == "031") {
                sensorName = "IMX252";
            } else if (sensorId == "050") {
                sensorName = "IMX250";
                maxFpsFn = &XimeaCamera::getMaxFps_IMX250;
                // A fallback for a device that reports no usable bandwidth; a positive reading is
                // kept.
                if (availableBandwidth <= 0) availableBandwidth = 3000;
            } else if (sensorId == "089") {
                sensorName = "IMX255";
                maxFpsFn = &XimeaCamera::getMaxFps_IMX255;
                if (availableBandwidth <= 0) availableBandwidth = 3000;
            } else if (sensorId == "124") {
                sensorName = "IMX253";
            } else if (sensorId == "161") {
                sensorName = "IMX542";
            } else if (sensorId == "203") {
                sensorName = "IMX541";
            } else if (sensorId == "245") {
                sensorName = "IMX540";
            }
        } else if (isXiQ()) {
            if (sensorId == "003") {
                sensorName = "CMV300";
                maxFpsFn = &XimeaCamera::getMaxFps_CMV300;
                if (availableBandwidth <= 0) availableBandwidth = 3000;
            } else {
                // Other xiQ sensors share the default rate function, and no sensor name is set for
                // them here.
                maxFpsFn = &XimeaCamera::getMaxFps_Default;
            }
        }

        const float maxFps = getMaxFps();
        // Only lowers the rate: a setting already under the maximum stays as it is.
        if (fps > maxFps) fps = maxFps;

        xiSetParamInt(handle, "gain_selector", 0);
        xiSetParamFloat(handle, "gain", 0.0f);

        deviceIndex = static_cast<int>(index);
        // Set last, because start() refuses a camera in state cmrClosed: an attempt that fails
        // after a close() does not become startable.
        setState(cmrOpened);
        return true;
    } catch (const char* e) {
        qWarning("Error: %s\n", e);
        return false;
    }
}

// --- formats ----------------------------------------------------------------------------------

bool XimeaCamera::setImageFormat(cmrImageFormat format) {
    // Tested before everything else, so asking for the present format succeeds even while
    // streaming and does not reallocate the ring.
    if (format == imageFormat) {
        qDebug("Format is not changed");
        return true;
    }
    // Only what probeFormats() listed is accepted, whatever the switch below could handle.
    if (!availableImageFormats.contains(format)) {
        qDebug("Format is not available");
        return false;
    }
    // Both tests are needed: start() sets the state before the posted loop has begun, and after a
    // stop() that timed out the loop still runs although the state is cmrOpened again.
    if (acquiring.load() || state.load() == cmrStreaming) {
        // The ring is reallocated below; the loop writes into it.
        qWarning("Format cannot be changed while the camera is streaming");
        return false;
    }
    // The ring is reallocated below: not under a frame the processor still reads.
    if (!frameBuffer.closeToReader()) {
        qWarning("Format cannot be changed while the processor holds a frame");
        return false;
    }
    // This model needs much higher black levels than the others: 128 instead of 32 at 10 bits, 512
    // instead of 36 at 12 bits.
    const bool onSemi = model.contains("MU181CR-ON");
    // 10 and 12 bits: the sensor and the output at that depth, in 16-bit words or packed as the transport sends them.
    const auto setDepth = [&](lumoSurfaceFormat_t surface, int bits, int black, bool packed) {
        surfaceFormat = surface;
        imageFormat = format;
        bitsPerPixel = bits;
        // The largest sample at that depth: 1023 for 10 bits, 4095 for 12 bits.
        whiteLevel = (1 << bits) - 1;
        blackLevel = black;
        xiSetParamInt(handle, "imgdataformat", packed ? XI_FRM_TRANSPORT_DATA : XI_RAW16);
        xiSetParamInt(handle, "sensor_bit_depth", bits);
        xiSetParamInt(handle, "output_bit_depth", bits);
        xiSetParamInt(handle, "output_bit_packing", packed ? 1 : 0);
    };
    switch (format) {
        case cmrFmt8:
            qDebug("Setting image format to 8bpp");
            surfaceFormat = LUMO_I8;
            imageFormat = cmrFmt8;
            bitsPerPixel = 8;
            whiteLevel = 255;
            blackLevel = 2;
            xiSetParamInt(handle, "sensor_bit_depth", 8);
            xiSetParamInt(handle, "imgdataformat", XI_RAW8);
            break;
        case cmrFmt10:
            qDebug("Setting image format to 10bpp");
            // Unpacked 10-bit samples use the same surface type as 12-bit ones; bitsPerPixel and
            // whiteLevel tell the two apart.
            setDepth(LUMO_I12, 10, onSemi ? 128 : 32, false);
            break;
        case cmrFmt10Packed:
        case cmrFmt10g160:
            qDebug(format == cmrFmt10Packed ? "Setting image format to 10bpp" : "Setting image format to 10g160bpp");
            setDepth(LUMO_I10, 10, onSemi ? 128 : 32, true);
            break;
        case cmrFmt12:
            // 12-bit samples in 16-bit words.
            qDebug("Setting image format to 12bpp");
            setDepth(LUMO_I12, 12, onSemi ? 512 : 36, false);
            break;
        case cmrFmt12Packed:
        case cmrFmt12g192:
            qDebug(format == cmrFmt12Packed ? "Setting image format to 12bpp_p" : "Setting image format to 12g192bpp");
            // The surface type is the same as for unpacked 12 bits, so code that reads the ring
            // must look at imageFormat to know the layout.
            setDepth(LUMO_I12, 12, onSemi ? 512 : 36, true);
            break;
        default:
            qDebug("Setting image format to 16bpp");
            surfaceFormat = LUMO_I16;
            imageFormat = cmrFmt16;
            bitsPerPixel = 16;
            whiteLevel = 65535;
            blackLevel = 128;
            xiSetParamInt(handle, "imgdataformat", XI_RAW16);
            break;
    }
    // Sized for the full sensor rather than for roi, so a change of region needs no new ring.
    return frameBuffer.allocate(sensorWidth, sensorHeight, surfaceFormat);
}

// --- parameters ---------------------------------------------------------------------------------

namespace {

const char* parameterName(GPUCameraBase::cmrCameraParameter p) {
    // Indexed by the enumeration value, so the order here must follow the enumeration; a new
    // parameter needs its entry at the same position and a wider range check below.
    static const char* const names[11] = {"framerate",
                                          "exposure",
                                          "offsetX",
                                          "offsetY",
                                          "width",
                                          "height",
                                          "binning_horizontal",
                                          "binning_vertical",
                                          "decimation_horizontal",
                                          "decimation_vertical",
                                          "gain"};
    if (p < 0 || p > 10) return nullptr;
    return names[p];
}

}  // namespace

bool XimeaCamera::getParameter(cmrCameraParameter param, float& value) {
    const char* name = parameterName(param);
    // The name is null for a value outside the table, so such a parameter is refused before the
    // device is asked.
    if (handle == nullptr || name == nullptr) return false;
    if (param == prmFrameRate) {
        float v = 0.0f;
        if (!getFloat(name, v)) return false;
        // The device may report a higher rate than getMaxFps() allows; callers get the lower of
        // the two.
        value = std::min(v, getMaxFps());
        return true;
    }
    if (param == prmGain) return getFloat(name, value);
    // The remaining parameters are read as integers. That includes exposure, which setParameter()
    // cuts to a whole number before sending it.
    int v = 0;
    if (!getInt(name, v)) return false;
    value = static_cast<float>(v);
    return true;
}

bool XimeaCamera::setParameter(cmrCameraParameter param, float value) {
    const char* name = parameterName(param);
    if (handle == nullptr || name == nullptr) return false;
    switch (param) {
        case prmFrameRate: {
            const float max = getMaxFps();
            resetStatistics();
            // A negative rate asks for free run without a set limit. The rate that results is read
            // back, capped and kept in fps.
            if (value < 0.0f) {
                xiSetParamInt(handle, "acq_timing_mode", XI_ACQ_TIMING_MODE_FREE_RUN);
                float v = 0.0f;
                const bool ok = getFloat("framerate", v);
                if (ok) fps = std::min(v, max);
                return ok;
            }
            xiSetParamInt(handle, "acq_timing_mode",
                          isXiC() ? XI_ACQ_TIMING_MODE_FRAME_RATE_LIMIT : XI_ACQ_TIMING_MODE_FRAME_RATE);
            const float v = std::min(value, max);
            const bool ok = xiSetParamFloat(handle, "framerate", v) == XI_OK;
            float readBack = 0.0f;
            // fps takes what the device reports, which may differ from the request, and keeps its
            // old value if the read fails.
            if (getFloat("framerate", readBack)) fps = readBack;
            return ok;
        }
        case prmExposure:
        case prmGain: {
            float v = value;
            if (param == prmExposure) {
                resetStatistics();
                // The fraction left after roundExposure() is dropped, so the range check and the
                // queue see the value that is really sent. Gain passes unchanged.
                v = std::trunc(roundExposure(value));
            }
            {
                // A queued value is set later, where a refusal reaches nobody: a value outside the
                // device's range is refused here, as the device itself would refuse it.
                float lo = 0.0f, hi = 0.0f;
                const std::string prefix(name);
                // Applies only when both limits can be read; otherwise the decision is left to the
                // device. The negated comparison also refuses NaN.
                if (getFloat((prefix + ":min").c_str(), lo) && getFloat((prefix + ":max").c_str(), hi) &&
                    !(v >= lo && v <= hi))
                    return false;
            }
            {
                // Queued only while the loop runs: it applies the queue before its next frame, and
                // applies what is left when it ends. A loop that is not running (not started yet, or
                // failed to start) takes nothing into its queue, so the value is set here and its
                // result is the device's.
                QMutexLocker lock(&mutex);
                // The test and the append share one lock, so the queue is not touched by another
                // holder of the mutex in between. True from here means queued, not yet accepted by
                // the device.
                if (loopRunning) {
                    pendingParams.append(qMakePair(QString::fromLatin1(name), v));
                    return true;
                }
            }
            return xiSetParamFloat(handle, name, v) == XI_OK;
        }
        default:
            // Whole pixels and factors; a value no int can hold (or not a number) is refused.
            if (!(value > -2147483648.0f && value < 2147483648.0f)) return false;
            // The cast cuts toward zero: 2.9 is sent as 2.
            return xiSetParamInt(handle, name, static_cast<int>(value)) == XI_OK;
    }
}

bool XimeaCamera::getParameterInfo(cmrParameterInfo& info) {
    if (info.paramId < 0 || info.paramId > 11) return false;
    // This id is accepted, but it has no entry in the name table and nothing is filled in.
    if (info.paramId == 11) return true;
    float v = 0.0f;
    int i = 0;
    switch (info.paramId) {
        case prmFrameRate: {
            // Here and for exposure, offsets and size, a limit that cannot be read leaves the
            // caller's field as it was.
            if (getFloat("framerate:min", v)) info.minValue = v;
            // The highest rate is the one at the shortest exposure.
            float exposure = 0.0f, minExposure = 0.0f;
            // Read before the exposure is changed, because it is the value put back at the end. If
            // it cannot be read, nothing is restored.
            const bool haveExposure = getFloat("exposure", exposure);
            // The query writes to the device: the exposure is at its minimum for a moment, so that
            // framerate:max reports the highest rate.
            if (getFloat("exposure:min", minExposure)) xiSetParamFloat(handle, "exposure", minExposure);
            if (getFloat("framerate:max", v)) info.maxValue = v;
            if (getFloat("framerate:inc", v)) info.increment = v;
            if (haveExposure) xiSetParamFloat(handle, "exposure", exposure);
            break;
        }
        case prmExposure:
            if (getFloat("exposure:min", v)) info.minValue = v;
            if (getFloat("exposure:max", v)) info.maxValue = v;
            if (getFloat("exposure:inc", v)) info.increment = v;
            break;
        case prmOffsetX:
        case prmOffsetY:
        case prmWidth:
        case prmHeight: {
            const QByteArray name = parameterName(info.paramId);
            if (getInt((name + ":min").constData(), i)) info.minValue = static_cast<float>(i);
            if (getInt((name + ":max").constData(), i)) info.maxValue = static_cast<float>(i);
            if (getInt((name + ":inc").constData(), i)) info.increment = static_cast<float>(i);
            break;
        }
        case prmBinningH:
        case prmBinningV:
        case prmDecimationH:
        case prmDecimationV: {
            const QByteArray name = parameterName(info.paramId);
            info.minValue = 1.0f;
            // An unreadable maximum becomes 1, so setSubsampling() then refuses any factor above
            // 1.
            info.maxValue = getInt((name + ":max").constData(), i) ? static_cast<float>(i) : 1.0f;
            info.increment = getInt((name + ":inc").constData(), i) ? static_cast<float>(i) : 0.0f;
            break;
        }
        case prmGain:
            info.minValue = 0.0f;
            info.maxValue = getFloat("gain:max", v) ? v : 0.0f;
            info.increment = getFloat("gain:inc", v) ? v : 0.0f;
            break;
    }
    return true;
}

// --- region, binning, decimation -------------------------------------------------------------------

bool XimeaCamera::setRoi(const QRect& r) {
    // QRect's right edge is left + width - 1: a region at x = 100 and 640 wide ends at 739. An
    // unchanged region succeeds here even without an open device.
    if (r.left() == roi.x && r.top() == roi.y && qint64(r.right()) == qint64(roi.x) + roi.width - 1 &&
        qint64(r.bottom()) == qint64(roi.y) + roi.height - 1)
        return true;
    if (handle == nullptr) return false;
    // Edges in 64 bits: a rectangle from outside may reach the ends of the int range.
    qint64 x, y, w, h;
    // An empty rectangle stands for the whole sensor: a default QRect has its right edge at -1,
    // left of its left edge at 0.
    if (r.bottom() < r.top() || r.right() < r.left()) {
        x = 0;
        y = 0;
        w = sensorWidth;
        h = sensorHeight;
    } else {
        x = r.left();
        y = r.top();
        w = qint64(r.right()) - r.left() + 1;
        h = qint64(r.bottom()) - r.top() + 1;
    }
    // Factors below 1 are refused here because the next line divides by them.
    if (x < 0 || y < 0 || binningX < 1 || binningY < 1 || decimationX < 1 || decimationY < 1) return false;
    // The region is counted in pixels after subsampling. A sensor 2048 wide with binning 2 and
    // decimation 2 leaves 512, so x = 256 with a width of 256 just fits.
    if (x + w > sensorWidth / binningX / decimationX || y + h > sensorHeight / binningY / decimationY) return false;
    int incX = 0, incY = 0, incW = 0, incH = 0;
    if (!getInt("offsetX:inc", incX) || !getInt("offsetY:inc", incY) || !getInt("width:inc", incW) ||
        !getInt("height:inc", incH))
        return false;
    auto multiple = [](qint64 v, int inc) {
        // An increment of 0 or less sets no constraint, and testing it first avoids a remainder by
        // zero.
        return inc <= 0 || v % inc == 0;
    };
    // Values off the grid are refused, not rounded: with an increment of 16, x = 100 leaves a
    // remainder of 4 and the region stays as it was.
    if (!multiple(x, incX) || !multiple(y, incY) || !multiple(w, incW) || !multiple(h, incH)) return false;

    // The casts cannot overflow, since the region was just bounded by the sensor size.
    roi = Roi{int(x), int(y), int(w), int(h)};
    setBandwidth();
    // The offsets go to zero before the size changes. With an old offset of 1024 on a sensor 2048
    // wide, a new width of 2048 would otherwise reach past the edge.
    xiSetParamInt(handle, "offsetX", 0);
    xiSetParamInt(handle, "offsetY", 0);
    xiSetParamInt(handle, "width", roi.width);
    xiSetParamInt(handle, "height", roi.height);
    xiSetParamInt(handle, "offsetX", roi.x);
    xiSetParamInt(handle, "offsetY", roi.y);
    resetStatistics();
    return true;
}

bool XimeaCamera::setBinning(int bx, int by) {
    // The current factors go in by reference, so the shared routine updates them in place.
    return setSubsampling(prmBinningH, prmBinningV, bx, by, binningX, binningY);
}

bool XimeaCamera::setDecimation(int dx, int dy) {
    return setSubsampling(prmDecimationH, prmDecimationV, dx, dy, decimationX, decimationY);
}

// Binning and decimation alike: check both factors against the device's maxima, set each
// direction and take the region the device reports (or scale the old one when it reports none).
bool XimeaCamera::setSubsampling(cmrCameraParameter paramH, cmrCameraParameter paramV, int fx, int fy, int& currentX,
                                 int& currentY) {
    if (fx == currentX && fy == currentY) return true;
    // A factor below 1 names no subsampling and would divide the region by zero.
    if (handle == nullptr || fx < 1 || fy < 1) return false;
    cmrParameterInfo h, v;
    h.paramId = paramH;
    v.paramId = paramV;
    getParameterInfo(h);
    getParameterInfo(v);
    // Both factors are checked before either is set, so one that is too large leaves both
    // directions unchanged.
    if (static_cast<float>(fx) > h.maxValue || static_cast<float>(fy) > v.maxValue) return false;
    float value = 0.0f;
    if (setParameter(paramH, static_cast<float>(fx))) {
        // Kept for the fallback scaling: going from factor 2 to 4 multiplies the old offset and
        // width by 0.5, so a width of 1024 becomes 512.
        const int old = currentX;
        roi.x = getParameter(prmOffsetX, value) ? static_cast<int>(value)
                                                : static_cast<int>(roi.x * (static_cast<float>(old) / fx));
        roi.width = getParameter(prmWidth, value) ? static_cast<int>(value)
                                                  : static_cast<int>(roi.width * (static_cast<float>(old) / fx));
        currentX = fx;
    }
    // Handled apart from the horizontal direction: if the device refuses this factor, currentY and
    // the vertical part of roi keep their values.
    if (setParameter(paramV, static_cast<float>(fy))) {
        const int old = currentY;
        roi.y = getParameter(prmOffsetY, value) ? static_cast<int>(value)
                                                : static_cast<int>(roi.y * (static_cast<float>(old) / fy));
        roi.height = getParameter(prmHeight, value) ? static_cast<int>(value)
                                                    : static_cast<int>(roi.height * (static_cast<float>(old) / fy));
        currentY = fy;
    }
    return true;
}

void XimeaCamera::setCameraPrameters(const CameraParameters& p) {
    // A number from the settings outside the enumeration names no format (and is not cast to one).
    if (p.imageFormat >= cmrFmt8 && p.imageFormat <= cmrFmt16)
        setImageFormat(static_cast<cmrImageFormat>(p.imageFormat));
    else if (p.imageFormat != cmrFmtNone)
        qDebug("Format %d in the settings is not a format", p.imageFormat);
    // Binning and decimation come before the region, because setRoi() checks it against the sensor
    // size divided by these factors. Results are not looked at here, so a refused setting does not
    // stop the ones after it.
    setBinning(p.binningX, p.binningY);
    setDecimation(p.decimationX, p.decimationY);
    setRoi(p.roi);
    setParameter(prmFrameRate, p.fps);
    setParameter(prmExposure, p.exposure);
    setParameter(prmGain, p.gain);
}

// --- lifecycle ----------------------------------------------------------------------------------------

bool XimeaCamera::start() {
    if (handle == nullptr || state.load() == cmrClosed) return false;
    if (state.load() == cmrStreaming) return true;
    // Set before the loop is posted, so a second start() returns above instead of posting another
    // one.
    setState(cmrStreaming);
    // Runs on the camera thread once its event loop gets to it. True therefore means the start is
    // scheduled, not that frames are arriving.
    QTimer::singleShot(0, this, [this] { startStreaming(); });
    return true;
}

bool XimeaCamera::stop() {
    if (state.load() == cmrClosed) return true;
    setState(cmrOpened);
    // With no loop running there is nothing to wait for.
    if (!acquiring.load()) return true;
    // Ends a wait in xiGetImage at once instead of after its time-out.
    if (handle != nullptr) xiStopAcquisition(handle);
    const auto begin = std::chrono::steady_clock::now();
    while (acquiring.load()) {
        if (std::chrono::steady_clock::now() - begin >= std::chrono::milliseconds(kStopTimeoutMs)) {
            qWarning("Ximea camera stop timeout");
            // The state is already cmrOpened while acquiring is still set. That pair makes
            // setImageFormat() refuse and close() keep the device open until a later stop()
            // succeeds.
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void XimeaCamera::close() {
    if (!stop() || acquiring.load()) {
        qWarning("Ximea camera not closed: the acquisition loop still runs");
        return;
    }
    if (handle != nullptr) xiCloseDevice(handle);
    // With the handle null, the parameter calls fail early and open() starts afresh.
    handle = nullptr;
    setState(cmrClosed);
}

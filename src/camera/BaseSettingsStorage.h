// BaseSettingsStorage.h - the storage interface of camera parameters, auto exposure settings and
// presets, the preset record, and the float-list helpers of list-valued settings
#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <QVector>

#include "AEAGOptions.h"
#include "CameraParameters.h"

// A named bundle of camera parameters and auto exposure settings.
struct CameraPreset {
    QString name;
    AEAGOptions aeag;
    CameraParameters params;

    // Switching to `other` needs the pipeline built again: the SAM switch or the image format
    // changes, or the region changes while SAM is on (dark frame and flat field follow it).
    bool needInit(const CameraPreset& other) const {
        if (params.enableSAM != other.params.enableSAM) return true;
        if (params.roi == other.params.roi) return params.imageFormat != other.params.imageFormat;
        if (params.enableSAM) return true;
        return params.imageFormat != other.params.imageFormat;
    }
    // A camera restart is never needed.
    bool needRestart(const CameraPreset&) const { return false; }
};

// Load and save operations of a settings store; failures are not reported.
class BaseSettingsStorage {
public:
    virtual void loadCameraSettings(CameraParameters& params, const QString& group) = 0;
    virtual void saveCameraSettings(CameraParameters& params, const QString& group) = 0;
    virtual void loadAEAGSettings(AEAGOptions& options, const QString& group) = 0;
    virtual void saveAEAGSettings(AEAGOptions& options, const QString& group) = 0;
    virtual void loadCameraPreset(CameraPreset& preset, const QString& key) = 0;
    virtual void saveCameraPreset(CameraPreset& preset, const QString& key) = 0;
    virtual void loadCameraPresetList(QVector<CameraPreset>& list, const QString& cameraId) = 0;
    virtual void saveCameraPresetList(QVector<CameraPreset>& list, const QString& cameraId) = 0;

protected:
    ~BaseSettingsStorage() = default;
};

namespace settings {

// Group names shared by both stores.
inline QString CameraGroup(const CameraParameters& p, const QString& group) {
    if (!group.isEmpty()) return group;
    return QStringLiteral("Camera/%1").arg(p.id.isEmpty() ? QStringLiteral("00000000") : p.id);
}
inline QString AEAGGroup(const AEAGOptions& o, const QString& group) {
    if (!group.isEmpty()) return QStringLiteral("%1/AEAG").arg(group);
    return QStringLiteral("Camera/%1/AEAG").arg(o.cameraId.isEmpty() ? QStringLiteral("00000000") : o.cameraId);
}
inline QString PresetListGroup(const QString& cameraId) {
    return QStringLiteral("Presets/%1").arg(cameraId.isEmpty() ? QStringLiteral("00000000") : cameraId);
}

}  // namespace settings

// Writes one float per element of `list` into dst, at most `capacity` of them: integers (32-bit
// signed or unsigned, 64-bit signed) as integers, anything else read as a double. Returns the
// count written.
template <class T>
int SL(T* dst, int capacity, const QList<QVariant>& list) {
    int n = 0;
    for (const QVariant& v : list) {
        if (n >= capacity) break;
        const int type = v.userType();
        if (type == QMetaType::Int || type == QMetaType::UInt || type == QMetaType::LongLong)
            dst[n] = static_cast<T>(v.toLongLong());
        else
            dst[n] = static_cast<T>(v.toDouble());
        ++n;
    }
    return n;
}

// `count` values as a list of float variants.
template <class T>
QList<QVariant> getList(const T* values, int count) {
    QList<QVariant> list;
    for (int i = 0; i < count; ++i) list.append(QVariant::fromValue(static_cast<T>(values[i])));
    return list;
}

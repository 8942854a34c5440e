// AppSettingsStorage.h - the application's per-user INI settings, also a store of camera
// parameters, auto exposure settings and presets
#pragma once

#include <QSettings>
#include <QString>

#include "BaseSettingsStorage.h"

// QSettings in INI format: by default the user-scope file named by the application's organisation
// and application names; or a given file. Read with value(key, default), write with setValue.
class AppSettingsStorage : public QSettings, public BaseSettingsStorage {
public:
    AppSettingsStorage();
    explicit AppSettingsStorage(const QString& fileName);

    void loadCameraSettings(CameraParameters& params, const QString& group) override;
    void saveCameraSettings(CameraParameters& params, const QString& group) override;
    void loadAEAGSettings(AEAGOptions& options, const QString& group) override;
    void saveAEAGSettings(AEAGOptions& options, const QString& group) override;
    void loadCameraPreset(CameraPreset& preset, const QString& key) override;
    void saveCameraPreset(CameraPreset& preset, const QString& key) override;
    void loadCameraPresetList(QVector<CameraPreset>& list, const QString& cameraId) override;
    void saveCameraPresetList(QVector<CameraPreset>& list, const QString& cameraId) override;
};

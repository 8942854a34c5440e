// AppJSonStorage.h - the control server's settings: one flat JSON object in one file, read at
// construction and written back whole after every change
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "BaseSettingsStorage.h"

// Keys and group names are whole slash-separated paths at the top level of the object; a group
// is an object member that also holds its own name under "group". Rectangles are kept as
// "rect:left top width height". JSON null reads as absent.
class AppJSonStorage : public QObject, public BaseSettingsStorage {
    Q_OBJECT
public:
    // "quorvex.json" in the home folder.
    AppJSonStorage();
    explicit AppJSonStorage(const QString& path);

    // A file that cannot be read, or does not hold a JSON object, is logged and kept: the store
    // then runs on defaults and writes nothing (an empty or missing file is simply empty).
    void readSettings();
    // Writes the whole object; a write that fails leaves the previous file whole.
    void saveSettings();
    // The file on disk could not be used and is left as it is.
    bool keepsFile() const { return mKeepFile; }

    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    // Outside a group the file is written at once; inside one at endGroup.
    void setValue(const QString& key, const QVariant& value);
    void beginGroup(const QString& name);
    void endGroup();
    QStringList childGroups() const;
    void remove(const QString& key);

    const QString& path() const { return mPath; }

    void loadCameraSettings(CameraParameters& params, const QString& group) override;
    void saveCameraSettings(CameraParameters& params, const QString& group) override;
    void loadAEAGSettings(AEAGOptions& options, const QString& group) override;
    void saveAEAGSettings(AEAGOptions& options, const QString& group) override;
    void loadCameraPreset(CameraPreset& preset, const QString& key) override;
    void saveCameraPreset(CameraPreset& preset, const QString& key) override;
    void loadCameraPresetList(QVector<CameraPreset>& list, const QString& cameraId) override;
    void saveCameraPresetList(QVector<CameraPreset>& list, const QString& cameraId) override;

private:
    QString mPath;
    QJsonObject mRoot;
    QJsonObject mGroup;
    bool mKeepFile = false;
};

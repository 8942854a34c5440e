// SettingsOps.h - the load and save steps both settings stores share: group names, the keys in
// their order and their defaults; each store brings its own beginGroup, value, setValue,
// endGroup, childGroups and remove
#pragma once

#include <QRect>
#include <QStringList>
#include <QVariant>

#include "BaseSettingsStorage.h"

namespace settings {

template <class Store>
void LoadCamera(Store& s, CameraParameters& p, const QString& group, float gainDefault) {
    s.beginGroup(CameraGroup(p, group));
    p.roi = s.value(QStringLiteral("roi"), QRect()).toRect();
    p.r = s.value(QStringLiteral("r"), 1.0f).toFloat();
    p.g = s.value(QStringLiteral("g"), 1.0f).toFloat();
    p.b = s.value(QStringLiteral("b"), 1.0f).toFloat();
    p.temp = s.value(QStringLiteral("temp"), -1.0f).toFloat();
    p.tint = s.value(QStringLiteral("tint"), -1.0f).toFloat();
    p.gain = s.value(QStringLiteral("gain"), gainDefault).toFloat();
    p.fps = s.value(QStringLiteral("fps"), 25.0f).toFloat();
    p.exposure = s.value(QStringLiteral("exposure"), 40000.0f).toFloat();
    p.binningX = s.value(QStringLiteral("binningX"), 1).toInt();
    p.binningY = s.value(QStringLiteral("binningY"), 1).toInt();
    p.decimationX = s.value(QStringLiteral("decimationX"), 1).toInt();
    p.decimationY = s.value(QStringLiteral("decimationY"), 1).toInt();
    p.darkFrameFile = s.value(QStringLiteral("darkFrameFile"), QString()).toString();
    p.flatFieldFile = s.value(QStringLiteral("flatFieldFile"), QString()).toString();
    p.enableBPC = s.value(QStringLiteral("enableBPC"), false).toBool();
    p.enableSAM = s.value(QStringLiteral("enableSAM"), false).toBool();
    p.imageFormat = s.value(QStringLiteral("imageFormat"), -1).toInt();
    p.url = s.value(QStringLiteral("url"), QString()).toString();
    s.endGroup();
}

template <class Store>
void SaveCamera(Store& s, const CameraParameters& p, const QString& group) {
    s.beginGroup(CameraGroup(p, group));
    s.setValue(QStringLiteral("roi"), p.roi);
    s.setValue(QStringLiteral("r"), p.r);
    s.setValue(QStringLiteral("g"), p.g);
    s.setValue(QStringLiteral("b"), p.b);
    s.setValue(QStringLiteral("temp"), p.temp);
    s.setValue(QStringLiteral("tint"), p.tint);
    s.setValue(QStringLiteral("gain"), p.gain);
    s.setValue(QStringLiteral("fps"), p.fps);
    s.setValue(QStringLiteral("exposure"), p.exposure);
    s.setValue(QStringLiteral("binningX"), p.binningX);
    s.setValue(QStringLiteral("binningY"), p.binningY);
    s.setValue(QStringLiteral("decimationX"), p.decimationX);
    s.setValue(QStringLiteral("decimationY"), p.decimationY);
    s.setValue(QStringLiteral("darkFrameFile"), p.darkFrameFile);
    s.setValue(QStringLiteral("flatFieldFile"), p.flatFieldFile);
    s.setValue(QStringLiteral("enableBPC"), p.enableBPC);
    s.setValue(QStringLiteral("enableSAM"), p.enableSAM);
    s.setValue(QStringLiteral("imageFormat"), p.imageFormat);
    s.setValue(QStringLiteral("url"), p.url);
    s.endGroup();
}

template <class Store>
void LoadAEAG(Store& s, AEAGOptions& o, const QString& group) {
    s.beginGroup(AEAGGroup(o, group));
    o.enableAEAG = s.value(QStringLiteral("enableAEAG"), false).toBool();
    // Read as an integer first: a stored fraction is dropped.
    o.maxExposure = static_cast<float>(static_cast<int>(s.value(QStringLiteral("maxExposure"), 200000).toDouble()));
    o.maxGainDb = s.value(QStringLiteral("maxGainDb"), 24.0f).toFloat();
    o.targetBrightness = s.value(QStringLiteral("targetBrightness"), 0.4f).toFloat();
    o.meteringMode = s.value(QStringLiteral("meteringMode"), 0).toInt();
    s.endGroup();
}

template <class Store>
void SaveAEAG(Store& s, const AEAGOptions& o, const QString& group) {
    s.beginGroup(AEAGGroup(o, group));
    s.setValue(QStringLiteral("enableAEAG"), o.enableAEAG);
    s.setValue(QStringLiteral("maxExposure"), o.maxExposure);
    s.setValue(QStringLiteral("maxGainDb"), o.maxGainDb);
    s.setValue(QStringLiteral("targetBrightness"), o.targetBrightness);
    s.setValue(QStringLiteral("meteringMode"), o.meteringMode);
    s.endGroup();
}

template <class Store>
void LoadPreset(Store& s, BaseSettingsStorage& iface, CameraPreset& preset, const QString& key) {
    preset.name = s.value(QStringLiteral("%1/Name").arg(key), QStringLiteral("Preset")).toString();
    iface.loadCameraSettings(preset.params, key);
    iface.loadAEAGSettings(preset.aeag, key);
}

template <class Store>
void SavePreset(Store& s, BaseSettingsStorage& iface, CameraPreset& preset, const QString& key) {
    s.setValue(QStringLiteral("%1/Name").arg(key), preset.name);
    iface.saveCameraSettings(preset.params, key);
    iface.saveAEAGSettings(preset.aeag, key);
}

// The presets of a camera: one child group of its preset list group each, in the store's order.
template <class Store>
void LoadPresetList(Store& s, QVector<CameraPreset>& list, const QString& cameraId) {
    list.clear();
    const QString g = PresetListGroup(cameraId);
    s.beginGroup(g);
    const QStringList names = s.childGroups();
    s.endGroup();
    for (const QString& n : names) {
        CameraPreset preset;
        s.loadCameraPreset(preset, QStringLiteral("%1/%2").arg(g, n));
        list.append(preset);
    }
}

// Removes the camera's saved presets, then saves the list under the indices 0, 1, ...
template <class Store>
void SavePresetList(Store& s, QVector<CameraPreset>& list, const QString& cameraId) {
    const QString g = PresetListGroup(cameraId);
    s.beginGroup(g);
    const QStringList names = s.childGroups();
    for (const QString& n : names) s.remove(n);
    s.endGroup();
    for (int j = 0; j < list.size(); ++j)
        s.saveCameraPreset(list[j], QStringLiteral("Presets/%1/%2").arg(cameraId).arg(j));
}

}  // namespace settings

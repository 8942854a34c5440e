// SettingsOps.h - the load and save steps both settings stores share: group names, the keys in
// their order and their defaults; each store brings its own beginGroup, value, setValue,
// endGroup, childGroups and remove
#pragma once

#include <QMetaType>
#include <QRect>
#include <QStringList>
#include <QVariant>

#include "BaseSettingsStorage.h"

namespace settings {

// A stored value that does not read as the type its key holds: logged, and the default is used
// (the stored text stays in the file until the next save).
inline void ReportBadValue(const QString& group, const QString& key, const QVariant& v, const char* expected,
                           const QVariant& def) {
    const QString shown =
        v.canConvert<QString>() ? QStringLiteral("\"%1\"").arg(v.toString()) : QString::fromLatin1(v.typeName());
    qWarning("Settings %s/%s: %s is not %s; %s is used", qPrintable(group), qPrintable(key), qPrintable(shown),
             expected, qPrintable(def.toString()));
}

template <class Store>
float FloatValue(Store& s, const QString& group, const QString& key, float def) {
    const QVariant v = s.value(key, def);
    bool ok = false;
    const float f = v.toFloat(&ok);
    if (ok && v.userType() != QMetaType::QVariantList && v.userType() != QMetaType::QVariantMap) return f;
    ReportBadValue(group, key, v, "a number", def);
    return def;
}

// `truncate` drops a stored fraction; otherwise the variant's own integer conversion applies.
template <class Store>
int IntValue(Store& s, const QString& group, const QString& key, int def, bool truncate = false) {
    const QVariant v = s.value(key, def);
    // Numbers outside the int range are not cut to some int.
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (ok && v.userType() != QMetaType::QVariantList && v.userType() != QMetaType::QVariantMap && d >= -2147483648.0 &&
        d <= 2147483647.0) {
        if (truncate) return static_cast<int>(d);
        bool okInt = false;
        const int i = v.toInt(&okInt);
        return okInt ? i : static_cast<int>(d);
    }
    ReportBadValue(group, key, v, "a whole number", def);
    return def;
}

template <class Store>
bool BoolValue(Store& s, const QString& group, const QString& key, bool def) {
    const QVariant v = s.value(key, def);
    switch (v.userType()) {
        case QMetaType::Bool:
            return v.toBool();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
            return v.toDouble() != 0.0;
        case QMetaType::QString: {
            // The INI store keeps switches as text.
            const QString t = v.toString().trimmed().toLower();
            if (t == QLatin1String("true") || t == QLatin1String("1")) return true;
            if (t == QLatin1String("false") || t == QLatin1String("0")) return false;
            break;
        }
        default:
            break;
    }
    ReportBadValue(group, key, v, "true or false", def);
    return def;
}

template <class Store>
QString TextValue(Store& s, const QString& group, const QString& key) {
    const QVariant v = s.value(key, QString());
    if (v.userType() == QMetaType::QString || v.isNull()) return v.toString();
    if (v.userType() != QMetaType::QVariantList && v.userType() != QMetaType::QVariantMap && v.canConvert<QString>())
        return v.toString();
    ReportBadValue(group, key, v, "a text", QString());
    return QString();
}

template <class Store>
QRect RectValue(Store& s, const QString& group, const QString& key) {
    const QVariant v = s.value(key, QRect());
    if (v.userType() == QMetaType::QRect) return v.toRect();
    ReportBadValue(group, key, v, "a rectangle (\"rect:left top width height\")", QStringLiteral("no rectangle"));
    return QRect();
}

template <class Store>
void LoadCamera(Store& s, CameraParameters& p, const QString& group, float gainDefault) {
    const QString g = CameraGroup(p, group);
    s.beginGroup(g);
    p.roi = RectValue(s, g, QStringLiteral("roi"));
    p.r = FloatValue(s, g, QStringLiteral("r"), 1.0f);
    p.g = FloatValue(s, g, QStringLiteral("g"), 1.0f);
    p.b = FloatValue(s, g, QStringLiteral("b"), 1.0f);
    p.temp = FloatValue(s, g, QStringLiteral("temp"), -1.0f);
    p.tint = FloatValue(s, g, QStringLiteral("tint"), -1.0f);
    p.gain = FloatValue(s, g, QStringLiteral("gain"), gainDefault);
    p.fps = FloatValue(s, g, QStringLiteral("fps"), 25.0f);
    p.exposure = FloatValue(s, g, QStringLiteral("exposure"), 40000.0f);
    p.binningX = IntValue(s, g, QStringLiteral("binningX"), 1);
    p.binningY = IntValue(s, g, QStringLiteral("binningY"), 1);
    p.decimationX = IntValue(s, g, QStringLiteral("decimationX"), 1);
    p.decimationY = IntValue(s, g, QStringLiteral("decimationY"), 1);
    p.darkFrameFile = TextValue(s, g, QStringLiteral("darkFrameFile"));
    p.flatFieldFile = TextValue(s, g, QStringLiteral("flatFieldFile"));
    p.enableBPC = BoolValue(s, g, QStringLiteral("enableBPC"), false);
    p.enableSAM = BoolValue(s, g, QStringLiteral("enableSAM"), false);
    p.imageFormat = IntValue(s, g, QStringLiteral("imageFormat"), -1);
    p.url = TextValue(s, g, QStringLiteral("url"));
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
    const QString g = AEAGGroup(o, group);
    s.beginGroup(g);
    o.enableAEAG = BoolValue(s, g, QStringLiteral("enableAEAG"), false);
    // Read as an integer first: a stored fraction is dropped.
    o.maxExposure = static_cast<float>(IntValue(s, g, QStringLiteral("maxExposure"), 200000, true));
    o.maxGainDb = FloatValue(s, g, QStringLiteral("maxGainDb"), 24.0f);
    o.targetBrightness = FloatValue(s, g, QStringLiteral("targetBrightness"), 0.4f);
    o.meteringMode = IntValue(s, g, QStringLiteral("meteringMode"), 0);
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

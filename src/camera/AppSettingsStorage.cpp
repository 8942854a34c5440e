// AppSettingsStorage.cpp - the application's per-user INI settings and its store operations
#include "AppSettingsStorage.h"

#include <QCoreApplication>
#include <QDebug>

#include "SettingsOps.h"

namespace {

// QSettings reads what it can of a damaged INI file and writes back only that: the user learns
// which file it was before the next write drops the unreadable lines.
void ReportUnreadableLines(const QSettings& s) {
    if (s.status() == QSettings::FormatError)
        qWarning("INI settings %s hold lines that cannot be read; the next write drops them", qPrintable(s.fileName()));
}

}  // namespace

AppSettingsStorage::AppSettingsStorage()
    : QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                QCoreApplication::applicationName()) {
    ReportUnreadableLines(*this);
}

AppSettingsStorage::AppSettingsStorage(const QString& fileName) : QSettings(fileName, QSettings::IniFormat) {
    ReportUnreadableLines(*this);
}

// The INI store loads a missing gain as 0.
void AppSettingsStorage::loadCameraSettings(CameraParameters& params, const QString& group) {
    settings::LoadCamera(*this, params, group, 0.0f);
}

void AppSettingsStorage::saveCameraSettings(CameraParameters& params, const QString& group) {
    settings::SaveCamera(*this, params, group);
}

void AppSettingsStorage::loadAEAGSettings(AEAGOptions& options, const QString& group) {
    settings::LoadAEAG(*this, options, group);
}

void AppSettingsStorage::saveAEAGSettings(AEAGOptions& options, const QString& group) {
    settings::SaveAEAG(*this, options, group);
}

void AppSettingsStorage::loadCameraPreset(CameraPreset& preset, const QString& key) {
    settings::LoadPreset(*this, *this, preset, key);
}

void AppSettingsStorage::saveCameraPreset(CameraPreset& preset, const QString& key) {
    settings::SavePreset(*this, *this, preset, key);
}

// The saved indices are real child groups here, so a saved list is found again.
void AppSettingsStorage::loadCameraPresetList(QVector<CameraPreset>& list, const QString& cameraId) {
    settings::LoadPresetList(*this, list, cameraId);
}

void AppSettingsStorage::saveCameraPresetList(QVector<CameraPreset>& list, const QString& cameraId) {
    settings::SavePresetList(*this, list, cameraId);
}

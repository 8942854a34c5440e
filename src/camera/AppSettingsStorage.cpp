// AppSettingsStorage.cpp - the application's per-user INI settings
#include "AppSettingsStorage.h"

#include <QCoreApplication>

AppSettingsStorage::AppSettingsStorage()
    : QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                QCoreApplication::applicationName())
{
}

AppSettingsStorage::AppSettingsStorage(const QString& fileName) : QSettings(fileName, QSettings::IniFormat) {}

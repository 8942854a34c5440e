// AppSettingsStorage.h - the application's per-user INI settings
#pragma once

#include <QSettings>
#include <QString>

// QSettings in INI format: by default the user-scope file named by the application's organisation
// and application names; or a given file. Read with value(key, default), write with setValue.
class AppSettingsStorage : public QSettings {
public:
    AppSettingsStorage();
    explicit AppSettingsStorage(const QString& fileName);
};

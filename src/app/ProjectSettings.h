// ProjectSettings.h - the lens-correction remap maps of the control server; the maps themselves
// are not loaded yet: their file names are kept and no stage reads maps
#pragma once

#include <QRect>
#include <QString>

class ProjectSettings {
public:
    // Keeps the map file names.
    void setCalibMaps(const QString& mapX, const QString& mapY) {
        mMapX = mapX;
        mMapY = mapY;
    }
    // Prepares maps for a frame of w x h and a region; true, with no maps.
    bool initMaps(int /*w*/, int /*h*/, const QRect& /*roi*/) { return true; }
    float* getMapX() const { return nullptr; }
    float* getMapY() const { return nullptr; }
    const QString& mapXFile() const { return mMapX; }
    const QString& mapYFile() const { return mMapY; }

private:
    QString mMapX;
    QString mMapY;
};

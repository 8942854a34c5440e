// dng_ext_exif.h - an EXIF record with a list of custom TIFF tags
#pragma once

#include <dng_exif.h>

#include <QByteArray>
#include <QVector>

#include <memory>

// One custom TIFF tag: number, field type, value count and the value bytes.
class TiffTag {
public:
    TiffTag() = default;
    TiffTag(uint16 code, uint16 type, uint32 count, const QByteArray& data);
    virtual ~TiffTag();

    bool flag = false;
    uint16 code = 0;
    uint16 type = 0;
    uint32 count = 0;
    QByteArray data;
};

class dng_ext_exif {
public:
    // A record with a new, default EXIF record.
    dng_ext_exif();
    // A record holding a copy of `source` (none when source is null) and a caller's number.
    dng_ext_exif(const dng_exif* source, uint32 value);
    // A deep copy of `other` (EXIF record, numbers, blob, custom tags); a null other gives a
    // record without EXIF data.
    explicit dng_ext_exif(const dng_ext_exif* other);
    ~dng_ext_exif();

    dng_ext_exif(const dng_ext_exif&) = delete;
    dng_ext_exif& operator=(const dng_ext_exif&) = delete;

    // True when a custom tag with this number is present.
    bool haveCustomTag(uint16 code) const;

    uint32 userValue = 0;
    uint32 userValue2 = 0;
    QByteArray blob;
    std::unique_ptr<dng_exif> exif;  // owned
    QVector<TiffTag> customTags;
};

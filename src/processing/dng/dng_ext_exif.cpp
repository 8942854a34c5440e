// dng_ext_exif.cpp - the EXIF record with custom TIFF tags
#include "dng_ext_exif.h"

TiffTag::TiffTag(uint16 c, uint16 t, uint32 n, const QByteArray& d)
    : code(c), type(t), count(n), data(d.constData(), d.size()) {}

TiffTag::~TiffTag() = default;

dng_ext_exif::dng_ext_exif() : exif(new dng_exif) {}

dng_ext_exif::dng_ext_exif(const dng_exif* source, uint32 value)
    : userValue(value), exif(source ? source->Clone() : nullptr) {}

dng_ext_exif::dng_ext_exif(const dng_ext_exif* other) {
    if (!other) return;
    userValue = other->userValue;
    userValue2 = other->userValue2;
    blob = QByteArray(other->blob.constData(), other->blob.size());
    if (other->exif) exif.reset(other->exif->Clone());
    customTags.reserve(other->customTags.size());
    for (const TiffTag& t : other->customTags) {
        TiffTag copy(t.code, t.type, t.count, t.data);
        copy.flag = t.flag;
        customTags.append(copy);
    }
}

dng_ext_exif::~dng_ext_exif() { customTags.clear(); }

bool dng_ext_exif::haveCustomTag(uint16 code) const {
    for (const TiffTag& t : customTags)
        if (t.code == code) return true;
    return false;
}

// Globals.cpp - recording format names, processing switches and the wavelet-denoise defaults and range checks
#include "Globals.h"

// Translates recording formats to and from the names kept in settings, holds two process-wide
// switches, and supplies and range-checks the wavelet-denoise parameters. Names and codes that are
// not recognised fall back to H.264 instead of failing. The checks edit the caller's structure and
// return a reference to it, so a call can stand inside an expression.
uint32_t Globals::procFlags = 0;
bool Globals::gEnableLog = false;

VideoCodec Globals::outFormat2Enum(const QString& name) {
    if (name == QLatin1String("h264")) return vcH264;
    if (name == QLatin1String("h265")) return vcH265;
    if (name == QLatin1String("jpg") || name == QLatin1String("jpeg")) return vcJPG;
    if (name == QLatin1String("mjpg") || name == QLatin1String("mjpeg")) return vcMJPG;
    if (name == QLatin1String("av1")) return vcAV1;
    if (name == QLatin1String("dng")) return vcDNG;
    if (name == QLatin1String("pgm")) return vcPGM;
    return vcH264;
}

QString Globals::enum2OutFormat(VideoCodec codec) {
    // The round trip is not exact: "jpeg" comes back as "jpg", and vcNone or vcRawPGM come back as
    // vcH264.
    switch (static_cast<int32_t>(codec)) {
        case vcMJPG:
            return QStringLiteral("mjpg");
        case vcJPG:
            return QStringLiteral("jpg");
        case vcPGM:
            return QStringLiteral("pgm");
        case vcH265:
            return QStringLiteral("h265");
        case vcAV1:
            return QStringLiteral("av1");
        case vcDNG:
            return QStringLiteral("dng");
        default:
            return QStringLiteral("h264");
    }
}

void Globals::initDenoiseParams(lumoDenoiseStaticParameters_t& params) {
    params.thresholdFunction = LUMO_SOFT;
    params.wavelet = LUMO_CDF_9_7;
}

lumoDenoiseParameters_t& Globals::validateDenoiseParams(lumoDenoiseParameters_t& params) {
    for (float& t : params.threshold) {
        if (t < 0.0f) t = 0.0f;
    }
    for (float& e : params.enhance) {
        // NaN fails both comparisons, so the negated second test is what catches it.
        if (e > 2.0f)
            e = 2.0f;
        else if (!(e > 0.0f))
            e = 0.0f;
    }
    // A bad level count is replaced, not clamped: 12 gives 7, not 11.
    if (params.dwtLevels < 1 || params.dwtLevels > 11) params.dwtLevels = 7;
    return params;
}

lumoDenoiseStaticParameters_t& Globals::validateStaticDenoiseParams(lumoDenoiseStaticParameters_t& params) {
    const int function = static_cast<int>(params.thresholdFunction);
    if (function < 1 || function > 3) params.thresholdFunction = LUMO_SOFT;
    if (static_cast<int>(params.wavelet) != LUMO_CDF_5_3) params.wavelet = LUMO_CDF_9_7;
    return params;
}

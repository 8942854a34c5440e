// LocalOutput.cpp - local-file-only recording outputs
#include "LocalOutput.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

bool hasUrlScheme(const QString& path) {
    const int colon = path.indexOf(QLatin1Char(':'));
    if (colon <= 0) return false;
    for (int i = 0; i < colon; ++i) {
        const QChar c = path[i];
        const bool schemeChar = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                                (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                                (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') ||
                                c == QLatin1Char('-') || c == QLatin1Char('.');
        if (!schemeChar) return false;
    }
    return true;
}

int openLocalOutput(AVIOContext** pb, const QByteArray& fileName) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int r = avio_open2(pb, fileName.constData(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    return r;
}

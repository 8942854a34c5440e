// LocalOutput.h - recordings go to local files only: the test for a URL in a recording path and the file open
// that FFmpeg may serve from its "file" protocol alone
#pragma once

#include <QByteArray>
#include <QString>

struct AVIOContext;

// True when `path` begins with a URL scheme ("tcp:", "http:", "file:", ...): letters, digits, '+', '-' and '.'
// up to the first ':'. Such a path is no local folder or file of a recording.
bool hasUrlScheme(const QString& path);

// Opens `fileName` (UTF-8) for writing through FFmpeg with the "file" protocol only; FFmpeg's result.
int openLocalOutput(AVIOContext** pb, const QByteArray& fileName);

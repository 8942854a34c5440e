// RtspSdp.h - the session description a DESCRIBE answers with
#pragma once

#include <QString>

struct RtspParameterSets;

enum class SdpVideo { None, H264, H265, Jpeg };

// The description of the stream at `localAddress` on `port` (0: the transport decides); H.264 names the stream's
// parameter sets once the encoder has made them. Empty for SdpVideo::None.
QString rtspSdp(SdpVideo video, const QString& localAddress, unsigned short port, RtspParameterSets* sets);

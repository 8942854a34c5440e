// AVFileWriterEncoders.h - the libavcodec encoders the MP4 writer opens when the hardware encoder cannot take a
// format (shared by the writer and its option checks)
#pragma once

#include "avfilewriter.h"

struct AVCodec;
struct AVCodecContext;
struct AVDictionary;

// The libavcodec encoder a recording of `type` opens (with its pixel format); null when there is none.
const AVCodec* streamEncoder(AVFileWriter::EncoderType type, int& pixFmt);
// The options a recording adds to the user's for the encoder it opens.
void encoderDefaults(const AVCodec* codec, AVDictionary** options);
// Frees an encoder context (an SVT-AV1 encoder gets the end of its stream first).
void freeEncoder(AVCodecContext** ctx);

// request_fuzzer.cpp - libFuzzer target of the RTSP request framing and line parser
#include "request_fuzz_common.h"

#include <QtGlobal>

#include <cstdlib>

// The session traces every request it parses; millions of fuzz inputs would fill the disk with it.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!rtspfuzz::runInput(data, size))
        std::abort();
    return 0;
}

// rtsp_request_fuzzer.cpp - libFuzzer target of the RTSP request framing and line parser
#include "fuzz_support.h"
#include "request_fuzz_common.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietQtLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!rtspfuzz::runInput(data, size)) std::abort();
    return 0;
}

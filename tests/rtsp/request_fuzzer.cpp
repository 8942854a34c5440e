// request_fuzzer.cpp - libFuzzer target of the RTSP request framing and line parser
#include "request_fuzz_common.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!rtspfuzz::runInput(data, size))
        std::abort();
    return 0;
}

// j2k_decode_fuzzer.cpp - libFuzzer target of the JPEG 2000 decoder on untrusted bytes: the header information of any
// codestream or JP2 file and, when it reads, a decoder planned from it that decodes the stream at every resolution
// level (statuses only, never a crash, a leak or a read outside the stream)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "lumo/lumoDecoderJ2k.h"
#include "lumoSDK.h"

namespace {

// Pictures of more samples are only read for their header: decoding them would take the fuzzer's time
// on size rather than on the stream's structure.
constexpr uint64_t kMaxDecodedSamples = uint64_t(1) << 20;

void FreeInfo(lumoJ2kImageInfo_t& info) {
    delete[] info.components;
    delete[] info.comment;
    for (uint32_t i = 0; i < info.asocBoxesCount; ++i) {
        lumoJ2kAsocBox_t& box = info.asocBoxes[i];
        delete[] box.children;
        for (uint32_t k = 0; k < box.labelCount; ++k) delete[] box.labels[k];
        delete[] box.labels;
        delete[] box.labelLengths;
        for (uint32_t k = 0; k < box.xmlCount; ++k) delete[] box.xmlTexts[k];
        delete[] box.xmlTexts;
        delete[] box.xmlLengths;
    }
    delete[] info.asocBoxes;
    for (uint32_t i = 0; i < info.uuidBoxesCount; ++i) delete[] info.uuidBoxes[i].data;
    delete[] info.uuidBoxes;
    delete[] info.rreq.standardFeatures;
    delete[] info.rreq.standardFeatureMasks;
    delete[] info.rreq.vendorFeatures;
    delete[] info.rreq.vendorFeatureMasks;
    delete[] info.uinf.uuids;
    delete[] info.uinf.url;
    std::memset(&info, 0, sizeof(info));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::twoDeviceWorkers();
    vevoRizParameters* record = nullptr;
    if (lumoInit(1, true) != LUMO_OK || lumoGetSdkParametersHandle(&record) != LUMO_OK ||
        lumoDecoderJ2kLibraryInit(record) != LUMO_OK) {
        std::fprintf(stderr, "j2k_decode_fuzzer: the SDK or the decoder library did not start\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumoJ2kImageInfo_t info;
    std::memset(&info, 0, sizeof(info));
    if (lumoDecoderJ2kPredecode(&info, data, size) != LUMO_OK) return 0;
    uint64_t samples = uint64_t(info.width) * info.height * uint64_t(info.componentCount > 0 ? info.componentCount : 1);
    if (samples > 0 && samples <= kMaxDecodedSamples) {
        lumoDecoderJ2kStaticParameters_t sp{};
        sp.imageInfo = &info;
        sp.enableMemoryReallocation = true;
        lumoDecoderJ2kHandle_t handle = nullptr;
        lumoDeviceSurfaceBuffer_t* surface = nullptr;
        if (lumoDecoderJ2kCreate(&handle, &sp, info.width, info.height, 1, &surface) == LUMO_OK) {
            // 1 is the lowest resolution, resolutionLevels the full picture.
            const uint32_t levels = info.resolutionLevels < 33 ? info.resolutionLevels : 33;
            std::vector<unsigned char> stream;
            for (uint32_t r = 1; r <= levels; ++r) {
                stream.assign(data, data + size);  // the decoder may work in the stream it is given
                lumoDecoderJ2kDynamicParameters_t dyn{};
                dyn.resolutionLevels = r;
                lumoDecoderJ2kReport_t report{};
                (void)lumoDecoderJ2kTransform(handle, &dyn, stream.data(), stream.size(), 0, &report);
                delete[] report.comment;
            }
            lumoDecoderJ2kDestroy(handle);
        }
    }
    FreeInfo(info);
    return 0;
}

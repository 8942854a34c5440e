// j2k_decode_fuzzer.cpp - libFuzzer target of the JPEG 2000 decoder on untrusted bytes: the header information of any
// codestream or JP2 file and, when it reads, a decoder planned from it that decodes the stream at every resolution
// level; then a decoder planned from one intact stream (J2K_FUZZ_PLAN_STREAM), as a server plans for the pictures it
// expects, decodes it at the lowest and the full resolution, alone and in a batch (statuses only, never a crash, a
// leak or a read outside the stream)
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

// Header information of the intact stream that the second decoder is planned from; read once.
lumoJ2kImageInfo_t planInfo;

std::vector<unsigned char> ReadWhole(const char* path) {
    std::vector<unsigned char> bytes;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return bytes;
    unsigned char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

// Decodes the input with a decoder planned from the intact stream and held to that plan (a bigger picture is
// refused, which bounds the work): one picture at the lowest resolution, one at the full, then both as a batch.
void DecodeWithIntactPlan(const uint8_t* data, size_t size) {
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.imageInfo = &planInfo;
    sp.enableMemoryReallocation = false;
    lumoDecoderJ2kHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    if (lumoDecoderJ2kCreate(&handle, &sp, planInfo.width, planInfo.height, 2, &surface) != LUMO_OK) {
        std::fprintf(stderr, "j2k_decode_fuzzer: no decoder from the intact stream's plan\n");
        std::abort();
    }
    const uint32_t levels[2] = {1, 0};  // 1 is the lowest resolution, 0 the full picture
    std::vector<unsigned char> streams[2];
    lumoDecoderJ2kDynamicParameters_t dyn[2] = {};
    for (int i = 0; i < 2; ++i) {
        streams[i].assign(data, data + size);  // the decoder may work in the stream it is given
        dyn[i].resolutionLevels = levels[i];
        lumoDecoderJ2kReport_t report{};
        (void)lumoDecoderJ2kTransform(handle, &dyn[i], streams[i].data(), streams[i].size(), 0, &report);
        delete[] report.comment;
    }
    int added = 0;
    for (int i = 0; i < 2; ++i) {
        streams[i].assign(data, data + size);
        if (lumoDecoderJ2kAddImageToBatch(handle, &dyn[i], streams[i].data(), streams[i].size()) == LUMO_OK) ++added;
    }
    if (added > 0) {
        lumoDecoderJ2kReport_t report{};
        lumoStatus_t status = lumoDecoderJ2kTransformBatch(handle, &report);
        delete[] report.comment;
        // A single picture while the batch's images wait is refused and must leave them be.
        if (status == LUMO_OK && added > 1) {
            std::vector<unsigned char> single(data, data + size);
            lumoDecoderJ2kReport_t middle{};
            (void)lumoDecoderJ2kTransform(handle, nullptr, single.data(), single.size(), 0, &middle);
            delete[] middle.comment;
        }
        for (int left = added - 1; status == LUMO_OK && left > 0;) {
            lumoDecoderJ2kReport_t next{};
            status = lumoDecoderJ2kGetNextDecodedImage(handle, &next, &left);
            delete[] next.comment;
        }
    }
    lumoDecoderJ2kDestroy(handle);
}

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
    const std::vector<unsigned char> intact = ReadWhole(J2K_FUZZ_PLAN_STREAM);
    if (intact.empty() || lumoDecoderJ2kPredecode(&planInfo, intact.data(), intact.size()) != LUMO_OK) {
        std::fprintf(stderr, "j2k_decode_fuzzer: cannot plan from %s\n", J2K_FUZZ_PLAN_STREAM);
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DecodeWithIntactPlan(data, size);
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

// j2k_planned_decoder.h - a decoder handle planned from a stream's header information, as a user
// makes one: Predecode, then Create at the stream's size
#pragma once

#include "j2k_corpus.h"
#include "lumo/lumoDecoderJ2k.h"

namespace j2ktest {

struct PlannedDecoder {
    lumoStatus_t status = LUMO_OK;  // of Predecode, then of Create
    lumoJ2kImageInfo_t info{};
    lumoDecoderJ2kHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    PlannedDecoder(const Bytes& planFrom, unsigned batch, bool reallocate) {
        status = lumoDecoderJ2kPredecode(&info, planFrom.data(), planFrom.size());
        if (status != LUMO_OK) return;
        lumoDecoderJ2kStaticParameters_t sp{};
        sp.imageInfo = &info;
        sp.enableMemoryReallocation = reallocate;
        status = lumoDecoderJ2kCreate(&handle, &sp, info.width, info.height, batch, &surface);
    }
    ~PlannedDecoder() {
        if (handle != nullptr) lumoDecoderJ2kDestroy(handle);
        delete[] info.components;
        delete[] info.comment;
    }
    PlannedDecoder(const PlannedDecoder&) = delete;
    PlannedDecoder& operator=(const PlannedDecoder&) = delete;
};

}  // namespace j2ktest

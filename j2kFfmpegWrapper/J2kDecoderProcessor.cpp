// J2kDecoderProcessor.cpp - the output form chosen from the header information and the options,
// the X'Y'Z' stage, the export component, one decoder pipeline per worker and the decoding
// passes over a batch of packets
#include "J2kDecoderProcessor.h"

#include "core/SurfaceTraits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

namespace j2kwrap {

// ---- X'Y'Z' to RGB ----

void XYZtoRGBComponent::Tables(lumoLut_12_t* first, lumoLut_12_t* second) {
    const double g1 = double(2.6f), g2 = double(1.0f / 2.2f);
    for (int i = 0; i < 4096; ++i) {
        first->lut[i] = uint16_t(std::lrint(4095.0 * std::pow(i / 4095.0, g1)));
        second->lut[i] = uint16_t(std::lrint(4095.0 * std::pow(i / 4095.0, g2)));
    }
}

lumoBaseColorCorrection_t XYZtoRGBComponent::Matrix() {
    return lumoBaseColorCorrection_t{{3.23974609375f, -1.536865234375f, -0.498291015625f, 0.0f,  //
                                      -0.968994140625f, 1.87548828125f, 0.04150390625f, 0.0f,  //
                                      0.0556640625f, -0.203857421875f, 1.056884765625f, 0.0f},
                                     {4095, 4095, 4095}};
}

lumoStatus_t XYZtoRGBComponent::Create(unsigned width, unsigned height, lumoSurfaceFormat_t format,
                                       lumoDeviceSurfaceBuffer_t* source, lumoDeviceSurfaceBuffer_t** destination) {
    if (format != LUMO_RGB12) return LUMO_UNSUPPORTED_FORMAT;
    table1_.reset(new lumoLut_12_t());
    table2_.reset(new lumoLut_12_t());
    correction_.reset(new lumoBaseColorCorrection_t(Matrix()));
    Tables(table1_.get(), table2_.get());
    lumoStatus_t s = lumoImageFilterCreate(&first_, LUMO_LUT_12_12, table1_.get(), width, height, source, &stage1_);
    if (s != LUMO_OK) return s;
    s = lumoImageFilterCreate(&matrix_, LUMO_BASE_COLOR_CORRECTION, correction_.get(), width, height, stage1_,
                              &stage2_);
    if (s != LUMO_OK) return s;
    return lumoImageFilterCreate(&second_, LUMO_LUT_12_12, table2_.get(), width, height, stage2_, destination);
}

lumoStatus_t XYZtoRGBComponent::Transform(unsigned width, unsigned height) {
    lumoStatus_t s = lumoImageFiltersTransform(first_, nullptr, width, height);
    if (s == LUMO_OK) s = lumoImageFiltersTransform(matrix_, nullptr, width, height);
    if (s == LUMO_OK) s = lumoImageFiltersTransform(second_, nullptr, width, height);
    return s;
}

size_t XYZtoRGBComponent::GetAllocatedGpuMemorySize() const {
    size_t total = 0;
    for (lumoImageFiltersHandle_t h : {first_, matrix_, second_}) {
        size_t n = 0;
        if (h) lumoImageFiltersGetAllocatedGpuMemorySize(h, &n);
        total += n;
    }
    return total;
}

lumoStatus_t XYZtoRGBComponent::Destroy() {
    for (lumoImageFiltersHandle_t* h : {&first_, &second_, &matrix_}) {
        if (*h == nullptr) continue;
        const lumoStatus_t s = lumoImageFiltersDestroy(*h);
        *h = nullptr;
        if (s != LUMO_OK) return s;
    }
    table1_.reset();
    table2_.reset();
    correction_.reset();
    return LUMO_OK;
}

// ---- export ----

lumoStatus_t J2kExportComponent::Create(const J2kExportOptions& o, lumoDeviceSurfaceBuffer_t* source) {
    options_ = o;
    if (o.xyzConversion && o.inputBitDepth == 12) {
        xyz_.reset(new XYZtoRGBComponent());
        const lumoStatus_t s = xyz_->Create(o.width, o.height, LUMO_RGB12, source, &xyzOutput_);
        if (s != LUMO_OK) return s;
        source = xyzOutput_;
    }
    // Deeper samples than the output asks for go through the bit-depth converter.
    if (o.outputBitDepth < o.inputBitDepth && o.outputBitDepth == 8) {
        lumoBitDepthConverter_t p{0, false, 8};
        const lumoStatus_t s = lumoSurfaceConverterCreate(&converter_, LUMO_BIT_DEPTH_CONVERTER, &p, o.width, o.height,
                                                          source, &converted_);
        if (s != LUMO_OK) return s;
        converterUsed_ = true;
        source = converted_;
    }
    if (o.convertToRGB) {
        lumoSurfaceFormat_t reported;
        return o.exportToHost ? lumoExportToHostCreate(&toHost_, &reported, source)
                              : lumoExportToDeviceCreate(&toDevice_, &reported, source);
    }
    return o.exportToHost ? lumoSDIExportToHostCreate(&sdiToHost_, o.sdiFormat, nullptr, o.width, o.height, source)
                          : lumoSDIExportToDeviceCreate(&sdiToDevice_, o.sdiFormat, nullptr, o.width, o.height, source);
}

lumoStatus_t J2kExportComponent::Transform(unsigned width, unsigned height) {
    lumoStatus_t s = LUMO_OK;
    if (xyz_) s = xyz_->Transform(width, height);
    if (s == LUMO_OK && converterUsed_) s = lumoSurfaceConverterTransform(converter_, nullptr, width, height);
    return s;
}

lumoStatus_t J2kExportComponent::TransformAndExport(void* plane, unsigned pitch, unsigned width, unsigned height) {
    lumoStatus_t s = Transform(width, height);
    if (s != LUMO_OK) return s;
    if (options_.convertToRGB) {
        lumoExportParameters_t none{};
        return options_.exportToHost ? lumoExportToHostCopy(toHost_, plane, width, pitch, height, &none)
                                     : lumoExportToDeviceCopy(toDevice_, plane, width, pitch, height, &none);
    }
    // A wire layout of several planes written through one pointer would run past a frame of
    // one plane: such a frame cannot take the picture.
    if (ChromaWidth(options_.sdiFormat, 1) != 0) return LUMO_INVALID_VALUE;
    unsigned w = width, h = height;
    return options_.exportToHost ? lumoSDIExportToHostCopy(sdiToHost_, plane, &w, &h)
                                 : lumoSDIExportToDeviceCopy(sdiToDevice_, plane, &w, &h);
}

lumoStatus_t J2kExportComponent::TransformAndExport3(uint8_t* const* planes, const int* linesizes, unsigned width,
                                                     unsigned height) {
    // Interleaved RGB has one plane: a frame of several cannot take it.
    if (options_.convertToRGB) return LUMO_INVALID_VALUE;
    lumoStatus_t s = Transform(width, height);
    if (s != LUMO_OK) return s;
    lumoChannelDescription_t c[3];
    for (int k = 0; k < 3; ++k) {
        if (linesizes[k] < 0) return LUMO_INVALID_VALUE;
        c[k].data = planes[k];
        c[k].pitch = uint32_t(linesizes[k]);
        c[k].width = k == 0 ? width : ChromaWidth(options_.sdiFormat, width);
        c[k].height = k == 0 ? height : ChromaHeight(options_.sdiFormat, height);
    }
    return options_.exportToHost ? lumoSDIExportToHostCopy3(sdiToHost_, &c[0], &c[1], &c[2])
                                 : lumoSDIExportToDeviceCopy3(sdiToDevice_, &c[0], &c[1], &c[2]);
}

size_t J2kExportComponent::GetAllocatedGpuMemorySize() const {
    size_t total = xyz_ ? xyz_->GetAllocatedGpuMemorySize() : 0, n = 0;
    if (converter_ && lumoSurfaceConverterGetAllocatedGpuMemorySize(converter_, &n) == LUMO_OK) total += n;
    n = 0;
    if (toHost_) lumoExportToHostGetAllocatedGpuMemorySize(toHost_, &n);
    if (toDevice_) lumoExportToDeviceGetAllocatedGpuMemorySize(toDevice_, &n);
    if (sdiToHost_) lumoSDIExportToHostGetAllocatedGpuMemorySize(sdiToHost_, &n);
    if (sdiToDevice_) lumoSDIExportToDeviceGetAllocatedGpuMemorySize(sdiToDevice_, &n);
    return total + n;
}

lumoStatus_t J2kExportComponent::Destroy() {
    lumoStatus_t s = LUMO_OK;
    if (xyz_) s = xyz_->Destroy();
    xyz_.reset();
    if (s != LUMO_OK) return s;
    if (converter_) s = lumoSurfaceConverterDestroy(converter_);
    converter_ = nullptr;
    if (s != LUMO_OK) return s;
    if (toHost_) s = lumoExportToHostDestroy(toHost_);
    if (toDevice_) s = lumoExportToDeviceDestroy(toDevice_);
    if (sdiToHost_) s = lumoSDIExportToHostDestroy(sdiToHost_);
    if (sdiToDevice_) s = lumoSDIExportToDeviceDestroy(sdiToDevice_);
    toHost_ = nullptr;
    toDevice_ = nullptr;
    sdiToHost_ = nullptr;
    sdiToDevice_ = nullptr;
    return s;
}

// ---- pipeline ----

lumoStatus_t J2kDecoderPipeline::Init(const J2kDecoderInternalOptions* o, uint64_t plannedStreamSize) {
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.maxTileWidth = o->width;
    sp.maxTileHeight = o->height;
    sp.imageInfo = o->info;
    sp.maxStreamSize = plannedStreamSize;
    dynamic_ = lumoDecoderJ2kDynamicParameters_t{};
    dynamic_.decodePasses = o->decodePasses;
    convertToRGB_ = o->convertToRGB;
    lumoStatus_t s =
        lumoDecoderJ2kCreate(&handle_, &sp, o->width, o->height, unsigned(std::max(o->batchSize, 1)), &surface_);
    if (s != LUMO_OK) return s;
    // A wire format is needed unless the picture goes out as RGB.
    if (!o->convertToRGB && !o->sdiChosen) return LUMO_UNSUPPORTED_FORMAT;
    J2kExportOptions e;
    e.xyzConversion = o->xyzConversion;
    e.exportToHost = o->exportToHost;
    e.convertToRGB = o->convertToRGB;
    e.sdiFormat = o->sdiFormat;
    e.inputBitDepth = o->inputBitDepth;
    e.outputBitDepth = o->outputBitDepth;
    e.width = o->width;
    e.height = o->height;
    return export_.Create(e, surface_);
}

lumoStatus_t J2kDecoderPipeline::Export(const lumoDecoderJ2kReport_t& picture, uint8_t* const* planes,
                                        const int* linesizes, unsigned width, unsigned height) {
    if (width != picture.width || height != picture.height) return LUMO_INVALID_SIZE;
    if (planes[1] != nullptr || planes[2] != nullptr)
        return export_.TransformAndExport3(planes, linesizes, width, height);
    if (linesizes[0] < 0) return LUMO_INVALID_VALUE;
    return export_.TransformAndExport(planes[0], unsigned(linesizes[0]), width, height);
}

lumoStatus_t J2kDecoderPipeline::ProcessSingle(unsigned char* data, size_t size, uint8_t* const* planes,
                                               const int* linesizes, unsigned width, unsigned height) {
    if (data == nullptr) return LUMO_OK;
    lumoDecoderJ2kReport_t report{};
    const lumoStatus_t s = lumoDecoderJ2kTransform(handle_, &dynamic_, data, size, 0, &report);
    delete[] report.comment;
    if (s != LUMO_OK) return s;
    return Export(report, planes, linesizes, width, height);
}

lumoStatus_t J2kDecoderPipeline::AddPacketToBatch(unsigned char* data, size_t size) {
    if (data == nullptr) return LUMO_OK;
    return lumoDecoderJ2kAddImageToBatch(handle_, &dynamic_, data, size);
}

lumoStatus_t J2kDecoderPipeline::ProcessFirstBatch(uint8_t* const* planes, const int* linesizes, unsigned width,
                                                   unsigned height) {
    lumoDecoderJ2kReport_t report{};
    const lumoStatus_t s = lumoDecoderJ2kTransformBatch(handle_, &report);
    delete[] report.comment;
    if (s != LUMO_OK) return s;
    return Export(report, planes, linesizes, width, height);
}

lumoStatus_t J2kDecoderPipeline::ProcessNextBatch(uint8_t* const* planes, const int* linesizes, unsigned width,
                                                  unsigned height, int* imagesLeft) {
    lumoDecoderJ2kReport_t report{};
    const lumoStatus_t s = lumoDecoderJ2kGetNextDecodedImage(handle_, &report, imagesLeft);
    delete[] report.comment;
    if (s != LUMO_OK) return s;
    return Export(report, planes, linesizes, width, height);
}

lumoStatus_t J2kDecoderPipeline::GetFreeSlots(int* count) {
    unsigned n = 0;
    const lumoStatus_t s = lumoDecoderJ2kFreeSlotsInBatch(handle_, &n);
    *count = int(n);
    return s;
}

lumoStatus_t J2kDecoderPipeline::GetUnprocessedImagesCount(int* count) {
    unsigned n = 0;
    const lumoStatus_t s = lumoDecoderJ2kUnprocessedImagesCount(handle_, &n);
    *count = int(n);
    return s;
}

size_t J2kDecoderPipeline::GetAllocatedGpuMemorySize() const {
    size_t n = 0;
    if (handle_) lumoDecoderJ2kGetAllocatedGpuMemorySize(handle_, &n);
    return export_.GetAllocatedGpuMemorySize() + n;
}

lumoStatus_t J2kDecoderPipeline::Destroy() {
    if (handle_) {
        const lumoStatus_t s = lumoDecoderJ2kDestroy(handle_);
        if (s != LUMO_OK) return s;
        handle_ = nullptr;
    }
    return export_.Destroy();
}

// ---- processor ----

J2kDecoderProcessor::~J2kDecoderProcessor() { Close(); }

lumoStatus_t J2kDecoderProcessor::Create(lumoJ2kImageInfo_t* info, lumoJ2kDecoderFfmpegWrapperOptions_t* o) {
    if (info == nullptr || o == nullptr) return LUMO_INVALID_VALUE;
    const int n = o->threadCount, b = o->batchSize;
    if (n < 0) throw std::invalid_argument("negative thread count");
    const int q = std::max(b, 2);
    options_.Convert(info, o);
    // Every pipeline plans from the same stream size; the caller's record then holds P.
    const uint32_t P = uint32_t(GetPitchFromSurface(options_.surfaceFormat, options_.width) * options_.height);
    const uint64_t planned = uint64_t(std::max(1.1f * float(P), 1.1f * float(info->streamSize)));
    info->streamSize = P;
    const lumoStatus_t s =
        BuildPipelines(pipelines_, n, [&](J2kDecoderPipeline& p) { return p.Init(&options_, planned); });
    if (s != LUMO_OK) return s;
    for (auto& p : pipelines_) p->added.reserve(size_t(q));
    Start(n, b, 2 * n, 64 * n / q);
    return LUMO_OK;
}

lumoStatus_t J2kDecoderProcessor::AddNewPacket(AVPacket* packet, AVFrame* frame) {
    return Add(packet, frame, packet == nullptr);
}

lumoStatus_t J2kDecoderProcessor::ReceiveFrame(AVPacket** packet, AVFrame** frame) { return Receive(packet, frame); }

void J2kDecoderProcessor::Work(int i, Batch<QueueItem>& packets, Batch<QueueItem>& frames) {
    J2kDecoderPipeline& p = *pipelines_[size_t(i)];
    if (batchSize_ == 1)
        DecodeSingle(p, packets, frames);
    else
        DecodeBatch(p, packets, frames);
}

void J2kDecoderProcessor::DecodeSingle(J2kDecoderPipeline& p, Batch<QueueItem>& packets, Batch<QueueItem>& frames) {
    for (int k = 0; k < packets.GetSize() && !Stopped(); ++k) {
        QueueItem& in = *packets.At(k);
        QueueItem& out = *frames.At(k);
        out = QueueItem{};
        if (in.packet == nullptr) continue;
        out = QueueItem{in.packet, in.frame, LUMO_OK};
        AVFrame* f = in.frame;
        // A packet without bytes has no picture to give: the frame is left as it was.
        out.status = f == nullptr || in.packet->data == nullptr
                         ? LUMO_INVALID_VALUE
                         : p.ProcessSingle(in.packet->data, size_t(std::max(in.packet->size, 0)), f->data, f->linesize,
                                           unsigned(f->width), unsigned(f->height));
        if (out.status != LUMO_OK) lastStatus_ = out.status;
        in.packet = nullptr;
    }
}

void J2kDecoderProcessor::DecodeBatch(J2kDecoderPipeline& p, Batch<QueueItem>& packets, Batch<QueueItem>& frames) {
    std::vector<int>& added = p.added;
    added.clear();
    for (int k = 0; k < packets.GetSize() && !Stopped(); ++k) {
        QueueItem& in = *packets.At(k);
        QueueItem& out = *frames.At(k);
        out = QueueItem{};
        if (in.packet == nullptr) continue;
        out = QueueItem{in.packet, in.frame, LUMO_OK};
        out.status = in.frame == nullptr || in.packet->data == nullptr
                         ? LUMO_INVALID_VALUE
                         : p.AddPacketToBatch(in.packet->data, size_t(std::max(in.packet->size, 0)));
        in.packet = nullptr;
        if (out.status != LUMO_OK)
            lastStatus_ = out.status;
        else
            added.push_back(k);
    }
    if (added.empty()) return;
    // The decoder hands the pictures out in the order they were added.
    lumoDecoderJ2kReport_t report{};
    const lumoStatus_t s = lumoDecoderJ2kTransformBatch(p.handle(), &report);
    delete[] report.comment;
    if (s != LUMO_OK) {
        // The batch as a whole was refused (a damaged packet, or pictures that cannot share a
        // batch): each picture is decoded on its own, so that only the bad one fails.
        for (int k : added) {
            QueueItem& out = *frames.At(k);
            AVFrame* f = out.frame;
            out.status = p.ProcessSingle(out.packet->data, size_t(std::max(out.packet->size, 0)), f->data, f->linesize,
                                         unsigned(f->width), unsigned(f->height));
            if (out.status != LUMO_OK) lastStatus_ = out.status;
        }
        return;
    }
    for (size_t n = 0; n < added.size(); ++n) {
        QueueItem& out = *frames.At(added[n]);
        AVFrame* f = out.frame;
        lumoStatus_t r = LUMO_OK;
        if (n > 0) {
            int left = 0;
            report.comment = nullptr;
            r = lumoDecoderJ2kGetNextDecodedImage(p.handle(), &report, &left);
            delete[] report.comment;
        }
        if (r == LUMO_OK) r = p.Export(report, f->data, f->linesize, unsigned(f->width), unsigned(f->height));
        out.status = r;
        if (r != LUMO_OK) lastStatus_ = r;
    }
}

lumoStatus_t J2kDecoderProcessor::Close() {
    if (closed_) return LUMO_OK;
    closed_ = true;
    Stop();
    return DestroyPipelines(pipelines_);
}

}  // namespace j2kwrap

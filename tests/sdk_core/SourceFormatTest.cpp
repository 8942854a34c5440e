// SourceFormatTest.cpp - every component that reads a source surface serves the format it was
// made for: when the source changes format in place (as a JPEG 2000 decoder's surface does when
// a picture is decoded into another output format), each work call refuses with
// LUMO_UNSUPPORTED_SURFACE and "Unsupported surface format", leaving its destination and the
// caller's buffers as they were; back in the made format it gives what a fresh component gives.
// ChangeSrcBuffer compares with the made format and maxima, and a pass-through never relays the
// switch. A resizer refuses a source grown in place past its maxima before its destination changes.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TraceReader.h"
#include "core/EnumToString.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumoSDK.h"

namespace {

using Src = lumoDeviceSurfaceBuffer_t*;

constexpr unsigned kW = 96, kH = 80;
constexpr uint8_t kPoison = 0xA5;

constexpr unsigned Bit(lumoSurfaceFormat_t f) { return 1u << unsigned(f); }
constexpr unsigned kI8 = Bit(LUMO_I8), kI12 = Bit(LUMO_I12), kRGB8 = Bit(LUMO_RGB8);
constexpr unsigned kRGB12 = Bit(LUMO_RGB12_PLANAR);
constexpr unsigned kAll = kI8 | kI12 | kRGB8 | kRGB12;

// A picture whose surface changes format in place. Its memory is the destination of an import
// in the larger of the two formats, so that both fit in it, as a decoder keeps its surface for
// every output format whose bytes it holds.
class Picture {
public:
    Picture(lumoSurfaceFormat_t made, lumoSurfaceFormat_t switched, uint32_t seed = 7) {
        const bool larger = GetBufferSizeFromSurface(switched, kW, kH) > GetBufferSizeFromSurface(made, kW, kH);
        EXPECT_EQ(lumoImportFromHostCreate(&import_, GetUserSurfaceFromInternal(larger ? switched : made), kW, kH,
                                           &surface_),
                  LUMO_OK);
        bytes_ = surface_->GetBufferSize();
        Switch(made);
        // Samples within the format's range over every plane and row.
        const bool wide = made != LUMO_I8 && made != LUMO_RGB8;
        const unsigned top = made == LUMO_I8 || made == LUMO_RGB8 ? 255 : 4095;
        testsupport::Random random(seed);
        std::vector<uint8_t> host(surface_->GetBufferSize());
        if (wide) {
            for (size_t i = 0; i + 1 < host.size(); i += 2) {
                const uint16_t v = uint16_t(random.Next() % (top + 1));
                std::memcpy(&host[i], &v, 2);
            }
        } else {
            for (uint8_t& b : host) b = uint8_t(random.Next());
        }
        EXPECT_EQ(cudaMemcpy(surface_->GetChannelR(), host.data(), host.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~Picture() { lumoImportFromHostDestroy(import_); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    Src get() const { return surface_; }
    // Keeps the memory and the data in it; format, pitch and planes change.
    void Switch(lumoSurfaceFormat_t format) { surface_->Init(surface_->maxWidth, surface_->maxHeight, format); }
    // The same for other maxima (a decoder's surface for a picture of other sides); they must fit
    // the memory.
    void Resize(unsigned maxWidth, unsigned maxHeight) {
        ASSERT_LE(GetBufferSizeFromSurface(surface_->surfaceFmt, maxWidth, maxHeight), bytes_);
        surface_->Init(maxWidth, maxHeight, surface_->surfaceFmt);
    }
    // Whether a surface shows this picture's memory (a pass-through's destination).
    bool Shows(Src other) const {
        auto* base = static_cast<uint8_t*>(surface_->GetChannelR());
        auto* at = static_cast<uint8_t*>(other->GetChannelR());
        return at >= base && at < base + bytes_;
    }

private:
    lumoImportFromHostHandle_t import_ = nullptr;
    Src surface_ = nullptr;
    uint64_t bytes_ = 0;
};

// One component on a source: how to run it and re-point it, and what it writes (its destination
// surface, a caller's host buffer, a caller's device buffer).
struct Rig {
    std::function<lumoStatus_t()> run;
    std::function<lumoStatus_t(Src)> change;
    std::function<void()> destroy;
    Src dst = nullptr;
    uint64_t dstBytes = 0;  // the destination's bytes after the first run
    bool dstIsView = false;  // the destination shows the source's memory
    std::vector<uint8_t> host;
    void* device = nullptr;
    size_t deviceBytes = 0;

    ~Rig() {
        if (destroy) destroy();
        if (device != nullptr) cudaFree(device);
    }
    void DeviceOutput(size_t bytes) {
        deviceBytes = bytes;
        EXPECT_EQ(cudaMalloc(&device, bytes), cudaSuccess);
    }
    // Marks everything the component may write (a view's memory is the source: left alone).
    void Poison() {
        if (dst != nullptr && !dstIsView && dstBytes != 0) cudaMemset(dst->GetChannelR(), kPoison, dstBytes);
        std::fill(host.begin(), host.end(), kPoison);
        if (device != nullptr) cudaMemset(device, kPoison, deviceBytes);
        cudaDeviceSynchronize();
    }
    // The destination's descriptor and bytes, then the caller's buffers.
    std::vector<uint8_t> Output() const {
        std::vector<uint8_t> out;
        if (dst != nullptr) {
            lumoDeviceSurfaceBufferInfo_t info{};
            lumoGetDeviceSurfaceBufferInfo(dst, &info);
            out.resize(sizeof(info));
            std::memcpy(out.data(), &info, sizeof(info));
            out.resize(out.size() + dstBytes);
            cudaMemcpy(out.data() + sizeof(info), dst->GetChannelR(), dstBytes, cudaMemcpyDeviceToHost);
        }
        out.insert(out.end(), host.begin(), host.end());
        if (device != nullptr) {
            out.resize(out.size() + deviceBytes);
            cudaMemcpy(out.data() + out.size() - deviceBytes, device, deviceBytes, cudaMemcpyDeviceToHost);
        }
        return out;
    }
};

// Makes a component on a source into a rig; returns the status of its Create.
using Maker = std::function<lumoStatus_t(Rig&, Src)>;

struct Family {
    const char* name;
    unsigned formats;  // the made formats of the rows that it can be made on
    Maker make;
};

template <class H>
std::shared_ptr<H> Handle() {
    return std::make_shared<H>(nullptr);
}

// Binds the three calls every family has, around one handle.
template <class H>
void Bind(Rig& r, const std::shared_ptr<H>& h, lumoStatus_t (*destroy)(H), lumoStatus_t (*change)(H, Src),
          std::function<lumoStatus_t(H)> run) {
    r.destroy = [h, destroy] {
        if (*h != nullptr) destroy(*h);
    };
    if (change != nullptr)
        r.change = [h, change](Src s) {
            return change(*h, s);
        };
    r.run = [h, run] {
        return run(*h);
    };
}

unsigned CallerPixelBytes(lumoSurfaceFormat_t f) {
    return f == LUMO_I8 ? 1 : f == LUMO_RGB8 ? 3 : f == LUMO_RGB12 || f == LUMO_RGB16 ? 6 : 2;
}

// ---- makers by family ----

Family Resizer(const char* name, unsigned resizedWidth) {
    return {name, kAll, [resizedWidth](Rig& r, Src s) {
                auto h = Handle<lumoResizerHandle_t>();
                Bind<lumoResizerHandle_t>(r, h, lumoResizerDestroy, lumoResizerChangeSrcBuffer, [resizedWidth](auto x) {
                    unsigned height = 0;
                    return lumoResizerTransform(x, LUMO_LANCZOS, kW, kH, resizedWidth, &height);
                });
                return lumoResizerCreate(h.get(), kW, kH, kW, kH, 4.0, 0.0f, 0.0f, s, &r.dst);
            }};
}

Family Affine(const char* name, unsigned mask, lumoAffineTransformations_t type) {
    return {name, kAll, [mask, type](Rig& r, Src s) {
                auto h = Handle<lumoAffineHandle_t>();
                Bind<lumoAffineHandle_t>(r, h, lumoAffineDestroy, lumoAffineChangeSrcBuffer,
                                         [type](auto x) { return lumoAffineTransform(x, type, kW, kH); });
                return lumoAffineCreate(h.get(), mask, kW, kH, s, &r.dst);
            }};
}

Family Crop(const char* name, unsigned x, unsigned y, unsigned w, unsigned h_) {
    return {name, kAll, [=](Rig& r, Src s) {
                auto h = Handle<lumoCropHandle_t>();
                Bind<lumoCropHandle_t>(r, h, lumoCropDestroy, lumoCropChangeSrcBuffer,
                                       [=](auto c) { return lumoCropTransform(c, kW, kH, x, y, w, h_); });
                return lumoCropCreate(h.get(), kW, kH, w, h_, s, &r.dst);
            }};
}

Family Converter(const char* name, unsigned formats, lumoSurfaceConverter_t kind, std::shared_ptr<void> record,
                 std::shared_ptr<void> dynamic = nullptr) {
    return {name, formats, [=](Rig& r, Src s) {
                auto h = Handle<lumoSurfaceConverterHandle_t>();
                Bind<lumoSurfaceConverterHandle_t>(r, h, lumoSurfaceConverterDestroy,
                                                   lumoSurfaceConverterChangeSrcBuffer, [dynamic](auto c) {
                                                       return lumoSurfaceConverterTransform(c, dynamic.get(), kW, kH);
                                                   });
                return lumoSurfaceConverterCreate(h.get(), kind, record.get(), kW, kH, s, &r.dst);
            }};
}

// A filter with its record handed at Create and, when `again`, at every Transform.
Family Filter(const char* name, unsigned formats, lumoImageFilterType_t type, std::shared_ptr<void> record,
              bool again = true) {
    return {name, formats, [=](Rig& r, Src s) {
                auto h = Handle<lumoImageFiltersHandle_t>();
                Bind<lumoImageFiltersHandle_t>(r, h, lumoImageFiltersDestroy, lumoImageFiltersChangeSrcBuffer,
                                               [record, again](auto f) {
                                                   return lumoImageFiltersTransform(f, again ? record.get() : nullptr,
                                                                                    kW, kH);
                                               });
                return lumoImageFilterCreate(h.get(), type, record.get(), kW, kH, s, &r.dst);
            }};
}

Family Histogram(const char* name, unsigned formats, lumoHistogramType_t type, std::shared_ptr<void> record) {
    return {name, formats, [=](Rig& r, Src s) {
                r.host.resize(3 * kW * 256 * sizeof(unsigned));
                auto h = Handle<lumoHistogramHandle_t>();
                unsigned* result = reinterpret_cast<unsigned*>(r.host.data());
                Bind<lumoHistogramHandle_t>(r, h, lumoHistogramDestroy, lumoHistogramChangeSrcBuffer, [result](auto x) {
                    return lumoHistogramCalculate(x, nullptr, 2, 2, kW - 4, kH - 4, result);
                });
                return lumoHistogramCreate(h.get(), type, record.get(), 256, kW, kH, s);
            }};
}

Family Export(const char* name, bool toDevice) {
    return {name, kAll, [toDevice](Rig& r, Src s) {
                lumoSurfaceFormat_t callerFormat = LUMO_I8;
                const unsigned pitch = kW * CallerPixelBytes(lumoSurfaceFormat_t(
                                                s->surfaceFmt == LUMO_RGB12_PLANAR ? LUMO_RGB12 : s->surfaceFmt));
                if (toDevice) {
                    r.DeviceOutput(size_t(pitch) * kH);
                    auto h = Handle<lumoExportToDeviceHandle_t>();
                    void* out = r.device;
                    Bind<lumoExportToDeviceHandle_t>(r, h, lumoExportToDeviceDestroy, lumoExportToDeviceChangeSrcBuffer,
                                                     [out, pitch](auto e) {
                                                         return lumoExportToDeviceCopy(e, out, kW, pitch, kH, nullptr);
                                                     });
                    return lumoExportToDeviceCreate(h.get(), &callerFormat, s);
                }
                r.host.resize(size_t(pitch) * kH);
                auto h = Handle<lumoExportToHostHandle_t>();
                void* out = r.host.data();
                Bind<lumoExportToHostHandle_t>(r, h, lumoExportToHostDestroy, lumoExportToHostChangeSrcBuffer,
                                               [out, pitch](auto e) {
                                                   return lumoExportToHostCopy(e, out, kW, pitch, kH, nullptr);
                                               });
                return lumoExportToHostCreate(h.get(), &callerFormat, s);
            }};
}

// NV12 from RGB8, P010 from the 12-bit planar surface.
Family SdiExport(const char* name, bool toDevice) {
    return {name, kRGB8 | kRGB12, [toDevice](Rig& r, Src s) {
                const lumoSDIFormat_t format = s->surfaceFmt == LUMO_RGB8 ? LUMO_NV12_BT_709 : LUMO_P010_BT_709;
                const size_t bytes = size_t(kW) * kH * 3;
                if (toDevice) {
                    r.DeviceOutput(bytes);
                    auto h = Handle<lumoSDIExportToDeviceHandle_t>();
                    void* out = r.device;
                    Bind<lumoSDIExportToDeviceHandle_t>(r, h, lumoSDIExportToDeviceDestroy,
                                                        lumoSDIExportToDeviceChangeSrcBuffer, [out](auto e) {
                                                            unsigned w = 0, hh = 0;
                                                            return lumoSDIExportToDeviceCopy(e, out, &w, &hh);
                                                        });
                    return lumoSDIExportToDeviceCreate(h.get(), format, nullptr, kW, kH, s);
                }
                r.host.resize(bytes);
                auto h = Handle<lumoSDIExportToHostHandle_t>();
                void* out = r.host.data();
                Bind<lumoSDIExportToHostHandle_t>(r, h, lumoSDIExportToHostDestroy, lumoSDIExportToHostChangeSrcBuffer,
                                                  [out](auto e) {
                                                      unsigned w = 0, hh = 0;
                                                      return lumoSDIExportToHostCopy(e, out, &w, &hh);
                                                  });
                return lumoSDIExportToHostCreate(h.get(), format, nullptr, kW, kH, s);
            }};
}

Family Denoise(const char* name, unsigned formats, bool bayerPlanes) {
    return {name, formats, [bayerPlanes](Rig& r, Src s) {
                auto parameters = std::make_shared<lumoDenoiseParameters_t>();
                parameters->dwtLevels = 3;
                for (int c = 0; c < 3; ++c) {
                    parameters->enhance[c] = 1.0f;
                    parameters->threshold[c] = 8.0f;
                    for (auto& level : parameters->thresholdPerLevel) level[c] = 1.0f;
                }
                auto h = Handle<lumoDenoiseHandle_t>();
                Bind<lumoDenoiseHandle_t>(r, h, lumoDenoiseDestroy, lumoDenoiseChangeSrcBuffer,
                                          [parameters, bayerPlanes](auto d) {
                                              // The stack of a 96 x 32 mosaic fills the 80 rows.
                                              return bayerPlanes
                                                         ? lumoDenoiseTransformBayerPlanes(d, parameters.get(), kW, 32)
                                                         : lumoDenoiseTransform(d, parameters.get(), kW, kH);
                                          });
                lumoDenoiseStaticParameters_t fixed{LUMO_SOFT, LUMO_CDF_9_7};
                return lumoDenoiseCreate(h.get(), lumoSurfaceFormat_t(s->surfaceFmt), &fixed, kW, kH, s, &r.dst);
            }};
}

Family Debayer(const char* name, unsigned formats, lumoDebayerType_t type) {
    return {name, formats, [type](Rig& r, Src s) {
                auto h = Handle<lumoDebayerHandle_t>();
                Bind<lumoDebayerHandle_t>(r, h, lumoDebayerDestroy, lumoDebayerChangeSrcBuffer,
                                          [](auto d) { return lumoDebayerTransform(d, LUMO_BAYER_RGGB, kW, kH); });
                return lumoDebayerCreate(h.get(), type, kW, kH, s, &r.dst);
            }};
}

template <class R>
std::shared_ptr<void> Record(const R& value) {
    return std::make_shared<R>(value);
}

// Tables that move every code: a reversed 8-bit table, a halved 12-bit one.
template <class R, size_t N>
void Ramp(R (&table)[N], unsigned top, bool reverse) {
    for (size_t i = 0; i < N; ++i)
        table[i] = R(reverse ? top - std::min<size_t>(i, top) : std::min<size_t>(i / 2, top));
}

std::shared_ptr<void> Lut8() {
    lumoLut_8_t t;
    Ramp(t.lut, 255, true);
    return Record(t);
}
std::shared_ptr<void> Lut8Color() {
    lumoLut_8_C_t t;
    Ramp(t.lutR, 255, true), Ramp(t.lutG, 255, false), Ramp(t.lutB, 255, true);
    return Record(t);
}
std::shared_ptr<void> Lut12() {
    auto t = std::make_shared<lumoLut_12_t>();
    Ramp(t->lut, 4095, true);
    return t;
}
std::shared_ptr<void> Lut12Color() {
    auto t = std::make_shared<lumoLut_12_C_t>();
    Ramp(t->lutR, 4095, true), Ramp(t->lutG, 4095, false), Ramp(t->lutB, 4095, true);
    return t;
}
template <class R>
std::shared_ptr<void> LutBayer(unsigned top) {
    auto t = std::make_shared<R>();
    Ramp(t->lutR, top, true), Ramp(t->lutG, top, false), Ramp(t->lutB, top, true);
    t->bayerPattern = LUMO_BAYER_GRBG;
    return t;
}

// A 3D table of 2 nodes a side that darkens red and lifts blue, the tables owned with it.
struct Cube {
    std::vector<float> r, g, b;
    lumoRGBLut_3D_t rgb{};
    lumoHsvLut3D_t hsv{};
};
std::shared_ptr<void> RgbCube(bool withTables) {
    auto c = std::make_shared<Cube>();
    for (int i = 0; i < 8; ++i) {
        c->r.push_back(0.8f * float(i & 1)), c->g.push_back(float((i >> 1) & 1)),
            c->b.push_back(0.2f + 0.8f * float(i >> 2));
    }
    c->rgb = {withTables ? c->r.data() : nullptr, withTables ? c->g.data() : nullptr,
              withTables ? c->b.data() : nullptr, 2};
    return std::shared_ptr<void>(c, &c->rgb);
}
std::shared_ptr<void> HsvCube() {
    auto c = std::make_shared<Cube>();
    c->r.assign(8, 10.0f), c->g.assign(8, 0.8f), c->b.assign(8, 1.1f);
    c->hsv = {2, 2, 2, LUMO_OP_ADD, LUMO_OP_MULTIPLY, LUMO_OP_MULTIPLY, c->r.data(), c->g.data(), c->b.data()};
    return std::shared_ptr<void>(c, &c->hsv);
}

std::shared_ptr<void> Saturation() {
    auto s = std::make_shared<lumoColorSaturation_t>();
    for (int c = 0; c < 3; ++c) {
        for (float& v : s->lut[c]) v = c == 1 ? 1.3f : 0.0f;
        s->operation[c] = c == 1 ? LUMO_OP_MULTIPLY : LUMO_OP_ADD;
        s->channel[c] = lumoColorSaturationChannelType_t(c);
    }
    return s;
}

struct SamTables {
    std::vector<float> gains = std::vector<float>(size_t(kW) * kH, 1.25f);
    lumoSam_t sam{nullptr, nullptr};
    lumoSam16_t sam16{nullptr, nullptr};
};
std::shared_ptr<void> Sam(bool sixteen) {
    auto t = std::make_shared<SamTables>();
    t->sam.correctionMatrix = t->sam16.correctionMatrix = t->gains.data();
    return sixteen ? std::shared_ptr<void>(t, &t->sam16) : std::shared_ptr<void>(t, &t->sam);
}

struct FfcGrid {
    std::vector<unsigned short> nodes = std::vector<unsigned short>(size_t(kW) * kH, 1100);
    lumoFFC_t record{1000, nullptr};
};
std::shared_ptr<void> Ffc() {
    auto g = std::make_shared<FfcGrid>();
    g->record.correctionMatrix = g->nodes.data();
    return std::shared_ptr<void>(g, &g->record);
}

// Every family under sdk/ that reads a source surface, by the set-up of its rows. A family that
// cannot be made on a row's made format has no row there.
const std::vector<Family>& Families() {
    static const std::vector<Family> families = {
        Resizer("resizer", 64),
        Resizer("resizer_same_size", kW),
        Affine("affine_rotate", LUMO_ROTATION_90_LEFT, LUMO_ROTATION_90_LEFT),
        Affine("affine_mirror", LUMO_FLIP, LUMO_FLIP),
        Affine("affine_type0", LUMO_FLIP, lumoAffineTransformations_t(0)),
        Crop("crop", 8, 4, 64, 48),
        Crop("crop_full_frame", 0, 0, kW, kH),
        Converter("conv_bit_depth", kAll, LUMO_BIT_DEPTH_CONVERTER, Record(lumoBitDepthConverter_t{0, false, 8})),
        Converter("conv_select_channel", kRGB8 | kRGB12, LUMO_SELECT_CHANNEL,
                  Record(lumoSelectChannel_t{LUMO_CHANNEL_G})),
        Converter("conv_rgb_to_gray", kRGB8 | kRGB12, LUMO_RGB_TO_GRAY,
                  Record(lumoRgbToGrayscale_t{0.299f, 0.587f, 0.114f})),
        Converter("conv_gray_to_gray_rgb", kI8 | kI12, LUMO_GRAY_TO_GRAY_RGB, nullptr),
        Converter("conv_bayer_to_rgb", kI8, LUMO_BAYER_TO_RGB, Record(int32_t(LUMO_BAYER_RGGB))),
        Converter("conv_gray_to_rgb", kI8 | kI12, LUMO_GRAY_TO_RGB, nullptr,
                  Record(lumoSelectChannel_t{LUMO_CHANNEL_B})),
        Filter("lut_8_8", kI8, LUMO_LUT_8_8, Lut8()),
        Filter("lut_8_8_color", kRGB8, LUMO_LUT_8_8_COLOR, Lut8Color()),
        Filter("lut_12_12", kI12 | kRGB12, LUMO_LUT_12_12, Lut12()),
        Filter("lut_12_12_color", kRGB12, LUMO_LUT_12_12_COLOR, Lut12Color()),
        Filter("lut_8_16_bayer", kI8, LUMO_LUT_8_16_BAYER, LutBayer<lumoLut_8_16_Bayer_t>(65535)),
        Filter("lut_12_16_bayer", kI12, LUMO_LUT_12_16_BAYER, LutBayer<lumoLut_12_Bayer_t>(65535)),
        Filter("lut_rgb_3d", kRGB12, LUMO_RGB_3D_LUT, RgbCube(true)),
        Filter("lut_rgb_3d_no_tables", kRGB12, LUMO_RGB_3D_LUT, RgbCube(false)),
        Filter("lut_hsv_3d", kRGB12, LUMO_HSV_3D_LUT, HsvCube()),
        Filter("sharpen", kAll, LUMO_GAUSSIAN_SHARPEN, Record(lumoGaussianFilter_t{1.0})),
        Filter("blur", kAll, LUMO_GAUSSIAN_BLUR, Record(lumoGaussianFilter_t{1.5})),
        Filter("median", kI12 | kRGB12, LUMO_MEDIAN_FILTER, nullptr),
        Filter("bayer_black_shift", kI12, LUMO_BAYER_BLACK_SHIFT,
               Record(lumoBayerBlackShift_t{{40.0f, 20.0f, 60.0f}, LUMO_BAYER_RGGB})),
        Filter("white_balance", kI8 | kI12, LUMO_WHITE_BALANCE,
               Record(lumoWhiteBalance_t{1.8f, 1.0f, 1.0f, 1.4f, LUMO_BAYER_RGGB})),
        Filter("base_color_correction", kAll, LUMO_BASE_COLOR_CORRECTION,
               Record(lumoBaseColorCorrection_t{{1.2f, -0.1f, -0.1f, 2.0f, -0.1f, 1.2f, -0.1f, 0.0f, -0.1f, -0.1f, 1.2f,
                                                 1.0f},
                                                {4000, 4000, 4000}})),
        Filter("saturation_hsl", kRGB8 | kRGB12, LUMO_COLOR_SATURATION_HSL, Saturation()),
        Filter("sam", kI8 | kI12, LUMO_SAM, Sam(false)),
        Filter("sam16", kI12, LUMO_SAM16, Sam(true)),
        Filter("column", kI12, LUMO_COLUMN_FILTER, Record(lumoColumnFilter_t{5}), false),
        Filter("bad_pixel", kI8 | kI12, LUMO_BAD_PIXEL_CORRECTION_5X5, Record(LUMO_BAYER_BGGR)),
        Filter("binning", kI12, LUMO_BINNING, Record(lumoBinning_t{LUMO_BINNING_AVERAGE, 2, 2}), false),
        Filter("flat_field", kI12, LUMO_FLAT_FIELD_CORRECTION, Ffc()),
        Filter("defringe", kRGB12, LUMO_DEFRINGE, Record(lumoDefringe_t{5, {0, 0, 0}, 300.0f, 40.0f, 0.05f}), false),
        Filter("highlight_recovery", kRGB12, LUMO_HIGHLIGHT_RECOVERY, Record<unsigned short>(3000), false),
        Histogram("hist_common", kI8 | kI12 | kRGB8, LUMO_HISTOGRAM_COMMON, nullptr),
        Histogram("hist_bayer", kI8 | kI12, LUMO_HISTOGRAM_BAYER, Record(LUMO_BAYER_RGGB)),
        Histogram("hist_bayer_g1g2", kI8 | kI12, LUMO_HISTOGRAM_BAYER_G1G2, Record(LUMO_BAYER_GBRG)),
        Histogram("hist_parade", kRGB8, LUMO_HISTOGRAM_PARADE, Record(8u)),
        {"jpeg_encoder", kAll,
         [](Rig& r, Src s) {
             r.host.resize(1 << 16);
             const bool gray = s->surfaceFmt == LUMO_I8 || s->surfaceFmt == LUMO_I12;
             auto h = Handle<lumoJpegEncoderHandle_t>();
             unsigned char* out = r.host.data();
             Bind<lumoJpegEncoderHandle_t>(r, h, lumoJpegEncoderDestroy, lumoJpegEncoderChangeSrcBuffer,
                                           [out, gray](auto e) {
                                               lumoJfifInfo_t info{};
                                               info.jpegFmt = gray ? LUMO_GRAYSCALE : LUMO_420;
                                               info.predictor = -1;
                                               info.bytestream = out;
                                               info.bytestreamSize = 1 << 16;
                                               return lumoJpegEncode(e, 90, &info);
                                           });
             return lumoJpegEncoderCreate(h.get(), kW, kH, s);
         }},
        {"bayer_splitter", kI8 | kI12,
         [](Rig& r, Src s) {
             auto h = Handle<lumoBayerSplitterHandle_t>();
             Bind<lumoBayerSplitterHandle_t>(r, h, lumoBayerSplitterDestroy, lumoBayerSplitterChangeSrcBuffer,
                                             [](auto x) {
                                                 unsigned w = 0, hh = 0;
                                                 return lumoBayerSplitterSplit(x, kW, kH, &w, &hh);
                                             });
             unsigned pw = 0, ph = 0;
             return lumoBayerSplitterCreate(h.get(), kW, kH, &pw, &ph, s, &r.dst);
         }},
        {"bayer_merger", kI8 | kI12,
         [](Rig& r, Src s) {
             // The 80 rows hold the stack of a 96 x 32 mosaic.
             auto h = Handle<lumoBayerMergerHandle_t>();
             Bind<lumoBayerMergerHandle_t>(r, h, lumoBayerMergerDestroy, lumoBayerMergerChangeSrcBuffer,
                                           [](auto x) { return lumoBayerMergerMerge(x, kW, 32); });
             return lumoBayerMergerCreate(h.get(), kW, 32, s, &r.dst);
         }},
        Denoise("denoise", kAll, false),
        Denoise("denoise_bayer_planes", kI8 | kI12, true),
        Debayer("debayer_hqli", kI8 | kI12, LUMO_HQLI),
        Debayer("debayer_dfpd", kI8 | kI12, LUMO_DFPD),
        Debayer("debayer_mg", kI12, LUMO_MG),
        Debayer("debayer_l7", kI12, LUMO_L7),
        Debayer("debayer_binning", kI8, LUMO_BINNING_2X2),
        Export("export_to_host", false),
        Export("export_to_device", true),
        SdiExport("sdi_export_to_host", false),
        SdiExport("sdi_export_to_device", true),
        {"mux", kAll,
         [](Rig& r, Src s) {
             auto h = Handle<lumoMuxHandle_t>();
             Bind<lumoMuxHandle_t>(r, h, lumoMuxDestroy, nullptr, [](auto m) { return lumoMuxSelect(m, 0); });
             Src inputs[] = {s};
             return lumoMuxCreate(h.get(), inputs, 1, &r.dst);
         }},
        {"hdr_builder", kI12,
         [](Rig& r, Src s) {
             auto tables = std::make_shared<lumoHdrGray_3x12_t>();
             for (unsigned i = 0; i < 4096; ++i) tables->lut12[i] = uint16_t(i * 16);
             for (unsigned i = 0; i < 16384; ++i) tables->lut14[i] = uint16_t(i * 4);
             auto h = Handle<lumoHdrBuilderHandle_t>();
             Bind<lumoHdrBuilderHandle_t>(r, h, lumoHdrBuilderDestroy, lumoHdrBuilderChangeSrcBuffer, [tables](auto b) {
                 for (lumoHDRImageExposure_t e : {LUMO_EXPOSURE_X1, LUMO_EXPOSURE_X4})
                     if (lumoStatus_t status = lumoHdrBuilderFill(b, e)) return status;
                 return lumoHdrBuilderFillAndTransform(b, LUMO_EXPOSURE_X16, tables.get(), kW, kH);
             });
             return lumoHdrBuilderCreate(h.get(), LUMO_GRAY_3X12, nullptr, kW, kH, s, &r.dst);
         }},
    };
    return families;
}

// One pair per class: gray to colour, 12 to 16 bits, 8 to 12 bits, colour to gray.
struct Switch {
    lumoSurfaceFormat_t made, switched;
};
constexpr Switch kSwitches[] = {{LUMO_I8, LUMO_RGB8},
                                {LUMO_I12, LUMO_I16},
                                {LUMO_RGB8, LUMO_RGB12_PLANAR},
                                {LUMO_RGB12_PLANAR, LUMO_I8}};

struct Row {
    const Family* family;
    Switch sw;
};

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const Family& f : Families())
        for (const Switch& s : kSwitches)
            if (f.formats & Bit(s.made)) rows.push_back({&f, s});
    return rows;
}

std::string FormatName(lumoSurfaceFormat_t f) { return f == LUMO_RGB12_PLANAR ? "RGB12" : EnumToString(f); }

// Makes a rig on the picture and runs it once in the made format, which must work.
std::unique_ptr<Rig> MakeAndRun(const Family& family, Picture& picture) {
    auto rig = std::make_unique<Rig>();
    const lumoStatus_t created = family.make(*rig, picture.get());
    EXPECT_EQ(created, LUMO_OK) << family.name << " Create";
    if (created != LUMO_OK) return nullptr;
    lumoStatus_t status = rig->run();
    EXPECT_EQ(status, LUMO_OK) << family.name << " on its made format";
    if (status != LUMO_OK) return nullptr;
    if (rig->dst != nullptr) {
        rig->dstBytes = rig->dst->GetBufferSize();
        rig->dstIsView = picture.Shows(rig->dst);
    }
    // Every comparison runs on marked buffers, so bytes a call leaves alone compare equal.
    rig->Poison();
    EXPECT_EQ(rig->run(), LUMO_OK);
    return rig;
}

class SourceFormatSwitch : public coretest::SdkTraceFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(SourceFormatSwitch, IsRefusedUntilSwitchedBack) {
    const Row& row = GetParam();
    Picture picture(row.sw.made, row.sw.switched);
    std::unique_ptr<Rig> rig = MakeAndRun(*row.family, picture);
    ASSERT_NE(rig, nullptr);
    const std::vector<uint8_t> first = rig->Output();

    picture.Switch(row.sw.switched);
    rig->Poison();
    const std::vector<uint8_t> marked = rig->Output();
    EXPECT_EQ(rig->run(), LUMO_UNSUPPORTED_SURFACE);
    EXPECT_TRUE(rig->Output() == marked) << "the refused call wrote";

    picture.Switch(row.sw.made);
    rig->Poison();
    ASSERT_EQ(rig->run(), LUMO_OK);
    const std::vector<uint8_t> back = rig->Output();
    EXPECT_TRUE(back == first) << "switched back, the output is not what the first run gave";
    std::unique_ptr<Rig> fresh = MakeAndRun(*row.family, picture);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(back == fresh->Output()) << "switched back, the output is not what a fresh component gives";

    const std::string trace = CloseAndRead();
    EXPECT_NE(trace.find("\tUnsupported surface format: " + std::string(EnumToString(row.sw.switched)) + "\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Families, SourceFormatSwitch, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.family->name) + "_" + FormatName(info.param.sw.made) +
                                    "_to_" + FormatName(info.param.sw.switched);
                         });

// After a switch ChangeSrcBuffer takes a surface of the made format and refuses one of the
// picture's new format (every family made on I8 that can be re-pointed).
TEST(SourceFormatChange, ComparesWithTheMadeFormatNotTheCurrentSource) {
    for (const Family& family : Families()) {
        if (!(family.formats & kI8)) continue;
        SCOPED_TRACE(family.name);
        Picture picture(LUMO_I8, LUMO_RGB8);
        std::unique_ptr<Rig> rig = MakeAndRun(family, picture);
        ASSERT_NE(rig, nullptr);
        if (!rig->change) continue;
        const std::vector<uint8_t> first = rig->Output();
        picture.Switch(LUMO_RGB8);
        Picture other(LUMO_I8, LUMO_RGB8), switched(LUMO_I8, LUMO_RGB8);
        switched.Switch(LUMO_RGB8);
        EXPECT_EQ(rig->change(switched.get()), LUMO_UNSUPPORTED_SURFACE);
        EXPECT_EQ(rig->run(), LUMO_UNSUPPORTED_SURFACE) << "the refused surface was taken, or the old one read";
        EXPECT_EQ(rig->change(other.get()), LUMO_OK);
        rig->Poison();
        EXPECT_EQ(rig->run(), LUMO_OK);
        // The same samples as the first picture: the same output.
        EXPECT_TRUE(rig->Output() == first);
    }
}

// The same for the maxima: after the source took other maxima in place, ChangeSrcBuffer refuses a
// surface of the source's new maxima with 9 and the component reads its source as before (once it
// holds a picture of the made maxima again); a surface of the made maxima is taken and gives what
// the first picture gave (every family made on I8 that can be re-pointed).
TEST(SourceFormatChange, ComparesWithTheMadeMaximaNotTheCurrentSource) {
    const struct {
        const char* what;
        unsigned maxWidth, maxHeight;
    } changes[] = {{"wider", kW + 32, kH}, {"shorter", kW, kH / 2}, {"wider and shorter", 2 * kW, kH / 2}};
    for (const Family& family : Families()) {
        if (!(family.formats & kI8)) continue;
        for (const auto& c : changes) {
            SCOPED_TRACE(std::string(family.name) + ", " + c.what);
            Picture picture(LUMO_I8, LUMO_RGB8);
            std::unique_ptr<Rig> rig = MakeAndRun(family, picture);
            ASSERT_NE(rig, nullptr);
            if (!rig->change) break;
            const std::vector<uint8_t> first = rig->Output();
            Picture resized(LUMO_I8, LUMO_RGB8, 11), other(LUMO_I8, LUMO_RGB8);
            resized.Resize(c.maxWidth, c.maxHeight);
            picture.Resize(c.maxWidth, c.maxHeight);
            EXPECT_EQ(rig->change(resized.get()), LUMO_INVALID_SIZE);
            picture.Resize(kW, kH);
            rig->Poison();
            EXPECT_EQ(rig->run(), LUMO_OK);
            EXPECT_TRUE(rig->Output() == first) << "the refused surface was taken";
            picture.Resize(c.maxWidth, c.maxHeight);
            EXPECT_EQ(rig->change(other.get()), LUMO_OK);
            rig->Poison();
            EXPECT_EQ(rig->run(), LUMO_OK);
            EXPECT_TRUE(rig->Output() == first);
        }
    }
}

// A pass-through does not relay a switch: crop at full frame refuses and leaves its destination
// in the made format, so the histogram behind it never counts the switched picture as its own
// format: it refuses too, or counts what it counted before, and writes only its own bins.
TEST(SourceFormatPassThrough, CropFullFrameThenCommonHistogram) {
    Picture picture(LUMO_I8, LUMO_RGB8);
    Rig crop;
    ASSERT_EQ(Crop("crop_full_frame", 0, 0, kW, kH).make(crop, picture.get()), LUMO_OK);
    ASSERT_EQ(crop.run(), LUMO_OK);
    Rig histogram;
    ASSERT_EQ(Histogram("hist_common", kI8, LUMO_HISTOGRAM_COMMON, nullptr).make(histogram, crop.dst), LUMO_OK);
    histogram.Poison();
    ASSERT_EQ(histogram.run(), LUMO_OK);
    const std::vector<uint8_t> counts = histogram.Output();
    lumoDeviceSurfaceBufferInfo_t made{}, after{};
    lumoGetDeviceSurfaceBufferInfo(crop.dst, &made);

    picture.Switch(LUMO_RGB8);
    EXPECT_EQ(crop.run(), LUMO_UNSUPPORTED_SURFACE);
    lumoGetDeviceSurfaceBufferInfo(crop.dst, &after);
    EXPECT_EQ(after.surfaceFmt, uint32_t(LUMO_I8));
    EXPECT_EQ(std::memcmp(&made, &after, sizeof(made)), 0);
    histogram.Poison();
    const std::vector<uint8_t> marked = histogram.Output();
    const lumoStatus_t status = histogram.run();
    if (status == LUMO_OK)
        EXPECT_TRUE(histogram.Output() == counts) << "the histogram counted the switched picture";
    else {
        EXPECT_EQ(status, LUMO_UNSUPPORTED_SURFACE);
        EXPECT_TRUE(histogram.Output() == marked);
    }
    // Whatever it did, nothing beyond one channel's bins.
    const std::vector<uint8_t> now = histogram.Output();
    EXPECT_TRUE(std::all_of(now.begin() + 256 * sizeof(unsigned), now.end(), [](uint8_t b) { return b == kPoison; }));
}

// A source that grows in place past the resizer's maxima (a decoder's surface holding a larger
// picture) is refused with 9 before the destination changes, whether the call would alias the
// source (same size) or filter it; back at the made size the resizer gives what it gave before.
TEST(SourceGrownInPlace, TheResizerRefusesBeforeItsDestinationChanges) {
    const struct {
        const char* what;
        unsigned width, height;  // the grown picture
        bool sameSize;  // asked at the grown size (an alias) or down to half the made width
    } rows[] = {{"wider, same size", 2 * kW, kH, true},
                {"wider, down", 2 * kW, kH, false},
                {"taller, same size", kW, 2 * kH, true},
                {"taller, down", kW, 2 * kH, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // I8 in memory made for RGB8: room for three times the made picture.
        Picture picture(LUMO_I8, LUMO_RGB8);
        lumoResizerHandle_t resizer = nullptr;
        Src dst = nullptr;
        ASSERT_EQ(lumoResizerCreate(&resizer, kW, kH, kW, kH, 4.0, 0.0f, 0.0f, picture.get(), &dst), LUMO_OK);
        Rig rig;  // the destination's descriptor and bytes
        rig.destroy = [resizer] {
            lumoResizerDestroy(resizer);
        };
        rig.dst = dst;
        rig.dstBytes = dst->GetBufferSize();
        auto run = [resizer](unsigned width, unsigned height, unsigned resizedWidth) {
            unsigned resizedHeight = 0;
            return lumoResizerTransform(resizer, LUMO_LANCZOS, width, height, resizedWidth, &resizedHeight);
        };
        rig.Poison();
        ASSERT_EQ(run(kW, kH, kW / 2), LUMO_OK);
        const std::vector<uint8_t> first = rig.Output();

        picture.Resize(row.width, row.height);
        rig.Poison();
        const std::vector<uint8_t> marked = rig.Output();
        EXPECT_EQ(run(row.width, row.height, row.sameSize ? row.width : kW / 2), LUMO_INVALID_SIZE);
        EXPECT_TRUE(rig.Output() == marked) << "the refused call changed the destination";

        picture.Resize(kW, kH);
        rig.Poison();
        ASSERT_EQ(run(kW, kH, kW / 2), LUMO_OK);
        EXPECT_TRUE(rig.Output() == first);
    }
}

}  // namespace

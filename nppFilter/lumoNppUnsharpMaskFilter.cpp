// lumoNppUnsharpMaskFilter.cpp - unsharp masking of I8, I12, I16, RGB8 (luma) and the three-plane
// 12/16-bit formats (luma)
#include "lumoNppUnsharpMaskFilter.h"

#include <climits>
#include <cmath>
#include <cstring>

#include <npp.h>

#include "NppFilterTrace.h"
#include "UnsharpLaunchers.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"

namespace {
unsigned RoundUp4(uint64_t v) { return static_cast<unsigned>((v + 3) & ~uint64_t(3)); }

void Fail(const char* message, lumoStatus_t status) {
    nppFilterTrace.WriteMessage(message);
    LUMO_THROW(status);
}
}  // namespace

lumoNppUnsharpMaskFilter::~lumoNppUnsharpMaskFilter() { delete dstBuffer_; }

void lumoNppUnsharpMaskFilter::GetAllocatedGpuMemorySize(unsigned long* size) {
    BaseComponent::GetAllocatedGpuMemorySize(size);
}

unsigned lumoNppUnsharpMaskFilter::SampleBits() const {
    switch (static_cast<int>(srcBuffer->surfaceFmt)) {
        case LUMO_I12:
        case 13:
            return 12;
        case LUMO_I16:
        case 14:
            return 16;
        default:
            return 8;
    }
}

void lumoNppUnsharpMaskFilter::Create(lumoNPPImageFilterType_t type, unsigned maxWidth, unsigned maxHeight,
                                      lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst,
                                      void* parameters) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (maxWidth != src->maxWidth) Fail("Input width does not match surface width", LUMO_INVALID_SIZE);
    if (maxHeight != src->maxHeight) Fail("Input height does not match surface height", LUMO_INVALID_SIZE);
    AttachSource(src);
    type_ = type;
    dstBuffer_ = new lumoDeviceSurfaceBuffer_t(src);
    const unsigned fmt = static_cast<unsigned>(src->surfaceFmt);
    if (fmt == LUMO_I8 || fmt == LUMO_RGB8)
        extended_ = std::make_unique<lumoDeviceBuffer>(maxWidth + kMargin, maxHeight + kMargin,
                                                       RoundUp4(uint64_t(maxWidth) + kMargin));
    BaseComponent::Create(&nppFilterTrace);
    // The envelope table, one weight per sample value of the source's range.
    hostSpace_.Register(weights_, uint64_t(1) << SampleBits());
    if (SampleBits() == 8) hostSpace_.Register(table8_, 65536);
    hostSpace_.Commit();
    *dst = dstBuffer_;
    ParametersInit(parameters);
}

void lumoNppUnsharpMaskFilter::BeforeAllocation() {
    const uint64_t W = srcBuffer->maxWidth, H = srcBuffer->maxHeight;
    const unsigned fmt = static_cast<unsigned>(srcBuffer->surfaceFmt);
    RegisterSurface(dstBuffer_);
    if (extended_) Register(extended_->buffer, extended_->GetBufferSize());
    if (fmt == LUMO_RGB8) {
        // Rows of the extended plane's pitch: luma goes straight into that plane's interior.
        const uint64_t plane = uint64_t(RoundUp4(W + kMargin)) * H;
        Register(planeY_, plane);
        Register(planeCb_, plane);
        Register(planeCr_, plane);
    }
    Register(coeffs_, kCoefficientCapacity);
    const uint64_t bpc = static_cast<uint64_t>(GetBytesPerChannelFromSurface(srcBuffer->surfaceFmt));
    const uint64_t plane = (H + kMargin) * RoundUp4(W + kMargin) * bpc;
    Register(blurred_, plane);
    Register(intermediate_, plane);
}

void lumoNppUnsharpMaskFilter::ParametersInit(void* parameters) {
    if (parameters == nullptr) return;
    const auto* p = static_cast<const lumoNPPUnsharpMaskFilter_t*>(parameters);
    if (!(p->envelopMedian > 0.f)) Fail("Incorrect value envelopMedian: envelopMedian <= 0", LUMO_INVALID_VALUE);
    if (!(p->envelopMedian < 1.f)) Fail("Incorrect value envelopMedian: envelopMedian >= 1", LUMO_INVALID_VALUE);
    if (!(p->envelopSigma > 0.f)) Fail("Incorrect value envelopSigma: envelopSigma <= 0", LUMO_INVALID_VALUE);
    if (p->envelopRank < 2) Fail("Incorrect value envelopRank: envelopRank < 2", LUMO_INVALID_VALUE);
    if (p->envelopRank % 2 == 1) Fail("Incorrect value envelopRank: envelopRank % 2 == 1", LUMO_INVALID_VALUE);
    if (!(p->envelopCoef < 0.f)) Fail("Incorrect value envelopCoef: envelopCoef >= 0", LUMO_INVALID_VALUE);
    if (type_ == NPP_UNSHARP_MASK_HARD) {
        if (!(p->threshold >= 0.f)) Fail("Incorrect value threshold: threshold < 0", LUMO_INVALID_VALUE);
        if (!(p->threshold <= 1.f)) Fail("Incorrect value threshold: threshold > 1", LUMO_INVALID_VALUE);
    }
    // A sigma or amount that is not finite would make no finite kernel or result.
    if (!std::isfinite(p->sigma) || !std::isfinite(p->amount) || !std::isfinite(p->envelopSigma) ||
        !std::isfinite(p->envelopCoef) || !std::isfinite(p->threshold))
        LUMO_THROW(LUMO_INVALID_VALUE);

    nppFilterTrace.Write(p);
    // The same record as the one in force changes nothing: no new kernel, no new table.
    if (haveAccepted_ && std::memcmp(p, &accepted_, sizeof(accepted_)) == 0) return;

    // Three sigmas, rounded, at least 1. A radius past the range of int is taken as the largest
    // int, too big like any radius past the kernel's capacity, on every processor alike (a plain
    // conversion is undefined there: x86 gave the smallest int and so a radius of 1).
    const float reach = std::fmaf(3.f, p->sigma, 0.5f);
    int r = reach >= 2147483648.f ? INT_MAX : (reach >= 1.f ? static_cast<int>(reach) : 1);
    FilterCoeffsGenerator(r, static_cast<double>(p->sigma));
    radius_ = r;

    const unsigned bits = SampleBits();
    envelop_.amount = p->amount;
    envelop_.median = p->envelopMedian;
    envelop_.sigma = p->envelopSigma;
    envelop_.rank = p->envelopRank;
    envelop_.coef = static_cast<int>(p->envelopCoef);
    envelop_.threshold = static_cast<int>(p->threshold * static_cast<float>(1u << bits));
    accepted_ = *p;
    haveAccepted_ = true;
    BuildEnvelopeTable();
}

// weight(v) = exp(coef * |(v - median) / sigma| ^ rank) for v = sample / full scale: 1 at the
// median, falling off towards both ends of the range.
void lumoNppUnsharpMaskFilter::BuildEnvelopeTable() {
    const unsigned bits = SampleBits();
    const uint64_t count = uint64_t(1) << bits;
    float* w = weights_.GetBase();
    const float top = static_cast<float>(count - 1);
    for (uint64_t s = 0; s < count; ++s) {
        const float d = std::fabs((static_cast<float>(s) / top - envelop_.median) / envelop_.sigma);
        float p = 1.f;
        if (envelop_.rank <= 64) {
            for (int i = 0; i < envelop_.rank; ++i) p *= d;
        } else {
            p = std::pow(d, static_cast<float>(envelop_.rank));
        }
        w[s] = std::exp(static_cast<float>(envelop_.coef) * p);
    }
    if (table8_.IsRegistered()) {
        if (type_ == NPP_UNSHARP_MASK_HARD)
            BuildSharpenTable8<true>(table8_.GetBase(), w, envelop_.amount, envelop_.threshold);
        else
            BuildSharpenTable8<false>(table8_.GetBase(), w, envelop_.amount, envelop_.threshold);
    }
}

void lumoNppUnsharpMaskFilter::FilterCoeffsGenerator(int radius, double sigma) {
    if (radius <= 0) Fail("Filter radius is invalid (radius < 1)", LUMO_INVALID_VALUE);
    const uint64_t w = 2 * static_cast<uint64_t>(radius) + 1;
    if (w > kMaxTaps) Fail("Filter radius is too big", LUMO_INVALID_SIZE);
    if (!(sigma > 0.0) || !std::isfinite(sigma)) LUMO_THROW(LUMO_INVALID_VALUE);
    float taps[kCoefficientCapacity];
    float sum = 0.f;
    for (int i = 0; i <= radius; ++i) {
        const double g =
            (1.0 / (sigma * 2.5066282746310002)) * std::exp(-static_cast<double>(i * i) / (2.0 * sigma * sigma));
        const float v = static_cast<float>(g);
        taps[radius + i] = v;
        taps[radius - i] = v;
        sum += i == 0 ? v : 2.f * v;
    }
    for (uint64_t i = 0; i < w; ++i) taps[i] /= sum;
    if (!coeffs_.IsRegistered() || coeffs_.GetSize() < w) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (cudaMemcpyAsync(coeffs_.GetBase(), taps, w * sizeof(float), cudaMemcpyHostToDevice, GetDefaultStream()) !=
        cudaSuccess)
        LUMO_THROW(LUMO_EXECUTION_FAILURE);
    DefaultStreamSynchronize();
    std::memcpy(coefficients_, taps, w * sizeof(float));
    kernelWidth_ = w;
}

void lumoNppUnsharpMaskFilter::Transform(unsigned width, unsigned height, void* parameters) {
    // A source that has changed format since Create is refused before anything is read: the work
    // planes and the envelope table were made for the format it had then.
    RequireSourceFormat(nppFilterTrace);
    nppFilterTrace.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
    if (width != srcBuffer->width) Fail("Input width does not match surface width", LUMO_INVALID_SIZE);
    if (height != srcBuffer->height) Fail("Input height does not match surface height", LUMO_INVALID_SIZE);
    dstBuffer_->SetImageSize(width, height);
    ParametersInit(parameters);
    // Without an accepted record there is no kernel to run.
    if (radius_ == 0) Fail("Filter parameters have not to be NULL", LUMO_INVALID_VALUE);
    nppSetStream(GetDefaultStream());

    const unsigned fmt = static_cast<unsigned>(srcBuffer->surfaceFmt);
    const int r = radius_;
    const int k = static_cast<int>(kernelWidth_);
    const float* taps = coeffs_.GetBase();
    const unsigned P = srcBuffer->pitch, Q = dstBuffer_->pitch;
    const int W = static_cast<int>(width), H = static_cast<int>(height);
    const float* weights = weights_.GetBase();

    if (fmt == LUMO_I8 || fmt == LUMO_RGB8) {
        const unsigned extW = width + 2 * r, extH = height + 2 * r;
        extended_->SetSize(extW, extH, RoundUp4(extW));
        const unsigned E = extended_->pitch;
        unsigned char* ext = extended_->buffer.GetBase();
        const unsigned char* plane = static_cast<const unsigned char*>(srcBuffer->GetChannelR());
        unsigned planePitch = P;
        if (fmt == LUMO_RGB8) {
            // Luma into the extended plane's interior, chroma aside at the same pitch.
            Npp8u* ycc[3] = {ext + size_t(r) * E + r, planeCb_.GetBase(), planeCr_.GetBase()};
            if (nppiRGBToYCbCr_8u_C3P3R(static_cast<const Npp8u*>(srcBuffer->GetChannelR()), static_cast<int>(P), ycc,
                                        static_cast<int>(E), NppiSize{W, H}) != NPP_SUCCESS)
                LUMO_THROW(LUMO_INTERNAL_ERROR);
            plane = ycc[0];
            planePitch = E;
        }
        GPUExtendAndCopy(plane, planePitch, ext, E, r, r, r, width, height, extW, extH);
        unsigned char* inter = intermediate_.GetBase();
        unsigned char* blur = blurred_.GetBase();
        const size_t rowOffset = size_t(r) * E;
        if (nppiFilterColumn32f_8u_C1R(ext + rowOffset, static_cast<int>(E), inter + rowOffset, static_cast<int>(E),
                                       NppiSize{static_cast<int>(extW), H}, taps, k, r) != NPP_SUCCESS)
            LUMO_THROW(LUMO_INTERNAL_ERROR);
        if (nppiFilterRow32f_8u_C1R(inter + rowOffset + r, static_cast<int>(E), blur + rowOffset + r,
                                    static_cast<int>(E), NppiSize{W, H}, taps, k, r) != NPP_SUCCESS)
            LUMO_THROW(LUMO_INTERNAL_ERROR);
        unsigned char* target =
            fmt == LUMO_RGB8 ? planeY_.GetBase() : static_cast<unsigned char*>(dstBuffer_->GetChannelR());
        const unsigned targetPitch = fmt == LUMO_RGB8 ? E : Q;
        GPUSharpen(srcBuffer->surfaceFmt, type_, ext, E, target, targetPitch, blur, E, width, height, r, r, envelop_,
                   weights, table8_.IsRegistered() ? table8_.GetBase() : nullptr);
        if (fmt == LUMO_RGB8) {
            const Npp8u* ycc[3] = {planeY_.GetBase(), planeCb_.GetBase(), planeCr_.GetBase()};
            if (nppiYCbCrToRGB_8u_P3C3R(ycc, static_cast<int>(E), static_cast<Npp8u*>(dstBuffer_->GetChannelR()),
                                        static_cast<int>(Q), NppiSize{W, H}) != NPP_SUCCESS)
                LUMO_THROW(LUMO_INTERNAL_ERROR);
        }
        return;
    }

    // The blur planes of the 16-bit paths keep rows of the format's own pitch, which always fit
    // them whatever pitch the source has.
    const unsigned B = GetPitchFromSurface(srcBuffer->surfaceFmt, width);
    auto blur16 = [&](const void* in, unsigned inPitch) {
        const NppiSize size{W, H};
        if (nppiFilterColumnBorder32f_16u_C1R(static_cast<const Npp16u*>(in), static_cast<int>(inPitch), size,
                                              NppiPoint{0, 0}, reinterpret_cast<Npp16u*>(intermediate_.GetBase()),
                                              static_cast<int>(B), size, taps, k, r,
                                              NPP_BORDER_REPLICATE) != NPP_SUCCESS)
            LUMO_THROW(LUMO_INTERNAL_ERROR);
        if (nppiFilterRowBorder32f_16u_C1R(reinterpret_cast<const Npp16u*>(intermediate_.GetBase()),
                                           static_cast<int>(B), size, NppiPoint{0, 0},
                                           reinterpret_cast<Npp16u*>(blurred_.GetBase()), static_cast<int>(B), size,
                                           taps, k, r, NPP_BORDER_REPLICATE) != NPP_SUCCESS)
            LUMO_THROW(LUMO_INTERNAL_ERROR);
    };

    if (fmt == LUMO_I12 || fmt == LUMO_I16) {
        blur16(srcBuffer->GetChannelR(), P);
        GPUSharpen(srcBuffer->surfaceFmt, type_, static_cast<unsigned char*>(srcBuffer->GetChannelR()), P,
                   static_cast<unsigned char*>(dstBuffer_->GetChannelR()), Q, blurred_.GetBase(), B, width, height, r,
                   r, envelop_, weights);
        return;
    }
    if (fmt == 13 || fmt == 14) {
        auto* dy = static_cast<unsigned short*>(dstBuffer_->GetChannelR());
        auto* dcb = static_cast<unsigned short*>(dstBuffer_->GetChannelG());
        auto* dcr = static_cast<unsigned short*>(dstBuffer_->GetChannelB());
        GPURgb2YCbCr(srcBuffer->surfaceFmt, static_cast<unsigned short*>(srcBuffer->GetChannelR()),
                     static_cast<unsigned short*>(srcBuffer->GetChannelG()),
                     static_cast<unsigned short*>(srcBuffer->GetChannelB()), P, dy, dcb, dcr, Q, width, height);
        blur16(dy, Q);
        GPUSharpen(srcBuffer->surfaceFmt, type_, reinterpret_cast<unsigned char*>(dy), Q,
                   reinterpret_cast<unsigned char*>(dy), Q, blurred_.GetBase(), B, width, height, r, r, envelop_,
                   weights);
        GPUYCbCr2Rgb(srcBuffer->surfaceFmt, dy, dcb, dcr, Q, dy, dcb, dcr, Q, width, height);
        return;
    }
    NppFilterTrace local(nppFilterTrace);
    local.Write("Unsupported surface format", srcBuffer->surfaceFmt);
    LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
}

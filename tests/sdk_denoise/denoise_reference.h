// denoise_reference.h - a plain scalar float reference of the wavelet denoiser written from the
// published lifting steps (whole-plane passes, reflection at every read), and device surfaces
// of test images
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <cuda_runtime.h>

#include "core/MemSpace.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoDenoise.h"
#include "test_support.h"

namespace ref {

// The values double as plain ints: the tests loop over them as int and cast back with
// ref::Wavelet. The 1-D passes check for kCdf97 alone and run the 5/3 steps for any other value.
enum Wavelet { kCdf97 = 0, kCdf53 = 1 };

// Reflects an index into [0, n) by folding at both ends until it lands inside.
inline int Reflect(int i, int n) {
    // With one sample the two folds would swap 1 and -1 forever, so this case has to leave before
    // the loop.
    if (n == 1) return 0;
    // Both folds keep parity, because 2 * (n - 1) is even, so the neighbours of an even sample
    // stay odd past the ends and the other way round. For n = 4, index -1 becomes 1 and index 4
    // becomes 2. n must be at least 1.
    while (i < 0 || i >= n) {
        if (i < 0) i = -i;
        if (i >= n) i = 2 * (n - 1) - i;
    }
    return i;
}

// A, B, G and D weight the neighbour sums of the four 9/7 steps, in that order. IK is the
// reciprocal of K to float precision, so the inverse scaling undoes the forward one up to
// rounding.
const float A = -1.5861343f, B = -0.052980117f, G = 0.88291109f, D = 0.44350687f, K = 1.2301741f, IK = 0.81289309f;

// One 1-D pass in place; samples stay interleaved (even = low-pass, odd = high-pass).
inline void Forward1D(std::vector<float>& x, Wavelet w) {
    const int n = int(x.size());
    // A single sample has no neighbour and passes through unscaled for both wavelets. Inverse1D
    // makes the same exception, and the two must agree for a one-sample line to survive the round
    // trip.
    if (n < 2) return;
    auto step = [&](int parity, float c, bool plus2) {
        // Reads come from x and writes go to y, so no value of a step can depend on the order in
        // which its samples are visited.
        std::vector<float> y = x;
        for (int i = parity; i < n; i += 2) {
            const float sum = plus2 ? x[Reflect(i - 1, n)] + x[Reflect(i + 1, n)] + 2.0f
                                    : x[Reflect(i - 1, n)] + x[Reflect(i + 1, n)];
            y[i] = x[i] + c * sum;
        }
        x = y;
    };
    if (w == kCdf97) {
        // Odd and even samples take turns, each step reading what the step before left in the
        // other parity. The order is fixed: Inverse1D replays it backwards.
        step(1, A, false);
        step(0, B, false);
        step(1, G, false);
        step(0, D, false);
        for (int i = 0; i < n; ++i) x[i] = x[i] * ((i & 1) ? K : IK);
    } else {
        // Updating in place works because odd samples read only even ones. For {1, 2, 3, 4} the
        // odd samples become 2 - 0.5 * (1 + 3) = 0 and 4 - 0.5 * (3 + 3) = 1, the last one reading
        // its left neighbour twice.
        for (int i = 1; i < n; i += 2) x[i] = x[i] - 0.5f * (x[Reflect(i - 1, n)] + x[Reflect(i + 1, n)]);
        // This must follow the odd pass, since it reads the new odd values: 1 + 0.25 * (0 + 0 + 2)
        // = 1.5 and 3 + 0.25 * (0 + 1 + 2) = 3.75. The 2 is not followed by a floor, so it lifts
        // each low-pass sample by 0.5.
        for (int i = 0; i < n; i += 2) x[i] = x[i] + 0.25f * (x[Reflect(i - 1, n)] + x[Reflect(i + 1, n)] + 2.0f);
    }
}

// Undoes Forward1D by running its steps in reverse with the sign flipped. A step changes one
// parity from the other, so the sum it added can be formed again from samples it did not touch and
// then subtracted.
inline void Inverse1D(std::vector<float>& x, Wavelet w) {
    const int n = int(x.size());
    if (n < 2) return;
    auto step = [&](int parity, float c) {
        std::vector<float> y = x;
        for (int i = parity; i < n; i += 2) y[i] = x[i] - c * (x[Reflect(i - 1, n)] + x[Reflect(i + 1, n)]);
        x = y;
    };
    if (w == kCdf97) {
        // The scaling came last in the forward pass, so it is undone first, with K and IK changing
        // places between the parities.
        for (int i = 0; i < n; ++i) x[i] = x[i] * ((i & 1) ? IK : K);
        step(0, D);
        step(1, G);
        step(0, B);
        step(1, A);
    } else {
        // The even samples go first here, because their update was the last forward step and read
        // the odd values still present in x.
        for (int i = 0; i < n; i += 2) x[i] = x[i] - 0.25f * (x[Reflect(i - 1, n)] + x[Reflect(i + 1, n)] + 2.0f);
        for (int i = 1; i < n; i += 2) x[i] = x[i] + 0.5f * (x[Reflect(i - 1, n)] + x[Reflect(i + 1, n)]);
    }
}

// A plane as rows of floats.
struct Plane {
    int w = 0, h = 0;
    std::vector<float> v;
    Plane() = default;
    // The samples start at zero. Widening to size_t before the product keeps a large plane from
    // overflowing int.
    Plane(int width, int height) : w(width), h(height), v(size_t(width) * height) {}
    float& at(int x, int y) { return v[size_t(y) * w + x]; }
};

// One forward level: columns, then rows; returns LL, HL, LH, HH packed in that order.
inline std::vector<float> ForwardLevel(Plane p, Wavelet w) {
    // The plane arrives by value, so the passes can work in place without touching the caller's
    // copy. Columns before rows matters although the filter is separable: float rounding depends
    // on the order, and the tests compare results exactly.
    for (int x = 0; x < p.w && p.h > 1; ++x) {
        std::vector<float> col(p.h);
        for (int y = 0; y < p.h; ++y) col[y] = p.at(x, y);
        Forward1D(col, w);
        for (int y = 0; y < p.h; ++y) p.at(x, y) = col[y];
    }
    for (int y = 0; y < p.h && p.w > 1; ++y) {
        std::vector<float> row(p.v.begin() + size_t(y) * p.w, p.v.begin() + size_t(y + 1) * p.w);
        Forward1D(row, w);
        std::copy(row.begin(), row.end(), p.v.begin() + size_t(y) * p.w);
    }
    std::vector<float> out;
    // Splits the interleaved samples by the parity of column and row. The even side gets the extra
    // sample of an odd size: a 5 x 3 plane gives LL 3 x 2, HL 2 x 2, LH 3 x 1 and HH 2 x 1, 15 in
    // all.
    for (int band = 0; band < 4; ++band) {
        const int px = (band == 1 || band == 3) ? 1 : 0;  // HL, HH: odd columns
        const int py = (band >= 2) ? 1 : 0;  // LH, HH: odd rows
        for (int y = py; y < p.h; y += 2)
            for (int x = px; x < p.w; x += 2) out.push_back(p.at(x, y));
    }
    return out;
}

// Puts the packed bands back at their interleaved places, then undoes rows before columns, the
// reverse of ForwardLevel. `bands` must hold width * height floats in the order LL, HL, LH, HH.
inline Plane InverseLevel(const float* bands, int width, int height, Wavelet w) {
    Plane p(width, height);
    const float* at = bands;
    for (int band = 0; band < 4; ++band) {
        const int px = (band == 1 || band == 3) ? 1 : 0;
        const int py = (band >= 2) ? 1 : 0;
        for (int y = py; y < height; y += 2)
            for (int x = px; x < width; x += 2) p.at(x, y) = *at++;
    }
    for (int y = 0; y < p.h && p.w > 1; ++y) {
        std::vector<float> row(p.v.begin() + size_t(y) * p.w, p.v.begin() + size_t(y + 1) * p.w);
        Inverse1D(row, w);
        std::copy(row.begin(), row.end(), p.v.begin() + size_t(y) * p.w);
    }
    for (int x = 0; x < p.w && p.h > 1; ++x) {
        std::vector<float> col(p.h);
        for (int y = 0; y < p.h; ++y) col[y] = p.at(x, y);
        Inverse1D(col, w);
        for (int y = 0; y < p.h; ++y) p.at(x, y) = col[y];
    }
    return p;
}

// `levels` levels (at least one): LL of the last level, then the details from the coarsest.
inline std::vector<float> Forward(const Plane& plane, int levels, Wavelet w) {
    std::vector<float> out(plane.v.size());
    Plane cur = plane;
    // Zero levels still run one transform. Inverse applies the same minimum, so both must be
    // called with the same `levels`.
    const int n = std::max(levels, 1);
    for (int k = 0; k < n; ++k) {
        const std::vector<float> bands = ForwardLevel(cur, w);
        const int wl = (cur.w + 1) / 2, hl = (cur.h + 1) / 2;
        const size_t ll = size_t(wl) * hl;
        // The details land right behind the space of this level's LL, which the coarser levels
        // then fill. For 17 x 9 and three levels, level 1 writes 45 to 152, level 2 writes 15 to
        // 44, level 3 writes 6 to 14, and the last LL takes 0 to 5.
        std::copy(bands.begin() + ll, bands.end(), out.begin() + ll);  // details of this level
        Plane next(wl, hl);
        std::copy(bands.begin(), bands.begin() + ll, next.v.begin());
        cur = next;
    }
    std::copy(cur.v.begin(), cur.v.end(), out.begin());
    return out;
}

inline Plane Inverse(const std::vector<float>& coefficients, int width, int height, int levels, Wavelet w) {
    const int n = std::max(levels, 1);
    // Entry k is the plane size that forward level k + 1 started from. The sizes must be halved
    // with the same rounding up as in Forward, or the bands would be cut at the wrong offsets.
    std::vector<int> ws{width}, hs{height};
    for (int k = 0; k < n; ++k) ws.push_back((ws.back() + 1) / 2), hs.push_back((hs.back() + 1) / 2);
    std::vector<float> buffer = coefficients;
    Plane cur;
    for (int k = n - 1; k >= 0; --k) {
        // The rebuilt plane has exactly the size of the next finer level's LL, so writing it to
        // the front of the buffer completes the input of that level. The work is done on a copy,
        // and the caller's coefficients stay as they were.
        if (k < n - 1) std::copy(cur.v.begin(), cur.v.end(), buffer.begin());  // reconstructed LL
        cur = InverseLevel(buffer.data(), ws[k], hs[k], w);
    }
    return cur;
}

// Rule 1 keeps values of magnitude t or more, rule 2 also pulls them towards zero by t, and rule 3
// subtracts t * t / x: with t = 2, 4 becomes 4 - 4 / 4 = 3. NaN survives rule 1 but turns into
// zero in rules 2 and 3. At t = 0 rule 3 catches x = 0 before the division.
inline float ShrinkValue(int function, float x, float t) {
    switch (function) {
        case 1:
            return std::fabs(x) >= t || std::isnan(x) ? x : 0.0f;
        case 2:
            return x > t ? x - t : x < -t ? x + t : 0.0f;
        case 3:
            return (x >= -t && x <= t) || std::isnan(x) ? 0.0f : x - t * t / x;
        default:
            return x;
    }
}

// Shrinks the details of an n-level coefficient buffer in place.
inline void Shrink(std::vector<float>& c, int width, int height, int levels, int function, float t0,
                   const float* factors /* stride 3 */, float gain) {
    // An unknown rule also skips the gain, so the coefficients stay untouched even when `gain` is
    // not 1. At zero levels the one transform that Forward still does is therefore not shrunk.
    if (levels <= 0 || function < 1 || function > 3) return;
    // This is more than a shortcut: at threshold zero, rules 2 and 3 would still replace NaN by
    // zero.
    if (t0 == 0.0f && gain == 1.0f) return;
    std::vector<int> ws{width}, hs{height};
    for (int k = 0; k < levels; ++k) ws.push_back((ws.back() + 1) / 2), hs.push_back((hs.back() + 1) / 2);
    // Starts behind the coarsest LL, which is never shrunk, and walks towards the finest details
    // in the order in which Forward stored them.
    size_t at = size_t(ws[levels]) * hs[levels];
    for (int level = levels; level >= 1; --level) {
        // The threshold halves with each coarser level: t0 = 8 with factors of 1 gives 8, 4 and 2
        // for levels 1, 2 and 3. `factors` points at the entry of one channel, and the stride of 3
        // leads to the same channel of the next level.
        const float t = t0 * factors[3 * (level - 1)] / float(1 << (level - 1));
        const size_t count = size_t(ws[level - 1]) * hs[level - 1] - size_t(ws[level]) * hs[level];
        for (size_t i = at; i < at + count; ++i) {
            const float v = ShrinkValue(function, c[i], t);
            c[i] = gain != 1.0f ? v * gain : v;
        }
        at += count;
    }
}

// Clamps the request to 0 through 11, then lowers it while 2^l is at least twice the longer side.
// For 16 x 16, a request of 5 gives 32 >= 32 and drops to 4; a 1 x 1 image ends at 0.
inline int EffectiveLevels(int dwt, int w, int h) {
    int l = std::min(std::max(dwt, 0), 11);
    while (l > 0 && std::pow(2.0, l) >= 2.0 * std::max(w, h)) --l;
    return l;
}

// A test image: channel samples, w * h each (one channel or R, G, B).
struct Image {
    lumoSurfaceFormat_t format = LUMO_I8;
    int w = 0, h = 0;
    std::vector<std::vector<int>> c;
    Image() = default;
    Image(lumoSurfaceFormat_t f, int width, int height)
        : format(f),
          w(width),
          h(height),
          c(GetNumberOfChannelsFromSurface(f), std::vector<int>(size_t(width) * height)) {}
    // The shift is done in unsigned arithmetic, giving 255 for 8 bits and 65535 for 16.
    int Max() const { return int((1u << GetBitsPerChannelFromSurface(format)) - 1u); }
};

// The negated comparison sends NaN to zero together with the negative values. Fractions are cut
// off, not rounded, so 99.9 becomes 99.
inline float ToSample(float v, float max) {
    if (!(v > 0.0f)) return 0.0f;
    return std::trunc(std::min(v, max));
}

// The denoiser from the formulas: shift (and colour transform), transform, shrink, inverse.
inline Image Denoise(const Image& in, const lumoDenoiseStaticParameters_t& sp, const lumoDenoiseParameters_t& p) {
    const int levels = EffectiveLevels(p.dwtLevels, in.w, in.h);
    const bool eight = GetBitsPerChannelFromSurface(in.format) <= 8;
    const size_t n = size_t(in.w) * in.h;
    std::vector<Plane> planes;
    float shift = 0.0f;
    if (in.c.size() == 3) {
        // Colour subtracts half the range of its own bit depth, for example 512 at 10 bits. Gray
        // images above 8 bits subtract 32768 at any depth. The same shift is added back at the
        // end.
        shift = eight ? 128.0f : float(1u << (GetBitsPerChannelFromSurface(in.format) - 1));
        for (int k = 0; k < 3; ++k) planes.emplace_back(in.w, in.h);
        for (size_t i = 0; i < n; ++i) {
            const float r = float(in.c[0][i]) - shift, g = float(in.c[1][i]) - shift, b = float(in.c[2][i]) - shift;
            // The luma weights add up to 1 and those of each chroma row to 0, so the level shift
            // moves luma alone.
            planes[0].v[i] = 0.299f * r + 0.587f * g + 0.114f * b;
            planes[1].v[i] = -0.168736f * r - 0.331264f * g + 0.5f * b;
            planes[2].v[i] = 0.5f * r - 0.418688f * g - 0.081312f * b;
        }
    } else {
        shift = eight ? 128.0f : 32768.0f;
        planes.emplace_back(in.w, in.h);
        for (size_t i = 0; i < n; ++i) planes[0].v[i] = float(in.c[0][i]) - shift;
    }
    // With any other wavelet value the planes skip the transform and the shrink, and only the
    // conversion to float and back remains.
    if (sp.wavelet == LUMO_CDF_9_7 || sp.wavelet == LUMO_CDF_5_3) {
        const Wavelet w = sp.wavelet == LUMO_CDF_9_7 ? kCdf97 : kCdf53;
        for (size_t k = 0; k < planes.size(); ++k) {
            std::vector<float> c = Forward(planes[k], levels, w);
            // The address of row 0, column k makes the flat walk with stride 3 read channel k at
            // each level.
            Shrink(c, in.w, in.h, levels, int(sp.thresholdFunction), p.threshold[k], &p.thresholdPerLevel[0][k],
                   p.enhance[k]);
            planes[k] = Inverse(c, in.w, in.h, levels, w);
        }
    }
    Image out(in.format, in.w, in.h);
    const float max = float(in.Max());
    if (in.c.size() == 3) {
        for (size_t i = 0; i < n; ++i) {
            const float y = planes[0].v[i], cb = planes[1].v[i], cr = planes[2].v[i];
            // The shift returns after the colour transform and before the clamp, so the clamp
            // works in the sample range of the format.
            out.c[0][i] = int(ToSample(y + 1.402f * cr + shift, max));
            out.c[1][i] = int(ToSample(y - 0.344136f * cb - 0.714136f * cr + shift, max));
            out.c[2][i] = int(ToSample(y + 1.772f * cb + shift, max));
        }
    } else {
        for (size_t i = 0; i < n; ++i) out.c[0][i] = int(ToSample(planes[0].v[i] + shift, max));
    }
    return out;
}

}  // namespace ref

namespace denoisetest {

using testsupport::Random;

// A device surface in memory of its own (all formats, planar ones too), freed with the object.
class Surface {
public:
    Surface(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight) : surface_(maxWidth, maxHeight, format) {
        bytes_ = size_t(surface_.GetBufferSize());
        // At least one byte is requested, so an empty surface still has a block to clear and free.
        // The checks are EXPECT because gtest's fatal ASSERT returns from the function, which a
        // constructor does not allow.
        EXPECT_EQ(cudaMalloc(&base_, bytes_ ? bytes_ : 1), cudaSuccess);
        EXPECT_EQ(cudaMemset(base_, 0, bytes_ ? bytes_ : 1), cudaSuccess);
        surface_.SetBuffer(DeviceMem<unsigned char>(&base_, 0, bytes_));
    }
    ~Surface() { cudaFree(base_); }
    // The destructor frees base_, so a copy would free the same block twice.
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    lumoDeviceSurfaceBuffer_t* Get() { return &surface_; }
    unsigned char* Bytes() const { return static_cast<unsigned char*>(base_); }
    size_t Size() const { return bytes_; }

    // Sets the current size and writes the image at the pitch of that width.
    void Upload(const ref::Image& image) {
        // The size is set first because Read later takes the image dimensions from the surface,
        // while Place derives the pitch from the image width. The two have to agree.
        surface_.SetImageSize(unsigned(image.w), unsigned(image.h));
        Write(surface_, image, Bytes());
    }
    // Returns the whole buffer, padding and unused rows included, so a test can also look at bytes
    // outside the image.
    std::vector<unsigned char> Raw() const {
        std::vector<unsigned char> host(bytes_);
        EXPECT_EQ(cudaMemcpy(host.data(), base_, bytes_, cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
    void SetRaw(const std::vector<unsigned char>& host) {
        ASSERT_EQ(host.size(), bytes_);
        ASSERT_EQ(cudaMemcpy(base_, host.data(), bytes_, cudaMemcpyHostToDevice), cudaSuccess);
    }

    // Writes `image` into the bytes of a surface laid out like `s` (planes, current pitch).
    static void Write(const lumoDeviceSurfaceBuffer_t& s, const ref::Image& image, unsigned char* device) {
        std::vector<unsigned char> host(size_t(s.GetBufferSize()));
        // The current bytes are fetched first, so that writing the buffer back leaves everything
        // outside the samples unchanged. `device` must hold GetBufferSize() bytes.
        ASSERT_EQ(cudaMemcpy(host.data(), device, host.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        // Place serves both directions and takes the image by non-const reference, hence the copy.
        ref::Image copy = image;
        Place(s, copy, host.data(), true);
        ASSERT_EQ(cudaMemcpy(device, host.data(), host.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    static ref::Image Read(const lumoDeviceSurfaceBuffer_t& s, const unsigned char* device) {
        std::vector<unsigned char> host(size_t(s.GetBufferSize()));
        EXPECT_EQ(cudaMemcpy(host.data(), device, host.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        ref::Image image(s.surfaceFmt, int(s.width), int(s.height));
        Place(s, image, host.data(), false);
        return image;
    }

private:
    // Moves samples between an image and the host bytes of a surface. Rows follow the pitch of the
    // current width, while planes lie a full maxHeight * maxPitch apart, so a smaller image leaves
    // the plane starts where they are.
    static void Place(const lumoDeviceSurfaceBuffer_t& s, ref::Image& image, unsigned char* host, bool write) {
        const unsigned pitch = GetPitchFromSurface(s.surfaceFmt, unsigned(image.w));
        const bool wide = GetBytesPerChannelFromSurface(s.surfaceFmt) == 2;
        const size_t planeBytes = size_t(s.maxHeight) * s.maxPitch;
        const bool planar = IsPlanarSurface(s.surfaceFmt);
        for (size_t ch = 0; ch < image.c.size(); ++ch)
            for (int y = 0; y < image.h; ++y)
                for (int x = 0; x < image.w; ++x) {
                    size_t at;
                    if (planar)
                        at = ch * planeBytes + size_t(y) * pitch + 2 * size_t(x);
                    else if (image.c.size() == 3)
                        at = size_t(y) * pitch + 3 * size_t(x) + ch;
                    else
                        at = size_t(y) * pitch + (wide ? 2 : 1) * size_t(x);
                    int& v = image.c[ch][size_t(y) * image.w + x];
                    if (wide) {
                        // memcpy moves the two bytes without asking for an aligned address or
                        // breaking the aliasing rules.
                        uint16_t u;
                        if (write)
                            u = uint16_t(v), std::memcpy(host + at, &u, 2);
                        else
                            std::memcpy(&u, host + at, 2), v = u;
                    } else {
                        if (write)
                            host[at] = uint8_t(v);
                        else
                            v = host[at];
                    }
                }
    }

    lumoDeviceSurfaceBuffer_t surface_;
    void* base_ = nullptr;
    size_t bytes_ = 0;
};

// A smooth scene with edges and noise in the format's range.
inline ref::Image MakeImage(lumoSurfaceFormat_t format, int w, int h, uint32_t seed) {
    ref::Image image(format, w, h);
    Random random(seed);
    const double max = image.Max();
    for (size_t ch = 0; ch < image.c.size(); ++ch)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The 0.7 * ch phase makes the channels differ, so swapped channels show up in a
                // comparison. The patches of 5 x 3 pixels add sharp edges, and since wave and
                // patch together can reach 1.0, the noise may pass it and is clamped below.
                double v = 0.5 + 0.3 * std::sin(0.21 * x + 0.7 * ch) * std::cos(0.13 * y);
                if ((x / 5 + y / 3) % 4 == 0) v += 0.2;
                v += 0.15 * (random.Uniform() - 0.5);
                image.c[ch][size_t(y) * w + x] = int(std::lround(std::min(std::max(v, 0.0), 1.0) * max));
            }
    return image;
}

inline lumoDenoiseParameters_t Parameters(int levels, float threshold, float enhance) {
    lumoDenoiseParameters_t p{};
    p.dwtLevels = levels;
    for (int c = 0; c < 3; ++c) {
        // Channels get 1, 1.25 and 1.5 times the threshold, and the level factors cycle through 1,
        // 1.125 and 1.25 with k + c. A mixed-up channel or level index thus tends to change the
        // result.
        p.threshold[c] = threshold * (1.0f + 0.25f * c);
        p.enhance[c] = enhance;
        for (int k = 0; k < 11; ++k) p.thresholdPerLevel[k][c] = 1.0f + 0.125f * ((k + c) % 3);
    }
    return p;
}

// Largest sample difference and how many samples differ.
struct Difference {
    int max = 0;
    size_t count = 0;
};
// Both images must have the same channels and size: the loops follow `a` and index `b` unchecked.
// The count runs over samples, so one pixel can add up to three.
inline Difference Compare(const ref::Image& a, const ref::Image& b) {
    Difference d;
    for (size_t ch = 0; ch < a.c.size(); ++ch)
        for (size_t i = 0; i < a.c[ch].size(); ++i) {
            const int e = std::abs(a.c[ch][i] - b.c[ch][i]);
            d.max = std::max(d.max, e);
            d.count += e != 0;
        }
    return d;
}

}  // namespace denoisetest

// texture_test.cpp - texture objects: creation rules and sampling against the texture unit's documented formulas
#include "device_fixture.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// ----------------------------------------------------------- the reference
// Texture fetching as the CUDA programming guide defines it, written in
// double precision over coordinates (not texel indices):
//  - normalised coordinates under wrap become frac(x); under mirror frac(x)
//    or 1 - frac(x) by the parity of floor(x); then they are scaled by N;
//  - point sampling reads T[floor(x)]; linear sampling blends T[i] and
//    T[i + 1] with i = floor(x - 0.5) and weight frac(x - 0.5), held in
//    9-bit fixed point with 8 fractional bits (nearest 1/256);
//  - clamp (and mirror, after the coordinate fold) takes the nearest texel,
//    wrap the texel modulo N, border the border colour.
struct RefAxis {
    cudaTextureAddressMode mode;
    // Number of texels along the axis. It must be at least 1, since refIndex takes remainders by
    // it and clamps to n - 1.
    int n;
    bool normalized;
};

// Maps a coordinate to texel units. Unnormalised coordinates pass through unchanged, even under
// wrap or mirror. For wrap with n = 5, x = -1.33 has floor -2, giving 0.67 and then 3.35.
double foldCoordinate(double x, const RefAxis& a) {
    if (a.normalized) {
        if (a.mode == cudaAddressModeWrap) x = x - std::floor(x);
        if (a.mode == cudaAddressModeMirror) {
            const double f = std::floor(x);
            // Testing for != 0 also catches negative odd floors, whose remainder is -1. For
            // example x = -0.12 has floor -1 and fraction 0.88, and folds to 0.12; x = 1.21 folds
            // to 0.79.
            x = (long long)f % 2 != 0 ? 1.0 - (x - f) : x - f;
        }
        x *= a.n;
    }
    return x;
}

// Texel index for the axis, or -1 for the border.
int refIndex(long long i, const RefAxis& a) {
    // Wrap and mirror count only with normalised coordinates. Without them, both fall through to
    // the clamp at the end.
    const bool folds = a.normalized && (a.mode == cudaAddressModeWrap || a.mode == cudaAddressModeMirror);
    if (i >= 0 && i < a.n) return int(i);
    if (a.mode == cudaAddressModeBorder) return -1;
    // The folded coordinate is in range, but a linear tap can still reach one texel past either
    // end. Adding n before the second remainder handles negatives: with n = 5, -1 becomes 4 and 5
    // becomes 0.
    if (folds && a.mode == cudaAddressModeWrap) return int(((i % a.n) + a.n) % a.n);
    // Folded mirror coordinates end here too. Exactly x = 1.0 folds to n, one past the last texel,
    // and is pulled back to n - 1.
    return i < 0 ? 0 : a.n - 1;
}

// One axis' taps: up to two (index, weight) pairs.
struct Taps {
    // -1 stands for the border, so an index must be checked before it is used on a table.
    int index[2];
    // The weights in use add up to 1.
    double weight[2];
    // 1 for point sampling, 2 for linear; with 1, the second pair is unused.
    int count;
};

// A blend weight as the texture unit holds it.
double hardwareWeight(double fraction) { return std::nearbyint(fraction * 256.0) / 256.0; }

Taps refTaps(double x, const RefAxis& a, bool linear) {
    x = foldCoordinate(x, a);
    Taps t{};
    if (!linear) {
        t.count = 1;
        t.index[0] = refIndex((long long)std::floor(x), a);
        t.weight[0] = 1.0;
        return t;
    }
    // Texel centres lie at i + 0.5, so shifting by half makes a centre land on a whole number with
    // fraction 0.
    const double xb = x - 0.5;
    const double f = std::floor(xb);
    t.count = 2;
    t.index[0] = refIndex((long long)f, a);
    t.index[1] = refIndex((long long)f + 1, a);
    // Rounding can give exactly 1.0 when the fraction is above 255.5 / 256. The lower tap then has
    // weight 0.
    t.weight[1] = hardwareWeight(xb - f);
    // Taken from the rounded weight and not from the raw fraction, so the pair still adds up to 1.
    t.weight[0] = 1.0 - t.weight[1];
    return t;
}

// 2D reference sample of a single-channel float table (row-major, w x h).
double refSample2D(const std::vector<float>& table, int w, int h, double x, double y, cudaTextureAddressMode mx,
                   cudaTextureAddressMode my, bool linear, bool normalized, double border) {
    // The two axes are resolved independently and combined as a product of weights: one texel for
    // point sampling, four for linear.
    const Taps tx = refTaps(x, RefAxis{mx, w, normalized}, linear);
    const Taps ty = refTaps(y, RefAxis{my, h, normalized}, linear);
    double sum = 0.0;
    for (int j = 0; j < ty.count; ++j)
        for (int i = 0; i < tx.count; ++i) {
            // One axis on the border is enough to make the whole tap border colour. The test also
            // keeps index -1 away from the table.
            const bool out = tx.index[i] < 0 || ty.index[j] < 0;
            const double v = out ? border : table[size_t(ty.index[j]) * w + tx.index[i]];
            sum += tx.weight[i] * ty.weight[j] * v;
        }
    return sum;
}

// ---------------------------------------------------------------- helpers

cudaTextureDesc textureDesc(cudaTextureAddressMode mx, cudaTextureAddressMode my, cudaTextureFilterMode filter,
                            cudaTextureReadMode read, bool normalized) {
    cudaTextureDesc t;
    // Zeroing covers every field not set below, including the border colour, which callers may
    // fill in afterwards.
    std::memset(&t, 0, sizeof t);
    t.addressMode[0] = mx;
    t.addressMode[1] = my;
    // The third axis repeats the first one's mode, so a volume test that passes clamp twice gets
    // clamp on all three axes.
    t.addressMode[2] = mx;
    t.filterMode = filter;
    t.readMode = read;
    t.normalizedCoords = normalized ? 1 : 0;
    return t;
}

cudaResourceDesc arrayResource(cudaArray_t a) {
    cudaResourceDesc r;
    std::memset(&r, 0, sizeof r);
    r.resType = cudaResourceTypeArray;
    // Only the handle is stored. The caller keeps ownership of the array and frees it after
    // destroying the texture.
    r.res.array.array = a;
    return r;
}

const char* modeName(cudaTextureAddressMode m) {
    switch (m) {
        case cudaAddressModeWrap:
            return "wrap";
        case cudaAddressModeClamp:
            return "clamp";
        case cudaAddressModeMirror:
            return "mirror";
        case cudaAddressModeBorder:
            return "border";
    }
    // Reached only for a value outside the four modes above.
    return "?";
}

using Textures = DeviceTest;

// Compares the texture with refSample2D for every mode, filter and coordinate kind on a 5 x 4
// table. Different sizes per axis help reveal swapped axes.
TEST_F(Textures, TwoDimensionalSamplingFollowsTheAddressAndFilterRules) {
    const int W = 5, H = 4;
    std::vector<float> table(W * H);
    // The (x * y) % 5 term keeps the table from being a plain slope. Texel (2, 3), for example,
    // holds 1 + 6 + 51 + 1 = 59.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) table[y * W + x] = float(1 + x * 3 + y * 17 + (x * y) % 5);
    cudaArray_t arr = nullptr;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    ASSERT_EQ(cudaMallocArray(&arr, &desc, W, H), cudaSuccess);
    // Both the source pitch and the row width are W * 4 bytes, as the host table is tightly packed
    // floats.
    ASSERT_EQ(cudaMemcpy2DToArray(arr, 0, 0, table.data(), W * 4, W * 4, H, cudaMemcpyHostToDevice), cudaSuccess);

    // Coordinates off texel boundaries, inside and well outside the texture.
    const double unnorm[] = {-6.3, -1.7, -0.3, 0.2, 1.45, 2.8, 4.6, 5.3, 7.9, 11.2};
    // The range spans several whole periods, with even and odd floors on both sides of zero, so
    // mirror takes both of its branches.
    const double norm[] = {-1.33, -0.83, -0.12, 0.07, 0.41, 0.66, 0.97, 1.21, 1.78, 2.56};
    const cudaTextureAddressMode modes[] = {cudaAddressModeWrap, cudaAddressModeClamp, cudaAddressModeMirror,
                                            cudaAddressModeBorder};
    const float border = 0.0f;  // the colour a zeroed descriptor gives
    for (cudaTextureAddressMode mode : modes) {
        for (cudaTextureFilterMode filter : {cudaFilterModePoint, cudaFilterModeLinear}) {
            for (bool normalized : {false, true}) {
                // `filter` serves as a bool here, which works because cudaFilterModePoint is 0.
                SCOPED_TRACE(testing::Message() << modeName(mode) << (filter ? " linear" : " point")
                                                << (normalized ? " normalised" : " unnormalised"));
                const cudaResourceDesc res = arrayResource(arr);
                const cudaTextureDesc td = textureDesc(mode, mode, filter, cudaReadModeElementType, normalized);
                cudaTextureObject_t tex = 0;
                ASSERT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaSuccess);
                const double* xs = normalized ? norm : unnorm;
                for (int iy = 0; iy < 10; ++iy)
                    for (int ix = 0; ix < 10; ++ix) {
                        // y walks the same list backwards, so the two axes get different
                        // coordinates. Unnormalised values are also scaled by 0.8, which is H / W:
                        // the first y is 11.2 * 0.8 = 8.96.
                        const double x = xs[ix], y = xs[9 - iy] * (normalized ? 1.0 : 0.8);
                        const double want = refSample2D(table, W, H, x, y, mode, mode, filter == cudaFilterModeLinear,
                                                        normalized, border);
                        const float got = tex2D<float>(tex, float(x), float(y));
                        // The tolerance grows with the expected value, to about 0.006 for a result
                        // of 59.
                        ASSERT_NEAR(got, want, 1e-4 * (1.0 + std::fabs(want))) << "at " << x << ", " << y;
                    }
                EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
            }
        }
    }
    // Each axis keeps its own mode.
    const cudaResourceDesc res = arrayResource(arr);
    // x wraps while y uses the border. Coordinates are normalised, since wrap would otherwise act
    // as clamp.
    const cudaTextureDesc td =
        textureDesc(cudaAddressModeWrap, cudaAddressModeBorder, cudaFilterModeLinear, cudaReadModeElementType, true);
    cudaTextureObject_t tex = 0;
    ASSERT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaSuccess);
    for (double x : norm)
        for (double y : norm)
            ASSERT_NEAR(tex2D<float>(tex, float(x), float(y)),
                        refSample2D(table, W, H, x, y, cudaAddressModeWrap, cudaAddressModeBorder, true, true, 0.0),
                        1e-3);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(arr), cudaSuccess);
}

TEST_F(Textures, BorderColourAndNormalisedReadsOfPitchedBytes) {
    // RGBA bytes in pitched device memory, read as normalised floats with linear filtering.
    const int W = 7, H = 3;
    void* dev = nullptr;
    size_t pitch = 0;
    ASSERT_EQ(cudaMallocPitch(&dev, &pitch, W * 4, H), cudaSuccess);
    // One float table per channel, because refSample2D handles a single channel only.
    std::vector<float> planes[4];
    for (int c = 0; c < 4; ++c) planes[c].resize(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 4; ++c) {
                // The mask keeps the low byte: x = 6, y = 2, c = 3 gives 222 + 182 + 159 = 563,
                // stored as 51.
                const unsigned char v = static_cast<unsigned char>((x * 37 + y * 91 + c * 53) & 0xff);
                // Host code writes straight through the device pointer, so this test depends on
                // device memory being addressable from the host.
                static_cast<unsigned char*>(dev)[y * pitch + x * 4 + c] = v;
                // A normalised read of an unsigned byte maps 0..255 to 0..1, so the reference is
                // scaled the same way.
                planes[c][y * W + x] = float(v) / 255.0f;
            }
    cudaResourceDesc res;
    std::memset(&res, 0, sizeof res);
    res.resType = cudaResourceTypePitch2D;
    res.res.pitch2D.devPtr = dev;
    res.res.pitch2D.desc = cudaCreateChannelDesc<uchar4>();
    res.res.pitch2D.width = W;
    res.res.pitch2D.height = H;
    res.res.pitch2D.pitchInBytes = pitch;
    // Only x can reach the border; y clamps to the first or last row.
    cudaTextureDesc td = textureDesc(cudaAddressModeBorder, cudaAddressModeClamp, cudaFilterModeLinear,
                                     cudaReadModeNormalizedFloat, false);
    // A different value per channel, so swapped channels would show. The values are in the same
    // 0..1 units as the normalised result.
    const float borderColour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    std::memcpy(td.borderColor, borderColour, sizeof borderColour);
    cudaTextureObject_t tex = 0;
    ASSERT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaSuccess);
    // -1.2 and 9.0 give border colour alone. At -0.2 the taps are -1 and 0 with fraction 0.3, so
    // the result is 179/256 border and 77/256 texel 0.
    const double xs[] = {-1.2, -0.2, 0.9, 3.3, 6.6, 7.4, 9.0};
    const double ys[] = {-0.7, 0.4, 1.75, 2.9, 4.2};
    for (double x : xs)
        for (double y : ys) {
            const float4 got = tex2D<float4>(tex, float(x), float(y));
            const float g[4] = {got.x, got.y, got.z, got.w};
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(g[c],
                            refSample2D(planes[c], W, H, x, y, cudaAddressModeBorder, cudaAddressModeClamp, true, false,
                                        borderColour[c]),
                            1e-5)
                    << x << "," << y << " channel " << c;
        }
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);

    // Element-type reads of the same bytes give the stored integers.
    td = textureDesc(cudaAddressModeClamp, cudaAddressModeClamp, cudaFilterModePoint, cudaReadModeElementType, false);
    ASSERT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaSuccess);
    const uchar4 v = tex2D<uchar4>(tex, 2.5f, 1.5f);
    // The coordinate (2.5, 1.5) is the centre of texel (2, 1), so its bytes start one pitch plus
    // two 4-byte texels into the memory.
    const unsigned char* texel = static_cast<unsigned char*>(dev) + pitch + 2 * 4;
    EXPECT_EQ(v.x, texel[0]);
    EXPECT_EQ(v.y, texel[1]);
    EXPECT_EQ(v.z, texel[2]);
    EXPECT_EQ(v.w, texel[3]);
    const uchar4 corner = tex2D<uchar4>(tex, 100.0f, -100.0f);  // clamped to (W - 1, 0)
    EXPECT_EQ(corner.x, static_cast<unsigned char*>(dev)[(W - 1) * 4]);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    cudaFree(dev);
}

TEST_F(Textures, LinearMemoryTableReadByIndex) {
    // A 16-bit lookup table in linear device memory, as a 1D LUT uses it.
    const int N = 65536;
    unsigned short* table = nullptr;
    ASSERT_EQ(cudaMalloc(&table, N * 2), cudaSuccess);
    // Descending values keep the result different from the index, so a fetch that merely returned
    // its index would fail.
    for (int i = 0; i < N; ++i) table[i] = static_cast<unsigned short>(65535 - i);
    cudaResourceDesc res;
    std::memset(&res, 0, sizeof res);
    res.resType = cudaResourceTypeLinear;
    res.res.linear.devPtr = table;
    res.res.linear.desc = cudaCreateChannelDesc(16, 0, 0, 0, cudaChannelFormatKindUnsigned);
    // The size in bytes sets the valid range: 131072 bytes of 16-bit elements give indices 0 to
    // 65535.
    res.res.linear.sizeInBytes = N * 2;
    cudaTextureDesc td;
    // Zeroed fields mean point filtering, element-type reads and unnormalised coordinates.
    std::memset(&td, 0, sizeof td);
    td.addressMode[0] = cudaAddressModeClamp;
    cudaTextureObject_t tex = 0;
    ASSERT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaSuccess);
    const int idx[] = {0, 1, 4095, 32768, 65535};
    for (int i : idx) EXPECT_EQ(tex1Dfetch<unsigned short>(tex, i), 65535 - i) << i;
    // Fetches outside the table give 0 although the address mode is clamp. Index -1 is the telling
    // case, since clamping would give 65535; at N the clamped value would be 0 as well.
    EXPECT_EQ(tex1Dfetch<unsigned short>(tex, -1), 0);
    EXPECT_EQ(tex1Dfetch<unsigned short>(tex, N), 0);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);

    // Normalised reads of the same table.
    td.readMode = cudaReadModeNormalizedFloat;
    ASSERT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaSuccess);
    // Entry 0 holds 65535, the largest 16-bit value, which reads back as 1.0.
    EXPECT_FLOAT_EQ(tex1Dfetch<float>(tex, 0), 1.0f);
    EXPECT_FLOAT_EQ(tex1Dfetch<float>(tex, 65535), 0.0f);
    EXPECT_NEAR(tex1Dfetch<float>(tex, 1000), 64535.0 / 65535.0, 1e-6);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    cudaFree(table);
}

// Builds the expected value from the eight surrounding texels, independently of refSample2D, which
// covers two axes only.
TEST_F(Textures, TrilinearSamplingOfAVolume) {
    // A 3D table as a 3D LUT uses it: float, clamp, linear, unnormalised, texel centres at +0.5.
    const int W = 4, H = 3, D = 5;
    std::vector<float> vol(W * H * D);
    for (int z = 0; z < D; ++z)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) vol[(z * H + y) * W + x] = float(x * x + 3 * y - 2 * z + x * z * 0.5f);
    cudaArray_t arr = nullptr;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    ASSERT_EQ(cudaMalloc3DArray(&arr, &desc, make_cudaExtent(W, H, D), 0), cudaSuccess);
    cudaMemcpy3DParms p;
    // Zeroed positions make the copy start at the origin on both sides, and the null source array
    // leaves srcPtr as the source.
    std::memset(&p, 0, sizeof p);
    p.srcPtr = make_cudaPitchedPtr(vol.data(), W * 4, W, H);
    p.dstArray = arr;
    // The width counts elements and not bytes, because an array takes part in the copy. The pitch
    // in srcPtr is still in bytes.
    p.extent = make_cudaExtent(W, H, D);
    p.kind = cudaMemcpyHostToDevice;
    ASSERT_EQ(cudaMemcpy3D(&p), cudaSuccess);
    const cudaResourceDesc res = arrayResource(arr);
    const cudaTextureDesc td =
        textureDesc(cudaAddressModeClamp, cudaAddressModeClamp, cudaFilterModeLinear, cudaReadModeElementType, false);
    cudaTextureObject_t tex = 0;
    ASSERT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaSuccess);
    // Clamps each index by itself, so the corners around points outside the volume repeat the edge
    // texels.
    auto at = [&](int x, int y, int z) {
        x = std::min(std::max(x, 0), W - 1);
        y = std::min(std::max(y, 0), H - 1);
        z = std::min(std::max(z, 0), D - 1);
        return double(vol[(z * H + y) * W + x]);
    };
    // Covers the centres of the first and last texels, interior points, and points beyond the
    // volume in x (-2.0) and z (9.0).
    const double pts[][3] = {{0.5, 0.5, 0.5},  {1.7, 2.2, 3.9},   {3.5, 2.5, 4.5},
                             {-2.0, 1.1, 2.6}, {2.25, 0.75, 9.0}, {1.0, 1.0, 1.0}};
    for (const auto& pt : pts) {
        const double xb = pt[0] - 0.5, yb = pt[1] - 0.5, zb = pt[2] - 0.5;
        const int i = int(std::floor(xb)), j = int(std::floor(yb)), k = int(std::floor(zb));
        // For x = 1.7, xb is 1.2 and i is 1. The fraction 0.2 is 51.2 / 256, so the weight becomes
        // 51/256.
        const double a = hardwareWeight(xb - i), b = hardwareWeight(yb - j), c = hardwareWeight(zb - k);
        double want = 0.0;
        // Each corner's weight is the product of three axis weights, and the eight products add up
        // to 1.
        for (int dz = 0; dz < 2; ++dz)
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    want += (dx ? a : 1 - a) * (dy ? b : 1 - b) * (dz ? c : 1 - c) * at(i + dx, j + dy, k + dz);
        EXPECT_NEAR(tex3D<float>(tex, float(pt[0]), float(pt[1]), float(pt[2])), want, 1e-4)
            << pt[0] << "," << pt[1] << "," << pt[2];
    }
    // Texel centres give the stored values exactly.
    EXPECT_EQ(tex3D<float>(tex, 2.5f, 1.5f, 3.5f), vol[(3 * H + 1) * W + 2]);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(arr), cudaSuccess);
}

// The blend weight of linear filtering is the fraction rounded to 8 fractional bits: sampling a
// two-texel ramp 0, 1 returns the weight itself, over a table of coordinates.
TEST_F(Textures, LinearWeightsHaveEightFractionalBits) {
    float* ramp = nullptr;
    ASSERT_EQ(cudaMalloc(&ramp, 2 * sizeof(float)), cudaSuccess);
    const float values[2] = {0.0f, 1.0f};
    ASSERT_EQ(cudaMemcpy(ramp, values, sizeof values, cudaMemcpyHostToDevice), cudaSuccess);
    cudaArray_t arr = nullptr;
    const cudaChannelFormatDesc f32 = cudaCreateChannelDesc<float>();
    ASSERT_EQ(cudaMallocArray(&arr, &f32, 2, 1), cudaSuccess);
    ASSERT_EQ(cudaMemcpy2DToArray(arr, 0, 0, values, sizeof values, sizeof values, 1, cudaMemcpyHostToDevice),
              cudaSuccess);
    const cudaResourceDesc res = arrayResource(arr);
    const cudaTextureDesc td =
        textureDesc(cudaAddressModeClamp, cudaAddressModeClamp, cudaFilterModeLinear, cudaReadModeElementType, false);
    cudaTextureObject_t tex = 0;
    ASSERT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaSuccess);
    struct Case {
        float x;  // coordinate; the fraction is x - 0.5
        float weight;  // nearest multiple of 1/256
    };
    // At 1.5 the lower tap is already texel 1 and the upper one clamps back to it, giving 1.0. The
    // last row has fraction 1/3, which is 85.33 / 256 and rounds to 85/256.
    const Case cases[] = {
        {0.5f, 0.0f},
        {1.5f, 1.0f},
        {0.5f + 1.0f / 256.0f, 1.0f / 256.0f},
        {0.5f + 0.4f / 256.0f, 0.0f},
        {0.5f + 0.6f / 256.0f, 1.0f / 256.0f},
        {0.5f + 1.5f / 256.0f, 2.0f / 256.0f},  // a tie goes to the even step
        {0.5f + 2.5f / 256.0f, 2.0f / 256.0f},
        {0.5f + 255.4f / 256.0f, 255.0f / 256.0f},
        {0.5f + 255.6f / 256.0f, 1.0f},  // 1.0 itself is a weight
        {1.0f, 0.5f},
        {0.5f + 1.0f / 3.0f, 85.0f / 256.0f},
    };
    // Exact comparison works because multiples of 1/256 up to 1 are exact in float and the texels
    // are 0 and 1, so the blend adds no rounding.
    for (const Case& c : cases) EXPECT_EQ(tex1D<float>(tex, c.x), c.weight) << "x = " << c.x;
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(arr), cudaSuccess);
    cudaFree(ramp);
}

// Checks which pairs of resource and sampling settings are accepted, and which error each refused
// pair gives. Most bad rows break a single rule, so the code can be tied to that rule.
TEST_F(Textures, CreationRules) {
    void* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 4096), cudaSuccess);
    std::vector<unsigned char> host(4096);
    cudaArray_t arr = nullptr, freed = nullptr;
    const cudaChannelFormatDesc f32 = cudaCreateChannelDesc<float>();
    ASSERT_EQ(cudaMallocArray(&arr, &f32, 8, 8), cudaSuccess);
    ASSERT_EQ(cudaMallocArray(&freed, &f32, 8, 8), cudaSuccess);
    // `freed` keeps its old value after this, which gives the table below a stale array handle.
    ASSERT_EQ(cudaFreeArray(freed), cudaSuccess);

    // Describes plain memory. The size is taken as given, so a case can claim more than was
    // allocated.
    auto linear = [&](void* ptr, cudaChannelFormatDesc d, size_t bytes) {
        cudaResourceDesc r;
        std::memset(&r, 0, sizeof r);
        r.resType = cudaResourceTypeLinear;
        r.res.linear.devPtr = ptr;
        r.res.linear.desc = d;
        r.res.linear.sizeInBytes = bytes;
        return r;
    };
    auto pitched = [&](void* ptr, size_t w, size_t h, size_t pitch) {
        cudaResourceDesc r;
        std::memset(&r, 0, sizeof r);
        r.resType = cudaResourceTypePitch2D;
        r.res.pitch2D.devPtr = ptr;
        r.res.pitch2D.desc = cudaCreateChannelDesc<unsigned char>();
        r.res.pitch2D.width = w;
        r.res.pitch2D.height = h;
        r.res.pitch2D.pitchInBytes = pitch;
        return r;
    };
    const cudaTextureDesc point =
        textureDesc(cudaAddressModeClamp, cudaAddressModeClamp, cudaFilterModePoint, cudaReadModeElementType, false);
    // Linear filtering needs a floating-point result. This works for float texels, while integer
    // texels must be read normalised, as normRead does.
    const cudaTextureDesc linearElem =
        textureDesc(cudaAddressModeClamp, cudaAddressModeClamp, cudaFilterModeLinear, cudaReadModeElementType, false);
    const cudaTextureDesc normRead = textureDesc(cudaAddressModeClamp, cudaAddressModeClamp, cudaFilterModeLinear,
                                                 cudaReadModeNormalizedFloat, false);
    cudaTextureDesc badMode = point;
    // The four modes have values 0 to 3, so 9 is unknown. Only the second axis is bad, so checking
    // the first alone wouldn't find it.
    badMode.addressMode[1] = cudaTextureAddressMode(9);
    const cudaChannelFormatDesc u8 = cudaCreateChannelDesc<unsigned char>();
    const cudaChannelFormatDesc s32 = cudaCreateChannelDesc<int>();
    // CUDA textures have one, two or four channels, so three valid 8-bit channels are still
    // refused.
    const cudaChannelFormatDesc rgb8 = cudaCreateChannelDesc(8, 8, 8, 0, cudaChannelFormatKindUnsigned);
    struct Case {
        const char* what;
        cudaResourceDesc res;
        cudaTextureDesc tex;
        cudaError_t expected;
    };
    // The limits come from the 4096-byte allocation. A linear size of 4097 is one byte too many,
    // and 65 rows at pitch 64 need more than 4096. The start moved by 16 bytes still ends inside
    // the memory, so only its alignment is wrong.
    const Case cases[] = {
        {"array, point", arrayResource(arr), point, cudaSuccess},
        {"float array, linear", arrayResource(arr), linearElem, cudaSuccess},
        {"freed array", arrayResource(freed), point, cudaErrorInvalidValue},
        {"linear bytes, point", linear(dev, u8, 4096), point, cudaSuccess},
        {"linear bytes read as elements, linear filter", linear(dev, u8, 4096), linearElem,
         cudaErrorInvalidFilterSetting},
        {"linear bytes read normalised, linear filter", linear(dev, u8, 4096), normRead, cudaSuccess},
        {"32-bit integers read normalised", linear(dev, s32, 4096), normRead, cudaErrorInvalidNormSetting},
        {"linear past the allocation", linear(dev, u8, 4097), point, cudaErrorInvalidValue},
        {"linear over host memory", linear(host.data(), u8, 4096), point, cudaErrorInvalidValue},
        {"three channels", linear(dev, rgb8, 4096), point, cudaErrorInvalidChannelDescriptor},
        {"pitched, aligned", pitched(dev, 60, 16, 64), point, cudaSuccess},
        {"pitched, pitch not a multiple of 32", pitched(dev, 60, 16, 72), point, cudaErrorInvalidValue},
        {"pitched, pitch below the row", pitched(dev, 70, 16, 64), point, cudaErrorInvalidValue},
        {"pitched, rows past the allocation", pitched(dev, 60, 65, 64), point, cudaErrorInvalidValue},
        {"pitched, misaligned start", pitched(static_cast<char*>(dev) + 16, 60, 16, 64), point, cudaErrorInvalidValue},
        {"unknown address mode", arrayResource(arr), badMode, cudaErrorInvalidValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cudaTextureObject_t t = 0;
        EXPECT_EQ(cudaCreateTextureObject(&t, &c.res, &c.tex, nullptr), c.expected);
        if (c.expected == cudaSuccess) {
            // 0 is not a valid texture handle, so a successful create must return something else.
            EXPECT_NE(t, 0u);
            EXPECT_EQ(cudaDestroyTextureObject(t), cudaSuccess);
            // `t` still holds the old handle, so a second destroy must be refused.
            EXPECT_EQ(cudaDestroyTextureObject(t), cudaErrorInvalidValue);
        } else {
            // The failure must also be kept as the thread's last error. Reading it resets it, so
            // the next case doesn't inherit it.
            EXPECT_EQ(cudaGetLastError(), c.expected);
        }
    }
    cudaTextureObject_t t = 0;
    const cudaResourceDesc res = arrayResource(arr);
    cudaResourceViewDesc view;
    std::memset(&view, 0, sizeof view);
    EXPECT_EQ(cudaCreateTextureObject(nullptr, &res, &point, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaCreateTextureObject(&t, nullptr, &point, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaCreateTextureObject(&t, &res, nullptr, nullptr), cudaErrorInvalidValue);
    // The view is all zeros, but the pointer isn't null, and passing a view at all is expected to
    // be unsupported.
    EXPECT_EQ(cudaCreateTextureObject(&t, &res, &point, &view), cudaErrorNotSupported);
    EXPECT_EQ(cudaDestroyTextureObject(0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeArray(arr), cudaSuccess);
    cudaFree(dev);
}

}  // namespace

// scene.cpp - a procedural landscape (sky, clouds, sun, hills, houses, a colour chart, a star target) for the simulated cameras
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace xisim {

namespace {

struct Rgb {
    float r, g, b;
};

Rgb mix(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

Rgb scale(Rgb a, float s) { return {a.r * s, a.g * s, a.b * s}; }

uint32_t hash2(int32_t x, int32_t y, uint32_t seed) {
    uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

float lattice(int32_t x, int32_t y, uint32_t seed) {
    return static_cast<float>(hash2(x, y, seed) & 0xffffu) / 65535.0f;
}

// Smooth value noise in 0..1.
float valueNoise(float x, float y, uint32_t seed) {
    const float fx = std::floor(x), fy = std::floor(y);
    const int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
    float tx = x - fx, ty = y - fy;
    tx = tx * tx * (3.0f - 2.0f * tx);
    ty = ty * ty * (3.0f - 2.0f * ty);
    const float a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
    const float c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

float fbm(float x, float y, int octaves, uint32_t seed) {
    float sum = 0.0f, amp = 0.5f, norm = 0.0f;
    for (int i = 0; i < octaves; ++i) {
        sum += amp * valueNoise(x, y, seed + static_cast<uint32_t>(i) * 101u);
        norm += amp;
        amp *= 0.5f;
        x *= 2.03f;
        y *= 2.01f;
    }
    return sum / norm;
}

// Linear reflectances of a 6 x 4 colour chart.
const Rgb kChart[24] = {
    {0.17f, 0.08f, 0.06f}, {0.55f, 0.30f, 0.22f}, {0.11f, 0.19f, 0.34f}, {0.10f, 0.15f, 0.06f}, {0.24f, 0.22f, 0.44f},
    {0.12f, 0.50f, 0.41f}, {0.69f, 0.20f, 0.03f}, {0.06f, 0.10f, 0.39f}, {0.55f, 0.08f, 0.11f}, {0.09f, 0.04f, 0.14f},
    {0.34f, 0.50f, 0.05f}, {0.77f, 0.36f, 0.02f}, {0.02f, 0.05f, 0.28f}, {0.05f, 0.30f, 0.07f}, {0.44f, 0.03f, 0.04f},
    {0.87f, 0.58f, 0.01f}, {0.51f, 0.08f, 0.30f}, {0.00f, 0.22f, 0.38f}, {0.88f, 0.88f, 0.85f}, {0.58f, 0.59f, 0.58f},
    {0.36f, 0.36f, 0.36f}, {0.19f, 0.19f, 0.19f}, {0.09f, 0.09f, 0.09f}, {0.03f, 0.03f, 0.03f},
};

// Radiance of the scene at (u, v), both 0..1 over the world, relative to a white surface.
Rgb scene(float u, float v, float aspect) {
    const float horizon = 0.48f + 0.04f * std::sin(u * 5.1f) + 0.02f * std::sin(u * 13.7f + 1.0f);
    Rgb c;
    if (v < horizon) {
        // Sky: deep blue overhead, pale at the horizon, clouds, and a sun that clips.
        const float t = v / horizon;
        c = mix(Rgb{0.20f, 0.35f, 0.85f}, Rgb{0.75f, 0.85f, 1.05f}, t * t);
        c = scale(c, 1.2f);
        const float cl = fbm(u * 6.0f * aspect, v * 10.0f, 5, 7u);
        const float cover = std::min(1.0f, std::max(0.0f, (cl - 0.52f) * 4.0f));
        c = mix(c, Rgb{1.25f, 1.25f, 1.25f}, cover * (1.0f - 0.5f * t));
        const float du = (u - 0.78f) * aspect, dv = v - 0.14f;
        const float d2 = du * du + dv * dv;
        const float glow = std::exp(-d2 * 90.0f) * 0.9f + (d2 < 0.0009f ? 2.0f : 0.0f);
        c = {c.r + glow, c.g + glow * 0.95f, c.b + glow * 0.8f};
    } else {
        // Ground: meadow and soil, darker and coarser towards the viewer.
        const float depth = (v - horizon) / (1.0f - horizon);
        const float n = fbm(u * (20.0f + 60.0f * depth) * aspect, v * 90.0f, 5, 19u);
        const float patch = fbm(u * 3.0f * aspect, v * 6.0f, 3, 23u);
        const Rgb grass{0.10f, 0.24f, 0.05f}, soil{0.28f, 0.19f, 0.11f};
        c = mix(grass, soil, std::min(1.0f, std::max(0.0f, (patch - 0.45f) * 3.0f)));
        c = scale(c, 0.6f + 0.8f * n);
        // A path winding to the horizon.
        const float pathX = 0.5f + 0.15f * std::sin(v * 9.0f) * (1.0f - depth);
        if (std::fabs(u - pathX) < 0.01f + 0.05f * depth) c = scale(Rgb{0.45f, 0.40f, 0.33f}, 0.8f + 0.4f * n);
    }

    // Houses standing on the horizon, with windows; some lit.
    for (int i = 0; i < 4; ++i) {
        const float x0 = 0.08f + 0.2f * static_cast<float>(i), w = 0.09f + 0.02f * static_cast<float>(i % 2);
        const float top = 0.30f + 0.05f * static_cast<float>((i * 7) % 3), bottom = 0.56f;
        if (u >= x0 && u < x0 + w && v >= top && v < bottom) {
            const Rgb walls[4] = {{0.55f, 0.45f, 0.35f},
                                  {0.70f, 0.68f, 0.62f},
                                  {0.45f, 0.18f, 0.12f},
                                  {0.35f, 0.40f, 0.45f}};
            c = walls[i];
            const float wu = (u - x0) / w * 5.0f, wv = (v - top) / (bottom - top) * 8.0f;
            const float fu = wu - std::floor(wu), fv = wv - std::floor(wv);
            if (fu > 0.25f && fu < 0.75f && fv > 0.3f && fv < 0.8f) {
                const bool lit =
                    (hash2(static_cast<int>(wu), static_cast<int>(wv), static_cast<uint32_t>(i)) & 3u) == 0;
                c = lit ? Rgb{1.1f, 0.85f, 0.45f} : Rgb{0.04f, 0.05f, 0.07f};
            }
        }
    }

    // A colour chart in the lower left and a star target in the lower right.
    const float cu = (u - 0.06f) / 0.30f, cv = (v - 0.68f) / 0.20f;
    if (cu >= 0.0f && cu < 1.0f && cv >= 0.0f && cv < 1.0f) {
        const float pu = cu * 6.0f, pv = cv * 4.0f;
        const float fu = pu - std::floor(pu), fv = pv - std::floor(pv);
        if (fu > 0.08f && fu < 0.92f && fv > 0.08f && fv < 0.92f)
            c = kChart[static_cast<int>(pv) * 6 + static_cast<int>(pu)];
        else
            c = Rgb{0.02f, 0.02f, 0.02f};
    }
    const float su = (u - 0.78f) * aspect, sv = v - 0.78f;
    const float r = std::sqrt(su * su + sv * sv);
    if (r < 0.13f) {
        const float a = std::atan2(sv, su);
        c = (std::sin(a * 36.0f) > 0.0f) ? Rgb{0.85f, 0.85f, 0.85f} : Rgb{0.04f, 0.04f, 0.04f};
    }
    return c;
}

uint16_t toSample(float radiance) {
    const float s = radiance * static_cast<float>(kWhiteRadiance);
    if (s <= 0.0f) return 0;
    if (s >= static_cast<float>(kMaxRadiance)) return static_cast<uint16_t>(kMaxRadiance);
    return static_cast<uint16_t>(s + 0.5f);
}

std::shared_ptr<World> build(unsigned sensorWidth, unsigned sensorHeight, int cfa) {
    auto w = std::make_shared<World>();
    unsigned margin = std::max(64u, std::max(sensorWidth, sensorHeight) / 10);
    margin = (margin + 1) & ~1u;
    w->margin = margin;
    w->width = sensorWidth + 2 * margin;
    w->height = sensorHeight + 2 * margin;
    w->cfa = cfa;
    w->samples.resize(static_cast<size_t>(w->width) * w->height);

    const float aspect = static_cast<float>(w->width) / static_cast<float>(w->height);
    const unsigned workers = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    auto band = [&](unsigned first, unsigned last) {
        for (unsigned y = first; y < last; ++y) {
            uint16_t* row = w->samples.data() + static_cast<size_t>(y) * w->width;
            const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(w->height);
            for (unsigned x = 0; x < w->width; ++x) {
                const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(w->width);
                const Rgb c = scene(u, v, aspect);
                const int colour = cfaColor(cfa, x, y);
                float value;
                if (colour == 0)
                    value = c.r;
                else if (colour == 1)
                    value = c.g;
                else if (colour == 2)
                    value = c.b;
                else
                    value = 0.25f * c.r + 0.6f * c.g + 0.15f * c.b;
                row[x] = toSample(value);
            }
        }
    };
    std::vector<std::thread> threads;
    const unsigned rowsPer = (w->height + workers - 1) / workers;
    for (unsigned i = 0; i < workers; ++i) {
        const unsigned first = i * rowsPer, last = std::min(w->height, first + rowsPer);
        if (first < last) threads.emplace_back(band, first, last);
    }
    for (auto& t : threads) t.join();
    return w;
}

}  // namespace

int cfaColor(int cfa, unsigned x, unsigned y) {
    const unsigned px = x & 1u, py = y & 1u;
    // Colour of the pixels (0,0), (1,0), (0,1), (1,1) of each 2 x 2 cell.
    static const int kLayouts[7][4] = {
        {-1, -1, -1, -1},  // none
        {0, 1, 1, 2},  // RGGB
        {-1, -1, -1, -1},  // CMY (not simulated: monochrome)
        {-1, -1, -1, -1},  // RGBE (not simulated: monochrome)
        {2, 1, 1, 0},  // BGGR
        {1, 0, 2, 1},  // GRBG
        {1, 2, 0, 1},  // GBRG
    };
    if (cfa < 0 || cfa > 6) return -1;
    return kLayouts[cfa][py * 2 + px];
}

std::shared_ptr<const World> getWorld(unsigned sensorWidth, unsigned sensorHeight, int cfa) {
    static std::mutex mutex;
    static std::map<std::tuple<unsigned, unsigned, int>, std::shared_ptr<const World>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    auto key = std::make_tuple(sensorWidth, sensorHeight, cfa);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    // Keep the cache small: a process opens few sensor sizes.
    if (cache.size() >= 4) cache.clear();
    std::shared_ptr<const World> w = build(sensorWidth, sensorHeight, cfa);
    cache[key] = w;
    return w;
}

}  // namespace xisim

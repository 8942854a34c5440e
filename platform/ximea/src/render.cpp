// render.cpp - one frame of a simulated camera: region, binning, exposure, gain, noise and the transport's sample packing
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace xisim {

namespace {

constexpr float kFullWell = 10000.0f;     // electrons
constexpr float kReadNoise = 6.0f;        // electrons
constexpr float kWhiteFullWellUs = 20000.0f; // a white surface fills the well in 20 ms
constexpr unsigned kNoiseSize = 1u << 17;
constexpr double kPi = 3.14159265358979323846;

// Standard normal samples x 1024, made once.
const int16_t* noiseTable()
{
    static const std::vector<int16_t> table = [] {
        std::vector<int16_t> t(kNoiseSize);
        uint64_t state = 0x9e3779b97f4a7c15ull;
        auto uniform = [&state] {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
        };
        for (unsigned i = 0; i < kNoiseSize; i += 2) {
            const double r = std::sqrt(-2.0 * std::log(uniform()));
            const double a = 2.0 * kPi * uniform();
            const double z0 = std::max(-4.0, std::min(4.0, r * std::cos(a)));
            const double z1 = std::max(-4.0, std::min(4.0, r * std::sin(a)));
            t[i] = static_cast<int16_t>(std::lround(z0 * 1024.0));
            t[i + 1] = static_cast<int16_t>(std::lround(z1 * 1024.0));
        }
        return t;
    }();
    return table.data();
}

uint32_t mix32(uint64_t a, uint32_t b)
{
    uint64_t h = a * 0x9e3779b97f4a7c15ull + b * 0xc2b2ae3d27d4eb4full;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return static_cast<uint32_t>(h);
}

bool isLittleEndian()
{
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

int evenRound(double v)
{
    return 2 * static_cast<int>(std::lround(v / 2.0));
}

// Writes samples to the transport stream in units of `unit` pixels, carrying an incomplete
// unit from one row to the next.
class Packer {
public:
    Packer(const FrameSettings& s, uint8_t* out) : out_(out), depth_(s.depth)
    {
        if (s.dataFormat == 5 || s.depth <= 8)
            mode_ = Mode::Bytes;
        else if (s.dataFormat == 6 || !s.packed)
            mode_ = Mode::Words;
        else if (s.packingType == 0)
            mode_ = Mode::Grouped;
        else if (s.depth == 12)
            mode_ = Mode::Plain12;
        else
            mode_ = Mode::Plain10;
        unit_ = mode_ == Mode::Grouped ? 16 : mode_ == Mode::Plain12 ? 2 : mode_ == Mode::Plain10 ? 4 : 1;
    }

    void put(const uint16_t* s, unsigned n)
    {
        switch (mode_) {
        case Mode::Bytes:
            for (unsigned i = 0; i < n; ++i)
                out_[i] = static_cast<uint8_t>(s[i]);
            out_ += n;
            return;
        case Mode::Words:
            for (unsigned i = 0; i < n; ++i) {
                out_[2 * i] = static_cast<uint8_t>(s[i]);
                out_[2 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
            }
            out_ += 2 * static_cast<size_t>(n);
            return;
        default:
            break;
        }
        unsigned i = 0;
        // Finish a unit begun on the previous row.
        while (count_ != 0 && i < n) {
            carry_[count_++] = s[i++];
            if (count_ == unit_) {
                emit(carry_);
                count_ = 0;
            }
        }
        for (; i + unit_ <= n; i += unit_)
            emit(s + i);
        while (i < n)
            carry_[count_++] = s[i++];
    }

    // Pixels and bytes of the smallest whole piece of the stream.
    unsigned unit() const { return unit_; }
    unsigned unitBytes() const
    {
        switch (mode_) {
        case Mode::Grouped: return 2u * static_cast<unsigned>(depth_);
        case Mode::Plain12: return 3;
        case Mode::Plain10: return 5;
        case Mode::Words: return 2;
        default: return 1;
        }
    }

    // Samples stored as they are sent (8-bit bytes or little-endian 16-bit words) are copied as they are.
    bool direct() const { return (mode_ == Mode::Bytes || mode_ == Mode::Words) && isLittleEndian(); }
    void copy(const uint8_t* samples, unsigned n)
    {
        const size_t bytes = size_t(n) * (mode_ == Mode::Words ? 2 : 1);
        std::memcpy(out_, samples, bytes);
        out_ += bytes;
    }

    // Pads an incomplete last unit with zeros.
    void finish()
    {
        if (count_ == 0)
            return;
        while (count_ < unit_)
            carry_[count_++] = 0;
        emit(carry_);
        count_ = 0;
    }

private:
    enum class Mode { Bytes, Words, Grouped, Plain12, Plain10 };

    void emit(const uint16_t* s)
    {
        switch (mode_) {
        case Mode::Grouped: {
            // 16 bytes of the high 8 bits, then the low bits of every pixel, least significant first.
            const int low = depth_ - 8;
            const unsigned mask = (1u << low) - 1u;
            uint64_t fields = 0;
            for (int i = 0; i < 16; ++i) {
                out_[i] = static_cast<uint8_t>(s[i] >> low);
                fields |= static_cast<uint64_t>(s[i] & mask) << (i * low);
            }
            const int lowBytes = 2 * low;
            for (int i = 0; i < lowBytes; ++i)
                out_[16 + i] = static_cast<uint8_t>(fields >> (8 * i));
            out_ += 16 + lowBytes;
            break;
        }
        case Mode::Plain12: {
            // Two pixels in a little-endian 24-bit number, pixel i at bits 12i .. 12i + 11.
            const uint32_t t = (s[0] & 0xfffu) | (uint32_t(s[1] & 0xfffu) << 12);
            out_[0] = static_cast<uint8_t>(t);
            out_[1] = static_cast<uint8_t>(t >> 8);
            out_[2] = static_cast<uint8_t>(t >> 16);
            out_ += 3;
            break;
        }
        case Mode::Plain10: {
            // Four pixels in a little-endian 40-bit number, pixel i at bits 10i .. 10i + 9.
            uint64_t t = 0;
            for (int i = 0; i < 4; ++i)
                t |= uint64_t(s[i] & 0x3ffu) << (10 * i);
            for (int i = 0; i < 5; ++i)
                out_[i] = static_cast<uint8_t>(t >> (8 * i));
            out_ += 5;
            break;
        }
        default:
            break;
        }
    }

    uint8_t* out_;
    int depth_;
    Mode mode_ = Mode::Bytes;
    unsigned unit_ = 1;
    uint16_t carry_[16] = {};
    unsigned count_ = 0;
};

} // namespace

uint64_t frameBytes(const FrameSettings& s)
{
    const uint64_t pixels = uint64_t(s.width) * s.height;
    if (s.dataFormat == 5 || s.depth <= 8)
        return pixels;
    if (s.dataFormat == 6 || !s.packed)
        return 2 * pixels;
    if (s.packingType == 0)
        return (pixels + 15) / 16 * 2 * static_cast<uint64_t>(s.depth);
    if (s.depth == 12)
        return (pixels + 1) / 2 * 3;
    return (pixels + 3) / 4 * 5;
}

FrameRenderer::FrameRenderer(unsigned maxWidth) : levels_(kMaxRadiance + 1), row_(std::max(1u, maxWidth) + 2 * kPan)
{
    noiseTable();
}

bool FrameRenderer::sameSettings(const FrameSettings& a, const FrameSettings& b)
{
    return a.sensorWidth == b.sensorWidth && a.sensorHeight == b.sensorHeight && a.width == b.width &&
           a.height == b.height && a.offsetX == b.offsetX && a.offsetY == b.offsetY && a.binH == b.binH &&
           a.binV == b.binV && a.decH == b.decH && a.decV == b.decV && a.depth == b.depth &&
           a.exposureUs == b.exposureUs && a.gainDb == b.gainDb && a.cfa == b.cfa && a.blackLevel == b.blackLevel &&
           a.dataFormat == b.dataFormat && a.packed == b.packed && a.packingType == b.packingType &&
           a.stamp == b.stamp;
}

void FrameRenderer::updateLevels(const FrameSettings& s)
{
    const int binning = s.binH * s.binV;
    const float white = static_cast<float>((1u << s.depth) - 1u);
    const float black = static_cast<float>(s.blackLevel);
    const float gain = std::pow(10.0f, s.gainDb / 20.0f);
    const float dnPerElectron = (white - black) / kFullWell * gain;
    const float electronsPerUnit = kFullWell / static_cast<float>(kWhiteRadiance) * s.exposureUs / kWhiteFullWellUs;
    const float binNoise = 1.0f / std::sqrt(static_cast<float>(std::max(1, binning)));
    for (unsigned w = 0; w <= kMaxRadiance; ++w) {
        float e = static_cast<float>(w) * electronsPerUnit;
        float sigma;
        if (e >= kFullWell) {
            e = kFullWell;
            sigma = 0.0f; // a full well is flat
        } else {
            sigma = std::sqrt(e + kReadNoise * kReadNoise) * binNoise * dnPerElectron;
        }
        const float mean = std::min(black + e * dnPerElectron, white + 1.0f);
        levels_[w].mean = static_cast<int32_t>(mean * 256.0f);
        levels_[w].sigma = static_cast<int32_t>(std::min(sigma, 65535.0f) * 16.0f);
    }
}

// One noisy exposure of the region grown by kPan on every side, in output samples.
void FrameRenderer::renderVariant(const World& world, const FrameSettings& s, unsigned variant)
{
    const int16_t* noise = noiseTable();
    const int32_t white = static_cast<int32_t>((1u << s.depth) - 1u);
    const bool colour = cfaColor(s.cfa, 0, 0) >= 0;
    const int fx = s.binH * s.decH, fy = s.binV * s.decV;
    const int64_t lastX = static_cast<int64_t>(world.width) - 1, lastY = static_cast<int64_t>(world.height) - 1;

    // World coordinate of a binned coordinate (which may lie up to kPan outside the region).
    auto worldCoord = [colour](int64_t binned, int factor, unsigned margin, int64_t last) -> size_t {
        int64_t sensor;
        if (factor == 1)
            sensor = binned;
        else if (colour)
            sensor = ((binned >> 1) * factor << 1) + (binned & 1);
        else
            sensor = binned * factor;
        int64_t w = sensor + margin;
        // Outside the world keep the colour parity while clamping.
        while (w < 0)
            w += 2;
        while (w > last)
            w -= 2;
        return static_cast<size_t>(w);
    };

    uint8_t* plane = variants_[variant].data();
    uint16_t* row = row_.data();
    for (unsigned y = 0; y < extHeight_; ++y) {
        const int64_t by = static_cast<int64_t>(s.offsetY) + y - kPan;
        const uint16_t* src = world.samples.data() + worldCoord(by, fy, world.margin, lastY) * world.width;
        const uint32_t n0 = mix32(variant * 0x10001ull + 17, y);
        const int64_t bx0 = static_cast<int64_t>(s.offsetX) - kPan;
        const bool contiguous = fx == 1 && bx0 + static_cast<int64_t>(world.margin) >= 0 &&
                                bx0 + world.margin + extWidth_ <= world.width;
        const uint16_t* line = contiguous ? src + (bx0 + world.margin) : nullptr;
        for (unsigned x = 0; x < extWidth_; ++x) {
            const uint16_t w = contiguous ? line[x] : src[worldCoord(bx0 + x, fx, world.margin, lastX)];
            const Level& l = levels_[w];
            const int32_t v = (l.mean + ((l.sigma * noise[(n0 + x) & (kNoiseSize - 1)]) >> 6)) >> 8;
            row[x] = static_cast<uint16_t>(v < 0 ? 0 : (v > white ? white : v));
        }
        if (prepacked_) {
            Packer packer(s, plane + size_t(y) * rowStride_);
            packer.put(row, extWidth_);
        } else if (sampleBytes_ == 1) {
            uint8_t* out = plane + size_t(y) * extWidth_;
            for (unsigned x = 0; x < extWidth_; ++x)
                out[x] = static_cast<uint8_t>(row[x]);
        } else {
            std::memcpy(plane + size_t(y) * extWidth_ * 2, row, size_t(extWidth_) * 2);
        }
    }
    valid_[variant] = true;
}

uint64_t FrameRenderer::render(const World& world, const FrameSettings& s, uint64_t frameNumber, double seconds,
                               uint8_t* out, uint64_t capacity)
{
    const uint64_t bytes = frameBytes(s);
    if (bytes > capacity || s.width == 0 || s.height == 0 || s.width + 2 * kPan > row_.size())
        return 0;

    if (!haveCurrent_ || !sameSettings(s, current_)) {
        updateLevels(s);
        extWidth_ = s.width + 2 * kPan;
        extHeight_ = s.height + 2 * kPan;
        sampleBytes_ = s.depth <= 8 ? 1 : 2;
        // Packed streams whose rows start on a whole piece are kept packed, so a frame is a copy;
        // otherwise the samples are kept and packed per frame.
        const Packer probe(s, nullptr);
        unit_ = probe.unit();
        unitBytes_ = probe.unitBytes();
        prepacked_ = !probe.direct() && !s.stamp && unit_ > 1 && s.width % unit_ == 0 && (2 * kPan) % unit_ == 0;
        rowStride_ = prepacked_ ? size_t(extWidth_) / unit_ * unitBytes_ : size_t(extWidth_) * sampleBytes_;
        const size_t planeBytes = rowStride_ * extHeight_;
        for (unsigned v = 0; v < kVariants; ++v) {
            if (variants_[v].size() < planeBytes)
                variants_[v].resize(planeBytes);
            valid_[v] = false;
        }
        current_ = s;
        haveCurrent_ = true;
    }
    const unsigned variant = static_cast<unsigned>(frameNumber % kVariants);
    if (!valid_[variant])
        renderVariant(world, s, variant);

    // The scene drifts slowly; shifts stay even so the colour filter's phase is kept.
    const int dx = evenRound((kPan - 2) * std::sin(2.0 * kPi * seconds / 9.0));
    const int dy = evenRound((kPan - 2) * 0.5 * std::sin(2.0 * kPi * seconds / 13.0 + 0.7));
    const uint8_t* plane = variants_[variant].data();
    if (prepacked_) {
        // The shift goes in whole pieces of the stream.
        const int shift = kPan + dx / static_cast<int>(unit_) * static_cast<int>(unit_);
        const size_t left = size_t(shift) / unit_ * unitBytes_;
        const size_t rowBytes = size_t(s.width) / unit_ * unitBytes_;
        for (unsigned y = 0; y < s.height; ++y)
            std::memcpy(out + size_t(y) * rowBytes, plane + size_t(kPan + dy + static_cast<int>(y)) * rowStride_ + left,
                        rowBytes);
        return bytes;
    }
    const size_t stride = rowStride_;
    const size_t left = size_t(kPan + dx) * sampleBytes_;

    Packer packer(s, out);
    const bool direct = packer.direct();
    for (unsigned y = 0; y < s.height; ++y) {
        const uint8_t* src = plane + size_t(kPan + dy + static_cast<int>(y)) * stride + left;
        const bool stampRow = s.stamp && (y == 0 || y + 1 == s.height);
        if (direct && !stampRow) {
            packer.copy(src, s.width);
            continue;
        }
        uint16_t* row = row_.data();
        if (sampleBytes_ == 1) {
            for (unsigned x = 0; x < s.width; ++x)
                row[x] = src[x];
        } else {
            std::memcpy(row, src, size_t(s.width) * 2);
        }
        if (stampRow) {
            for (unsigned i = 0; i < 4 && i < s.width; ++i)
                row[i] = static_cast<uint16_t>((frameNumber >> (8 * i)) & 0xffu);
        }
        packer.put(row, s.width);
    }
    packer.finish();
    return bytes;
}

} // namespace xisim

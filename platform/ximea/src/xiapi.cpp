// xiapi.cpp - the xiAPI functions over simulated cameras: enumeration, parameters, acquisition with pacing, fault injection
#include "xiApi.h"
#include "xiSim.h"

#include "render.h"
#include "scene.h"
#include "sensor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace xisim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kQueueDepth = 4;  // frames the camera holds for a late reader
// Lowest rate that the framerate parameter accepts and reports as its minimum; the rate that long
// exposures lead to may still fall below it.
constexpr float kMinFrameRate = 1.0f;
constexpr double kTopFrameRate = 10000.0;  // where the sensor's timing sets no limit
constexpr int kTransportBufferMax = 256 * 1024 * 1024;

// Parameters of an open device.
struct Params {
    // These initial values stand in until xiOpenDevice calls resetParams, which fits depth,
    // packing, region and exposure to the model.
    int dataFormat = XI_RAW8;
    int sensorBitDepth = 8;
    int outputBitDepth = 8;
    int outputBitPacking = 0;
    // The region is counted in output pixels, after binning and decimation, so its limits shrink
    // when a factor grows. Invariant: offset plus size stays within maxWidthOf and maxHeightOf.
    int offsetX = 0, offsetY = 0, width = 0, height = 0;
    int binH = 1, binV = 1, decH = 1, decV = 1;
    // Microseconds; it also caps the frame rate at 1e6 / exposure, so the default of 10000 allows
    // at most 100 frames a second.
    float exposure = 10000.0f;
    float gain = 0.0f;
    // The requested rate. It counts outside free run only, and even there currentFrameRate caps it
    // at what sensor and exposure allow.
    float frameRate = 30.0f;
    int timingMode = XI_ACQ_TIMING_MODE_FREE_RUN;
    int limitBandwidth = 0;
    int limitBandwidthMode = 0;
    int transportBufferSize = 64 * 1024 * 1024;
    float expPriority = 1.0f;
    std::map<std::string, int> plain;  // accepted and stored, no effect on frames
};

// One device index: its model while open, parameters, acquisition and pending faults.
struct Slot {
    // Guards the slot's state. Rendering itself runs without it, under renderMutex, so that
    // parameters can be read and set while a frame is being drawn.
    std::mutex mutex;
    std::condition_variable wake;
    bool open = false;
    // Raised at each open and carried inside the handle, so a handle from an earlier open of the
    // same index no longer matches.
    uint32_t generation = 0;
    CameraModel model;
    Params params;
    std::shared_ptr<const World> world;
    std::unique_ptr<FrameRenderer> renderer;
    std::shared_ptr<const SensorPattern> pattern;
    bool covered = false;
    // Held while the renderer draws and while xiOpenDevice replaces it. Lock order is mutex first,
    // then renderMutex; taking them the other way round could deadlock.
    std::mutex renderMutex;

    bool acquiring = false;
    // Raised by each stop and close. A waiting reader compares it with the value it saw on entry,
    // because a stop followed at once by a start would leave acquiring true again and the wait
    // would go on.
    uint64_t stopGeneration = 0;
    Clock::time_point openTime;
    Clock::time_point acquisitionStart;
    // The schedule: frame anchorIndex is due at anchorTime, and frame anchorIndex + n is due n
    // periods later. Since anchorIndex is only set to zero at the start or to nextIndex, it never
    // exceeds nextIndex and their unsigned difference cannot wrap.
    Clock::time_point anchorTime;
    uint64_t anchorIndex = 0;
    // Zero-based index of the next frame to hand out; the number the reader sees is one higher.
    uint64_t nextIndex = 0;

    // Pending faults, each used up by one call or one frame. Opening and closing leave them alone,
    // so they can be set before the device is opened.
    int timeouts = 0, errors = 0, drops = 0;
    bool stalled = false;
    std::map<std::string, int> failedReads;  // parameter name as asked -> reads still to fail
    DeviceCounters counters;
};

// State shared by all devices. Its mutex is released before a slot's mutex is taken; code that
// held both in the opposite order could deadlock.
struct Registry {
    std::mutex mutex;
    std::vector<CameraModel> models;
    // Slots are created on demand and not erased, and the unique_ptr keeps each at a fixed
    // address. That is why a Slot pointer may be used after the registry lock is released.
    std::map<unsigned, std::unique_ptr<Slot>> slots;
    // Opens still to fail, counted over all devices together rather than per index.
    int failOpens = 0;
    bool pacing = true;
    bool stamp = false;
    bool moving = true;
};

void loadEnvironment(Registry& r);

// Built on the first call, with thread-safe initialisation by the language, and not freed, so
// calls made during program exit still find it. The initialiser passes the registry on by
// reference, because calling registry() again from inside it would re-enter the initialisation.
Registry& registry() {
    static Registry* r = [] {
        auto* reg = new Registry;
        loadEnvironment(*reg);
        return reg;
    }();
    return *r;
}

// The caller must hold the registry mutex, as this may insert into the map.
Slot& slotFor(Registry& r, unsigned index) {
    auto& s = r.slots[index];
    if (!s) s.reset(new Slot);
    return *s;
}

// Known models: enough to exercise the sensor table of the camera code.
struct KnownModel {
    const char* name;
    unsigned width, height;
    int cfa, depth;
    bool packing;
    int packingType;
    int channels;
    // Megabits per second. With 0, the default timing applies no link limit, while the timings 1
    // to 3 reckon with 3000.
    int bandwidth;
    float fps;
    int black10, black12;
    // Selects the formula in sensorFrameRate: 1 and 2 use the first and second column of
    // sonyLineTime, 3 has a read-out formula of its own, and other values scale maxFps by the rows
    // read.
    int timing;
};

const KnownModel kKnown[] = {
    {"MC050CG-SY", 2464, 2056, XI_CFA_BAYER_RGGB, 12, true, 1, 16, 3000, 80.0f, 32, 36, 1},
    {"MC050MG-SY", 2464, 2056, XI_CFA_NONE, 12, true, 1, 16, 3000, 80.0f, 32, 36, 1},
    {"MC089CG-SY", 4112, 2176, XI_CFA_BAYER_RGGB, 12, true, 0, 16, 0, 42.0f, 32, 36, 2},
    {"MC023CG-SY", 1936, 1216, XI_CFA_BAYER_RGGB, 12, true, 1, 8, 3000, 160.0f, 32, 36, 0},
    {"MC031CG-SY", 2064, 1544, XI_CFA_BAYER_GBRG, 12, true, 1, 8, 3000, 120.0f, 32, 36, 0},
    {"MC124CG-SY", 4112, 3008, XI_CFA_BAYER_RGGB, 12, true, 1, 16, 3000, 30.0f, 32, 36, 0},
    {"MC161CG-SY", 5328, 3040, XI_CFA_BAYER_RGGB, 12, true, 1, 16, 3000, 25.0f, 32, 36, 0},
    {"MC203CG-SY", 4512, 4512, XI_CFA_BAYER_RGGB, 12, true, 1, 16, 3000, 20.0f, 32, 36, 0},
    {"MC245CG-SY", 5328, 4608, XI_CFA_BAYER_RGGB, 12, true, 1, 16, 3000, 18.0f, 32, 36, 0},
    {"MQ003CG-CM", 648, 488, XI_CFA_BAYER_GRBG, 10, true, 0, 4, 0, 500.0f, 32, 36, 3},
    {"MQ013CG-E2", 1280, 1024, XI_CFA_BAYER_BGGR, 10, false, 1, 4, 2000, 60.0f, 32, 36, 0},
    {"MU181CR-ON", 4912, 3684, XI_CFA_BAYER_GRBG, 12, false, 1, 4, 2000, 10.0f, 128, 512, 0},
};

float maxFrameRate(const Slot& s, float exposure);

// Bits per pixel that carry data. 8-bit output overrides both depth parameters; otherwise the
// smaller one rules, so a 12-bit output of a sensor set to 10 bits has 10.
int dataDepth(const Params& p) {
    if (p.dataFormat == XI_RAW8) return 8;
    return std::min(p.outputBitDepth, p.sensorBitDepth);
}

int blackLevelFor(const CameraModel& m, int depth) {
    if (depth <= 8) return m.blackLevel8;
    if (depth <= 10) return m.blackLevel10;
    return m.blackLevel12;
}

int roundDown(int v, int inc) { return inc > 1 ? v / inc * inc : v; }

// Binning and decimation multiply. A 2464 pixel sensor with both at 2 gives 2464 / 4 = 616, which
// a width step of 16 turns into 608.
int maxWidthOf(const Slot& s) {
    return roundDown(static_cast<int>(s.model.width) / (s.params.binH * s.params.decH), s.model.widthInc);
}

int maxHeightOf(const Slot& s) {
    return roundDown(static_cast<int>(s.model.height) / (s.params.binV * s.params.decV), s.model.heightInc);
}

// Shortest line time (microseconds) of the Sony sensors by bits per pixel, output channels and
// vertical decimation by 2: {IMX250, IMX255}; null for a combination the sensor does not time.
const double* sonyLineTime(int bpp, int channels, bool decimated) {
    static const double t8_16_dec[2] = {2.9066668, 4.746667}, t8_16[2] = {2.8933334, 4.7333336};
    static const double t8_8_dec[2] = {2.9066668, 4.746667}, t8_8[2] = {4.8, 4.9066668};
    static const double t8_4_dec[2] = {4.9066668, 7.6800003}, t8_4[2] = {9.013333, 14.56};
    static const double t12_16[2] = {5.28, 6.96}, t12_8_dec[2] = {5.28, 6.96}, t12_8[2] = {6.92, 11.08};
    static const double t12_4_dec[2] = {7.1200004, 11.280001}, t12_4[2] = {13.280001, 24.186666};
    // Only 8 and 12 bits have line times. Another depth such as 10, or another channel count, ends
    // in null, and the caller then falls back to kTopFrameRate.
    if (bpp == 8) {
        if (channels == 16) return decimated ? t8_16_dec : t8_16;
        if (channels == 8) return decimated ? t8_8_dec : t8_8;
        if (channels == 4) return decimated ? t8_4_dec : t8_4;
    } else if (bpp == 12) {
        if (channels == 16) return t12_16;
        if (channels == 8) return decimated ? t12_8_dec : t12_8;
        if (channels == 4) return decimated ? t12_4_dec : t12_4;
    }
    return nullptr;
}

// Highest frame rate the sensor's read-out allows for the current format and region.
double sensorFrameRate(const Slot& s) {
    const Params& p = s.params;
    const CameraModel& m = s.model;
    const int bpp = dataDepth(p);
    // Bits per second, so that the width times bits per pixel divided by it gives the seconds a
    // line needs on the link.
    const double bw = (m.availableBandwidth > 0 ? m.availableBandwidth : 3000) * 1.0e6;
    switch (m.timing) {
        case 1:
        case 2: {
            // Line time from the link or the sensor, whichever is slower; a frame is at least
            // 38 lines more than the region.
            const double* row = sonyLineTime(bpp, m.channelCount, p.decV == 2);
            if (row == nullptr) return kTopFrameRate;
            const double a = m.timing == 1 ? 6.27 : 10.74, b = m.timing == 1 ? 10.0 : 13.0;
            // Example: 2464 pixels of 8 bits over 3000 Mbit/s take 6.57 us a line, longer than the
            // 2.89 us the sensor needs with 16 channels. The link decides, and 2056 + 38 lines
            // then give about 72.7 frames a second.
            const double t = std::max(row[m.timing - 1], static_cast<double>(p.width) * bpp * 1.0e6 / bw);
            const double lines = std::max(static_cast<double>(p.height) + 38.0, std::floor(a / t + b));
            return 1.0e6 / (t * lines);
        }
        case 3: {
            // Read-out of 3.78 us per row and 92.8 us per frame, slower when the link cannot keep up.
            if (p.width <= 0 || bpp <= 0) return kTopFrameRate;
            const double k =
                bw * 325.0 / (bpp * 316224.0) * (p.height / 2 + 13) * (static_cast<int>(m.width) / p.width);
            const double factor = k > 42.0 ? 1.0 : k < 38.0 ? 42.0 / 38.0 : 42.0 / std::floor(k);
            const double readout = (p.height * 3.78 + 92.8) * factor;
            // Rounds down to hundredths so the reported rate is not above the real one: 488 rows
            // at factor 1 take 1937.44 us, which is 516.145 and becomes 516.14.
            return std::floor(1.0e6 / readout * 100.0) / 100.0;
        }
        default: {
            // Binned rows are all read out, so binning does not raise the rate, while decimated
            // rows are skipped and do. The 16 stands for a fixed cost per frame: a model of 1216
            // rows and 160 frames a second reaches 160 * 1232 / 616 = 320 with a region of 600
            // rows.
            const double rowsRead = static_cast<double>(p.height) * p.binV + 16.0;
            double fps = s.model.maxFps * (static_cast<double>(s.model.height) + 16.0) / rowsRead;
            const double bits = static_cast<double>(p.width) * p.height * bpp;
            if (m.availableBandwidth > 0 && bits > 0) fps = std::min(fps, m.availableBandwidth * 1.0e6 / bits);
            return fps;
        }
    }
}

// Highest frame rate at this exposure: the sensor's timing and the exposure time.
float maxFrameRate(const Slot& s, float exposure) {
    // The lowest limit wins. The model's timing may report a higher figure than kTopFrameRate,
    // which is cut here.
    double fps = std::min(kTopFrameRate, sensorFrameRate(s));
    if (exposure > 0) fps = std::min(fps, 1.0e6 / exposure);
    return static_cast<float>(fps);
}

// The rate frames really come at. Free run ignores the requested rate and goes as fast as sensor
// and exposure allow; the other modes treat the request as an upper wish and cap it, without
// altering the stored value.
float currentFrameRate(const Slot& s) {
    const float maxFps = maxFrameRate(s, s.params.exposure);
    if (s.params.timingMode == XI_ACQ_TIMING_MODE_FREE_RUN) return maxFps;
    return std::min(s.params.frameRate, maxFps);
}

// The lower bound of 0.01 frames a second keeps the division finite and the period at 100 seconds
// or less.
Clock::duration framePeriod(const Slot& s) {
    const double fps = std::max(0.01, static_cast<double>(currentFrameRate(s)));
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
}

// The time `n` frame periods take, rounded to the clock's tick once: n times a rounded period would
// drift from the frame rate by up to a tick a frame.
Clock::duration framesSpan(const Slot& s, uint64_t n) {
    const double fps = std::max(0.01, static_cast<double>(currentFrameRate(s)));
    return std::chrono::round<Clock::duration>(std::chrono::duration<double>(static_cast<double>(n) / fps));
}

// Called before a change of the frame period: frames from the next one on follow the new period.
void reanchor(Slot& s) {
    // Without an acquisition there is no schedule to move; xiStartAcquisition sets a new one.
    if (!s.acquiring) return;
    const Clock::time_point now = Clock::now();
    // Must be worked out with the old period, which is why setters call this before they store the
    // new value. With 20 ms frames anchored at 0 and frame 5 next, the due time is 100 ms; if the
    // period then becomes 10 ms, frame 6 is due at 110 ms.
    const Clock::time_point due = s.anchorTime + framesSpan(s, s.nextIndex - s.anchorIndex);
    // A frame already overdue is moved to the present, so the time since then is not counted in
    // new, perhaps shorter, periods and reported as lost frames.
    s.anchorTime = std::max(now, due);
    s.anchorIndex = s.nextIndex;
}

// The fixed pattern of a sensor, made once per size and seed while a device uses it.
std::shared_ptr<const SensorPattern> getPattern(unsigned width, unsigned height, uint64_t seed) {
    static std::mutex mutex;
    // Weak pointers let a pattern go when the last slot using it takes another one. A closed slot
    // still holds its pattern, so reopening the same camera finds it here.
    static std::map<std::tuple<unsigned, unsigned, uint64_t>, std::weak_ptr<const SensorPattern>> cache;
    // Held while the pattern is built too: two threads that open the same size and seed get one
    // shared pattern instead of building it twice, at the price that other opens wait.
    std::lock_guard<std::mutex> lock(mutex);
    const auto key = std::make_tuple(width, height, seed);
    auto it = cache.find(key);
    if (it != cache.end()) {
        if (std::shared_ptr<const SensorPattern> p = it->second.lock()) return p;
    }
    // Sweeps out entries whose pattern is gone, so the map does not grow with each size and serial
    // ever used. The iterator found above may be invalid after this and is not used again.
    for (auto e = cache.begin(); e != cache.end();) e = e->second.expired() ? cache.erase(e) : std::next(e);
    auto p = std::make_shared<const SensorPattern>(makeSensorPattern(width, height, seed));
    cache[key] = p;
    return p;
}

// Needs the slot's model to be set already, because each limit here comes from it. Everything set
// by an earlier user of the device, the plain parameters included, is dropped.
void resetParams(Slot& s) {
    Params p;
    p.sensorBitDepth = s.model.maxBitDepth;
    p.outputBitDepth = s.model.maxBitDepth;
    p.outputBitPacking = s.model.packing ? 1 : 0;
    p.width = roundDown(static_cast<int>(s.model.width), s.model.widthInc);
    p.height = roundDown(static_cast<int>(s.model.height), s.model.heightInc);
    // 10 ms if the model allows it, otherwise the nearest end of its exposure range.
    p.exposure = std::min(std::max(10000.0f, s.model.exposureMin), s.model.exposureMax);
    p.transportBufferSize = std::min(p.transportBufferSize, kTransportBufferMax);
    s.params = p;
}

// Takes a copy of all the renderer needs while the caller holds the device lock, so the frame
// stays consistent if parameters change during rendering.
FrameSettings frameSettings(const Slot& s, bool stamp, bool moving) {
    FrameSettings f;
    const Params& p = s.params;
    f.sensorWidth = s.model.width;
    f.sensorHeight = s.model.height;
    f.width = static_cast<unsigned>(p.width);
    f.height = static_cast<unsigned>(p.height);
    f.offsetX = static_cast<unsigned>(p.offsetX);
    f.offsetY = static_cast<unsigned>(p.offsetY);
    f.binH = p.binH;
    f.binV = p.binV;
    f.decH = p.decH;
    f.decV = p.decV;
    f.dataFormat = p.dataFormat;
    f.depth = dataDepth(p);
    // Packing applies to the transport format only; in the RAW formats the packing parameter is
    // stored but has no say.
    f.packed = p.dataFormat == XI_FRM_TRANSPORT_DATA && p.outputBitPacking != 0;
    f.packingType = s.model.packingType;
    f.exposureUs = p.exposure;
    f.gainDb = p.gain;
    f.cfa = s.model.cfa;
    // Depends on the depth set above, so the order of the two matters.
    f.blackLevel = blackLevelFor(s.model, f.depth);
    f.stamp = stamp;
    f.covered = s.covered;
    f.moving = moving;
    return f;
}

// --- parameters ---------------------------------------------------------------------------

enum class Range { Value, Min, Max, Inc };

// Splits a query such as "width:max" into the name "width" and Range::Max. Without a colon the
// value itself is meant. A null name or an unknown suffix gives false, and the outputs must then
// not be used.
bool splitName(const char* full, std::string& name, Range& range) {
    if (full == nullptr) return false;
    name = full;
    range = Range::Value;
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return true;
    const std::string suffix = name.substr(colon + 1);
    name.resize(colon);
    if (suffix == "min")
        range = Range::Min;
    else if (suffix == "max")
        range = Range::Max;
    else if (suffix == "inc")
        range = Range::Inc;
    else
        return false;
    return true;
}

bool isPlainParam(const std::string& n) {
    static const char* const names[] = {
        "buffer_policy",    "binning_horizontal_pattern",    "binning_vertical_pattern",
        "binning_selector", "decimation_horizontal_pattern", "decimation_vertical_pattern",
        "gain_selector"};
    for (const char* p : names)
        if (n == p) return true;
    return false;
}

// Reads a parameter as a double. XI_OK or an error.
XI_RETURN getValue(Slot& s, const std::string& n, Range r, double& v) {
    // No lock is taken here; the caller holds the slot's mutex. On an error v keeps its old value.
    const Params& p = s.params;
    const CameraModel& m = s.model;
    // Answers all four kinds of query from one line per parameter, so a value and its limits are
    // kept side by side.
    auto range = [&](double value, double lo, double hi, double inc) {
        switch (r) {
            case Range::Value:
                v = value;
                break;
            case Range::Min:
                v = lo;
                break;
            case Range::Max:
                v = hi;
                break;
            case Range::Inc:
                v = inc;
                break;
        }
        return XI_OK;
    };
    // A fixed value reports itself as minimum and maximum.
    auto readOnly = [&](double value) {
        if (r != Range::Value) return range(value, value, value, 1);
        v = value;
        return XI_OK;
    };

    // The maximum is the room left beside the offset, not the sensor width: a width limit of 2464
    // with offsetX at 64 leaves 2400. Clients that want the full width must set the offset to 0
    // first. The other region parameters depend on each other in the same way.
    if (n == "width") return range(p.width, m.widthInc, maxWidthOf(s) - p.offsetX, m.widthInc);
    if (n == "height") return range(p.height, m.heightInc, maxHeightOf(s) - p.offsetY, m.heightInc);
    if (n == "offsetX") return range(p.offsetX, 0, maxWidthOf(s) - p.width, m.offsetXInc);
    if (n == "offsetY") return range(p.offsetY, 0, maxHeightOf(s) - p.height, m.offsetYInc);
    if (n == "exposure") return range(p.exposure, m.exposureMin, m.exposureMax, m.exposureInc);
    if (n == "gain") return range(p.gain, 0.0, m.gainMax, m.gainInc);
    // Value and maximum both follow the present exposure, so they change when exposure, format or
    // region does.
    if (n == "framerate") return range(currentFrameRate(s), kMinFrameRate, maxFrameRate(s, p.exposure), 0.01);
    if (n == "binning_horizontal") return range(p.binH, 1, m.maxBinning, 1);
    if (n == "binning_vertical") return range(p.binV, 1, m.maxBinning, 1);
    if (n == "decimation_horizontal") return range(p.decH, 1, m.maxDecimation, 1);
    if (n == "decimation_vertical") return range(p.decV, 1, m.maxDecimation, 1);
    if (n == "sensor_bit_depth") return range(p.sensorBitDepth, 8, m.maxBitDepth, 2);
    if (n == "output_bit_depth") return range(p.outputBitDepth, 8, m.maxBitDepth, 2);
    if (n == "imgdataformat")
        return range(p.dataFormat, XI_RAW8, m.maxBitDepth > 8 ? XI_FRM_TRANSPORT_DATA : XI_RAW8, 1);
    if (n == "output_bit_packing") return range(p.outputBitPacking, 0, m.packing ? 1 : 0, 1);
    if (n == "output_bit_packing_type") {
        if (!m.packing) return XI_NOT_SUPPORTED;
        return readOnly(m.packingType);
    }
    if (n == "acq_timing_mode") return range(p.timingMode, 0, 2, 1);
    if (n == "limit_bandwidth") return range(p.limitBandwidth, 0, std::max(m.availableBandwidth, 1), 1);
    if (n == "limit_bandwidth_mode") return range(p.limitBandwidthMode, 0, 1, 1);
    if (n == "acq_transport_buffer_size") return range(p.transportBufferSize, 1024 * 1024, kTransportBufferMax, 1024);
    if (n == "exp_priority") return range(p.expPriority, 0.0, 1.0, 0.1);
    if (n == "available_bandwidth") return readOnly(m.availableBandwidth);
    // Pixel (0, 0) is enough to ask: a colour filter puts a colour on it, and a monochrome sensor
    // answers -1.
    if (n == "iscolor") return readOnly(cfaColor(m.cfa, 0, 0) >= 0 ? 1 : 0);
    if (n == "cfa") return readOnly(cfaColor(m.cfa, 0, 0) >= 0 ? m.cfa : XI_CFA_NONE);
    if (n == "sensor_output_channel_count") return readOnly(m.channelCount);
    // Matches ccMTX followed by two digits from 0 to 3, row and column; the length is tested first
    // so that both digits exist.
    if (n.size() == 7 && n.compare(0, 5, "ccMTX") == 0 && n[5] >= '0' && n[5] <= '3' && n[6] >= '0' && n[6] <= '3') {
        // Colour correction matrix (camera RGB to sRGB, fourth column offsets): the scene is
        // rendered in linear sRGB primaries under a D65 white, so it is the identity.
        if (cfaColor(m.cfa, 0, 0) < 0) return XI_NOT_SUPPORTED;
        return readOnly(n[5] == n[6] ? 1.0 : 0.0);
    }
    if (isPlainParam(n)) {
        auto it = p.plain.find(n);
        // A plain parameter that was not set yet reads as 0.
        return range(it == p.plain.end() ? 0 : it->second, 0, 255, 1);
    }
    if (n == "device_name" || n == "device_sn") return XI_WRONG_PARAM_TYPE;
    return XI_UNKNOWN_PARAM;
}

// Scales a region edge to a new binning or decimation factor.
void rescale(int& offset, int& size, int oldFactor, int newFactor, int offsetInc, int sizeInc, int maxSize) {
    // The product is formed in 64 bits so it cannot overflow. With a size step of 16, 1000 pixels
    // going from factor 1 to 4 become 250, then 240; the outer maximum keeps at least one step.
    // Going back gives 960, so the rounding is not undone.
    size = std::max(sizeInc, roundDown(static_cast<int>(static_cast<int64_t>(size) * oldFactor / newFactor), sizeInc));
    size = std::min(size, maxSize);
    offset = roundDown(static_cast<int>(static_cast<int64_t>(offset) * oldFactor / newFactor), offsetInc);
    // The room beside the region is rounded to the offset step as well, so the offset is both on
    // its grid and small enough for the region to stay inside the sensor.
    offset = std::max(0, std::min(offset, roundDown(maxSize - size, offsetInc)));
}

// The factor is a reference into the slot's own parameters. Value and range are tested before the
// acquisition state, so a wrong value is reported as such even while the camera runs.
XI_RETURN setFactor(Slot& s, int& factor, int value, int maxValue, bool horizontal) {
    if (value != 1 && value != 2 && value != 4) return XI_WRONG_PARAM_VALUE;
    if (value > maxValue) return XI_OUT_OF_RANGE;
    if (s.acquiring) return XI_RESOURCE_OR_FUNCTION_LOCKED;
    const int old = factor;
    // Must come before rescale: maxWidthOf and maxHeightOf read the factor from the parameters and
    // have to give the limits under the new one.
    factor = value;
    Params& p = s.params;
    if (horizontal)
        rescale(p.offsetX, p.width, old, value, s.model.offsetXInc, s.model.widthInc, maxWidthOf(s));
    else
        rescale(p.offsetY, p.height, old, value, s.model.offsetYInc, s.model.heightInc, maxHeightOf(s));
    return XI_OK;
}

// The caller holds the slot's mutex. Each branch checks before it changes anything, so a refused
// value leaves both the parameter and the frame schedule as they were.
XI_RETURN setValue(Slot& s, const std::string& n, double v) {
    Params& p = s.params;
    const CameraModel& m = s.model;
    // Drops the fraction, so integer parameters set to 8.9 take 8.
    const int iv = static_cast<int>(v);
    auto multiple = [](int value, int inc) {
        return inc <= 1 || value % inc == 0;
    };
    // Changes of the frame format wait until the acquisition has stopped.
    auto locked = [&s] {
        return s.acquiring;
    };

    if (n == "width") {
        // Checked against the current offset: growing the region means lowering the offset first,
        // and moving it right means shrinking it first. A value off the step grid is refused, not
        // rounded.
        if (iv < m.widthInc || !multiple(iv, m.widthInc) || iv + p.offsetX > maxWidthOf(s)) return XI_WRONG_PARAM_VALUE;
        // Region size enters the read-out time and may change during acquisition, so the schedule
        // is re-based before the new width counts.
        reanchor(s);
        p.width = iv;
        return XI_OK;
    }
    if (n == "height") {
        if (iv < m.heightInc || !multiple(iv, m.heightInc) || iv + p.offsetY > maxHeightOf(s))
            return XI_WRONG_PARAM_VALUE;
        reanchor(s);
        p.height = iv;
        return XI_OK;
    }
    if (n == "offsetX") {
        if (iv < 0 || !multiple(iv, m.offsetXInc) || iv + p.width > maxWidthOf(s)) return XI_WRONG_PARAM_VALUE;
        // No reanchor here, since the frame rate depends on the region's size and not on its
        // position.
        p.offsetX = iv;
        return XI_OK;
    }
    if (n == "offsetY") {
        if (iv < 0 || !multiple(iv, m.offsetYInc) || iv + p.height > maxHeightOf(s)) return XI_WRONG_PARAM_VALUE;
        p.offsetY = iv;
        return XI_OK;
    }
    if (n == "exposure") {
        // Written as a negation so that a NaN, which fails every comparison, would be refused too.
        if (!(v >= m.exposureMin && v <= m.exposureMax)) return XI_WRONG_PARAM_VALUE;
        const double inc = m.exposureInc > 0 ? m.exposureInc : 1.0;
        reanchor(s);
        // Snaps down to the exposure grid counted from the minimum. With a minimum and step of 10,
        // a request of 10005 is 999.5 steps and becomes 10000. The 1e-6 keeps a value that is
        // exactly on the grid from dropping a step through rounding.
        p.exposure = static_cast<float>(m.exposureMin + std::floor((v - m.exposureMin) / inc + 1e-6) * inc);
        return XI_OK;
    }
    if (n == "gain") {
        if (!(v >= 0.0 && v <= m.gainMax + 1e-6)) return XI_WRONG_PARAM_VALUE;
        p.gain = static_cast<float>(v);
        return XI_OK;
    }
    if (n == "framerate") {
        // The limit uses the shortest exposure, not the present one, so a client may set a high
        // rate first and shorten the exposure afterwards. Until then currentFrameRate holds the
        // actual rate down.
        const float top = maxFrameRate(s, m.exposureMin);
        // The small allowance accepts a maximum that was read as a float and is written back after
        // rounding.
        if (!(v >= kMinFrameRate && v <= top * 1.0001)) return XI_WRONG_PARAM_VALUE;
        reanchor(s);
        p.frameRate = static_cast<float>(v);
        return XI_OK;
    }
    if (n == "acq_timing_mode") {
        if (iv < 0 || iv > 2) return XI_WRONG_PARAM_VALUE;
        reanchor(s);
        p.timingMode = iv;
        return XI_OK;
    }
    if (n == "binning_horizontal") return setFactor(s, p.binH, iv, m.maxBinning, true);
    if (n == "binning_vertical") return setFactor(s, p.binV, iv, m.maxBinning, false);
    if (n == "decimation_horizontal") return setFactor(s, p.decH, iv, m.maxDecimation, true);
    if (n == "decimation_vertical") return setFactor(s, p.decV, iv, m.maxDecimation, false);
    if (n == "sensor_bit_depth" || n == "output_bit_depth") {
        if ((iv != 8 && iv != 10 && iv != 12) || iv > m.maxBitDepth) return XI_WRONG_PARAM_VALUE;
        // Depth and format decide the size of a frame in memory, which a reader has planned for,
        // so they stay fixed during acquisition.
        if (locked()) return XI_RESOURCE_OR_FUNCTION_LOCKED;
        (n == "sensor_bit_depth" ? p.sensorBitDepth : p.outputBitDepth) = iv;
        return XI_OK;
    }
    if (n == "imgdataformat") {
        if (iv != XI_RAW8 && iv != XI_RAW16 && iv != XI_FRM_TRANSPORT_DATA) return XI_WRONG_PARAM_VALUE;
        if (iv != XI_RAW8 && m.maxBitDepth <= 8) return XI_NOT_SUPPORTED;
        if (locked()) return XI_RESOURCE_OR_FUNCTION_LOCKED;
        p.dataFormat = iv;
        return XI_OK;
    }
    if (n == "output_bit_packing") {
        if (iv != 0 && iv != 1) return XI_WRONG_PARAM_VALUE;
        if (iv == 1 && !m.packing) return XI_NOT_SUPPORTED;
        if (locked()) return XI_RESOURCE_OR_FUNCTION_LOCKED;
        p.outputBitPacking = iv;
        return XI_OK;
    }
    if (n == "limit_bandwidth") {
        if (iv < 0) return XI_WRONG_PARAM_VALUE;
        reanchor(s);
        p.limitBandwidth = iv;
        return XI_OK;
    }
    if (n == "limit_bandwidth_mode") {
        if (iv != 0 && iv != 1) return XI_WRONG_PARAM_VALUE;
        reanchor(s);
        p.limitBandwidthMode = iv;
        return XI_OK;
    }
    if (n == "acq_transport_buffer_size") {
        if (iv < 1024 * 1024 || iv > kTransportBufferMax) return XI_WRONG_PARAM_VALUE;
        p.transportBufferSize = iv;
        return XI_OK;
    }
    if (n == "exp_priority") {
        if (!(v >= 0.0 && v <= 1.0)) return XI_WRONG_PARAM_VALUE;
        p.expPriority = static_cast<float>(v);
        return XI_OK;
    }
    if (isPlainParam(n)) {
        // Kept for reading back by getValue; frames do not depend on it.
        p.plain[n] = iv;
        return XI_OK;
    }
    // Names that exist but cannot be written get a different error from names that are unknown.
    if (n == "available_bandwidth" || n == "iscolor" || n == "cfa" || n == "sensor_output_channel_count" ||
        n == "output_bit_packing_type" || n == "device_name" || n == "device_sn")
        return XI_NOT_SUPPORTED;
    return XI_UNKNOWN_PARAM;
}

// --- handles ----------------------------------------------------------------------------------

HANDLE makeHandle(unsigned index, uint32_t generation) {
    // The low 16 bits hold index + 1 and the rest the generation, so index 0 opened for the first
    // time gives 0x10001. The added 1 keeps the handle of device 0 from having a zero index part,
    // which lookup rejects.
    return reinterpret_cast<HANDLE>((static_cast<uintptr_t>(generation) << 16) | (index + 1u));
}

// The slot of an open device, locked; null for a handle that is not (or no longer) open.
Slot* lookup(HANDLE h, std::unique_lock<std::mutex>& lock) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || (v & 0xffffu) == 0) return nullptr;
    const unsigned index = static_cast<unsigned>((v & 0xffffu) - 1u);
    const uint32_t generation = static_cast<uint32_t>(v >> 16);
    Registry& r = registry();
    Slot* s;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        auto it = r.slots.find(index);
        if (it == r.slots.end()) return nullptr;
        // The pointer outlives the registry lock because slots are not erased. Releasing that lock
        // before taking the slot's keeps a busy device from holding up the others.
        s = it->second.get();
    }
    lock = std::unique_lock<std::mutex>(s->mutex);
    // Tested under the slot's lock, since the device may have been closed or reopened while this
    // thread waited for it.
    if (!s->open || s->generation != generation) {
        // A null result thus means that the caller holds no lock.
        lock.unlock();
        return nullptr;
    }
    return s;
}

XI_RETURN copyString(const std::string& text, void* value, DWORD size) {
    if (value == nullptr || size == 0) return XI_INVALID_ARG;
    // The terminating zero needs room as well: "MC050CG-SY" has 10 characters and needs 11 bytes.
    // A buffer that is too small is left untouched rather than filled with a cut name.
    if (text.size() + 1 > size) return XI_WRONG_PARAM_SIZE;
    std::memcpy(value, text.c_str(), text.size() + 1);
    return XI_OK;
}

// Sets the camera list and the shared switches to their starting values. It does not lock: the
// first call runs inside the registry's initialisation, and later callers must hold the registry
// mutex.
void loadEnvironment(Registry& r) {
    int count = 1;
    if (const char* c = std::getenv("QUORVEX_SIM_CAMERAS")) {
        char* end = nullptr;
        const long v = std::strtol(c, &end, 10);
        // Text that is no number, or a count outside 0 to 64, leaves one camera; 0 is valid and
        // simulates a machine with none.
        if (end != c && v >= 0 && v <= 64) count = static_cast<int>(v);
    }
    std::vector<std::string> names;
    if (const char* m = std::getenv("QUORVEX_SIM_MODELS")) {
        std::string list = m;
        size_t start = 0;
        while (start <= list.size()) {
            const size_t comma = list.find(',', start);
            std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // For an entry of blanks only, nothing is found and the whole text is erased; the next
            // line then works on an empty string and the entry is skipped.
            name.erase(0, name.find_first_not_of(" \t"));
            name.erase(name.find_last_not_of(" \t") + 1);
            if (!name.empty() && name.size() < 64) names.push_back(name);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (names.empty()) names.push_back("MC050CG-SY");
    unsigned sizeW = 0, sizeH = 0;
    if (const char* sz = std::getenv("QUORVEX_SIM_SIZE")) {
        unsigned w = 0, h = 0;
        char x = 0;
        // Both numbers and the x between them must be there and in range, otherwise the models
        // keep their own sizes.
        if (std::sscanf(sz, "%u%c%u", &w, &x, &h) == 3 && (x == 'x' || x == 'X') && w >= 32 && h >= 32 && w <= 16384 &&
            h <= 16384) {
            // Width goes down to a multiple of 16 and height to an even number, so 1001x601 gives
            // 992x600.
            sizeW = w & ~15u;
            sizeH = h & ~1u;
        }
    }
    r.models.clear();
    for (int i = 0; i < count; ++i) {
        char serial[32];
        std::snprintf(serial, sizeof(serial), "SIM%05d", i);
        // Names are dealt out in turn: three cameras with a list of two models get the first, the
        // second and the first again. Serials count up from SIM00000, so each camera gets its own
        // seed.
        CameraModel m = cameraModel(names[static_cast<size_t>(i) % names.size()], serial);
        if (sizeW != 0) {
            m.width = sizeW;
            m.height = sizeH;
        }
        r.models.push_back(m);
    }
    r.failOpens = 0;
    r.pacing = true;
    r.stamp = false;
    r.moving = true;
}

}  // namespace

// --- settings ------------------------------------------------------------------------------------

CameraModel cameraModel(const std::string& name, const std::string& serial) {
    CameraModel m;
    m.name = name;
    m.serial = serial.empty() ? std::string("SIM00000") : serial;
    // An unknown name is no error: the model keeps that name and the default values of
    // CameraModel.
    for (const KnownModel& k : kKnown) {
        if (name == k.name) {
            m.width = k.width;
            m.height = k.height;
            m.cfa = k.cfa;
            m.maxBitDepth = k.depth;
            m.packing = k.packing;
            m.packingType = k.packingType;
            m.channelCount = k.channels;
            m.availableBandwidth = k.bandwidth;
            m.maxFps = k.fps;
            m.blackLevel10 = k.black10;
            m.blackLevel12 = k.black12;
            m.timing = k.timing;
            break;
        }
    }
    return m;
}

void setCameras(const std::vector<CameraModel>& list) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    // Affects later enumeration and opens. A device that is open works on the copy of its model
    // made at opening.
    r.models = list;
}

std::vector<CameraModel> cameras() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    return r.models;
}

void resetFromEnvironment() {
    Registry& r = registry();
    // The slots are collected under the registry lock and treated after its release, one at a
    // time, to keep to the lock order. Open devices stay open and keep their parameters and
    // counters; only faults are cleared.
    std::vector<Slot*> slots;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        loadEnvironment(r);
        for (auto& kv : r.slots) slots.push_back(kv.second.get());
    }
    for (Slot* s : slots) {
        std::lock_guard<std::mutex> l(s->mutex);
        s->timeouts = s->errors = s->drops = 0;
        s->stalled = false;
        s->covered = false;
        s->failedReads.clear();
        s->wake.notify_all();
    }
}

void setPacing(bool on) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    r.pacing = on;
}

void setStampFrames(bool on) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    r.stamp = on;
}

void setSceneMotion(bool on) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    r.moving = on;
}

void failNextOpen(int count) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    r.failOpens = std::max(0, count);
}

namespace {
template <typename F>
void withSlot(unsigned device, F f) {
    // Runs f with the device locked, creating the slot if the device was not used before, which
    // lets faults be prepared ahead of opening. f must not call a function that locks this device
    // again. Waiting readers are woken afterwards so they test their conditions anew.
    Registry& r = registry();
    Slot* s;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        s = &slotFor(r, device);
    }
    std::lock_guard<std::mutex> l(s->mutex);
    f(*s);
    s->wake.notify_all();
}
}  // namespace

void injectTimeouts(unsigned device, int count) {
    withSlot(device, [count](Slot& s) { s.timeouts = std::max(0, count); });
}

void injectErrors(unsigned device, int count) {
    withSlot(device, [count](Slot& s) { s.errors = std::max(0, count); });
}

void dropFrames(unsigned device, int count) {
    withSlot(device, [count](Slot& s) { s.drops = std::max(0, count); });
}

void failParamReads(unsigned device, const std::string& name, int count) {
    withSlot(device, [&name, count](Slot& s) {
        // The name is matched as the client asks for it, suffix included, so failing "width:max"
        // leaves "width" readable. A count of 0 or less cancels the fault.
        if (count > 0)
            s.failedReads[name] = count;
        else
            s.failedReads.erase(name);
    });
}

void setStalled(unsigned device, bool stalled) {
    withSlot(device, [stalled](Slot& s) {
        // Moves the schedule to the present when a stall ends. Otherwise the next read would count
        // the whole stall as frames made and mostly lost; after one second at 30 frames a second
        // that would be about 26 frames.
        if (s.stalled && !stalled && s.acquiring) {
            // Frames resume from now on.
            s.anchorTime = Clock::now();
            s.anchorIndex = s.nextIndex;
        }
        s.stalled = stalled;
    });
}

void setCovered(unsigned device, bool covered) {
    withSlot(device, [covered](Slot& s) { s.covered = covered; });
}

bool sensorPattern(unsigned device, std::vector<float>& darkOffsets, std::vector<SensorDefect>& defects) {
    std::shared_ptr<const SensorPattern> p;
    withSlot(device, [&p](Slot& s) {
        // Taking a share of the pattern under the lock allows the slow copying below to run
        // unlocked, even if the device is closed or reopened meanwhile.
        if (s.open) p = s.pattern;
    });
    if (!p) return false;
    darkOffsets.resize(p->dark.size());
    // Stored values are sixteenths of a 12-bit step, so 24 becomes 1.5.
    for (size_t i = 0; i < p->dark.size(); ++i) darkOffsets[i] = static_cast<float>(p->dark[i]) / 16.0f;
    defects.clear();
    for (const Defect& d : p->defects) {
        SensorDefect e;
        e.x = d.x;
        e.y = d.y;
        e.hot = d.hot;
        defects.push_back(e);
    }
    return true;
}

DeviceCounters counters(unsigned device) {
    DeviceCounters c;
    withSlot(device, [&c](Slot& s) {
        c = s.counters;
        // These two are taken from the slot's live state, since the stored counters are not
        // updated when it changes.
        c.open = s.open;
        c.acquiring = s.acquiring;
    });
    return c;
}

uint64_t renderFrame(unsigned device, uint64_t frameNumber, void* out, uint64_t capacity) {
    Registry& r = registry();
    Slot* s;
    bool stamp, moving;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        s = &slotFor(r, device);
        stamp = r.stamp;
        moving = r.moving;
    }
    std::unique_lock<std::mutex> l(s->mutex);
    // Needs an open device but no running acquisition. The frame schedule and the counters are not
    // touched.
    if (!s->open || out == nullptr) return 0;
    const FrameSettings fs = frameSettings(*s, stamp, moving);
    std::shared_ptr<const World> world = s->world;
    std::shared_ptr<const SensorPattern> pattern = s->pattern;
    // The same time that xiGetImage gives to this frame number without pacing, so under equal
    // settings both draw the same moment of the scene.
    const double seconds = static_cast<double>(frameNumber) / std::max(0.01f, currentFrameRate(*s));
    // Taken before the device lock is released: in between, a reopening could otherwise replace
    // the renderer that is about to be used.
    std::lock_guard<std::mutex> rl(s->renderMutex);
    l.unlock();
    return s->renderer->render(*world, *pattern, fs, frameNumber, seconds, static_cast<uint8_t*>(out), capacity);
}

}  // namespace xisim

// --- xiAPI -----------------------------------------------------------------------------------------

using namespace xisim;

extern "C" XI_RETURN xiGetNumberDevices(DWORD* count) {
    if (count == nullptr) return XI_INVALID_ARG;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    *count = static_cast<DWORD>(r.models.size());
    return XI_OK;
}

extern "C" XI_RETURN xiGetDeviceInfo(DWORD index, const char* name, void* value, DWORD* size, XI_PRM_TYPE* type) {
    if (name == nullptr || value == nullptr || size == nullptr) return XI_INVALID_ARG;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    if (index >= r.models.size()) return XI_NO_DEVICES_FOUND;
    const CameraModel& m = r.models[index];
    std::string text;
    if (std::strcmp(name, "device_name") == 0)
        text = m.name;
    else if (std::strcmp(name, "device_sn") == 0)
        text = m.serial;
    else
        return XI_UNKNOWN_PARAM;
    if (type != nullptr) *type = xiTypeString;
    // On entry size is the room in the buffer, and after success the length written, with the
    // terminating zero.
    const XI_RETURN ret = copyString(text, value, *size);
    if (ret == XI_OK) *size = static_cast<DWORD>(text.size() + 1);
    return ret;
}

extern "C" XI_RETURN xiOpenDevice(DWORD index, HANDLE* handle) {
    if (handle == nullptr) return XI_INVALID_ARG;
    Registry& r = registry();
    Slot* s;
    CameraModel model;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        if (index >= r.models.size()) return XI_NO_DEVICES_FOUND;
        // Comes after the index check, so an open of a device that does not exist does not use up
        // a planned failure.
        if (r.failOpens > 0) {
            --r.failOpens;
            return XI_DEVICE_OPEN_FAILED;
        }
        model = r.models[index];
        s = &slotFor(r, index);
    }
    if (model.width < 16 || model.height < 2 || model.width > 65535 || model.height > 65535)
        return XI_DEVICE_OPEN_FAILED;
    // Scene and pattern can take long to build, so this happens with neither the registry nor the
    // device locked. If the device turns out to be open already, the work is simply dropped.
    std::shared_ptr<const World> world = getWorld(model.width, model.height, model.cfa);
    std::shared_ptr<const SensorPattern> pattern = getPattern(model.width, model.height, seedOf(model.serial));
    std::lock_guard<std::mutex> l(s->mutex);
    if (s->open) return XI_RESOURCE_OR_FUNCTION_LOCKED;
    s->model = model;
    s->world = world;
    s->pattern = pattern;
    {
        // Waits for a frame still being drawn for the previous opening, which uses the old
        // renderer. Its scene and pattern need no such care, as that call holds its own shares.
        std::lock_guard<std::mutex> rl(s->renderMutex);
        s->renderer.reset(new FrameRenderer(model.width));
    }
    resetParams(*s);
    s->open = true;
    // From here on, handles of earlier openings fail in lookup. The next line skips generations
    // whose low 16 bits are zero, so 0xffff is followed by 0x10001.
    ++s->generation;
    if ((s->generation & 0xffffu) == 0) ++s->generation;
    s->acquiring = false;
    s->counters = DeviceCounters();
    s->openTime = Clock::now();
    *handle = makeHandle(index, s->generation);
    return XI_OK;
}

extern "C" XI_RETURN xiCloseDevice(HANDLE handle) {
    std::unique_lock<std::mutex> l;
    Slot* s = lookup(handle, l);
    if (s == nullptr) return XI_INVALID_HANDLE;
    s->acquiring = false;
    // Ends the wait of readers inside xiGetImage, which return XI_ACQUISITION_STOPPED. Renderer,
    // scene and pattern stay in the slot until the next open, so a frame in progress can finish.
    ++s->stopGeneration;
    s->open = false;
    s->wake.notify_all();
    return XI_OK;
}

extern "C" XI_RETURN xiStartAcquisition(HANDLE handle) {
    std::unique_lock<std::mutex> l;
    Slot* s = lookup(handle, l);
    if (s == nullptr) return XI_INVALID_HANDLE;
    if (s->acquiring) return XI_RESOURCE_OR_FUNCTION_LOCKED;
    s->acquiring = true;
    s->acquisitionStart = Clock::now();
    // The first frame is due one full period after the start, about 33 ms at 30 frames a second,
    // not at once.
    s->anchorTime = s->acquisitionStart + framePeriod(*s);
    s->anchorIndex = 0;
    s->nextIndex = 0;
    ++s->counters.acquisitionStarts;
    return XI_OK;
}

extern "C" XI_RETURN xiStopAcquisition(HANDLE handle) {
    std::unique_lock<std::mutex> l;
    Slot* s = lookup(handle, l);
    if (s == nullptr) return XI_INVALID_HANDLE;
    // Stopping a device that is not acquiring is no error and gives XI_OK.
    s->acquiring = false;
    ++s->stopGeneration;
    s->wake.notify_all();
    return XI_OK;
}

extern "C" XI_RETURN xiGetImage(HANDLE handle, DWORD timeoutMs, XI_IMG* image) {
    // Settings of all devices first: the registry is never locked while a device is.
    Registry& r = registry();
    bool pacing, stamp, moving;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        pacing = r.pacing;
        stamp = r.stamp;
        moving = r.moving;
    }
    std::unique_lock<std::mutex> l;
    Slot* s = lookup(handle, l);
    if (s == nullptr) return XI_INVALID_HANDLE;
    ++s->counters.getImageCalls;
    // bp must be the caller's own buffer and bp_size its capacity; after success bp_size holds the
    // bytes of the frame.
    if (image == nullptr || image->size < sizeof(XI_IMG) || image->bp == nullptr) return XI_INVALID_ARG;
    if (!s->acquiring) return XI_ACQUISITION_STOPPED;
    // Planned errors go before planned time-outs, and both return at once: an injected time-out
    // does not wait for timeoutMs.
    if (s->errors > 0) {
        --s->errors;
        ++s->counters.errors;
        return XI_DEVICE_NOT_READY;
    }
    if (s->timeouts > 0) {
        --s->timeouts;
        ++s->counters.timeouts;
        return XI_TIMEOUT;
    }

    const uint64_t stopGeneration = s->stopGeneration;
    const uint32_t generation = s->generation;
    // One deadline for the stall and the pacing wait together, so the two cannot add up to more
    // than the time asked for.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto interrupted = [&] {
        return s->stopGeneration != stopGeneration || !s->open || s->generation != generation;
    };

    // A stalled camera sends nothing: the wait ends by time-out or by a stop.
    while (s->stalled) {
        if (s->wake.wait_until(l, deadline, [&] { return interrupted() || !s->stalled; })) {
            if (interrupted()) {
                ++s->counters.aborted;
                return XI_ACQUISITION_STOPPED;
            }
        } else {
            ++s->counters.timeouts;
            return XI_TIMEOUT;
        }
    }

    uint64_t k = s->nextIndex;
    Clock::time_point due;
    if (pacing) {
        for (;;) {
            const Clock::duration period = framePeriod(*s);
            const Clock::time_point now = Clock::now();
            // Read again on each round: waiting releases the lock, and another reader may have
            // taken this frame meanwhile.
            k = s->nextIndex;
            if (now >= s->anchorTime) {
                // Frames the camera made while nobody asked: it keeps the newest few.
                const uint64_t latest = s->anchorIndex + static_cast<uint64_t>((now - s->anchorTime) / period);
                if (latest >= k + kQueueDepth) {
                    // With a depth of 4, next frame 10 and latest frame 20, 20 - 4 + 1 - 10 = 7
                    // frames are lost and reading goes on at 17, leaving 17 to 20. With the latest
                    // at 13, all four are still held and nothing is lost.
                    const uint64_t lost = latest - kQueueDepth + 1 - k;
                    s->counters.framesLost += lost;
                    k += lost;
                    s->nextIndex = k;
                }
            }
            due = s->anchorTime + framesSpan(*s, k - s->anchorIndex);
            if (due <= now) break;
            // The frame cannot come in time, so the wait lasts until the deadline and can be cut
            // short only by a stop or close.
            if (due > deadline) {
                if (!s->wake.wait_until(l, deadline, interrupted)) {
                    ++s->counters.timeouts;
                    return XI_TIMEOUT;
                }
            } else if (!s->wake.wait_until(l, due, interrupted)) {
                continue;  // due now; the schedule may have moved meanwhile
            }
            if (interrupted()) {
                ++s->counters.aborted;
                return XI_ACQUISITION_STOPPED;
            }
        }
    } else {
        due = Clock::now();
    }
    // Each planned drop skips a frame number, so the reader sees a gap: two drops before frame
    // number 6 deliver number 8 and add 2 to framesLost.
    while (s->drops > 0) {
        --s->drops;
        ++s->counters.framesLost;
        ++k;
    }
    // Claimed while the device is still locked, so two readers do not get the same frame. A buffer
    // found too small below has used up its frame as well.
    s->nextIndex = k + 1;

    const FrameSettings fs = frameSettings(*s, stamp, moving);
    const uint64_t bytes = frameBytes(fs);
    if (bytes > image->bp_size) {
        // Tells the caller how much room is needed, limited to what the 32-bit field can hold.
        image->bp_size = static_cast<DWORD>(std::min<uint64_t>(bytes, 0xffffffffu));
        return XI_BUFFER_SIZE_TOO_SMALL;
    }
    std::shared_ptr<const World> world = s->world;
    std::shared_ptr<const SensorPattern> pattern = s->pattern;
    // The scene's time is the frame's time on the camera's schedule (without pacing: its number
    // over the frame rate), so frames depend on their number and settings, not on the machine.
    const double seconds = pacing ? std::chrono::duration<double>(due - s->acquisitionStart).count()
                                  : static_cast<double>(k + 1) / std::max(0.01f, currentFrameRate(*s));
    // Microseconds since the device was opened, not since the acquisition started, so time stamps
    // go on rising over a stop and a restart.
    const uint64_t stamp_us = static_cast<uint64_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(due - s->openTime).count()));
    const uint64_t frameNumber = k + 1;
    // Copied before the lock is released, so the image reports the settings it was drawn with.
    const float exposure = s->params.exposure;
    const float gain = s->params.gain;

    // Locked while the device lock is still held, so the renderer cannot be replaced in between;
    // then the device is freed for other calls during the slow drawing.
    std::unique_lock<std::mutex> rl(s->renderMutex);
    l.unlock();
    s->renderer->render(*world, *pattern, fs, frameNumber, seconds, static_cast<uint8_t*>(image->bp), image->bp_size);
    rl.unlock();  // the device lock is always taken first
    // Needed for the counter at the end; the image is filled from local copies. A stop or close
    // during the drawing does not take the finished frame away.
    l.lock();

    image->bp_size = static_cast<DWORD>(bytes);
    image->frm = fs.dataFormat;
    image->width = fs.width;
    image->height = fs.height;
    image->nframe = static_cast<DWORD>(frameNumber);
    image->acq_nframe = static_cast<DWORD>(frameNumber);
    // Splits the stamp, so 2500000 us become 2 seconds and 500000 us.
    image->tsSec = static_cast<DWORD>(stamp_us / 1000000u);
    image->tsUSec = static_cast<DWORD>(stamp_us % 1000000u);
    image->black_level = static_cast<DWORD>(fs.blackLevel);
    image->padding_x = 0;
    image->AbsoluteOffsetX = fs.offsetX;
    image->AbsoluteOffsetY = fs.offsetY;
    image->exposure_time_us = static_cast<DWORD>(exposure);
    image->gain_db = gain;
    image->data_bit_depth = static_cast<DWORD>(fs.depth);
    image->output_bit_packing = fs.packed ? 1u : 0u;
    image->output_bit_packing_type = static_cast<DWORD>(fs.packingType);
    ++s->counters.framesDelivered;
    return XI_OK;
}

extern "C" XI_RETURN xiSetParamInt(HANDLE handle, const char* name, int value) {
    // Integers take the same path as floats, so both have the same checks and errors.
    return xiSetParamFloat(handle, name, static_cast<float>(value));
}

extern "C" XI_RETURN xiSetParamFloat(HANDLE handle, const char* name, float value) {
    std::string n;
    Range range;
    // Limits can be read but not set: a name such as "width:max" is refused like an unknown one.
    if (!splitName(name, n, range) || range != Range::Value) return XI_UNKNOWN_PARAM;
    std::unique_lock<std::mutex> l;
    Slot* s = lookup(handle, l);
    if (s == nullptr) return XI_INVALID_HANDLE;
    // Has to come before setValue, which converts the value to an integer, and an infinity or NaN
    // has no integer form.
    if (!std::isfinite(value)) return XI_WRONG_PARAM_VALUE;
    const XI_RETURN ret = setValue(*s, n, value);
    s->wake.notify_all();
    return ret;
}

extern "C" XI_RETURN xiGetParamInt(HANDLE handle, const char* name, int* value) {
    if (value == nullptr) return XI_INVALID_ARG;
    float f = 0.0f;
    const XI_RETURN ret = xiGetParamFloat(handle, name, &f);
    // Cuts off the fraction, so a frame rate of 72.7 reads as 72. On an error the caller's value
    // is left alone.
    if (ret == XI_OK) *value = static_cast<int>(f);
    return ret;
}

extern "C" XI_RETURN xiGetParamFloat(HANDLE handle, const char* name, float* value) {
    if (value == nullptr) return XI_INVALID_ARG;
    std::string n;
    Range range;
    if (!splitName(name, n, range)) return XI_UNKNOWN_PARAM;
    std::unique_lock<std::mutex> l;
    Slot* s = lookup(handle, l);
    if (s == nullptr) return XI_INVALID_HANDLE;
    // Looks for the full name as given, suffix included, to match what failParamReads stored. The
    // name is not null here, because splitName has refused that.
    auto failed = s->failedReads.find(name);
    if (failed != s->failedReads.end()) {
        // The entry goes with its last failure, and the next read succeeds again.
        if (--failed->second <= 0) s->failedReads.erase(failed);
        return XI_NOT_SUPPORTED;
    }
    double v = 0.0;
    const XI_RETURN ret = getValue(*s, n, range, v);
    if (ret == XI_OK) *value = static_cast<float>(v);
    return ret;
}

extern "C" XI_RETURN xiGetParamString(HANDLE handle, const char* name, void* value, DWORD size) {
    if (name == nullptr) return XI_UNKNOWN_PARAM;
    std::unique_lock<std::mutex> l;
    Slot* s = lookup(handle, l);
    if (s == nullptr) return XI_INVALID_HANDLE;
    if (std::strcmp(name, "device_name") == 0) return copyString(s->model.name, value, size);
    if (std::strcmp(name, "device_sn") == 0) return copyString(s->model.serial, value, size);
    // Any other name, known or not, ends here, since the two texts above are the only string
    // parameters.
    return XI_WRONG_PARAM_TYPE;
}

// lut_test.cpp - the one-dimensional table filters: every type and source format against a plain
// lookup, index masks and interpolation edges, texture tables, reloads, and the launchers' checks
#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "ImageFilterLut.h"
#include "lumo/lumoTrace.h"
#include "LutKernels.h"
#include "LutLaunchers.h"
#include "core/lumoException.h"
#include "filter_test_support.h"

namespace {

using namespace ftest;

class LutFilterTest : public FilterTest {};

// What a type does, written out from the table of types.
struct TypeInfo {
    lumoImageFilterType_t type;
    unsigned entries;  // per table
    unsigned tables;  // 1 or 3
    unsigned entryBytes;  // 1 or 2
    // Output of one sample through table T (entries of one table).
    std::function<uint32_t(uint32_t, const std::vector<uint32_t>&)> map;
};

// Indexes without a mask, so the sample must be below the table's size. It is paired only with 256
// entries on 8-bit samples and 65536 entries on 16-bit samples, where no value can run past the
// end.
uint32_t Direct(uint32_t v, const std::vector<uint32_t>& t) { return t[v]; }

// Builds the list once, on first use, and returns the same object afterwards, so references handed
// out by InfoOf stay valid for the rest of the run.
const std::vector<TypeInfo>& Types() {
    // The mask is captured by value because the returned lambda outlives this call inside a
    // std::function. Each mask is the table's entry count less one, so bits above the depth wrap:
    // 0x401 & 0x3FF reads entry 1.
    auto masked = [](uint32_t mask) {
        return [mask](uint32_t v, const std::vector<uint32_t>& t) {
            return t[v & mask];
        };
    };
    // The 16384 entries are knots four input values apart. The upper 14 bits pick the knot and the
    // low two weigh it against the next one, rounding down: input 6 gives i = 1, f = 2 and (T[1] *
    // 2 + T[2] * 2) >> 2. The sum is at most 4 * 65535, which fits 32 bits.
    auto interpolated = [](uint32_t v, const std::vector<uint32_t>& t) {
        const uint32_t i = v >> 2, f = v & 3;
        // The last knot has no successor and stands in for it, so inputs 65532 to 65535 give
        // T[16383] unchanged and entry 16384 is not read.
        const uint32_t next = i == 16383 ? t[16383] : t[i + 1];
        return (t[i] * (4 - f) + next * f) >> 2;
    };
    // Takes the knot below the sample with no blending: inputs 0 to 3 read entry 0, input 4 reads
    // entry 1 and 65535 reads entry 16383.
    auto high14 = [](uint32_t v, const std::vector<uint32_t>& t) {
        return t[v >> 2];
    };
    static const std::vector<TypeInfo> types = {
        {LUMO_LUT_8_8, 256, 1, 1, Direct},
        {LUMO_LUT_8_8_COLOR, 256, 3, 1, Direct},
        {LUMO_LUT_8_12, 256, 1, 2, Direct},
        {LUMO_LUT_8_12_COLOR, 256, 3, 2, Direct},
        {LUMO_LUT_8_16, 256, 1, 2, Direct},
        {LUMO_LUT_8_16_COLOR, 256, 3, 2, Direct},
        {LUMO_LUT_10_16, 1024, 1, 2, masked(0x3FF)},
        {LUMO_LUT_12_8, 4096, 1, 1, masked(0xFFF)},
        {LUMO_LUT_12_8_COLOR, 4096, 3, 1, masked(0xFFF)},
        {LUMO_LUT_12_12, 4096, 1, 2, masked(0xFFF)},
        {LUMO_LUT_12_12_COLOR, 4096, 3, 2, masked(0xFFF)},
        {LUMO_LUT_12_16, 4096, 1, 2, masked(0xFFF)},
        {LUMO_LUT_12_16_COLOR, 4096, 3, 2, masked(0xFFF)},
        {LUMO_LUT_14_16, 16384, 1, 2, masked(0x3FFF)},
        {LUMO_LUT_16_16, 16384, 1, 2, interpolated},
        {LUMO_LUT_16_16_COLOR, 16384, 3, 2, interpolated},
        {LUMO_LUT_16_8, 16384, 1, 1, high14},
        {LUMO_LUT_16_8_COLOR, 16384, 3, 1, high14},
        {LUMO_LUT_16_16_FULL_RANGE, 65536, 1, 2, Direct},
        {LUMO_LUT_16_16_FULL_RANGE_COLOR, 65536, 3, 2, Direct},
    };
    return types;
}

// Searches the list by type and throws for a type that has no row in it, which ends the calling
// test with an error. The Bayer types have no row; their test carries its own list.
const TypeInfo& InfoOf(lumoImageFilterType_t type) {
    for (const TypeInfo& t : Types())
        if (t.type == type) return t;
    throw std::runtime_error("unknown table type");
}

// A table record in host memory: its bytes and its entries per table.
struct Record {
    // The layout handed to the filter: whole tables one after another, without gaps, entries of
    // one or two bytes in the host's byte order.
    std::vector<unsigned char> bytes;
    // The same values widened to 32 bits, one vector per table, for the reference lookups.
    // MakeRecord fills both forms together; a change to one alone would make the reference
    // disagree with the filter.
    std::vector<std::vector<uint32_t>> tables;
    void* data() { return bytes.data(); }
};

// Calls entry for table 0 from its first to its last index, then for table 1 and so on.
// RandomRecord needs this fixed order to get the same record from the same seed.
Record MakeRecord(const TypeInfo& info, const std::function<uint32_t(unsigned table, unsigned i)>& entry) {
    Record r;
    r.bytes.resize(size_t(info.entries) * info.tables * info.entryBytes);
    r.tables.assign(info.tables, std::vector<uint32_t>(info.entries));
    for (unsigned t = 0; t < info.tables; ++t)
        for (unsigned i = 0; i < info.entries; ++i) {
            // Values are cut to the entry's storage width, not to the nominal output depth: a byte
            // entry of 256 becomes 0, while a table with 12-bit output can still hold 4096 or
            // 0xFFFF.
            const uint32_t v = entry(t, i) & (info.entryBytes == 1 ? 0xFFu : 0xFFFFu);
            r.tables[t][i] = v;
            // Byte offset of the entry. Entry 2 of the second table of LUMO_LUT_12_16_COLOR sits
            // at (1 * 4096 + 2) * 2 = 8196.
            const size_t at = (size_t(t) * info.entries + i) * info.entryBytes;
            if (info.entryBytes == 1) {
                r.bytes[at] = uint8_t(v);
            } else {
                const uint16_t s = uint16_t(v);
                // Copied bytewise because the storage is a vector of unsigned char, not of 16-bit
                // objects.
                std::memcpy(&r.bytes[at], &s, 2);
            }
        }
    return r;
}

// Ignores the table and index it is called with and takes the next number of the generator, so the
// seed alone decides a type's contents.
Record RandomRecord(const TypeInfo& info, uint32_t seed) {
    std::mt19937 rng(seed);
    return MakeRecord(info, [&](unsigned, unsigned) { return rng(); });
}

// Maps every channel of every pixel by itself, through table c when the type has three tables and
// through table 0 otherwise. The destination format needs at least as many channels as the source,
// because the loop runs over the source's.
HostImage Reference(const HostImage& in, const TypeInfo& info, const Record& r, lumoSurfaceFormat_t dstFormat) {
    HostImage out(dstFormat, in.width, in.height);
    for (unsigned y = 0; y < in.height; ++y)
        for (unsigned x = 0; x < in.width; ++x)
            for (unsigned c = 0; c < in.channels; ++c)
                out.at(x, y, c) = info.map(in.at(x, y, c), r.tables[info.tables == 3 ? c : 0]);
    return out;
}

// A type with one source format it accepts. The destination format only shapes the reference
// image; RunOnce does not pass it to the filter.
struct Instance {
    lumoImageFilterType_t type;
    lumoSurfaceFormat_t source, destination;
};

// Single-table types appear with a gray source and, apart from the 10- and 14-bit ones, with a
// three-channel source too; the colour types appear with three channels only. Both the plain
// mapping test and the GPU form test walk this list, so a row added here is covered by both.
const Instance kInstances[] = {
    {LUMO_LUT_8_8, LUMO_I8, LUMO_I8},
    {LUMO_LUT_8_8, LUMO_RGB8, LUMO_RGB8},
    {LUMO_LUT_8_8_COLOR, LUMO_RGB8, LUMO_RGB8},
    {LUMO_LUT_8_12, LUMO_I8, LUMO_I12},
    {LUMO_LUT_8_12, LUMO_RGB8, LUMO_RGB12_PLANAR},
    {LUMO_LUT_8_12_COLOR, LUMO_RGB8, LUMO_RGB12_PLANAR},
    {LUMO_LUT_8_16, LUMO_I8, LUMO_I16},
    {LUMO_LUT_8_16, LUMO_RGB8, LUMO_RGB16_PLANAR},
    {LUMO_LUT_8_16_COLOR, LUMO_RGB8, LUMO_RGB16_PLANAR},
    {LUMO_LUT_10_16, LUMO_I10, LUMO_I16},
    {LUMO_LUT_12_8, LUMO_I12, LUMO_I8},
    {LUMO_LUT_12_8, LUMO_RGB12_PLANAR, LUMO_RGB8},
    {LUMO_LUT_12_8_COLOR, LUMO_RGB12_PLANAR, LUMO_RGB8},
    {LUMO_LUT_12_12, LUMO_I12, LUMO_I12},
    {LUMO_LUT_12_12, LUMO_RGB12_PLANAR, LUMO_RGB12_PLANAR},
    {LUMO_LUT_12_12_COLOR, LUMO_RGB12_PLANAR, LUMO_RGB12_PLANAR},
    {LUMO_LUT_12_16, LUMO_I12, LUMO_I16},
    {LUMO_LUT_12_16, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR},
    {LUMO_LUT_12_16_COLOR, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR},
    {LUMO_LUT_14_16, LUMO_I14, LUMO_I16},
    {LUMO_LUT_16_16, LUMO_I16, LUMO_I16},
    {LUMO_LUT_16_16, LUMO_RGB16_PLANAR, LUMO_RGB16_PLANAR},
    {LUMO_LUT_16_16_COLOR, LUMO_RGB16_PLANAR, LUMO_RGB16_PLANAR},
    {LUMO_LUT_16_8, LUMO_I16, LUMO_I8},
    {LUMO_LUT_16_8, LUMO_RGB16_PLANAR, LUMO_RGB8},
    {LUMO_LUT_16_8_COLOR, LUMO_RGB16_PLANAR, LUMO_RGB8},
    {LUMO_LUT_16_16_FULL_RANGE, LUMO_I16, LUMO_I16},
    {LUMO_LUT_16_16_FULL_RANGE, LUMO_RGB16_PLANAR, LUMO_RGB16_PLANAR},
    {LUMO_LUT_16_16_FULL_RANGE_COLOR, LUMO_RGB16_PLANAR, LUMO_RGB16_PLANAR},
};

// Samples of the source: full 8 bits, or full 16 bits (stray bits above a 10-, 12- or 14-bit depth).
uint32_t SampleMax(lumoSurfaceFormat_t f) { return f == LUMO_I8 || f == LUMO_RGB8 ? 255u : 65535u; }

// Loads the table through Create and then runs with a null record, which keeps that table. The
// result is copied to the host before the filter and the source surface go out of scope. The
// checks are EXPECT and not ASSERT because a fatal assertion cannot be used in a function that
// returns a value.
HostImage RunOnce(const Instance& inst, const HostImage& in, Record& record) {
    DeviceSurface src(inst.source, in.width, in.height);
    src.Upload(in);
    Filter filter;
    EXPECT_EQ(filter.Create(inst.type, record.data(), in.width, in.height, src.get()), LUMO_OK);
    EXPECT_EQ(filter.Run(nullptr, in.width, in.height), LUMO_OK);
    return Download(filter.destination());
}

TEST_F(LutFilterTest, EveryInstanceMapsEverySampleThroughItsTable) {
    // Widths 1, 3 and 37 leave a partly filled last word, whether it holds two or four samples; 64
    // fills its words completely.
    const unsigned sizes[][2] = {{37, 5}, {1, 1}, {2, 2}, {3, 4}, {64, 3}};
    uint32_t seed = 100;
    for (const Instance& inst : kInstances)
        for (const auto& size : sizes) {
            const TypeInfo& info = InfoOf(inst.type);
            // The seed advances for the record and again for the image, so each case has its own
            // data and a failing case repeats exactly on the next run.
            Record record = RandomRecord(info, ++seed);
            const HostImage in = RandomImage(inst.source, size[0], size[1], SampleMax(inst.source), ++seed);
            // FirstDifference describes the first mismatch, so an empty string means that the
            // images agree.
            EXPECT_EQ(FirstDifference(Reference(in, info, record, inst.destination), RunOnce(inst, in, record)), "")
                << "type " << int(inst.type) << " on " << Describe(inst.source) << " " << size[0] << "x" << size[1];
        }
}

TEST_F(LutFilterTest, IndexMasksAndInterpolationAtTheirEdges) {
    // Entry i holds i + 1 (or a ramp for the interpolated type), so each output names its index.
    struct {
        Instance inst;
        std::vector<uint32_t> samples;
        // Worked out by hand from the table contents and the storage width. For the byte tables
        // index 0xFFF holds 4096, stored as 0, and 0x10FE masks to 0xFE, whose entry is 255. In
        // the full-range table entry 65535 holds 65536, stored as 0.
        std::vector<uint32_t> expected;
    } const cases[] = {
        {{LUMO_LUT_10_16, LUMO_I10, LUMO_I16}, {0x3FF, 0x400, 0x401, 0xFFFF}, {1024, 1, 2, 1024}},
        {{LUMO_LUT_12_12, LUMO_I12, LUMO_I12}, {4095, 4096, 0x1001, 0xFFFF}, {4096, 1, 2, 4096}},
        {{LUMO_LUT_12_8, LUMO_I12, LUMO_I8}, {0xFFF, 0x1000, 0x10FE}, {0, 1, 255}},
        {{LUMO_LUT_14_16, LUMO_I14, LUMO_I16}, {0x3FFF, 0x4000, 0xC005}, {16384, 1, 6}},
        // T[i] = 4 i: input 5 gives (T[1] * 3 + T[2]) >> 2 = 5; the top four inputs give T[16383].
        {{LUMO_LUT_16_16, LUMO_I16, LUMO_I16}, {5, 6, 65531, 65532, 65533, 65535}, {5, 6, 65531, 65532, 65532, 65532}},
        {{LUMO_LUT_16_8, LUMO_I16, LUMO_I8}, {0, 3, 4, 65535}, {1, 1, 2, 0}},
        {{LUMO_LUT_16_16_FULL_RANGE, LUMO_I16, LUMO_I16}, {0, 1, 65534, 65535}, {1, 2, 65535, 0}},
    };
    for (const auto& c : cases) {
        const TypeInfo& info = InfoOf(c.inst.type);
        // The ramp 4 * i ends at 65532 and so fits 16 bits, and interpolation over it returns the
        // input itself up to 65532. For 65531 that is (65528 * 1 + 65532 * 3) >> 2 = 65531.
        Record record =
            MakeRecord(info, [&](unsigned, unsigned i) { return c.inst.type == LUMO_LUT_16_16 ? 4 * i : i + 1; });
        // The samples form a single gray row, so sample i is pixel i of both the input and the
        // output.
        HostImage in(c.inst.source, unsigned(c.samples.size()), 1);
        for (size_t i = 0; i < c.samples.size(); ++i) in.samples[i] = c.samples[i];
        const HostImage out = RunOnce(c.inst, in, record);
        for (size_t i = 0; i < c.samples.size(); ++i)
            EXPECT_EQ(out.samples[i], c.expected[i]) << "type " << int(c.inst.type) << " sample " << c.samples[i];
    }
}

TEST_F(LutFilterTest, OneTableServesAllPlanesAndThreeTablesGoByChannel) {
    HostImage in(LUMO_RGB12_PLANAR, 3, 1);
    // Every plane gets different values, so a plane read or written in place of another shows in
    // the output. The largest, 202, stays far below the 12-bit mask.
    for (unsigned x = 0; x < 3; ++x)
        for (unsigned c = 0; c < 3; ++c) in.at(x, 0, c) = 100 * x + c;
    // A falling table makes the output differ from the input, so a plain copy of the plane could
    // not pass.
    Record one = MakeRecord(InfoOf(LUMO_LUT_12_12), [](unsigned, unsigned i) { return 4095 - i; });
    // Each table is shifted by 1000 times its number. Pixel 2 of channel 1 holds 201 and must come
    // out as 1201; from the first table it would be 201.
    Record three = MakeRecord(InfoOf(LUMO_LUT_12_12_COLOR), [](unsigned t, unsigned i) { return 1000 * t + i; });
    const HostImage a = RunOnce({LUMO_LUT_12_12, LUMO_RGB12_PLANAR, LUMO_RGB12_PLANAR}, in, one);
    const HostImage b = RunOnce({LUMO_LUT_12_12_COLOR, LUMO_RGB12_PLANAR, LUMO_RGB12_PLANAR}, in, three);
    for (unsigned x = 0; x < 3; ++x)
        for (unsigned c = 0; c < 3; ++c) {
            EXPECT_EQ(a.at(x, 0, c), 4095 - (100 * x + c));
            EXPECT_EQ(b.at(x, 0, c), 1000 * c + 100 * x + c);
        }
}

// Drives one filter through a refused run, a run without a record and a run with a new one, and
// compares the output with the table that should be in force after each.
TEST_F(LutFilterTest, TableIsReplacedOnlyByATransformThatPassesItsChecks) {
    const Instance inst{LUMO_LUT_16_16, LUMO_RGB16_PLANAR, LUMO_RGB16_PLANAR};
    const TypeInfo& info = InfoOf(inst.type);
    Record first = RandomRecord(info, 1);
    Record second = RandomRecord(info, 2);
    const HostImage in = RandomImage(inst.source, 21, 6, 65535, 3);
    DeviceSurface src(inst.source, 21, 6);
    src.Upload(in);
    Filter filter;
    ASSERT_EQ(filter.Create(inst.type, first.data(), 21, 6, src.get()), LUMO_OK);
    // The width does not match the 21-pixel source, so the run is refused. It also carries the
    // second record, which must not have been loaded on the way to the refusal.
    EXPECT_EQ(filter.Run(second.data(), 20, 6), LUMO_INVALID_SIZE);
    // A null record means no reload, so this output shows which table survived the refused call.
    ASSERT_EQ(filter.Run(nullptr, 21, 6), LUMO_OK);
    EXPECT_EQ(FirstDifference(Reference(in, info, first, inst.destination), Download(filter.destination())), "");
    ASSERT_EQ(filter.Run(second.data(), 21, 6), LUMO_OK);
    EXPECT_EQ(FirstDifference(Reference(in, info, second, inst.destination), Download(filter.destination())), "");
    // The full-range texture keeps reading the reloaded table.
    const Instance fr{LUMO_LUT_16_16_FULL_RANGE_COLOR, LUMO_RGB16_PLANAR, LUMO_RGB16_PLANAR};
    // The two seeds give different tables, so output made with the first table would not match the
    // reference for the second.
    Record frFirst = RandomRecord(InfoOf(fr.type), 4);
    Record frSecond = RandomRecord(InfoOf(fr.type), 5);
    Filter textured;
    ASSERT_EQ(textured.Create(fr.type, frFirst.data(), 21, 6, src.get()), LUMO_OK);
    // The reload comes before any other run, so the texture made in Create has to deliver entries
    // that were written after it.
    ASSERT_EQ(textured.Run(frSecond.data(), 21, 6), LUMO_OK);
    EXPECT_EQ(FirstDifference(Reference(in, InfoOf(fr.type), frSecond, fr.destination),
                              Download(textured.destination())),
              "");
}

TEST_F(LutFilterTest, ReloadIsTracedAndEntriesOnlyWithTheDump) {
    // Three tables with different values. They are byte entries, so the sum wraps: table 2 at
    // index 255 gives 269, stored as 13.
    Record record = MakeRecord(InfoOf(LUMO_LUT_8_8_COLOR), [](unsigned t, unsigned i) { return t * 7 + i; });
    DeviceSurface src(LUMO_RGB8, 4, 2);
    src.Upload(FilledImage(LUMO_RGB8, 4, 2, 3));
    for (bool dump : {false, true}) {
        TraceCapture capture;
        // The switch is global and has to be set before Create, because the table is loaded and
        // traced there.
        lumoTraceEnableLUTDump(dump);
        Filter filter;
        ASSERT_EQ(filter.Create(LUMO_LUT_8_8_COLOR, record.data(), 4, 2, src.get()), LUMO_OK);
        // Turned off again straight after Create, so that later trace output in this process
        // carries no table dump.
        lumoTraceEnableLUTDump(false);
        const std::string text = capture.CloseAndRead();
        EXPECT_NE(text.find("\tLut reinit\n"), std::string::npos);
        // The column heading must be present exactly when the dump was on. The message is cut to
        // 2000 characters because a dump of 256 rows would swamp the test log.
        EXPECT_EQ(text.find("R\tG\tB") != std::string::npos, dump) << text.substr(0, 2000);
    }
}

// Texture objects as the filter sees them.
template <lumoImageFilterType_t Type>
const cudaTextureObject_t* TexturesOf(IImageFilter* filter, lumoSurfaceFormat_t format) {
    // The cast to a reference throws std::bad_cast when the filter is not the class for this
    // format and type, so a wrong class from the factory fails the test. Formats other than
    // LUMO_I16 are taken as planar RGB16.
    if (format == LUMO_I16)
        return dynamic_cast<ImageFilterLut<SurfaceTrait<LUMO_I16>, LutTrait<Type>>&>(*filter).GetTextures();
    return dynamic_cast<ImageFilterLut<SurfaceTrait<LUMO_RGB16_PLANAR>, LutTrait<Type>>&>(*filter).GetTextures();
}

// Reads the texture handles out of a live filter, deletes the filter and then tries to destroy the
// same handles again. The second destruction must fail, which proves that the filter had already
// released them.
TEST_F(LutFilterTest, FullRangeTypesMakeOneOrThreeTexturesAndReleaseThem) {
    for (lumoImageFilterType_t type : {LUMO_LUT_16_16_FULL_RANGE, LUMO_LUT_16_16_FULL_RANGE_COLOR}) {
        DeviceSurface src(LUMO_RGB16_PLANAR, 8, 2);
        // Made directly and not through the Filter helper, because the test has to choose the
        // moment of deletion and look into the concrete class.
        IImageFilter* filter = MakeLutFilter(type, LUMO_RGB16_PLANAR);
        ASSERT_NE(filter, nullptr);
        lumoDeviceSurfaceBuffer_t* dst = nullptr;
        // No record is given: the textures have to exist after Create even before a table has been
        // supplied.
        filter->Create(LUMO_RGB16_PLANAR, type, nullptr, 8, 2, src.get(), &dst);
        const cudaTextureObject_t* t = type == LUMO_LUT_16_16_FULL_RANGE
                                           ? TexturesOf<LUMO_LUT_16_16_FULL_RANGE>(filter, LUMO_RGB16_PLANAR)
                                           : TexturesOf<LUMO_LUT_16_16_FULL_RANGE_COLOR>(filter, LUMO_RGB16_PLANAR);
        // The handles are copied because the array is reached through the filter and must not be
        // read after the deletion. A zero handle means that no texture was made in that slot.
        const cudaTextureObject_t made[3] = {t[0], t[1], t[2]};
        EXPECT_NE(made[0], 0u);
        if (type == LUMO_LUT_16_16_FULL_RANGE) {
            EXPECT_EQ(made[1], 0u);
            EXPECT_EQ(made[2], 0u);
        } else {
            EXPECT_NE(made[1], 0u);
            EXPECT_NE(made[2], 0u);
        }
        delete filter;
        // Destroyed with the filter: the device no longer knows them.
        for (cudaTextureObject_t handle : made)
            if (handle != 0) {
                EXPECT_EQ(cudaDestroyTextureObject(handle), cudaErrorInvalidValue);
            }
        // The failed destructions above leave an error recorded. Reading it resets it, so that a
        // later check of cudaGetLastError, such as the one in the launcher test, does not pick it
        // up.
        cudaGetLastError();
    }
}

TEST_F(LutFilterTest, VectorRowOfTheInterpolatedTableEqualsTheScalarRow) {
    // Every input value, in rows whose length is no multiple of the vector width.
    std::vector<uint16_t> table(16384);
    std::mt19937 rng(77);
    for (uint16_t& e : table) e = uint16_t(rng());
    // The largest value in the last entry exercises the end of the table at full scale, where the
    // weighted sum reaches 4 * 65535 before the shift.
    table[16383] = 0xFFFF;
    std::vector<uint16_t> in(65536 + 13);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint16_t(i < 65536 ? i : rng());
    std::vector<uint16_t> expected(in.size()), actual(in.size());
    for (unsigned n : {unsigned(in.size()), 7u, 9u, 1u}) {
        // Cleared for every length, because the check after the loop takes a zero behind the row
        // as proof that nothing was written there.
        std::fill(actual.begin(), actual.end(), 0);
        filters::InterpolatedRowScalar(in.data(), expected.data(), table.data(), n);
        filters::InterpolatedRow(in.data(), actual.data(), table.data(), n);
        for (unsigned i = 0; i < n; ++i) ASSERT_EQ(actual[i], expected[i]) << "input " << in[i] << " of " << n;
        // For the short rows this looks at the first element behind the row. The full-length row
        // has no such element, so it compares element 0 once more instead of reading past the
        // vector.
        EXPECT_EQ(actual[n < in.size() ? n : 0], n < in.size() ? 0u : expected[0]);
    }
}

#if LUMO_ROW_X86 || LUMO_ROW_NEON
// A 16-bit table lookup written out plainly.
template <unsigned Mask>
void PlainLookup(const uint16_t* s, uint16_t* d, const uint16_t* t, unsigned n) {
    // The mask keeps the index inside a table of Mask + 1 entries. A length of 0 writes nothing.
    for (unsigned x = 0; x < n; ++x) d[x] = t[s[x] & Mask];
}

TEST_F(LutFilterTest, EveryVectorFormOfTheTableRowsEqualsItsReference) {
    using Row = void (*)(const uint16_t*, uint16_t*, const uint16_t*, unsigned);
    struct {
        const char* what;
        // Whether the host can execute this form. Forms it lacks are skipped, since calling them
        // would raise an illegal instruction.
        bool available;
        Row form, reference;
        // The exact table size the form may read: the mask plus one for the lookups, 16384 knots
        // for the interpolation.
        unsigned entries;
    } const forms[] = {
#if LUMO_ROW_NEON
        {"interpolated, NEON", true, filters::InterpolatedRowNeon, filters::InterpolatedRowScalar, 16384},
        {"10-bit lookup, NEON", true, filters::LookupRow16Neon<0x3FFu>, PlainLookup<0x3FFu>, 1024},
        {"12-bit lookup, NEON", true, filters::LookupRow16Neon<0xFFFu>, PlainLookup<0xFFFu>, 4096},
        {"14-bit lookup, NEON", true, filters::LookupRow16Neon<0x3FFFu>, PlainLookup<0x3FFFu>, 16384},
#else
        {"interpolated, 8 lanes", filters::HostHasAvx2(), filters::InterpolatedRowAvx2, filters::InterpolatedRowScalar,
         16384},
        {"interpolated, 16 lanes", filters::HostHasAvx512(), filters::InterpolatedRowAvx512,
         filters::InterpolatedRowScalar, 16384},
        {"10-bit lookup, 16 lanes", filters::HostHasAvx512(), filters::LookupRow16Avx512<0x3FFu>, PlainLookup<0x3FFu>,
         1024},
        {"12-bit lookup, 16 lanes", filters::HostHasAvx512(), filters::LookupRow16Avx512<0xFFFu>, PlainLookup<0xFFFu>,
         4096},
        {"14-bit lookup, 16 lanes", filters::HostHasAvx512(), filters::LookupRow16Avx512<0x3FFFu>, PlainLookup<0x3FFFu>,
         16384},
#endif
    };
    std::mt19937 rng(91);
    // Every input value once, then random ones, in rows whose length is no multiple of a vector.
    std::vector<uint16_t> in(65536 + 29);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint16_t(i < 65536 ? i : rng());
    for (const auto& f : forms) {
        if (!f.available) continue;
        // The table sits at the end of its own allocation, as on the device: a read past the
        // last entry would be seen by the memory checker of a sanitised build.
        std::vector<uint16_t> table(f.entries);
        for (uint16_t& e : table) e = uint16_t(rng());
        // The ends of the table get values with the top bit set, so a vector form that widened
        // entries as signed numbers would differ from the reference here.
        table.back() = 0xFFFF;
        table.front() = 0x8001;
        std::vector<uint16_t> expected(in.size()), actual(in.size());
        // The short lengths lie at and around 8, 16 and 32 elements, so rows with only a
        // remainder, with one full step and with a step plus a remainder all occur. Length 0 must
        // leave the output untouched.
        for (unsigned n : {unsigned(in.size()), 31u, 17u, 15u, 8u, 1u, 0u}) {
            // A fixed fill marks what the form did not write; the element behind the row must
            // still hold it. The expected row needs no fill because only its first n elements are
            // read.
            std::fill(actual.begin(), actual.end(), 0x5A5A);
            f.reference(in.data(), expected.data(), table.data(), n);
            f.form(in.data(), actual.data(), table.data(), n);
            for (unsigned i = 0; i < n; ++i) {
                ASSERT_EQ(actual[i], expected[i]) << f.what << ": input " << in[i] << " of " << n;
            }
            // Nothing past the row is written.
            if (n < actual.size()) {
                EXPECT_EQ(actual[n], 0x5A5A) << f.what << " " << n;
            }
        }
    }
}
#endif

#if LUMO_ROW_X86 || LUMO_ROW_NEON
TEST_F(LutFilterTest, VectorFormsOfTheByteTableRowsEqualAPlainLookup) {
    // Every byte value in every channel, then random bytes, in rows of every phase of the 16, 32
    // or 64 samples or pixels of a step; each table's first and last entries stand out.
    using Row = void (*)(const uint8_t*, uint8_t*, const uint8_t*, unsigned);
    struct {
        const char* what;
        bool available;
        // The form for one shared table and the form for three tables over interleaved pixels. The
        // second may be null where an instruction set has none, and the pixel loop is then left
        // out.
        Row one, three;
    } const forms[] = {
#if LUMO_ROW_NEON
        {"NEON", true, filters::LookupRow8Neon, filters::LookupColorRow8Neon},
#else
        {"AVX2", filters::HostHasAvx2(), filters::LookupRow8Form<filters::RowIsa::Avx2>, nullptr},
        {"AVX-512", filters::ByteTableRowIsa() >= filters::RowIsa::Avx512Ext,
         filters::LookupRow8Form<filters::RowIsa::Avx512Ext>, filters::LookupColorRow8Form<filters::RowIsa::Avx512Ext>},
#endif
    };
    std::mt19937 rng(57);
    // Tables R, G and B of 256 bytes each, one behind the other; the single-table form uses only
    // the first.
    std::vector<uint8_t> tables(768);
    for (uint8_t& e : tables) e = uint8_t(rng());
    for (unsigned c = 0; c < 3; ++c) {
        // First entries become 0xF0, 0xF1 and 0xF2, and last entries 0x0F, 0x10 and 0x11. They
        // differ between the tables, so an index that slips into the neighbouring table's end is
        // told apart.
        tables[256 * c] = uint8_t(0xF0 + c);
        tables[256 * c + 255] = uint8_t(0x0F + c);
    }
    const unsigned n = 256 + 37;  // pixels
    std::vector<uint8_t> src(3 * n);
    // The first 256 pixels take every channel through all byte values, shifted by 85 per channel
    // so that the three differ within a pixel: pixel 200 holds 200, 29 and 114. The remaining 37
    // pixels are random.
    for (unsigned p = 0; p < n; ++p)
        for (unsigned c = 0; c < 3; ++c) src[3 * p + c] = uint8_t(p < 256 ? p + 85 * c : rng());
    for (const auto& f : forms) {
        if (!f.available) continue;
        for (unsigned len : {3 * n, 129u, 128u, 127u, 65u, 64u, 63u, 47u, 33u, 32u, 31u, 17u, 16u, 15u, 1u, 0u}) {
            // Both buffers are filled alike and compared whole, so a byte written behind the row
            // fails the comparison just as a wrong value does.
            std::vector<uint8_t> expected(3 * n, 0x5A), actual(3 * n, 0x5A);
            for (unsigned x = 0; x < len; ++x) expected[x] = tables[src[x]];
            f.one(src.data(), actual.data(), tables.data(), len);
            ASSERT_EQ(actual, expected) << f.what << ", one table, " << len << " samples";
        }
        // Lengths count pixels here, three bytes each: 21 and 22 pixels are 63 and 66 bytes, on
        // either side of 64.
        for (unsigned len : {n, 129u, 128u, 127u, 65u, 64u, 63u, 33u, 22u, 21u, 17u, 16u, 15u, 1u, 0u}) {
            if (f.three == nullptr) break;
            std::vector<uint8_t> expected(3 * n, 0x5A), actual(3 * n, 0x5A);
            // Samples are interleaved, so the position modulo 3 names the table: sample 4 belongs
            // to channel 1 and reads from offset 256.
            for (unsigned x = 0; x < 3 * len; ++x) expected[x] = tables[256 * (x % 3) + src[x]];
            f.three(src.data(), actual.data(), tables.data(), len);
            ASSERT_EQ(actual, expected) << f.what << ", three tables, " << len << " pixels";
        }
    }
}
#endif

// Turns the launchers' exceptions into a status that can be compared. Only lumoException is
// caught; another exception passes through and fails the test.
lumoStatus_t StatusOf(const std::function<void()>& call) {
    try {
        call();
        return LUMO_OK;
    } catch (const lumoException& e) {
        return e.GetStatus();
    }
}

// Each case is meant to break one condition and keep the other arguments plausible, so the status
// can be traced to that condition. The order of the checks inside a launcher matters where a call
// could fail more than one of them.
TEST_F(LutFilterTest, LaunchersRefuseTheirBadArgumentsBeforeLaunching) {
    DeviceSurface gray(LUMO_I16, 8, 2);
    DeviceSurface planar(LUMO_RGB16_PLANAR, 8, 2);
    DeviceSurface bytes(LUMO_RGB8, 8, 2);
    // Static because together they take well over 400 KB, too much to put on the stack lightly.
    // Their contents do not matter, since no call may get as far as reading them.
    static unsigned short table16[3][65536];
    static unsigned char table8[3][16384];
    void* g = gray.get()->GetChannelR();
    const unsigned p = gray.get()->pitch;
    void* pr = planar.get()->GetChannelR();
    void* pg = planar.get()->GetChannelG();
    void* pb = planar.get()->GetChannelB();
    const unsigned pp = planar.get()->pitch;
    void* b8 = bytes.get()->GetChannelR();
    const unsigned bp = bytes.get()->pitch;
    // Passing this array selects the GPULut16 overload that reads through textures; the overload
    // for plain tables takes three separate pointers.
    const unsigned long long noTextures[3] = {0, 0, 0};
    struct {
        const char* what;
        std::function<void()> call;
        lumoStatus_t status;
    } const cases[] = {
        {"GPULut null table", [&] { GPULut(LUMO_RGB8, LUMO_LUT_8_8, b8, bp, b8, nullptr, nullptr, bp, 8, 2, nullptr); },
         LUMO_INTERNAL_ERROR},
        {"GPULut type 9", [&] { GPULut(LUMO_RGB8, LUMO_LUT_10_16, b8, bp, b8, nullptr, nullptr, bp, 8, 2, table8[0]); },
         LUMO_INTERNAL_ERROR},
        {"GPULut16 null R",
         [&] {
             // Format and type belong together, so the missing first table is what remains to be
             // refused. The two other tables may be null for a single-table type.
             GPULut16(LUMO_I16, LUMO_LUT_16_16, g, nullptr, nullptr, p, g, nullptr, nullptr, p, 8, 2, nullptr, nullptr,
                      nullptr);
         },
         LUMO_INTERNAL_ERROR},
        {"GPULut16 8-bit format",
         [&] {
             GPULut16(LUMO_RGB8, LUMO_LUT_16_16, b8, nullptr, nullptr, bp, b8, nullptr, nullptr, bp, 8, 2, table16[0],
                      nullptr, nullptr);
         },
         LUMO_INTERNAL_ERROR},
        {"GPULut16 colour type without G",
         [&] {
             // A colour type needs all three tables. The first and the last are given, so a check
             // of the first pointer alone would let this call through.
             GPULut16(LUMO_RGB16_PLANAR, LUMO_LUT_16_16_COLOR, pr, pg, pb, pp, pr, pg, pb, pp, 8, 2, table16[0],
                      nullptr, table16[2]);
         },
         LUMO_INTERNAL_ERROR},
        {"GPULut16 interleaved RGB16",
         [&] {
             // The samples are 16 bits deep but interleaved, and the launcher reports the
             // unsupported layout with another status than the 8-bit format above. The gray
             // surface only supplies non-null pointers.
             GPULut16(LUMO_RGB16, LUMO_LUT_16_16, g, nullptr, nullptr, p, g, nullptr, nullptr, p, 8, 2, table16[0],
                      nullptr, nullptr);
         },
         LUMO_UNSUPPORTED_SURFACE},
        {"GPULut16 full range by table",
         [&] {
             // The full-range types are served by the texture overload, so the table overload
             // refuses them even with a valid table.
             GPULut16(LUMO_I16, LUMO_LUT_16_16_FULL_RANGE, g, nullptr, nullptr, p, g, nullptr, nullptr, p, 8, 2,
                      table16[0], nullptr, nullptr);
         },
         LUMO_INTERNAL_ERROR},
        {"GPULut16 texture on I12",
         [&] {
             // Here the type fits the texture overload and the surface format does not, which
             // gives the surface status rather than the internal error.
             GPULut16(LUMO_I12, LUMO_LUT_16_16_FULL_RANGE, g, nullptr, nullptr, p, g, nullptr, nullptr, p, 8, 2,
                      noTextures);
         },
         LUMO_UNSUPPORTED_SURFACE},
        {"GPULut16 texture type 20",
         [&] { GPULut16(LUMO_I16, LUMO_LUT_16_16, g, nullptr, nullptr, p, g, nullptr, nullptr, p, 8, 2, noTextures); },
         LUMO_INTERNAL_ERROR},
        {"GPULutTo8 null R",
         [&] { GPULutTo8(LUMO_I16, LUMO_LUT_16_8, g, nullptr, nullptr, p, b8, bp, 8, 2, nullptr, nullptr, nullptr); },
         LUMO_INTERNAL_ERROR},
        {"GPULutTo8 three tables missing B",
         [&] {
             // The counterpart of the missing G table above: the first two tables are present and
             // only the last is null.
             GPULutTo8(LUMO_RGB16_PLANAR, LUMO_LUT_16_8_COLOR, pr, pg, pb, pp, b8, bp, 8, 2, table8[0], table8[1],
                       nullptr);
         },
         LUMO_INTERNAL_ERROR},
        {"GPULutTo8 type 20",
         [&] {
             GPULutTo8(LUMO_I16, LUMO_LUT_16_16, g, nullptr, nullptr, p, b8, bp, 8, 2, table8[0], nullptr, nullptr);
         },
         LUMO_INTERNAL_ERROR},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusOf(c.call), c.status) << c.what;
    // A refused call must return before it touches the device, so no CUDA error may be pending
    // after all the cases.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// ---- GPU forms: CUDA's execution model at the launch configuration of each kernel ----

struct GpuForms {
    // Switches the whole process to the GPU forms for the lifetime of the object. The destructor
    // switches them off even when the scope is left early. It sets 0 and not an earlier state, so
    // these scopes are not to be nested.
    GpuForms() { cudaCpuSetGpuForms(1); }
    ~GpuForms() { cudaCpuSetGpuForms(0); }
};

// Rounds up, for instance 37 samples in words of 4 give 10; 0 gives 0. The divisor must not be
// zero and a + b - 1 must fit an unsigned.
unsigned CeilDiv(unsigned a, unsigned b) { return (a + b - 1) / b; }

// The grid and block a type's kernel runs with on a width x height source.
void ExpectedLaunch(lumoImageFilterType_t type, lumoSurfaceFormat_t source, unsigned w, unsigned h, dim3& grid,
                    dim3& block) {
    // Row length in 32-bit words of 8-bit samples. Four RGB8 pixels fill three words, so 37 pixels
    // take 10 words in gray and 30 in RGB8.
    const unsigned words8 = CeilDiv(w, 4) * (source == LUMO_RGB8 ? 3u : 1u);
    // Two 16-bit samples share a word, so a plane 301 pixels wide has 151 words per row.
    const unsigned words16 = CeilDiv(w, 2);
    switch (type) {
        case LUMO_LUT_8_8:
        case LUMO_LUT_8_12:
        case LUMO_LUT_8_16:
            // LUMO_LUT_8_8 uses this launch for both of its formats. The two wider types use it
            // for gray only; with an RGB8 source they fall through to the launch of the colour
            // types.
            if (source == LUMO_I8 || type == LUMO_LUT_8_8) {
                block = dim3(256, 1, 1);
                grid = dim3(CeilDiv(words8, 256), CeilDiv(h, 8), 1);
                return;
            }
            [[fallthrough]];
        case LUMO_LUT_8_8_COLOR:
        case LUMO_LUT_8_12_COLOR:
        case LUMO_LUT_8_16_COLOR:
            block = dim3(32, 4, 1);
            // A block covers 96 words by 32 rows. An RGB8 image of 301 x 67 has 76 * 3 = 228 words
            // per row, which gives a grid of 3 x 3.
            grid = dim3(CeilDiv(words8, 96), CeilDiv(h, 32), 1);
            return;
        case LUMO_LUT_12_8:
            block = dim3(32, 8, 1);
            grid = dim3(CeilDiv(words16, 64), CeilDiv(h, 64), 1);
            return;
        case LUMO_LUT_12_8_COLOR:
        case LUMO_LUT_16_8:
        case LUMO_LUT_16_8_COLOR:
            block = dim3(32, 32, 1);
            // A block covers 64 words by 256 rows, so 301 x 67 takes a grid of 3 x 1, while an
            // image of 300 rows needs a second row of blocks.
            grid = dim3(CeilDiv(words16, 64), CeilDiv(h, 256), 1);
            return;
        case LUMO_LUT_16_16:
        case LUMO_LUT_16_16_COLOR:
        case LUMO_LUT_16_16_FULL_RANGE:
        case LUMO_LUT_16_16_FULL_RANGE_COLOR:
            block = dim3(32, 32, 1);
            // Twice as many words per block as in the case above: the 151 words of a 301-pixel row
            // need two blocks, not three.
            grid = dim3(CeilDiv(words16, 128), CeilDiv(h, 256), 1);
            return;
        default:  // 9, 13 to 16, 18
            block = dim3(32, 16, 1);
            // 32 words by 128 rows per block, five blocks across for 151 words. A type without a
            // case of its own also lands here, so a new type with another launch must get its own
            // case.
            grid = dim3(CeilDiv(words16, 32), CeilDiv(h, 128), 1);
            return;
    }
}

// Every byte of a descriptor's allocation (all planes, padding and rows beyond the current size).
std::vector<uint8_t> AllBytes(const lumoDeviceSurfaceBuffer_t* b) {
    // Waits for outstanding device work, so that the copy shows the finished output.
    cudaDeviceSynchronize();
    std::vector<uint8_t> bytes(size_t(b->GetBufferSize()));
    // A single copy from the R plane's address reaches the other planes too, which relies on that
    // address being the start of the whole allocation.
    EXPECT_EQ(cudaMemcpy(bytes.data(), b->GetChannelR(), bytes.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    return bytes;
}

// Runs a filter on `in` from a source larger than the image, into a destination painted with
// one byte value beforehand; the destination's allocation afterwards.
std::vector<uint8_t> RunPainted(lumoImageFilterType_t type, const HostImage& in, void* record, bool gpu,
                                HostImage* image) {
    // The extra columns and rows leave space in the allocation that belongs to no pixel of the
    // image, where a write beyond the current size becomes visible.
    const unsigned maxW = in.width + 7, maxH = in.height + 3;
    DeviceSurface src(in.format, maxW, maxH);
    src.Upload(in);
    Filter filter;
    EXPECT_EQ(filter.Create(type, record, maxW, maxH, src.get()), LUMO_OK);
    const lumoDeviceSurfaceBuffer_t* dst = filter.destination();
    // Painted after Create, which supplies the destination, and before Run. Bytes that the run
    // leaves alone keep 0x5A, so the results of two runs can be compared over the whole
    // allocation.
    EXPECT_EQ(cudaMemset(dst->GetChannelR(), 0x5A, size_t(dst->GetBufferSize())), cudaSuccess);
    if (gpu) {
        // The scope ends right after the run, so the creation before it and the download after it
        // happen with the GPU forms switched off.
        GpuForms forms;
        EXPECT_EQ(filter.Run(nullptr, in.width, in.height), LUMO_OK);
    } else {
        EXPECT_EQ(filter.Run(nullptr, in.width, in.height), LUMO_OK);
    }
    if (image != nullptr) *image = Download(dst);
    return AllBytes(dst);
}

// The GPU forms write the fused pass's bytes, nothing past a row's last pixel or the last row,
// and the plain lookups' values, at the device's launch configuration.
TEST_F(LutFilterTest, GpuFormsWriteTheFusedPassBytesAtTheirLaunchConfiguration) {
    // The sizes make the grids grow in both directions: 301 columns need several blocks across for
    // most types, and 300 rows exceed even the blocks that cover 256.
    const unsigned sizes[][2] = {{1, 1}, {3, 4}, {37, 5}, {301, 67}, {6, 300}};
    uint32_t seed = 900;
    for (const Instance& inst : kInstances)
        for (const auto& size : sizes) {
            SCOPED_TRACE("type " + std::to_string(int(inst.type)) + " on " + Describe(inst.source) + " " +
                         std::to_string(size[0]) + "x" + std::to_string(size[1]));
            const TypeInfo& info = InfoOf(inst.type);
            Record record = RandomRecord(info, ++seed);
            const HostImage in = RandomImage(inst.source, size[0], size[1], SampleMax(inst.source), ++seed);
            const std::vector<uint8_t> fused = RunPainted(inst.type, in, record.data(), false, nullptr);
            HostImage out;
            // Must come after the fused run, because the launch query below reports only the most
            // recent kernel launch.
            const std::vector<uint8_t> gpu = RunPainted(inst.type, in, record.data(), true, &out);
            dim3 grid, block, expectedGrid, expectedBlock;
            // Starts at a value other than the expected 0, so the check below also shows that the
            // query really filled it in.
            size_t shared = 1;
            ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, &shared), cudaSuccess);
            ExpectedLaunch(inst.type, inst.source, size[0], size[1], expectedGrid, expectedBlock);
            EXPECT_EQ(block.x, expectedBlock.x);
            EXPECT_EQ(block.y, expectedBlock.y);
            EXPECT_EQ(grid.x, expectedGrid.x);
            EXPECT_EQ(grid.y, expectedGrid.y);
            EXPECT_EQ(shared, 0u);
            // Has to stop the test on a mismatch: std::mismatch walks the second buffer for the
            // length of the first and would read past a shorter one.
            ASSERT_EQ(gpu.size(), fused.size());
            const auto at = std::mismatch(gpu.begin(), gpu.end(), fused.begin());
            EXPECT_TRUE(at.first == gpu.end()) << "first differing byte " << (at.first - gpu.begin());
            // Equal bytes alone would also be met by two forms that are wrong in the same way, so
            // the values are checked against the plain lookup as well.
            EXPECT_EQ(FirstDifference(Reference(in, info, record, inst.destination), out), "");
        }
}

// The Bayer tables' GPU forms, every type and pattern: the fused pass's bytes, the plain lookup's
// values (the table of the site's colour), the device's launch configuration.
TEST_F(LutFilterTest, BayerGpuFormsWriteTheFusedPassBytesAtTheirLaunchConfiguration) {
    struct BayerType {
        lumoImageFilterType_t type;
        lumoSurfaceFormat_t source;
        unsigned entries;
        // Counted in pixels, unlike the words used by ExpectedLaunch, so the grid follows directly
        // from the image size: 129 x 600 with 64 x 512 gives 3 x 2 blocks.
        unsigned columns, rows, blockY;  // a block's area and height
    };
    const BayerType types[] = {
        {LUMO_LUT_8_16_BAYER, LUMO_I8, 256, 128, 1024, 16},
        {LUMO_LUT_10_16_BAYER, LUMO_I10, 1024, 64, 2048, 32},
        {LUMO_LUT_12_16_BAYER, LUMO_I12, 4096, 64, 2048, 32},
        {LUMO_LUT_14_16_BAYER, LUMO_I14, 16384, 64, 512, 32},
        {LUMO_LUT_16_16_BAYER, LUMO_I16, 16384, 64, 384, 32},
        {LUMO_LUT_16_16_FULL_RANGE_BAYER, LUMO_I16, 65536, 64, 384, 32},
    };
    const unsigned sizes[][2] = {{1, 1}, {3, 4}, {37, 5}, {129, 600}};
    uint32_t seed = 5000;
    for (const BayerType& t : types)
        for (unsigned pattern = 1; pattern <= 4; ++pattern)
            for (const auto& size : sizes) {
                SCOPED_TRACE("type " + std::to_string(int(t.type)) + " pattern " + std::to_string(pattern) + " " +
                             std::to_string(size[0]) + "x" + std::to_string(size[1]));
                // Tables R, G, B one after another, then the pattern.
                std::vector<uint16_t> record(3 * size_t(t.entries) + 2);
                std::mt19937 rng(++seed);
                for (size_t i = 0; i < 3 * size_t(t.entries); ++i) record[i] = uint16_t(rng());
                const uint32_t p = pattern;
                std::memcpy(&record[3 * size_t(t.entries)], &p, 4);
                const uint32_t maxSample = t.source == LUMO_I8 ? 255u : 65535u;
                HostImage in = RandomImage(t.source, size[0], size[1], maxSample, ++seed);
                // Puts the largest sample into every image, even the one of a single pixel, so
                // that the last entry of a table is always reached: 65535 masked to 10 bits is
                // 1023.
                in.at(0, 0) = maxSample;
                const std::vector<uint8_t> fused = RunPainted(t.type, in, record.data(), false, nullptr);
                HostImage out;
                const std::vector<uint8_t> gpu = RunPainted(t.type, in, record.data(), true, &out);
                dim3 grid, block;
                ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, nullptr), cudaSuccess);
                EXPECT_EQ(block.x, 32u);
                EXPECT_EQ(block.y, t.blockY);
                EXPECT_EQ(grid.x, CeilDiv(size[0], t.columns));
                EXPECT_EQ(grid.y, CeilDiv(size[1], t.rows));
                ASSERT_EQ(gpu.size(), fused.size());
                const auto at = std::mismatch(gpu.begin(), gpu.end(), fused.begin());
                EXPECT_TRUE(at.first == gpu.end()) << "first differing byte " << (at.first - gpu.begin());
                HostImage expected(LUMO_I16, size[0], size[1]);
                for (unsigned y = 0; y < size[1]; ++y)
                    for (unsigned x = 0; x < size[0]; ++x) {
                        // RGGB, BGGR, GBRG, GRBG: the colour of the site (x, y).
                        static const unsigned kColours[4][4] = {{0, 1, 1, 2}, {2, 1, 1, 0}, {1, 2, 0, 1}, {1, 0, 2, 1}};
                        // The parities of y and x select the site within the 2 x 2 cell, and the
                        // colour number selects the table. With pattern 3, site (1, 0) has index 1
                        // and colour 2, so for 4096 entries its table starts at element 8192.
                        const uint16_t* table = &record[kColours[pattern - 1][(y & 1) * 2 + (x & 1)] * t.entries];
                        const uint32_t v = in.at(x, y);
                        uint32_t e;
                        if (t.type == LUMO_LUT_16_16_BAYER) {
                            const uint32_t i = v >> 2, f = v & 3;
                            // Same arithmetic as the interpolated entry of Types: limiting the
                            // next index to 16383 makes the last knot its own successor.
                            e = (table[i] * (4 - f) + table[std::min(i + 1, 16383u)] * f) >> 2;
                        } else {
                            // Every size in the list is a power of two, so size less one works as
                            // the mask. For the 256- and 65536-entry tables it keeps all the bits
                            // of the sample.
                            e = table[v & (t.entries - 1)];
                        }
                        expected.at(x, y) = e;
                    }
                EXPECT_EQ(FirstDifference(expected, out), "");
            }
}

}  // namespace

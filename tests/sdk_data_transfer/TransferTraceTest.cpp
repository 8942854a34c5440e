// TransferTraceTest.cpp - trace lines of the data-transfer families: headers and argument
// order, memory lines, the handle check after the argument lines, the export's failure
// lines, the mux's input lines after its handle check, and the families' own messages
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TransferTestSupport.h"
#include "lumo/lumoDataTransfer.h"
#include "lumo/lumoMux.h"

namespace {

// Ends the expected text of every finished record; an allocation inside a create call also prints
// it twice, once after the request and once after the result. The thread id differs between runs,
// so the expected texts hold <tid>, <ptr> and <n>, and the text from Read must carry the same
// placeholders. A null pointer stays a literal 0x0, which keeps null and non-null arguments apart.
const std::string kEnd = "thread id: <tid>\n\n";
// The free amount changes from run to run, so only the presence and the place of this line are
// compared. Moving it within a record, for example behind a refusal message, breaks the tests.
const std::string kMemory = "\tavailable memory (CUDA), KB: <n>\n";

// Builds the lines for one surface descriptor, with the maximum size before the current one. The
// format goes in as its number: RGB12 is 13 here, while the argument lines print its name. The
// alignment of 4 is fixed text, so a surface with another alignment would need a further
// parameter.
std::string Block(const char* name, int format, unsigned maxW, unsigned maxH, unsigned maxP, unsigned w, unsigned h,
                  unsigned p) {
    return "\t" + std::string(name) + ":\n\t\tpointer: 0x<ptr>\n\t\tsurface format: " + std::to_string(format) +
           "\n\t\tpitch alignment: 4\n\t\tmax size: width = " + std::to_string(maxW) +
           ", height = " + std::to_string(maxH) + ", pitch = " + std::to_string(maxP) +
           "\n\t\tcurrent size: width = " + std::to_string(w) + ", height = " + std::to_string(h) +
           ", pitch = " + std::to_string(p) + "\n";
}

// The first test logs calls without opening a trace itself, so the base fixture must have one open
// before a test body runs. Tests that want to drop their setup records close that trace and create
// it again on path_.
class TransferTrace : public xfertest::TraceFixture {};

// Follows one component through its whole life and compares the complete trace, so an additional
// line anywhere fails the test as surely as a missing one.
TEST_F(TransferTrace, ImportCreateCopyDestroy) {
    lumoImportFromHostHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ASSERT_EQ(lumoImportFromHostCreate(&handle, LUMO_RGB12, 4, 2, &dst), LUMO_OK);
    // Two rows of 24 bytes, enough for the full width of 4 pixels at 3 channels of 2 bytes. The
    // copy below uses a width of 3, which needs 18 bytes of each row.
    std::vector<uint8_t> image(24 * 2, 3);
    ASSERT_EQ(lumoImportFromHostCopy(handle, image.data(), 3, 24, 2), LUMO_OK);
    EXPECT_EQ(lumoImportFromHostDestroy(handle), LUMO_OK);
    // A wrong handle: header and argument lines, then the status.
    EXPECT_EQ(lumoImportFromDeviceCopy(nullptr, image.data(), 3, 24, 2), LUMO_INVALID_HANDLE);

    // The create record is interrupted by the allocation: request, end mark, result, end mark, and
    // then the remaining create lines. The request of 0.25 KB is 256 bytes, yet the allocated line
    // that follows shows 0. The destination surface has a pitch of 8 for 4 samples of 2 bytes, not
    // the 24 of the caller's interleaved rows.
    const std::string expected =
        "Import from host. Create\n\tsurface format: RGB12\n\tmax width: 4\n\tmax height: 2\n" + kMemory +
        "\tcudaMalloc. Requested size, KB: 0.25\n" + kEnd + "\tcudaMalloc: SUCCESS\n" + kEnd + "\thandle: 0x<ptr>\n" +
        Block("destination buffer", 13, 4, 2, 8, 4, 2, 8) + "\tallocated component memory, KB: 0\n" + kMemory +
        "\tStatus: LUMO_OK\n" + kEnd +
        "Import from host. Copy\n\thandle: 0x<ptr>\n\tsource pointer: 0x<ptr>\n\twidth: 3\n\theight: 2\n"
        "\tpitch: 24\n\tStatus: LUMO_OK\n" +
        kEnd + "Import from host. Destroy\n\thandle: 0x<ptr>\n\tallocated component memory, KB: 0\n" + kMemory +
        "Import from host. Destroyed.\n" + kMemory + "\tStatus: LUMO_OK\n" + kEnd +
        "Import from device. Copy\n\thandle: 0x0\n\tsource pointer: 0x<ptr>\n\twidth: 3\n\theight: 2\n\tpitch: 24\n"
        "\tStatus: LUMO_INVALID_HANDLE\n" +
        kEnd;
    // The whole text is compared, not a prefix, because nothing is logged here beyond the five
    // calls above.
    EXPECT_EQ(Read(), expected);
}

// Each refusal comes after the argument lines and the memory line and before any allocation, so
// the records hold no cudaMalloc and no handle line. Nothing is created, hence nothing needs
// destroying.
TEST_F(TransferTrace, ImportRefusals) {
    lumoImportFromDeviceHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    // The size of 8 by 8 is acceptable, which leaves the format as the ground for refusal. This
    // message starts with a tab, while the two size messages below do not.
    EXPECT_EQ(lumoImportFromDeviceCreate(&handle, LUMO_YCBCR, 8, 8, &dst), LUMO_UNSUPPORTED_SURFACE);
    // 65536 is one above the largest accepted size of 65535. Width and height are exceeded in
    // separate calls because each has its own message.
    EXPECT_EQ(lumoImportFromDeviceCreate(&handle, LUMO_I8, 65536, 8, &dst), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoImportFromDeviceCreate(&handle, LUMO_I8, 8, 65536, &dst), LUMO_INVALID_SIZE);
    const std::string head = "Import from device. Create\n\tsurface format: ";
    EXPECT_EQ(Read(), head + "YCbCr\n\tmax width: 8\n\tmax height: 8\n" + kMemory +
                          "\tUnsupported surface format: YCbCr\n\tStatus: LUMO_UNSUPPORTED_SURFACE\n" + kEnd + head +
                          "I8\n\tmax width: 65536\n\tmax height: 8\n" + kMemory +
                          "MaxWidth exceeds max component width\n\tStatus: LUMO_INVALID_SIZE\n" + kEnd + head +
                          "I8\n\tmax width: 8\n\tmax height: 65536\n" + kMemory +
                          "MaxHeight exceeds max component height\n\tStatus: LUMO_INVALID_SIZE\n" + kEnd);
}

TEST_F(TransferTrace, ExportCopyRecordAndFailureLines) {
    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    // The surface is 8 by 2 with one byte per pixel, so its full row is 8 bytes. The copies below
    // vary width and pitch around that number.
    ASSERT_EQ(lumoImportFromHostCreate(&import, LUMO_I8, 8, 2, &surface), LUMO_OK);
    std::vector<uint8_t> image(16, 1);
    ASSERT_EQ(lumoImportFromHostCopy(import, image.data(), 8, 8, 2), LUMO_OK);
    lumoExportToDeviceHandle_t handle = nullptr;
    lumoSurfaceFormat_t format = LUMO_RGB8;
    ASSERT_EQ(lumoExportToDeviceCreate(&handle, &format, surface), LUMO_OK);
    // Everything so far is of no interest here.
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);
    // Creating the trace again on the same path starts it afresh: the expected text begins with
    // the first export copy, and the import and create records are gone.
    ASSERT_EQ(lumoTraceCreate(path_.c_str()), LUMO_OK);

    xfertest::DeviceBuffer device(64);
    // A channel order is accepted for a one-channel surface too. What matters here is the
    // parameter block in the trace, which names the conversion when a pointer is passed and prints
    // NULL otherwise.
    lumoExportParameters_t bgr{LUMO_CONVERT_BGR};
    EXPECT_EQ(lumoExportToDeviceCopy(handle, device.data(), 8, 8, 2, &bgr), LUMO_OK);
    // A pitch of 7 cannot hold a row of 8 bytes. The call is not refused beforehand but fails in
    // CUDA, so the record has the status twice: first together with the CUDA error, then as the
    // closing status.
    EXPECT_EQ(lumoExportToDeviceCopy(handle, device.data(), 8, 7, 2, nullptr), LUMO_EXECUTION_FAILURE);
    // The width must equal the surface's current width, so even a smaller one is refused: 7
    // against 8. The pitch of 8 would suffice, so it plays no part.
    EXPECT_EQ(lumoExportToDeviceCopy(handle, device.data(), 7, 8, 2, nullptr), LUMO_INVALID_SIZE);
    // Both destroy calls run before Read, so their records follow the copy records in the text.
    EXPECT_EQ(lumoExportToDeviceDestroy(handle), LUMO_OK);
    EXPECT_EQ(lumoImportFromHostDestroy(import), LUMO_OK);

    const std::string source = Block("source buffer", 0, 8, 2, 8, 8, 2, 8);
    const std::string head = "Export to device. Copy\n\thandle: 0x<ptr>\n\tdestination pointer: 0x<ptr>\n";
    const std::string text = Read();
    const std::string expected =
        head + "\twidth: 8\n\theight: 2\n\tpitch: 8\n\texport parameters: 0x<ptr>\n" + source +
        "\tlumoExportParameters_t:\n\t\tconvert: BGR\n\tStatus: LUMO_OK\n" + kEnd + head +
        "\twidth: 8\n\theight: 2\n\tpitch: 7\n\texport parameters: 0x0\n" + source +
        "\tlumoExportParameters_t: NULL\n\tStatus: LUMO_EXECUTION_FAILURE\n\tCUDA Error: 12\n\tFunc Name: true\n"
        "\tStatus: LUMO_EXECUTION_FAILURE\n" +
        kEnd + head + "\twidth: 7\n\theight: 2\n\tpitch: 8\n\texport parameters: 0x0\n" + source +
        "\tlumoExportParameters_t: NULL\nInput width does not match surface width\n\tStatus: LUMO_INVALID_SIZE\n" +
        kEnd;
    // Compares just the beginning, since the destroy records come after it and are not the subject
    // here. A trace that is too short still fails, because substr then returns less than the
    // expected text.
    EXPECT_EQ(text.substr(0, expected.size()), expected);
}

TEST_F(TransferTrace, ExportCreateAndTheHostDestroyOrder) {
    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    ASSERT_EQ(lumoImportFromHostCreate(&import, LUMO_RGB16, 4, 2, &surface), LUMO_OK);
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);
    ASSERT_EQ(lumoTraceCreate(path_.c_str()), LUMO_OK);

    lumoExportToHostHandle_t handle = nullptr;
    // The starting value does not choose the format: the record prints RGB16, the format of the
    // source surface.
    lumoSurfaceFormat_t format = LUMO_I8;
    ASSERT_EQ(lumoExportToHostExclusiveCreate(&handle, &format, surface), LUMO_OK);
    // Zeroed storage gives a handle that is not null but belongs to no component. The trace
    // therefore shows 0x<ptr> for it, unlike the 0x0 of a null handle.
    uint32_t garbage[64] = {0};
    EXPECT_EQ(lumoExportToHostDestroy(reinterpret_cast<lumoExportToHostHandle_t>(garbage)), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoExportToHostDestroy(handle), LUMO_OK);
    EXPECT_EQ(lumoImportFromHostDestroy(import), LUMO_OK);

    // The import's destroy record is in this text as well but lies behind the expected part, so
    // the comparison below stops before it.
    const std::string text = Read();
    // An export create describes the source surface first and prints the memory line after it.
    // There is no destination block, because the output goes to memory that the caller names in
    // each copy.
    const std::string expected =
        "Export to host. Create (exclusive)\n" + Block("source buffer", 14, 4, 2, 8, 4, 2, 8) + kMemory +
        "\tcudaMalloc. Requested size, KB: 0.125\n" + kEnd + "\tcudaMalloc: SUCCESS\n" + kEnd +
        "\thandle: 0x<ptr>\n\tsurface format: RGB16\n\tallocated component memory, KB: 0\n" + kMemory +
        "\tStatus: LUMO_OK\n" + kEnd +
        // The memory line comes before the handle check: a wrong handle shows none.
        "Export to host. Destroy\n\thandle: 0x<ptr>\n" + kMemory + "\tStatus: LUMO_INVALID_HANDLE\n" + kEnd +
        "Export to host. Destroy\n\thandle: 0x<ptr>\n\tallocated component memory, KB: 0\n" + kMemory +
        "Export to host. Destroyed.\n" + kMemory + "\tStatus: LUMO_OK\n" + kEnd;
    EXPECT_EQ(text.substr(0, expected.size()), expected);
}

TEST_F(TransferTrace, MuxLines) {
    lumoImportFromHostHandle_t a = nullptr, b = nullptr;
    lumoDeviceSurfaceBuffer_t *sa = nullptr, *sb = nullptr;
    ASSERT_EQ(lumoImportFromHostCreate(&a, LUMO_I8, 8, 2, &sa), LUMO_OK);
    ASSERT_EQ(lumoImportFromHostCreate(&b, LUMO_I8, 8, 2, &sb), LUMO_OK);
    // A local descriptor that differs from sb only in its maximum pitch, 12 instead of 8. Width,
    // height and format still agree, so the comparison must reach the pitch to refuse it.
    lumoDeviceSurfaceBuffer_t widerPitch = *sb;
    widerPitch.maxPitch = 12;
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);
    ASSERT_EQ(lumoTraceCreate(path_.c_str()), LUMO_OK);

    lumoMuxHandle_t mux = nullptr;
    lumoDeviceSurfaceBuffer_t* out = nullptr;
    // The differing descriptor stands second, and the message names it as [1]: indexes count from
    // zero and the first input serves as the reference.
    std::vector<lumoDeviceSurfaceBuffer_t*> bad = {sa, &widerPitch};
    EXPECT_EQ(lumoMuxCreate(&mux, bad.data(), 2, &out), LUMO_INVALID_FORMAT);
    // The first two entries match, so the null at index 2 is what stops the call. The argument
    // lines still print a line for it, "Buffer: NULL", before the check reports the index.
    std::vector<lumoDeviceSurfaceBuffer_t*> withNull = {sa, sb, nullptr};
    EXPECT_EQ(lumoMuxCreate(&mux, withNull.data(), 3, &out), LUMO_INVALID_VALUE);
    // With no array there is nothing to describe, so the count is followed directly by the memory
    // line. A count of 0 in the next call gives the same shape even though its array exists.
    EXPECT_EQ(lumoMuxCreate(&mux, nullptr, 2, &out), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoMuxCreate(&mux, bad.data(), 0, &out), LUMO_INVALID_VALUE);
    std::vector<lumoDeviceSurfaceBuffer_t*> good = {sa, sb};
    // A successful create logs no cudaMalloc, unlike the imports: the output shows the memory of
    // an input. It prints the memory line twice, before the handle and after the destination
    // block.
    ASSERT_EQ(lumoMuxCreate(&mux, good.data(), 2, &out), LUMO_OK);
    // With a valid handle the inputs are listed before the index is checked, so the refused index
    // 5 appears after both blocks. With the null handle below, the record ends right after the
    // handle line.
    EXPECT_EQ(lumoMuxSelect(mux, 5), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoMuxSelect(nullptr, 1), LUMO_INVALID_HANDLE);
    // The mux goes before the imports, since its output refers to their surfaces. The records of
    // the two import destroys lie behind the compared part.
    EXPECT_EQ(lumoMuxDestroy(mux), LUMO_OK);
    lumoImportFromHostDestroy(a);
    lumoImportFromHostDestroy(b);

    // Both surfaces are I8 and 8 by 2, so one block serves for sa and sb alike.
    const std::string in = Block("Buffer", 0, 8, 2, 8, 8, 2, 8);
    const std::string text = Read();
    const std::string expected =
        "Mux. Create\n\tNumber of inputs: 2\n" + in + Block("Buffer", 0, 8, 2, 12, 8, 2, 8) + kMemory +
        "\tmaxPitch does not match appropriate value from surface buffer  [1]\n\tStatus: LUMO_INVALID_FORMAT\n" + kEnd +
        "Mux. Create\n\tNumber of inputs: 3\n" + in + in + "\tBuffer: NULL\n" + kMemory +
        "\tsrcBuffers[2] has not to be NULL\n\tStatus: LUMO_INVALID_VALUE\n" + kEnd +
        "Mux. Create\n\tNumber of inputs: 2\n" + kMemory +
        "srcBuffers array has not to be NULL\n\tStatus: LUMO_INVALID_VALUE\n" + kEnd +
        "Mux. Create\n\tNumber of inputs: 0\n" + kMemory +
        "NumberOfInputs has to be 1 or greater\n\tStatus: LUMO_INVALID_VALUE\n" + kEnd +
        "Mux. Create\n\tNumber of inputs: 2\n" + in + in + kMemory + "\thandle: 0x<ptr>\n" +
        Block("destination buffer", 0, 8, 2, 8, 8, 2, 8) + kMemory + "\tStatus: LUMO_OK\n" + kEnd +
        "Mux. Select\n\thandle: 0x<ptr>\n\tNumber of inputs: 2\n" + in + in +
        "\tSelected input: 5\nIndex of source buffer is out of range\n\tStatus: LUMO_INVALID_SIZE\n" + kEnd +
        "Mux. Select\n\thandle: 0x0\n\tStatus: LUMO_INVALID_HANDLE\n" + kEnd + "Mux. Destroy\n\thandle: 0x<ptr>\n" +
        kMemory + "Mux. Destroyed.\n" + kMemory + "\tStatus: LUMO_OK\n" + kEnd;
    EXPECT_EQ(text.substr(0, expected.size()), expected);
}

TEST_F(TransferTrace, WrapperAndRawImportLines) {
    xfertest::DeviceBuffer device(64);
    lumoExternalBufferWrapperHandle_t wrapper = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    // A pitch of 18 holds the 16-byte row, and 18 * 2 = 36 bytes fit into the 64. That leaves the
    // alignment on 4 as the one rule broken.
    EXPECT_EQ(lumoExternalBufferWrapperCreate(&wrapper, LUMO_I8, device.data(), 64, 16, 18, 2, &dst),
              LUMO_INVALID_SIZE);
    // 16 * 4 = 64 uses the buffer to its last byte, which is accepted.
    ASSERT_EQ(lumoExternalBufferWrapperCreate(&wrapper, LUMO_I8, device.data(), 64, 16, 16, 4, &dst), LUMO_OK);
    // A width of 17 exceeds both the maximum width and the pitch of 16; the record shows that the
    // maximum width is reported.
    EXPECT_EQ(lumoExternalBufferWrapperCopy(wrapper, 17, 16, 4), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoExternalBufferWrapperDestroy(wrapper), LUMO_OK);

    lumoRawImportFromDeviceHandle_t raw = nullptr;
    // 5 is cast in as a value that the library does not accept. The trace has no name for it and
    // prints "Other", then the refusal follows.
    EXPECT_EQ(lumoRawImportFromDeviceCreate(&raw, static_cast<lumoRawFormat_t>(5), nullptr, 16, 2, &dst),
              LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoRawImportFromDeviceCreate(&raw, LUMO_MONOCHROME_10_BIT_PACKED, nullptr, 15, 2, &dst),
              LUMO_INVALID_VALUE);
    // The unpacked surface takes 2 bytes per sample, so 16 pixels give a pitch of 32, against 24
    // bytes for the same row in packed form.
    ASSERT_EQ(lumoRawImportFromDeviceCreate(&raw, LUMO_MONOCHROME_12_BIT_PACKED, nullptr, 16, 2, &dst), LUMO_OK);
    // 12 pixels of 12 bits take 18 bytes and fit the pitch of 24, so only the rule that the width
    // be a multiple of 8 is broken.
    EXPECT_EQ(lumoRawImportFromDeviceDecode(raw, device.data(), 24, 12, 2), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoRawImportFromDeviceDestroy(raw), LUMO_OK);

    // The common head stops at the maximum width because the pitch comes next here, before the
    // height, following the order of the wrapper's arguments.
    const std::string wrapperHead = "External Buffer Wrapper. Create\n\tsurface format: I8\n\tmax width: 16\n";
    const std::string rawHead = "Raw import from device. Create\n\tRAW format: ";
    // The wrapper's records have no allocation lines, and its destroy has no "Destroyed." line,
    // unlike the raw import, which allocates memory of its own.
    const std::string expected =
        wrapperHead + "\tmax pitch: 18\n\tmax height: 2\n\tbuffer pointer: 0x<ptr>\n\tbuffer size: 64\n" + kMemory +
        "Unsupported image pitch. Image pitch has to be aligned on 4\n\tStatus: LUMO_INVALID_SIZE\n" + kEnd +
        wrapperHead + "\tmax pitch: 16\n\tmax height: 4\n\tbuffer pointer: 0x<ptr>\n\tbuffer size: 64\n" + kMemory +
        "\thandle: 0x<ptr>\n" + Block("destination buffer", 0, 16, 4, 16, 16, 4, 16) + "\tStatus: LUMO_OK\n" + kEnd +
        "External Buffer Wrapper. Copy\n\thandle: 0x<ptr>\n\twidth: 17\n\tpitch: 16\n\theight: 4\n"
        "Surface width greater than MaxWidth\n\tStatus: LUMO_INVALID_SIZE\n" +
        kEnd + "External Buffer Wrapper. Destroy\n\thandle: 0x<ptr>\n" + kMemory + "\tStatus: LUMO_OK\n" + kEnd +
        rawHead + "Other\n\tmax width: 16\n\tmax height: 2\n" + kMemory +
        "Unsupported RAW format\n\tStatus: LUMO_INVALID_VALUE\n" + kEnd + rawHead +
        "Monochrome 10-bit packed\n\tmax width: 15\n\tmax height: 2\n" + kMemory +
        "Unsupported odd image width\n\tStatus: LUMO_INVALID_VALUE\n" + kEnd + rawHead +
        "Monochrome 12-bit packed\n\tmax width: 16\n\tmax height: 2\n" + kMemory +
        "\tcudaMalloc. Requested size, KB: 0.125\n" + kEnd + "\tcudaMalloc: SUCCESS\n" + kEnd + "\thandle: 0x<ptr>\n" +
        Block("destination buffer", 2, 16, 2, 32, 16, 2, 32) + "\tallocated component memory, KB: 0\n" + kMemory +
        "\tStatus: LUMO_OK\n" + kEnd +
        "Raw import from device. Decode\n\thandle: 0x<ptr>\n\tsource buffer: 0x<ptr>\n\tsource buffer pitch: 24\n"
        "\twidth: 12\n\theight: 2\nImage width has to be multiple of 8\n\tStatus: LUMO_INVALID_SIZE\n" +
        kEnd + "Raw import from device. Destroy\n\thandle: 0x<ptr>\n\tallocated component memory, KB: 0\n" + kMemory +
        "Raw import from device. Destroyed.\n" + kMemory + "\tStatus: LUMO_OK\n" + kEnd;
    EXPECT_EQ(Read(), expected);
}

// The refusal texts of the export's source change, the wrapper's buffer change and copy, the
// host raw decode and the mux's four input comparisons, each with its header and argument lines.
TEST_F(TransferTrace, RefusalTexts) {
    // Taking a as the base of 8 by 2 in I8, b differs in width and c in height. The surfaces d and
    // e share one geometry and differ only in format, which the last mux pair needs.
    lumoImportFromHostHandle_t a = nullptr, b = nullptr, c = nullptr, d = nullptr, e = nullptr;
    lumoDeviceSurfaceBuffer_t *sa = nullptr, *sb = nullptr, *sc = nullptr, *sd = nullptr, *se = nullptr;
    ASSERT_EQ(lumoImportFromHostCreate(&a, LUMO_I8, 8, 2, &sa), LUMO_OK);
    ASSERT_EQ(lumoImportFromHostCreate(&b, LUMO_I8, 12, 2, &sb), LUMO_OK);
    ASSERT_EQ(lumoImportFromHostCreate(&c, LUMO_I8, 8, 3, &sc), LUMO_OK);
    ASSERT_EQ(lumoImportFromHostCreate(&d, LUMO_I12, 8, 2, &sd), LUMO_OK);  // the geometry of e
    ASSERT_EQ(lumoImportFromHostCreate(&e, LUMO_I10, 8, 2, &se), LUMO_OK);
    lumoExportToHostHandle_t exporter = nullptr;
    lumoSurfaceFormat_t format = LUMO_I8;
    // The exporter is bound to the 8 by 2 I8 surface, and the source changes below are measured
    // against it.
    ASSERT_EQ(lumoExportToHostCreate(&exporter, &format, sa), LUMO_OK);
    xfertest::DeviceBuffer device(64);
    lumoExternalBufferWrapperHandle_t wrapper = nullptr;
    lumoDeviceSurfaceBuffer_t* wrapped = nullptr;
    ASSERT_EQ(lumoExternalBufferWrapperCreate(&wrapper, LUMO_I8, device.data(), 64, 16, 16, 4, &wrapped), LUMO_OK);
    lumoRawImportFromHostHandle_t raw = nullptr;
    lumoDeviceSurfaceBuffer_t* unpacked = nullptr;
    ASSERT_EQ(lumoRawImportFromHostCreate(&raw, LUMO_MONOCHROME_12_BIT_PACKED, nullptr, 16, 2, &unpacked), LUMO_OK);
    // Restarting the trace drops all of the setup, so the text holds nothing but the refused
    // calls.
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);
    ASSERT_EQ(lumoTraceCreate(path_.c_str()), LUMO_OK);

    EXPECT_EQ(lumoExportToHostChangeSrcBuffer(exporter, sb), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoExportToHostChangeSrcBuffer(exporter, sc), LUMO_INVALID_SIZE);
    // I10 has the same maximum width and height as the exporter's surface, so the call passes both
    // size checks and fails on the format.
    EXPECT_EQ(lumoExportToHostChangeSrcBuffer(exporter, se), LUMO_UNSUPPORTED_SURFACE);
    // The wrapper was created for 16 * 4 = 64 bytes, so 63 is one byte short.
    EXPECT_EQ(lumoExternalBufferWrapperChangeBuffer(wrapper, device.data(), 63), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoExternalBufferWrapperCopy(wrapper, 16, 16, 5), LUMO_INVALID_SIZE);
    // 20 is a multiple of 4, so it satisfies the alignment and is refused for exceeding the
    // maximum of 16.
    EXPECT_EQ(lumoExternalBufferWrapperCopy(wrapper, 16, 20, 4), LUMO_INVALID_SIZE);
    std::vector<uint8_t> packed(64);
    // 15 pixels of 12 bits need 23 bytes and fit the pitch of 24; the odd width alone is at fault.
    EXPECT_EQ(lumoRawImportFromHostDecode(raw, packed.data(), 24, 15, 2), LUMO_INVALID_SIZE);
    lumoMuxHandle_t mux = nullptr;
    lumoDeviceSurfaceBuffer_t* out = nullptr;
    // The last pair does not use sa: its pitch is 8 against 16 for I10, so it would differ in more
    // than the format. With se and sd, both at pitch 16, the format is the one difference.
    const std::vector<std::vector<lumoDeviceSurfaceBuffer_t*>> pairs = {{sa, sb}, {sa, sc}, {se, sd}};
    // The loop copies each pair, so data() gives non-const entries although the outer list is
    // const.
    for (std::vector<lumoDeviceSurfaceBuffer_t*> inputs : pairs) {
        EXPECT_EQ(lumoMuxCreate(&mux, inputs.data(), 2, &out), LUMO_INVALID_FORMAT);
    }

    // Read comes before the destroys, which allows the full comparison below; reading after them
    // would add their records.
    const std::string text = Read();
    const std::string changeHead = "Export to host. Change source buffer\n\thandle: 0x<ptr>\n";
    // Includes the block of sa, the first input of two pairs. The third pair starts with se, so
    // its header is written out separately.
    const std::string muxHead = "Mux. Create\n\tNumber of inputs: 2\n" + Block("Buffer", 0, 8, 2, 8, 8, 2, 8);
    const std::string expected =
        changeHead + Block("source buffer", 0, 12, 2, 12, 12, 2, 12) +
        "Input maxWidth does not match surface maxWidth\n\tStatus: LUMO_INVALID_SIZE\n" + kEnd + changeHead +
        Block("source buffer", 0, 8, 3, 8, 8, 3, 8) +
        "Input maxHeight does not match surface maxHeight\n\tStatus: LUMO_INVALID_SIZE\n" + kEnd + changeHead +
        Block("source buffer", 1, 8, 2, 16, 8, 2, 16) +
        "\tUnsupported surface format: I10\n\tStatus: LUMO_UNSUPPORTED_SURFACE\n" + kEnd +
        "External Buffer Wrapper. Change source buffer\n\thandle: 0x<ptr>\n\tbuffer pointer: 0x<ptr>\n"
        "\tbuffer size: 63\nBuffer size greater than allocated size\n\tStatus: LUMO_INVALID_SIZE\n" +
        kEnd +
        "External Buffer Wrapper. Copy\n\thandle: 0x<ptr>\n\twidth: 16\n\tpitch: 16\n\theight: 5\n"
        "Surface height greater than MaxHeight\n\tStatus: LUMO_INVALID_SIZE\n" +
        kEnd +
        "External Buffer Wrapper. Copy\n\thandle: 0x<ptr>\n\twidth: 16\n\tpitch: 20\n\theight: 4\n"
        "Surface pitch greater than MaxPitch\n\tStatus: LUMO_INVALID_SIZE\n" +
        kEnd +
        "Raw import from host. Decode\n\thandle: 0x<ptr>\n\tsource buffer: 0x<ptr>\n\tsource buffer pitch: 24\n"
        "\twidth: 15\n\theight: 2\nUnsupported odd image width\n\tStatus: LUMO_INVALID_SIZE\n" +
        kEnd + muxHead + Block("Buffer", 0, 12, 2, 12, 12, 2, 12) + kMemory +
        "\tmaxWidth does not match appropriate value from surface buffer  [1]\n\tStatus: LUMO_INVALID_FORMAT\n" + kEnd +
        muxHead + Block("Buffer", 0, 8, 3, 8, 8, 3, 8) + kMemory +
        "\tmaxHeight does not match appropriate value from surface buffer  [1]\n\tStatus: LUMO_INVALID_FORMAT\n" +
        kEnd + "Mux. Create\n\tNumber of inputs: 2\n" + Block("Buffer", 1, 8, 2, 16, 8, 2, 16) +
        Block("Buffer", 2, 8, 2, 16, 8, 2, 16) + kMemory +
        "\tSurface format does not match appropriate value from surface buffer  [1]\n"
        "\tStatus: LUMO_INVALID_FORMAT\n" +
        kEnd;
    EXPECT_EQ(text, expected);

    // The exporter is released before the imports, because it still refers to the surface of a.
    EXPECT_EQ(lumoRawImportFromHostDestroy(raw), LUMO_OK);
    EXPECT_EQ(lumoExternalBufferWrapperDestroy(wrapper), LUMO_OK);
    EXPECT_EQ(lumoExportToHostDestroy(exporter), LUMO_OK);
    for (auto h : {a, b, c, d, e}) EXPECT_EQ(lumoImportFromHostDestroy(h), LUMO_OK);
}

}  // namespace

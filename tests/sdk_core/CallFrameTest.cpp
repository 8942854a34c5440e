// CallFrameTest.cpp - the exported-call frame, traced line by line: Create, work calls,
// size queries and Destroy of a small test family, with their failures
#include <gtest/gtest.h>

#include <cuda_cpu.h>
#include <cuda_kernel.h>

#include <new>
#include <sys/stat.h>
#include <string>

#include "TraceReader.h"
#include "core/CallFrame.h"
#include "core/Checks.h"
#include "core/CudaHelpers.h"
#include "core/MemSpace.h"
#include "core/SdkTrace.h"
#include "core/lumoDeviceSurfaceBuffer.h"

namespace {

using coretest::Mask;
using coretest::ReadFile;

// A component with one I8 destination of its maxima; Transform sets the destination's size.
class TestUnit : public AttachableComponent {
public:
    // The component owns its destination buffer. If Create throws before making it, dst_ is still
    // null and delete does nothing. A caller must not use its copy of the pointer after Destroy.
    ~TestUnit() override { delete dst_; }
    void Create(unsigned maxW, unsigned maxH, lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst,
                BaseTrace* trace) {
        // Runs before anything is allocated, so a width of 4097 raises LUMO_INVALID_SIZE with dst_
        // still null and *dst unwritten.
        CheckSurfaceWidthCompareToMaxAlgorithmWidth(maxW, 4096);
        srcBuffer = src;
        dst_ = new lumoDeviceSurfaceBuffer_t(maxW, maxH, LUMO_I8);
        *dst = dst_;
        BaseComponent::Create(trace);
    }
    // Create sets dst_ before it calls the base Create, so the pointer is in place when this hook
    // registers the surface for allocation.
    void BeforeAllocation() override { RegisterSurface(dst_); }
    void Transform(unsigned w, unsigned h) {
        // Raises something that is not a lumoException, to drive the frame's unknown-error path.
        // It has to come before the size checks, because 13 against a source width of 64 would
        // otherwise end as LUMO_INVALID_SIZE.
        if (w == 13) throw std::bad_alloc();
        // Sizes must equal the source's current size, not just fit into it: 65 and 10 both fail
        // against 64. The destination is resized after both checks pass, so a refused call leaves
        // it as it was.
        CheckInputWidth(w, srcBuffer->width);
        CheckInputHeight(h, srcBuffer->height);
        dst_->SetImageSize(w, h);
    }

private:
    lumoDeviceSurfaceBuffer_t* dst_ = nullptr;
};

struct TestHandle : ComponentHandle<TestUnit> {};

// The frame takes three callbacks: one writes the arguments, one does the work, one writes the
// results. The last runs after a successful create, so it may read *dst, which RequireOut has
// already checked.
lumoStatus_t TestCreate(SdkTrace& t, TestHandle** handle, unsigned maxW, unsigned maxH, lumoDeviceSurfaceBuffer_t* src,
                        lumoDeviceSurfaceBuffer_t** dst) {
    return frame::Create(
        t, "Test unit. Create", handle,
        [&](SdkTrace& tr) {
            tr.Write("max width", maxW);
            tr.Write("max height", maxH);
            tr.Write("source buffer", src);
        },
        [&](TestHandle& h) {
            // A null dst raises LUMO_INVALID_VALUE here, inside the body, so the header and
            // arguments are already in the trace and no component exists yet.
            frame::RequireOut(dst);
            // Stored in the handle before its Create runs, so the handle already reaches the
            // component if that Create throws.
            h.component = new TestUnit();
            h.component->Create(maxW, maxH, src, dst, &t);
        },
        [&](SdkTrace& tr, TestHandle&) { tr.Write("destination buffer", *dst); });
}

lumoStatus_t TestTransform(SdkTrace& t, TestHandle* handle, unsigned w, unsigned h) {
    return frame::Work(
        t, "Test unit. Transform", handle,
        [&](SdkTrace& tr) {
            tr.Write("width", w);
            tr.Write("height", h);
        },
        [&](TestHandle& r) { r.component->Transform(w, h); });
}

lumoStatus_t TestDestroy(SdkTrace& t, TestHandle* handle) { return frame::Destroy(t, "Test unit", handle); }

// A 64 x 32 I8 descriptor with its pointer masked. Width 64 is already a multiple of the pitch
// alignment 4, so the pitch is 64 too. The destination has the same format and sizes and shares
// this text.
const char* const kSource =
    "\t\tpointer: 0x<ptr>\n\t\tsurface format: 0\n\t\tpitch alignment: 4\n"
    "\t\tmax size: width = 64, height = 32, pitch = 64\n\t\tcurrent size: width = 64, height = 32, pitch = 64\n";
const char* const kEnd = "thread id: <tid>\n\n";

class Frame : public coretest::SdkTraceFixture {
protected:
    // Interface synchronization is a process-wide option, and an ASSERT can leave a test early, so
    // the option and pending faults are reset here rather than at the end of a test.
    void TearDown() override {
        globalOptions.SetInterfaceSynchronization(false);
        cudaCpuClearFaults();
        SdkTraceFixture::TearDown();
    }
    // Stops at the block that is closed before the allocation is tried, so a test can append
    // either the success lines or a failure status. The requested size is 64 * 32 = 2048 bytes, or
    // 2 KB.
    std::string CreateLines() const {
        return std::string("Test unit. Create\n\tmax width: 64\n\tmax height: 32\n\tsource buffer:\n") + kSource +
               "\tavailable memory (CUDA), KB: <n>\n\tcudaMalloc. Requested size, KB: 2\n" + kEnd;
    }
    lumoDeviceSurfaceBuffer_t source{64, 32, LUMO_I8};
};

TEST_F(Frame, CreateWorkSizeDestroyGolden) {
    TestHandle* handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ASSERT_EQ(TestCreate(trace, &handle, 64, 32, &source, &dst), LUMO_OK);
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(TestTransform(trace, handle, 64, 32), LUMO_OK);
    unsigned long size = 0;
    // Called between Transform and Destroy, yet it adds nothing to the expected text, as a size
    // query writes no trace.
    EXPECT_EQ(frame::GetSize(handle, &size), LUMO_OK);
    EXPECT_EQ(size, 2048u);
    EXPECT_EQ(TestDestroy(trace, handle), LUMO_OK);

    // Create gives three blocks: up to the allocation, the allocation's outcome, then the results
    // with the status. Transform and Destroy give one block apiece.
    const std::string expected =
        ProductBlock() + CreateLines() + "\tcudaMalloc: SUCCESS\n" + kEnd +
        "\thandle: 0x<ptr>\n\tdestination buffer:\n" + kSource +
        "\tallocated component memory, KB: 2\n\tavailable memory (CUDA), KB: <n>\n\tStatus: LUMO_OK\n" + kEnd +
        "Test unit. Transform\n\thandle: 0x<ptr>\n\twidth: 64\n\theight: 32\n\tStatus: LUMO_OK\n" + kEnd +
        "Test unit. Destroy\n\thandle: 0x<ptr>\n\tallocated component memory, KB: 2\n"
        "\tavailable memory (CUDA), KB: <n>\nTest unit. Destroyed.\n\tavailable memory (CUDA), KB: <n>\n"
        "\tStatus: LUMO_OK\n" +
        kEnd;
    EXPECT_EQ(CloseAndRead(), expected);
}

TEST_F(Frame, FailuresBecomeStatuses) {
    TestHandle* handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ASSERT_EQ(TestCreate(trace, &handle, 64, 32, &source, &dst), LUMO_OK);
    // The create lines go out to the file before it is closed and opened anew, so the expected
    // text below starts with the product block and the first failing call.
    trace.FlushStream();
    lumoTraceClose();
    ASSERT_EQ(lumoTraceCreate(path_.c_str()), LUMO_OK);

    // A wrong signature word: header and arguments, then the status; the component is untouched.
    handle->signature = 0xDEADBEEEu;
    // 10 x 10 would also fail the size checks, so getting LUMO_INVALID_HANDLE shows that the
    // signature is tested before the component is called.
    EXPECT_EQ(TestTransform(trace, handle, 10, 10), LUMO_INVALID_HANDLE);
    EXPECT_EQ(dst->width, 64u);
    unsigned long size = 5;
    EXPECT_EQ(frame::GetSize(handle, &size), LUMO_INVALID_HANDLE);  // no trace line at all
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(TestDestroy(trace, handle), LUMO_INVALID_HANDLE);  // frees nothing
    handle->signature = 0xDEADBEEFu;
    EXPECT_EQ(TestTransform(trace, nullptr, 1, 1), LUMO_INVALID_HANDLE);
    // A foreign exception: 23, traced as "other".
    EXPECT_EQ(TestTransform(trace, handle, 13, 32), LUMO_UNKNOWN_ERROR);
    // A validator's message, then its status.
    EXPECT_EQ(TestTransform(trace, handle, 65, 32), LUMO_INVALID_SIZE);
    EXPECT_EQ(frame::GetSize(handle, nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(TestDestroy(trace, handle), LUMO_OK);

    const std::string transformHead = "Test unit. Transform\n\thandle: 0x<ptr>\n";
    const std::string expected =
        ProductBlock() + transformHead + "\twidth: 10\n\theight: 10\n\tStatus: LUMO_INVALID_HANDLE\n" + kEnd +
        "Test unit. Destroy\n\thandle: 0x<ptr>\n\tStatus: LUMO_INVALID_HANDLE\n" + kEnd +
        "Test unit. Transform\n\thandle: 0x0\n\twidth: 1\n\theight: 1\n\tStatus: LUMO_INVALID_HANDLE\n" + kEnd +
        transformHead + "\twidth: 13\n\theight: 32\n\tStatus: other\n" + kEnd + transformHead +
        "\twidth: 65\n\theight: 32\nInput width does not match surface width\n\tStatus: LUMO_INVALID_SIZE\n" + kEnd;
    const std::string text = CloseAndRead();
    // The final Destroy writes further lines after these, so the comparison covers just the
    // leading part.
    EXPECT_EQ(text.substr(0, expected.size()), expected);
}

TEST_F(Frame, FailedCreateLeavesNothingBehind) {
    // A marker address that is compared but not dereferenced: a failed Create must leave the
    // caller's handle variable as it was.
    TestHandle* const untouched = reinterpret_cast<TestHandle*>(0x1234);
    TestHandle* handle = untouched;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    const size_t bytes = cudaCpuAllocatedBytes();
    // Hits the allocation made inside the component's Create, when the component and its buffer
    // object already exist. The byte count checked below must be back at its earlier value.
    cudaCpuFailNextMalloc(cudaErrorMemoryAllocation);
    EXPECT_EQ(TestCreate(trace, &handle, 64, 32, &source, &dst), LUMO_INSUFFICIENT_DEVICE_MEMORY);
    EXPECT_EQ(handle, untouched);
    EXPECT_EQ(cudaCpuAllocatedBytes(), bytes);
    // Component limit, null out pointers.
    EXPECT_EQ(TestCreate(trace, &handle, 4097, 32, &source, &dst), LUMO_INVALID_SIZE);
    // A null out pointer gives LUMO_INVALID_VALUE in Create, while a null handle passed to a work
    // call gives LUMO_INVALID_HANDLE.
    EXPECT_EQ(TestCreate(trace, nullptr, 64, 32, &source, &dst), LUMO_INVALID_VALUE);
    EXPECT_EQ(TestCreate(trace, &handle, 64, 32, &source, nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(handle, untouched);

    const std::string head = "Test unit. Create\n\tmax width: 64\n\tmax height: 32\n\tsource buffer:\n" +
                             std::string(kSource) + "\tavailable memory (CUDA), KB: <n>\n";
    const std::string expected =
        ProductBlock() + CreateLines() + "\tStatus: LUMO_INSUFFICIENT_DEVICE_MEMORY\n" + kEnd +
        "Test unit. Create\n\tmax width: 4097\n\tmax height: 32\n\tsource buffer:\n" + kSource +
        "\tavailable memory (CUDA), KB: <n>\nMaxWidth exceeds max component width\n\tStatus: LUMO_INVALID_SIZE\n" +
        kEnd + head + "\tStatus: LUMO_INVALID_VALUE\n" + kEnd + head + "\tStatus: LUMO_INVALID_VALUE\n" + kEnd;
    EXPECT_EQ(CloseAndRead(), expected);
}

TEST_F(Frame, FlushModeMakesEveryWriteABlock) {
    ASSERT_EQ(lumoTraceEnableFlush(true), LUMO_OK);
    TestHandle* handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    trace.Write("source buffer", &source);
    ASSERT_EQ(TestCreate(trace, &handle, 64, 32, &source, &dst), LUMO_OK);
    const std::string before = Mask(ReadFile(path_));
    EXPECT_EQ(TestTransform(trace, handle, 64, 32), LUMO_OK);
    // The file growth between the two reads belongs to Transform alone, which is why the second
    // read comes before Destroy.
    const std::string after = Mask(ReadFile(path_));
    EXPECT_EQ(TestDestroy(trace, handle), LUMO_OK);
    const std::string text = CloseAndRead();

    // The product lines still waited in the thread's buffer: they go out with the first
    // write, the descriptor's six lines, as one block.
    const std::string first =
        "Product Name: Brenholt SDK\nProduct Version: 0.19.2.0\n\tsource buffer:\n" + std::string(kSource) + kEnd;
    EXPECT_EQ(before.substr(0, first.size()), first);
    EXPECT_EQ(after.substr(before.size()), std::string("Test unit. Transform\n") + kEnd + "\thandle: 0x<ptr>\n" + kEnd +
                                               "\twidth: 64\n" + kEnd + "\theight: 32\n" + kEnd +
                                               "\tStatus: LUMO_OK\n" + kEnd);
    EXPECT_EQ(coretest::CountBlocks(after) - coretest::CountBlocks(before), 5);
}

struct Nop {
    LUMO_DEVICE void operator()(unsigned, unsigned) const {}
};

TEST_F(Frame, InterfaceSynchronizationReportsDeviceErrors) {
    TestHandle* handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ASSERT_EQ(TestCreate(trace, &handle, 64, 32, &source, &dst), LUMO_OK);
    // The fault strikes while the kernel runs, so the launch below still returns cudaSuccess and
    // the error waits for a synchronization.
    cudaCpuFailNextKernelAsync(cudaErrorLaunchFailure);
    ASSERT_EQ(cudacpu::launchPixels(dim3(1), dim3(8, 8), cudaStreamPerThread, 8, 8, Nop{}), cudaSuccess);
    EXPECT_EQ(TestTransform(trace, handle, 64, 32), LUMO_OK);  // off: returns as soon as queued
    globalOptions.SetInterfaceSynchronization(true);
    // Transform launches nothing itself. The error comes from the earlier kernel and shows up
    // because the frame now waits for the device.
    EXPECT_EQ(TestTransform(trace, handle, 64, 32), LUMO_INTERNAL_ERROR);
    cudaCpuClearFaults();
    (void)cudaDeviceReset();
    EXPECT_EQ(TestTransform(trace, handle, 64, 32), LUMO_OK);
    EXPECT_EQ(TestDestroy(trace, handle), LUMO_OK);
}

// A failing trace file switch turns the trace off but never changes a call's status.
TEST(FrameTraceFailure, TraceFailureIsNeverTheCallsStatus) {
    coretest::TempDir dir;
    const std::string sub = dir.File("gone");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    TraceFile file;
    // Three blocks from Create plus seven from the Transform calls make ten, which fills the first
    // file, so the next block needs a second one.
    file.EnableMultipleFiles(10);
    file.Open((sub + "/trace.txt").c_str());
    SdkTrace local(&file);
    lumoDeviceSurfaceBuffer_t source(64, 32, LUMO_I8);
    TestHandle* handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ASSERT_EQ(TestCreate(local, &handle, 64, 32, &source, &dst), LUMO_OK);  // three blocks
    for (int i = 0; i < 7; ++i) ASSERT_EQ(TestTransform(local, handle, 64, 32), LUMO_OK);
    ASSERT_TRUE(local.IsActive());
    // The folder goes away: the next numbered file cannot be opened.
    unlink((sub + "/trace1.txt").c_str());
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    TestHandle* second = nullptr;
    lumoDeviceSurfaceBuffer_t* dst2 = nullptr;
    EXPECT_EQ(TestCreate(local, &second, 64, 32, &source, &dst2), LUMO_OK);
    EXPECT_NE(second, nullptr);
    EXPECT_FALSE(local.IsActive());
    EXPECT_EQ(TestTransform(local, second, 64, 32), LUMO_OK);
    EXPECT_EQ(TestDestroy(local, second), LUMO_OK);
    EXPECT_EQ(TestDestroy(local, handle), LUMO_OK);
}

}  // namespace

// A failed copy is reported once, as the status of the call that ran into it; the next call's
// launch check does not see that error again.
TEST_F(Frame, FailedCallLeavesNoErrorForTheNextLaunchCheck) {
    TestHandle* handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ASSERT_EQ(TestCreate(trace, &handle, 64, 32, &source, &dst), LUMO_OK);
    unsigned char* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, 64), cudaSuccess);
    unsigned char host[64] = {};
    auto noArgs = [](SdkTrace&) {
    };

    cudaCpuFailNextMemcpy(cudaErrorInvalidValue);
    // A failed copy gives LUMO_EXECUTION_FAILURE, while the launch check raises
    // LUMO_INTERNAL_ERROR, so the two sources can be told apart.
    EXPECT_EQ(frame::Work(trace, "Test unit. Copy", handle, noArgs,
                          [&](TestHandle&) { CopyAsync<unsigned char>(device, host, 64, cudaMemcpyHostToDevice); }),
              LUMO_EXECUTION_FAILURE);
    EXPECT_EQ(frame::Work(trace, "Test unit. Transform", handle, noArgs,
                          [&](TestHandle&) {
                              (void)cudacpu::launchPixels(dim3(1), dim3(8, 8), cudaStreamPerThread, 8, 8, Nop{});
                              // Would raise LUMO_INTERNAL_ERROR if the copy's error were still
                              // pending. The launch result is ignored above because this check
                              // reads the error itself.
                              LogCudaError("Test unit");
                          }),
              LUMO_OK);
    EXPECT_EQ(cudaFree(device), cudaSuccess);
    EXPECT_EQ(TestDestroy(trace, handle), LUMO_OK);
}

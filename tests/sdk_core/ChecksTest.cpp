// ChecksTest.cpp - validators, the exception, the handle check, the launch check and the
// process options
#include <gtest/gtest.h>

#include <cuda_cpu.h>
#include <cuda_kernel.h>
#include <cuda_runtime.h>

#include <functional>
#include <string>

#include "TraceReader.h"
#include "core/Checks.h"
#include "core/CudaHelpers.h"
#include "core/GlobalOptions.h"
#include "core/HandleSignature.h"
#include "core/SdkTrace.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"

namespace {

using coretest::SdkTraceFixture;

// Runs fn; the status it raised, or LUMO_OK.
lumoStatus_t StatusOf(const std::function<void()>& fn) {
    // Only a lumoException becomes a status. Another exception type leaves this function and fails
    // the test, so it cannot pass for an expected status.
    try {
        fn();
    } catch (const lumoException& e) {
        return e.GetStatus();
    }
    return LUMO_OK;
}

struct ValidatorCase {
    const char* name;
    std::function<void()> passes;  // at the limit
    std::function<void()> fails;  // one past it
    lumoStatus_t status;
    const char* message;
};

// The order here is also the order of the messages in the expected trace. The buffer limit of 1 <<
// 40 needs 64 bits, and 0xFFFFFFFF would look like -1 in a signed comparison. An alignment of 0 is
// accepted: height 0 passes and 8 fails, where a plain remainder by 0 would be undefined. For
// pitch, 320 leaves 64 after division by 128. The input checks demand equality, so 639 against 640
// fails just as 481 against 480 does.
const ValidatorCase kValidators[] = {
    {"max width", [] { CheckSurfaceWidthCompareToMaxWidth(100, 100); },
     [] { CheckSurfaceWidthCompareToMaxWidth(101, 100); }, LUMO_INVALID_SIZE, "Surface width greater than MaxWidth"},
    {"max height", [] { CheckSurfaceHeightCompareToMaxHeight(0, 0); },
     [] { CheckSurfaceHeightCompareToMaxHeight(1, 0); }, LUMO_INVALID_SIZE, "Surface height greater than MaxHeight"},
    {"max pitch", [] { CheckSurfacePitchCompareToMaxPitch(4096, 4096); },
     [] { CheckSurfacePitchCompareToMaxPitch(4100, 4096); }, LUMO_INVALID_SIZE, "Surface pitch greater than MaxPitch"},
    {"buffer size", [] { CheckBufferSizeCompareToMaxAllocated(1ull << 40, 1ull << 40); },
     [] { CheckBufferSizeCompareToMaxAllocated((1ull << 40) + 1, 1ull << 40); }, LUMO_INVALID_SIZE,
     "Buffer size greater than allocated size"},
    {"algorithm width", [] { CheckSurfaceWidthCompareToMaxAlgorithmWidth(65535, 65535); },
     [] { CheckSurfaceWidthCompareToMaxAlgorithmWidth(65536, 65535); }, LUMO_INVALID_SIZE,
     "MaxWidth exceeds max component width"},
    {"algorithm height", [] { CheckSurfaceHeightCompareToMaxAlgorithHeight(65535, 65535); },
     [] { CheckSurfaceHeightCompareToMaxAlgorithHeight(0xFFFFFFFFu, 65535); }, LUMO_INVALID_SIZE,
     "MaxHeight exceeds max component height"},
    {"min width", [] { CheckWidthLessComponentMin(64, 64); }, [] { CheckWidthLessComponentMin(63, 64); },
     LUMO_INVALID_VALUE, "Output image width less than minimal width of component"},
    {"min height", [] { CheckHeightLessComponentMin(64, 64); }, [] { CheckHeightLessComponentMin(0, 64); },
     LUMO_INVALID_VALUE, "Output image height less than minimal height of component"},
    {"source max width", [] { CheckComponentMaxWidthAndSrcMaxWidth(1920, 1920); },
     [] { CheckComponentMaxWidthAndSrcMaxWidth(1920, 1921); }, LUMO_INVALID_SIZE,
     "Input maxWidth does not match surface maxWidth"},
    {"source max height", [] { CheckComponentMaxHeightAndSrcMaxHeight(1080, 1080); },
     [] { CheckComponentMaxHeightAndSrcMaxHeight(1081, 1080); }, LUMO_INVALID_SIZE,
     "Input maxHeight does not match surface maxHeight"},
    {"width align", [] { CheckWidthAlign(1920, 4); }, [] { CheckWidthAlign(1921, 4); }, LUMO_INVALID_SIZE,
     "Unsupported image width. Image width has to be aligned on 4"},
    {"pitch align", [] { CheckPitchAlign(256, 128); }, [] { CheckPitchAlign(320, 128); }, LUMO_INVALID_SIZE,
     "Unsupported image pitch. Image pitch has to be aligned on 128"},
    {"height align", [] { CheckHeightAlign(0, 0); }, [] { CheckHeightAlign(8, 0); }, LUMO_INVALID_SIZE,
     "Unsupported image height. Image height has to be aligned on 0"},
    {"input width", [] { CheckInputWidth(640, 640); }, [] { CheckInputWidth(639, 640); }, LUMO_INVALID_SIZE,
     "Input width does not match surface width"},
    {"input height", [] { CheckInputHeight(480, 480); }, [] { CheckInputHeight(481, 480); }, LUMO_INVALID_SIZE,
     "Input height does not match surface height"},
};

using Validators = SdkTraceFixture;

// Each validator passes at its limit, fails one past it with its status and writes exactly
// its message (and nothing when it passes).
TEST_F(Validators, StatusAndMessageOfEach) {
    // The first write to a new trace brings the product lines along. They share one block with the
    // messages, so no thread id line stands between them.
    std::string expected = "Product Name: Brenholt SDK\nProduct Version: 0.19.2.0\n";
    for (const ValidatorCase& c : kValidators) {
        EXPECT_EQ(StatusOf(c.passes), LUMO_OK) << c.name;
        EXPECT_EQ(StatusOf(c.fails), c.status) << c.name;
        expected += std::string(c.message) + "\n";
    }
    trace.FlushStream();
    EXPECT_EQ(CloseAndRead(), expected + "thread id: <tid>\n\n");
}

TEST(Exception, CarriesStatusPlaceAndDeviceError) {
    try {
        lumoException::Throw(LUMO_INVALID_FORMAT, "here", 12);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "VEVORIZ exception");
        // The object was caught as std::exception, which shows its base class. A cast to a
        // reference throws std::bad_cast if the object is of another type, and that fails the test
        // too.
        const auto& l = dynamic_cast<const lumoException&>(e);
        EXPECT_EQ(l.GetStatus(), LUMO_INVALID_FORMAT);
        EXPECT_STREQ(l.GetFile(), "here");
        EXPECT_EQ(l.GetLine(), 12);
        // cudaSuccess and a null function name stand for a failure without a device error;
        // ThrowCuda below fills in both.
        EXPECT_EQ(l.GetCudaError(), cudaSuccess);
        EXPECT_EQ(l.GetCudaFunction(), nullptr);
    }
    try {
        lumoException::ThrowCuda(LUMO_EXECUTION_FAILURE, "there", 3, cudaErrorInvalidValue, "cudaMemcpy2DAsync");
    } catch (const lumoException& e) {
        EXPECT_EQ(e.GetCudaError(), cudaErrorInvalidValue);
        EXPECT_STREQ(e.GetCudaFunction(), "cudaMemcpy2DAsync");
    }
}

struct PlainRecord {
    uint32_t signature;
    void* component;
};
struct Base {
    virtual ~Base() = default;
    int value = 5;
};
// Base comes first and has a virtual function and a member, so the signature is not at the start
// of the object and the check must go through the lumoSignature part. A new object already carries
// the right word, as the first check on it shows.
struct ClassHandle : Base, lumoSignature {};

TEST(HandleCheck, SignatureWordDecides) {
    PlainRecord good{0xDEADBEEFu, nullptr};
    // Differs from the good word in its lowest bit alone (EE against EF), so the whole word has to
    // be compared.
    PlainRecord bad{0xDEADBEEEu, nullptr};
    EXPECT_EQ(StatusOf([&] { CheckHandle(&good); }), LUMO_OK);
    EXPECT_EQ(StatusOf([&] { CheckHandle(&bad); }), LUMO_INVALID_HANDLE);
    EXPECT_EQ(StatusOf([&] { CheckHandle(static_cast<PlainRecord*>(nullptr)); }), LUMO_INVALID_HANDLE);

    // A handle class is checked at its signature part, not at its first word.
    ClassHandle object;
    EXPECT_EQ(StatusOf([&] { CheckHandle(&object); }), LUMO_OK);
    object.signature = 0;
    EXPECT_EQ(StatusOf([&] { CheckHandle(&object); }), LUMO_INVALID_HANDLE);
    // Converting a null derived pointer to its second base gives null again, with no offset added,
    // so a null class handle can still be recognised.
    EXPECT_EQ(StatusOf([&] { CheckHandle(static_cast<ClassHandle*>(nullptr)); }), LUMO_INVALID_HANDLE);
}

struct Nop {
    LUMO_DEVICE void operator()(unsigned, unsigned) const {}
};

// One block of 16 x 16 threads covers the 16 x 16 pixels. The result tells a refused launch from
// one that was accepted and fails later while running.
cudaError_t LaunchNop() { return cudacpu::launchPixels(dim3(1, 1), dim3(16, 16), GetDefaultStream(), 16, 16, Nop{}); }

class LaunchCheck : public SdkTraceFixture {
protected:
    // Kernel trace is process-wide, and an injected fault can outlast a test that ends early.
    // These resets keep later tests from meeting either.
    void TearDown() override {
        globalOptions.SetKernelTrace(false);
        cudaCpuClearFaults();
        (void)cudaDeviceReset();
        SdkTraceFixture::TearDown();
    }
};

TEST_F(LaunchCheck, LaunchFailureIsTracedAndRaised) {
    ASSERT_EQ(LaunchNop(), cudaSuccess);
    EXPECT_EQ(StatusOf([] { LogCudaError("GPUNop"); }), LUMO_OK);

    // This fault hits the launch call itself, unlike the asynchronous one in the next test, so
    // LaunchNop already returns an error. LogCudaError then finds it without being given the
    // result.
    cudaCpuFailNextLaunch(cudaErrorLaunchOutOfResources);
    EXPECT_NE(LaunchNop(), cudaSuccess);
    EXPECT_EQ(StatusOf([] { LogCudaError("GPUNop"); }), LUMO_INTERNAL_ERROR);
    // The error was taken: the next check passes.
    EXPECT_EQ(StatusOf([] { LogCudaError("GPUNop"); }), LUMO_OK);
    trace.FlushStream();
    // The failure message joins the product lines in one block, so the product block is cut off
    // before its own thread id line.
    const std::string expected = ProductBlock().substr(0, ProductBlock().find("thread id")) +
                                 "\tGPUNop failure: " + cudaGetErrorString(cudaErrorLaunchOutOfResources) +
                                 "\n\nthread id: <tid>\n\n";
    EXPECT_EQ(CloseAndRead(), expected);
}

TEST_F(LaunchCheck, KernelTraceCatchesAnErrorRaisedWhileRunning) {
    // Without kernel trace the launch check passes; the error surfaces at a later wait.
    cudaCpuFailNextKernelAsync(cudaErrorLaunchFailure);
    ASSERT_EQ(LaunchNop(), cudaSuccess);
    EXPECT_EQ(StatusOf([] { LogCudaError("late"); }), LUMO_OK);
    EXPECT_NE(cudaDeviceSynchronize(), cudaSuccess);
    // The first error has to be gone before the second half, or the failure expected there could
    // come from it instead.
    cudaCpuClearFaults();
    (void)cudaDeviceReset();

    globalOptions.SetKernelTrace(true);
    cudaCpuFailNextKernelAsync(cudaErrorLaunchFailure);
    ASSERT_EQ(LaunchNop(), cudaSuccess);
    // With kernel trace on, the check waits for the kernel, so the kind of fault that passed above
    // is now raised at the launch it belongs to.
    EXPECT_EQ(StatusOf([] { LogCudaError("traced"); }), LUMO_INTERNAL_ERROR);
}

TEST(StreamGlobal, PerThreadStreamAndItsWait) {
    EXPECT_EQ(GetDefaultStream(), cudaStreamPerThread);
    EXPECT_EQ(StatusOf(DefaultStreamSynchronize), LUMO_OK);
    // Makes the wait itself fail. That is reported as LUMO_EXECUTION_FAILURE with the CUDA error
    // and function name, not as the LUMO_INTERNAL_ERROR of the launch check.
    cudaCpuFailNextStreamSync(cudaErrorLaunchFailure);
    try {
        DefaultStreamSynchronize();
        // Non-fatal, so the fault and the device are still reset after the try block; FAIL would
        // leave the test before that.
        ADD_FAILURE() << "no failure";
    } catch (const lumoException& e) {
        EXPECT_EQ(e.GetStatus(), LUMO_EXECUTION_FAILURE);
        EXPECT_EQ(e.GetCudaError(), cudaErrorLaunchFailure);
        EXPECT_STREQ(e.GetCudaFunction(), "cudaStreamSynchronize");
    }
    cudaCpuClearFaults();
    (void)cudaDeviceReset();
}

TEST(Options, DefaultsInitAndMemoryQuery) {
    GlobalOptions fresh;
    EXPECT_FALSE(fresh.GetInterfaceSynchronization());
    EXPECT_FALSE(fresh.GetKernelTrace());
    EXPECT_EQ(fresh.GetNvmlDevice(), nullptr);
    EXPECT_TRUE(fresh.SetDeviceId(3));

    GlobalOptions source;
    source.SetInterfaceSynchronization(true);
    source.SetKernelTrace(true);
    GlobalOptions target;
    // Both options are on in the source and off by default in the target, so the checks show which
    // of them Init carries over.
    target.Init(&source);
    EXPECT_TRUE(target.GetInterfaceSynchronization());
    EXPECT_FALSE(target.GetKernelTrace());  // kernel trace keeps its own value

    size_t free = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    unsigned long onlyTotal = 0;
    // The query works though no NVML device is set, and a null pointer leaves out the value the
    // caller does not want.
    EXPECT_TRUE(fresh.GetNvmlMemoryInfo(nullptr, &onlyTotal));
    EXPECT_EQ(onlyTotal, total);
}

TEST(Options, SynchronizeOnlyWhenSwitchedOn) {
    GlobalOptions options;
    // Follows the options object rather than a copy of its values, so switching synchronization on
    // below takes effect here. The unbound object has no options to consult and does not wait.
    GlobalMethods methods(&options);
    GlobalMethods unbound(nullptr);
    cudaCpuFailNextKernelAsync(cudaErrorLaunchFailure);
    ASSERT_EQ(LaunchNop(), cudaSuccess);
    EXPECT_EQ(StatusOf([&] { methods.Synchronize(); }), LUMO_OK);  // off: no wait, no error
    EXPECT_EQ(StatusOf([&] { unbound.Synchronize(); }), LUMO_OK);
    options.SetInterfaceSynchronization(true);
    // The failed kernel was launched before the switch; the first wait that really happens reports
    // it.
    EXPECT_EQ(StatusOf([&] { methods.Synchronize(); }), LUMO_INTERNAL_ERROR);
    cudaCpuClearFaults();
    (void)cudaDeviceReset();
    EXPECT_EQ(StatusOf([&] { methods.Synchronize(); }), LUMO_OK);
}

TEST(Globals, ParametersRecordAndTraceBinding) {
    EXPECT_EQ(sdkParameters.signature, 0xDEADBEEFu);
    // The cast makes both sides BaseTrace pointers, so the comparison is against the BaseTrace
    // part of the global trace.
    EXPECT_EQ(GetBaseTrace(), static_cast<BaseTrace*>(&trace));
    EXPECT_EQ(trace.GetTraceFile(), &traceFile);
    EXPECT_EQ(globalMethods.GetOptions(), &globalOptions);
}

}  // namespace

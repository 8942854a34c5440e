// gpu_start_check.cpp - starts against the GPU libbrenholt_sdk and checks the device query: with no
// usable CUDA device (no GPU or no driver, as on the build machines) the SDK answers
// LUMO_INVALID_DEVICE and lists nothing; with one it initialises device 0. Exit status 0 when the
// answers agree with what the CUDA runtime itself reports.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include <cuda_runtime.h>

#include "lumoSDK.h"

namespace {

int failures = 0;

void Expect(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

}  // namespace

int main() {
    // The SDK in this process is the GPU build, on the toolkit's runtime.
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<void*>(&lumoInit), &info) != 0 && info.dli_fname != nullptr;
    std::printf("libbrenholt_sdk: %s\n", found ? info.dli_fname : "(unknown)");
    Expect(found && std::strstr(info.dli_fname, "/gpu/lib/libbrenholt_sdk") != nullptr, "the SDK is the GPU build");
    int runtime = 0;
    Expect(cudaRuntimeGetVersion(&runtime) == cudaSuccess && runtime >= 11000, "the CUDA runtime answers");
    std::printf("CUDA runtime %d.%d\n", runtime / 1000, (runtime % 1000) / 10);

    int count = 0;
    const cudaError_t query = cudaGetDeviceCount(&count);
    std::printf("cudaGetDeviceCount: %s, %d device(s)\n", cudaGetErrorName(query), query == cudaSuccess ? count : 0);
    const bool devices = query == cudaSuccess && count > 0;

    lumoDeviceProperty_t* list = nullptr;
    int listed = -1;
    const lumoStatus_t got = lumoGetDevices(&list, &listed);
    const lumoStatus_t init = lumoInit(1u, false);
    std::printf("lumoGetDevices: %d (%d listed), lumoInit: %d\n", int(got), listed, int(init));
    if (devices) {
        Expect(got == LUMO_OK && listed == count && list != nullptr, "the SDK lists the devices");
        Expect(init == LUMO_OK, "the SDK initialises device 0");
    } else {
        Expect(got == LUMO_INVALID_DEVICE && listed == 0, "the SDK lists no device");
        Expect(init == LUMO_INVALID_DEVICE, "the SDK refuses to initialise without a device");
    }
    std::printf("%s\n", failures == 0 ? "start check passed" : "start check FAILED");
    return failures == 0 ? 0 : 1;
}

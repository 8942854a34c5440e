// gpu_start_check.cpp - starts against the GPU libbrenholt_sdk and checks the device query: with no
// usable CUDA device (no GPU or no driver, as on the build machines) the SDK answers
// LUMO_INVALID_DEVICE and lists nothing; with one it initialises device 0. Then it loads the NPP
// plug-ins of the GPU build beside the SDK and the build's NPP (the toolkit's, or the project's stand-in
// built for the device), every symbol bound at load, and finds their entry points; likewise the JPEG 2000
// encoder, decoder and wrapper, which bind to the SDK's record. The stand-in defines
// no name of the CUDA runtime, and its conversion answers as the device query does: BT.601 luma on a
// device, the kernel error status without one. Last it starts the GPU quorvex_cli: the dynamic loader
// must find the GPU SDK and the CUDA runtime for it and nothing of the CPU device layer; without a
// device the program says so and ends with its failure status (never a signal), its settings file
// untouched; with one it serves until SIGTERM ends it cleanly. Exit status 0 when the answers agree
// with what the CUDA runtime itself reports and the plug-ins load.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <cuda_runtime.h>
#include <nvml.h>

#include "lumoSDK.h"

namespace {

int failures = 0;

void Expect(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

// The names of the symbols a shared object takes from the process (undefined, not weak) or, with
// `defined`, those it gives, from its dynamic symbol table.
std::vector<std::string> DynamicSymbols(const std::string& path, bool defined) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    if (data.size() < sizeof(Elf64_Ehdr)) return names;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(data.data());
    if (header->e_shoff + size_t(header->e_shnum) * sizeof(Elf64_Shdr) > data.size()) return names;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(data.data() + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM || sections[i].sh_link >= header->e_shnum) continue;
        const Elf64_Shdr& strings = sections[sections[i].sh_link];
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(data.data() + sections[i].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
            const Elf64_Sym& sym = symbols[k];
            if ((sym.st_shndx == SHN_UNDEF) == defined || sym.st_name == 0) continue;
            if (!defined && ELF64_ST_BIND(sym.st_info) == STB_WEAK) continue;
            names.emplace_back(data.data() + strings.sh_offset + sym.st_name);
        }
    }
    return names;
}

#if QUORVEX_GPU_NPP_STANDIN
// NPP's interleaved RGB to planar YCbCr, as the stand-in exports it.
struct NppSize {
    int width;
    int height;
};
using RgbToYCbCr = int (*)(const unsigned char* src, int srcStep, unsigned char* dst[3], int dstStep, NppSize roi);

void CheckNppStandin(bool devices) {
    Dl_info info{};
    void* fn = dlsym(RTLD_DEFAULT, "nppiRGBToYCbCr_8u_C3P3R");
    const bool found = fn != nullptr && dladdr(fn, &info) != 0 && info.dli_fname != nullptr;
    std::printf("NPP: %s\n", found ? info.dli_fname : "(not in the process)");
    Expect(found && std::strstr(info.dli_fname, "/gpu/lib/libbrenholt_npp_standin_gpu") != nullptr,
           "NPP is the stand-in built for the device");
    if (!found) return;
    unsigned runtimeNames = 0;
    for (const std::string& symbol : DynamicSymbols(info.dli_fname, true))
        if (symbol.compare(0, 4, "cuda") == 0 || symbol.compare(0, 6, "__cuda") == 0) {
            ++runtimeNames;
            std::printf("  defines %s\n", symbol.c_str());
        }
    Expect(runtimeNames == 0, "the stand-in defines no name of the CUDA runtime");

    // Two pixels, black and white: luma 16 and 235 (0.859 of 255 plus 16).
    const auto convert = reinterpret_cast<RgbToYCbCr>(fn);
    const unsigned char rgb[6] = {0, 0, 0, 255, 255, 255};
    unsigned char* device = nullptr;
    if (!devices) {
        // Memory the stand-in cannot reach on a device: refused with the kernel error status.
        unsigned char y[2], cb[2], cr[2];
        unsigned char* planes[3] = {y, cb, cr};
        const int status = convert(rgb, 6, planes, 2, {2, 1});
        std::printf("nppiRGBToYCbCr_8u_C3P3R without a device: %d\n", status);
        Expect(status == -1000, "the stand-in reports no device with the kernel error status");
        return;
    }
    if (cudaMalloc(reinterpret_cast<void**>(&device), 12) != cudaSuccess) {
        Expect(false, "device memory for the stand-in's conversion");
        return;
    }
    unsigned char* planes[3] = {device + 6, device + 8, device + 10};
    cudaMemcpy(device, rgb, 6, cudaMemcpyHostToDevice);
    const int status = convert(device, 6, planes, 2, {2, 1});
    unsigned char out[6] = {};
    cudaMemcpy(out, device + 6, 6, cudaMemcpyDeviceToHost);
    cudaFree(device);
    std::printf("nppiRGBToYCbCr_8u_C3P3R on device 0: %d, luma %d %d, chroma %d %d\n", status, out[0], out[1], out[2],
                out[4]);
    Expect(status == 0 && out[0] == 16 && out[1] == 235 && out[2] == 128 && out[3] == 128 && out[4] == 128 &&
               out[5] == 128,
           "the stand-in converts on the device");
}
#endif

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A run of the program: its output (stdout and stderr together) and how it ended.
struct Run {
    std::string output;
    bool started = false;
    bool timedOut = false;
    int status = 0;  // as waitpid gives it
};

// Starts `argv` in `folder` with `environment` added; sends SIGTERM once `stopAt` appears in the
// output (when given) and kills the program when it has not ended within the time allowed.
Run Start(const std::vector<std::string>& argv, const std::string& folder, const std::vector<std::string>& environment,
          const char* stopAt = nullptr) {
    Run run;
    // Everything the child needs is made before the fork: after it, the child only calls what is
    // safe in a copy of a threaded process.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) variables.push_back(*variable);
    for (const std::string& variable : environment) variables.push_back(const_cast<char*>(variable.c_str()));
    variables.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return run;
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        if (chdir(folder.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), variables.data());
        _exit(127);
    }
    run.started = true;
    close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool stopped = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;  // the program (and every child of it) closed its output
        run.output.append(buffer, size_t(got));
        if (stopAt != nullptr && !stopped && Contains(run.output, stopAt)) {
            kill(pid, SIGTERM);
            stopped = true;
        }
    }
    close(out[0]);
    waitpid(pid, &run.status, 0);
    return run;
}

// A TCP port nobody listens on now.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 18000 + int(getpid() % 1000);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// The GPU quorvex_cli, as the dynamic loader sees it and started once.
void CheckProgram(bool devices) {
    const std::string program = QUORVEX_GPU_CLI;
    std::printf("quorvex_cli: %s\n", program.c_str());
    char folderTemplate[] = "/tmp/gpu_start_check.XXXXXX";
    const char* folder = mkdtemp(folderTemplate);
    Expect(folder != nullptr, "a scratch folder");
    if (folder == nullptr) return;

    // The loader's list of what the program needs (it runs nothing of the program).
    const Run loaded = Start({program}, folder, {"LD_TRACE_LOADED_OBJECTS=1"});
    std::istringstream lines(loaded.output);
    std::string sdk, cudart, filter, cpuLayer;
    for (std::string line; std::getline(lines, line);) {
        if (Contains(line, "libbrenholt_sdk.so")) sdk = line;
        if (Contains(line, "libcudart.so")) cudart = line;
        if (Contains(line, "libbrenholt_nppFilter.so")) filter = line;
        if (Contains(line, "libcuda_cpu") || Contains(line, "libnpp_cpu") || Contains(line, "libnvml_cpu") ||
            Contains(line, "not found"))
            cpuLayer += line + "\n";
    }
    std::printf("%s\n%s\n%s\n%s", sdk.c_str(), cudart.c_str(), filter.c_str(), cpuLayer.c_str());
    Expect(loaded.started && WIFEXITED(loaded.status) && WEXITSTATUS(loaded.status) == 0,
           "the loader resolves the program's libraries");
    Expect(Contains(sdk, "/gpu/lib/libbrenholt_sdk.so"), "the program loads the GPU libbrenholt_sdk");
    Expect(!cudart.empty(), "the program loads the CUDA runtime");
    Expect(Contains(filter, "/gpu/lib/libbrenholt_nppFilter.so"), "the program loads the GPU NPP filter plug-in");
    Expect(cpuLayer.empty(), "nothing of the CPU device layer is loaded, every library is found");

    // Its settings: a port of its own, and a key the program leaves as it is.
    const std::string settingsPath = std::string(folder) + "/settings.json";
    const std::string settings =
        "{\n    \"local_port\": " + std::to_string(FreePort()) + ",\n    \"cameraID\": \"\"\n}\n";
    std::ofstream(settingsPath, std::ios::binary) << settings;
    const Run run = Start({program, "-c", settingsPath}, folder, {}, "--- Server started on port");
    std::printf("quorvex_cli said:\n%s", run.output.c_str());
    Expect(run.started && !run.timedOut, "the program ends in time");
    if (!devices) {
        Expect(Contains(run.output, "Device not found") && Contains(run.output, "Server can not be started"),
               "without a device the program says so and serves nothing");
        Expect(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 255,
               "without a device the program ends with its failure status, not a signal");
        Expect(ReadFile(settingsPath) == settings, "the settings file is untouched");
    } else {
        Expect(Contains(run.output, "--- Server started on port"), "with a device the program serves");
        Expect(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0, "SIGTERM ends the server cleanly");
    }
    std::remove(settingsPath.c_str());
    // What else the program wrote there (none without a device).
    const std::string command = std::string("rm -rf '") + folder + "'";
    (void)!std::system(command.c_str());
}

// The JPEG 2000 libraries of the GPU build (the encoder, the decoder, then the wrapper that binds to
// both), loaded beside the SDK with every symbol bound at load, and bound to the SDK's record through
// their entry points.
void CheckJ2kLibraries() {
    vevoRizParameters* record = nullptr;
    const lumoStatus_t got = lumoGetSdkParametersHandle(&record);
    std::printf("lumoGetSdkParametersHandle: %d\n", int(got));
    Expect(got == LUMO_OK && record != nullptr, "the SDK hands out its parameters record");
    struct Library {
        const char* path;
        const char* entries[2];
    };
    const Library libraries[] = {
        {QUORVEX_GPU_J2K_ENCODER, {"lumoEncoderJ2kLibraryInit", nullptr}},
        {QUORVEX_GPU_J2K_DECODER, {"lumoDecoderJ2kLibraryInit", nullptr}},
        {QUORVEX_GPU_J2K_WRAPPER, {"lumoJ2kEncoderFfmpegWrapperLibraryInit", "lumoJ2kDecoderFfmpegWrapperLibraryInit"}},
    };
    using Init = lumoStatus_t (*)(vevoRizParameters*);
    for (const Library& library : libraries) {
        const std::string path = library.path;
        const std::string name = path.substr(path.rfind('/') + 1);
        // Global, so the wrapper finds the codecs' functions in the process.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        std::printf("%s: %s\n", name.c_str(), handle != nullptr ? "loaded" : dlerror());
        if (handle == nullptr) {
            for (const std::string& symbol : DynamicSymbols(path, false))
                if (dlsym(RTLD_DEFAULT, symbol.c_str()) == nullptr)
                    std::printf("  not in the process: %s\n", symbol.c_str());
        }
        Expect(handle != nullptr && path.find("/gpu/lib/") != std::string::npos, "the JPEG 2000 library loads");
        if (handle == nullptr) continue;
        for (const char* entry : library.entries) {
            if (entry == nullptr) continue;
            const auto init = reinterpret_cast<Init>(dlsym(handle, entry));
            const lumoStatus_t bound = init != nullptr && record != nullptr ? init(record) : LUMO_INVALID_HANDLE;
            std::printf("  %s: %d\n", entry, int(bound));
            Expect(bound == LUMO_OK, "the JPEG 2000 library binds to the GPU SDK");
        }
    }
}

// The program's NVML: where it is the stand-in on the CUDA runtime, one device per CUDA device.
void CheckNvml(int devices) {
    const nvmlReturn_t init = nvmlInit_v2();
    unsigned count = 0;
    const nvmlReturn_t counted = init == NVML_SUCCESS ? nvmlDeviceGetCount_v2(&count) : init;
    std::printf("NVML: %s, %u device(s)\n", nvmlErrorString(counted), count);
#if QUORVEX_GPU_NVML_STANDIN
    Expect(init == NVML_SUCCESS && counted == NVML_SUCCESS && count == unsigned(devices),
           "the NVML stand-in counts the CUDA runtime's devices");
    nvmlDevice_t device = nullptr;
    Expect(nvmlDeviceGetHandleByIndex_v2(count, &device) == NVML_ERROR_INVALID_ARGUMENT,
           "the NVML stand-in refuses an index past its devices");
#else
    (void)devices;
#endif
    if (init == NVML_SUCCESS) nvmlShutdown();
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

#if QUORVEX_GPU_NPP_STANDIN
    CheckNppStandin(devices);
#endif

    // The plug-ins: gpu/lib/libbrenholt_npp*.so of this build.
    const std::string plugins = QUORVEX_GPU_PLUGINS;
    size_t begin = 0;
    while (begin < plugins.size()) {
        size_t end = plugins.find(':', begin);
        if (end == std::string::npos) end = plugins.size();
        const std::string path = plugins.substr(begin, end - begin);
        begin = end + 1;
        const std::string name = path.substr(path.rfind('/') + 1);
        // libbrenholt_nppFilter.so: its entry point lumoNppFilterLibraryInit.
        std::string stem = name.substr(12, name.size() - 15);
        stem[0] = char(stem[0] - 'a' + 'A');
        const std::string entry = "lumo" + stem + "LibraryInit";
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        std::printf("%s: %s\n", name.c_str(), handle != nullptr ? "loaded" : dlerror());
        if (handle == nullptr) {
            // What the process lacks, by name.
            for (const std::string& symbol : DynamicSymbols(path, false))
                if (dlsym(RTLD_DEFAULT, symbol.c_str()) == nullptr)
                    std::printf("  not in the process: %s\n", symbol.c_str());
        }
        Expect(handle != nullptr && std::strstr(path.c_str(), "/gpu/lib/") != nullptr, "the plug-in loads");
        Expect(handle != nullptr && dlsym(handle, entry.c_str()) != nullptr, "the plug-in has its entry point");
        if (handle != nullptr) dlclose(handle);
    }

    CheckJ2kLibraries();
    CheckNvml(devices ? count : 0);
    CheckProgram(devices);

    std::printf("%s\n", failures == 0 ? "start check passed" : "start check FAILED");
    return failures == 0 ? 0 : 1;
}

// gpu_start_check.cpp - starts against the GPU libbrenholt_sdk and checks the device query: with no
// usable CUDA device (no GPU or no driver, as on the build machines) the SDK answers
// LUMO_INVALID_DEVICE and lists nothing; with one it initialises device 0. Then it loads the NPP
// plug-ins of the GPU build beside the SDK (every symbol bound at load) and finds their entry points,
// where the build has an NPP for the device in the process; without one it names what keeps them
// from loading. Exit status 0 when the answers agree with what the CUDA runtime itself reports and
// the plug-ins load.
#include <dlfcn.h>
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <cuda_runtime.h>

#include "lumoSDK.h"

namespace {

int failures = 0;

void Expect(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

// The names of the symbols a shared object takes from the process (undefined, not weak), from its
// dynamic symbol table.
std::vector<std::string> UndefinedSymbols(const std::string& path) {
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
            if (sym.st_shndx != SHN_UNDEF || sym.st_name == 0 || ELF64_ST_BIND(sym.st_info) == STB_WEAK) continue;
            names.emplace_back(data.data() + strings.sh_offset + sym.st_name);
        }
    }
    return names;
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
        const char* error = handle == nullptr ? dlerror() : nullptr;
        if (QUORVEX_GPU_NPP_IN_PROCESS) {
            std::printf("%s: %s\n", name.c_str(), handle != nullptr ? "loaded" : error);
            Expect(handle != nullptr && std::strstr(path.c_str(), "/gpu/lib/") != nullptr, "the plug-in loads");
            Expect(handle != nullptr && dlsym(handle, entry.c_str()) != nullptr, "the plug-in has its entry point");
        } else {
            // No NPP for the device here: the plug-in is built, and every symbol it takes from the
            // process but NPP's functions is there (the SDK, the CUDA runtime, the C and C++ runtimes).
            std::printf("%s: built; not loaded without an NPP for the device (%s)\n", name.c_str(),
                        handle != nullptr ? "loaded" : error);
            const std::vector<std::string> wanted = UndefinedSymbols(path);
            unsigned npp = 0, missing = 0;
            for (const std::string& symbol : wanted) {
                if (symbol.compare(0, 3, "npp") == 0) {
                    ++npp;
                } else if (dlsym(RTLD_DEFAULT, symbol.c_str()) == nullptr) {
                    ++missing;
                    std::printf("  not in the process: %s\n", symbol.c_str());
                }
            }
            std::printf("  %zu symbols from the process, %u of them NPP functions\n", wanted.size(), npp);
            Expect(!wanted.empty() && npp > 0 && missing == 0, "the plug-in lacks nothing but NPP");
        }
        if (handle != nullptr) dlclose(handle);
    }

    std::printf("%s\n", failures == 0 ? "start check passed" : "start check FAILED");
    return failures == 0 ? 0 : 1;
}

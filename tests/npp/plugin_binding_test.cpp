// plugin_binding_test.cpp - a host that loads the SDK, the device runtime and NPP by hand and
// then the plug-ins, as an outside program would: the binding record, the trace lines each
// library writes through its own trace object into the SDK's one file
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

using Status = int;
using InitFn = Status (*)(void*);
using ParamsFn = Status (*)(void**);
using TraceFn = Status (*)(const char*);
using CloseFn = Status (*)();
using DestroyFn = Status (*)(void*);

std::string Lib(const char* name) { return std::string(QUORVEX_LIB_DIR) + "/" + name; }

void* Load(const char* name, int flags) {
    void* h = dlopen(Lib(name).c_str(), flags);
    EXPECT_NE(h, nullptr) << name << ": " << dlerror();
    return h;
}

template <class F>
F Sym(void* lib, const char* name) {
    void* s = dlsym(lib, name);
    EXPECT_NE(s, nullptr) << name;
    return reinterpret_cast<F>(s);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

TEST(PluginBinding, LibrariesBindToTheSdkLoadedFirst) {
    void* cuda = Load("libcuda_cpu.so", RTLD_NOW | RTLD_GLOBAL);
    void* npp = Load("libnpp_cpu.so", RTLD_NOW | RTLD_GLOBAL);
    void* sdk = Load("libbrenholt_sdk.so", RTLD_NOW | RTLD_GLOBAL);
    ASSERT_TRUE(cuda && npp && sdk);
    void* filter = Load("libbrenholt_nppFilter.so", RTLD_NOW | RTLD_LOCAL);
    void* rotate = Load("libbrenholt_nppRotate.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(filter && rotate);

    testsupport::TempDir dir;
    const std::string path = dir.File("trace.txt");
    ASSERT_EQ(Sym<TraceFn>(sdk, "lumoTraceCreate")(path.c_str()), 0);
    void* record = nullptr;
    ASSERT_EQ(Sym<ParamsFn>(sdk, "lumoGetSdkParametersHandle")(&record), 0);

    // A record without the signature: refused, nothing traced.
    uint32_t bogus[6] = {0xBADBEEF, 0, 0, 0, 0, 0};
    EXPECT_EQ(Sym<InitFn>(filter, "lumoNppFilterLibraryInit")(bogus), 6);
    EXPECT_EQ(Sym<InitFn>(filter, "lumoNppFilterLibraryInit")(nullptr), 6);
    // Before binding, calls work and trace nothing.
    EXPECT_EQ(Sym<DestroyFn>(rotate, "lumoNppRotateDestroy")(nullptr), 6);

    EXPECT_EQ(Sym<InitFn>(filter, "lumoNppFilterLibraryInit")(record), 0);
    EXPECT_EQ(Sym<InitFn>(rotate, "lumoNppRotateLibraryInit")(record), 0);
    EXPECT_EQ(Sym<DestroyFn>(filter, "lumoNppFilterDestroy")(nullptr), 6);
    EXPECT_EQ(Sym<DestroyFn>(rotate, "lumoNppRotateDestroy")(nullptr), 6);
    ASSERT_EQ(Sym<CloseFn>(sdk, "lumoTraceClose")(), 0);

    const std::string text = ReadFile(path);
    EXPECT_EQ(text.find("NPP Rotate. Destroy\n\thandle: 0x0\n\tStatus"), text.rfind("NPP Rotate. Destroy\n"))
        << "the call made before binding left no line";
    for (const char* line :
         {"Library Name: NPP Filters\nLibrary Version: 1.0.1.1\nProduct Version: 0.19.2.0\n",
          "Library Name: NPP Rotate\nLibrary Version: 1.0.1.0\nProduct Version: 0.19.2.0\n",
          "NPP Image filter. Destroy\n\thandle: 0x0\n\tStatus: ", "NPP Rotate. Destroy\n\thandle: 0x0\n\tStatus: "})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // Nothing of the refused record reached the file before the first good binding.
    EXPECT_LT(text.find("Library Name: NPP Filters"), text.find("NPP Image filter. Destroy"));
    EXPECT_EQ(text.find("Library Name"), text.find("Library Name: NPP Filters"));
}

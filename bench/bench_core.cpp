// bench_core.cpp - the SDK call frame's own cost: a small traced call with the trace off and
// on, a component's create/destroy, and single trace lines (calls per second)
#include "bench_common.h"

#include <cstdio>
#include <string>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/CallFrame.h"
#include "core/Checks.h"
#include "core/SdkTrace.h"
#include "core/TraceFile.h"
#include "core/lumoDeviceSurfaceBuffer.h"

namespace {

// A component whose work call only checks and sets its destination's size.
class SizeOnly : public AttachableComponent {
public:
    ~SizeOnly() override { delete dst_; }
    void Create(lumoDeviceSurfaceBuffer_t* src, BaseTrace* trace) {
        srcBuffer = src;
        dst_ = new lumoDeviceSurfaceBuffer_t(src);
        BaseComponent::Create(trace);
    }
    void BeforeAllocation() override { RegisterSurface(dst_); }
    void Transform(unsigned w, unsigned h) {
        CheckInputWidth(w, srcBuffer->width);
        CheckInputHeight(h, srcBuffer->height);
        dst_->SetImageSize(w, h);
    }
    lumoDeviceSurfaceBuffer_t* Destination() const { return dst_; }

private:
    lumoDeviceSurfaceBuffer_t* dst_ = nullptr;
};

struct SizeOnlyHandle : ComponentHandle<SizeOnly> {};

lumoStatus_t Transform(SdkTrace& t, SizeOnlyHandle* handle, unsigned w, unsigned h) {
    return frame::Work(
        t, "Bench. Transform", handle,
        [&](SdkTrace& tr) {
            tr.Write("width", w);
            tr.Write("height", h);
        },
        [&](SizeOnlyHandle& r) { r.component->Transform(w, h); });
}

// A trace of its own in a temp folder; cyclic files bound what the "on" cases write.
class BenchTrace {
public:
    explicit BenchTrace(bool on) {
        char pattern[] = "/tmp/bench_core_XXXXXX";
        if (mkdtemp(pattern) != nullptr) dir_ = pattern;
        if (on && !dir_.empty()) {
            file_.EnableCyclicFiles(100000, 2);
            file_.Open((dir_ + "/trace.txt").c_str());
        }
    }
    ~BenchTrace() {
        file_.Close();
        if (dir_.empty()) return;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") unlink((dir_ + "/" + name).c_str());
            }
            closedir(d);
        }
        rmdir(dir_.c_str());
    }
    SdkTrace& Trace() { return trace_; }

private:
    std::string dir_;
    TraceFile file_;
    SdkTrace trace_{&file_};
};

void BM_Core_WorkCall(benchmark::State& state) {
    BenchTrace bt(state.range(0) != 0);
    SdkTrace& t = bt.Trace();
    lumoDeviceSurfaceBuffer_t source(bench::kFrameWidth, bench::kFrameHeight, LUMO_I16);
    auto* handle = new SizeOnlyHandle();
    handle->component = new SizeOnly();
    handle->component->Create(&source, &t);
    for (auto _ : state) {
        if (Transform(t, handle, bench::kFrameWidth, bench::kFrameHeight) != LUMO_OK) {
            state.SkipWithError("call failed");
            break;
        }
    }
    delete handle;
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) != 0 ? "trace on" : "trace off");
}
BENCHMARK(BM_Core_WorkCall)->Arg(0)->Arg(1);

void BM_Core_CreateDestroy(benchmark::State& state) {
    BenchTrace bt(false);
    SdkTrace& t = bt.Trace();
    lumoDeviceSurfaceBuffer_t source(bench::kFrameWidth, bench::kFrameHeight, LUMO_I16);
    for (auto _ : state) {
        SizeOnlyHandle* handle = nullptr;
        const lumoStatus_t created = frame::Create(
            t, "Bench. Create", &handle, [&](SdkTrace& tr) { tr.Write("source buffer", &source); },
            [&](SizeOnlyHandle& h) {
                h.component = new SizeOnly();
                h.component->Create(&source, &t);
            },
            [&](SdkTrace& tr, SizeOnlyHandle& h) { tr.Write("destination buffer", h.component->Destination()); });
        if (created != LUMO_OK || frame::Destroy(t, "Bench", handle) != LUMO_OK) {
            state.SkipWithError("create or destroy failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Core_CreateDestroy);

// One argument line, handed to the file every 16 lines as one block.
void BM_Core_TraceLine(benchmark::State& state) {
    BenchTrace bt(true);
    SdkTrace& t = bt.Trace();
    unsigned n = 0;
    for (auto _ : state) {
        t.Write("width", n);
        if ((++n & 15u) == 0) t.FlushStream();
    }
    t.FlushStream();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Core_TraceLine);

}  // namespace

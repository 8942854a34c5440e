// BandPool.h - runs a loop over bands of work on all cores: the calling thread and sleeping helper threads
#pragma once

#include <cstddef>

namespace camera {

// Calls fn(ctx, band) for every band in [0, bands), spread over the cores: as many threads as the
// device layer's worker setting (cudaCpuWorkerCount), the calling thread included; 1 runs serially. Helpers sleep while
// there is no work, so a busy machine loses nothing to spinning; bands are handed out one at a
// time, so a helper that is slow to run does not hold the call up. When another call is under
// way, this one runs on the calling thread alone. Returns when every band is done.
void forEachBand(size_t bands, void (*fn)(const void* ctx, size_t band), const void* ctx);

template <typename F>
void forEachBand(size_t bands, const F& f) {
    forEachBand(
        bands, [](const void* c, size_t band) { (*static_cast<const F*>(c))(band); }, &f);
}

}  // namespace camera

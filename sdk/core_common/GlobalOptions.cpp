// GlobalOptions.cpp - process options and the synchronisation that ends every work call
#include "core/GlobalOptions.h"

#include <cuda_runtime.h>

#include "core/lumoException.h"

bool GlobalOptions::SetDeviceId(int /*device*/) { return true; }

bool GlobalOptions::GetNvmlMemoryInfo(unsigned long* freeBytes, unsigned long* totalBytes) const {
    size_t free = 0;
    size_t total = 0;
    if (cudaMemGetInfo(&free, &total) != cudaSuccess) {
        (void)cudaGetLastError();
        return false;
    }
    if (freeBytes != nullptr) *freeBytes = static_cast<unsigned long>(free);
    if (totalBytes != nullptr) *totalBytes = static_cast<unsigned long>(total);
    return true;
}

void GlobalOptions::Init(const GlobalOptions* other) {
    if (other == nullptr) return;
    interfaceSynchronization_ = other->interfaceSynchronization_;
    nvmlDevice_ = other->nvmlDevice_;
}

void GlobalMethods::Synchronize() const {
    if (options_ == nullptr || !options_->GetInterfaceSynchronization()) return;
    if (cudaDeviceSynchronize() != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
}

// nppGeometry.cpp - init entry of the geometry plug-in library: checks the SDK's parameters record
#include <lumoNppGeometry.h>

#include <cstdint>
#include <cstring>

namespace {
// The SDK's parameters record starts with this 32-bit signature.
constexpr uint32_t kSignature = 0xDEADBEEFu;
}  // namespace

LUMO_API lumoStatus_t lumoNppGeometryLibraryInit(vevoRizParameters* parameters) {
    if (parameters == nullptr) return LUMO_INVALID_HANDLE;
    uint32_t signature = 0;
    std::memcpy(&signature, parameters, sizeof signature);
    return signature == kSignature ? LUMO_OK : LUMO_INVALID_HANDLE;
}

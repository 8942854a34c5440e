// HandleSignature.h - the signature every handle starts with, and its check
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/lumoException.h"

constexpr uint32_t kLumoHandleSignature = 0xDEADBEEFu;

// Base of the handle classes that are components themselves: hand out the address of
// this part as the caller's handle, so its first word is the signature.
class lumoSignature {
public:
    lumoSignature() noexcept : signature(kLumoHandleSignature) {}
    uint32_t signature;
};

// Fails with LUMO_INVALID_HANDLE unless the first 32-bit word at `handle` is the signature
// (a null handle fails too). Writes no trace line.
inline void CheckHandleSignature(const void* handle) {
    uint32_t word = 0;
    if (handle != nullptr) std::memcpy(&word, handle, sizeof(word));
    if (handle == nullptr || word != kLumoHandleSignature) LUMO_THROW(LUMO_INVALID_HANDLE);
}

// The same for a typed handle: a handle class derived from lumoSignature is checked at its
// signature part, any other handle record at its first word.
template <class Handle>
inline void CheckHandle(const Handle* handle) {
    if constexpr (std::is_base_of_v<lumoSignature, Handle>) {
        if (handle == nullptr) LUMO_THROW(LUMO_INVALID_HANDLE);
        CheckHandleSignature(static_cast<const lumoSignature*>(handle));
    } else {
        CheckHandleSignature(static_cast<const void*>(handle));
    }
}

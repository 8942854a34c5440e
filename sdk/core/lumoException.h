// lumoException.h - the one internal failure of the SDK: a status plus where it was raised
#pragma once

#include <exception>

#include <cuda_runtime.h>

#include "lumo/lumoBase.h"

// Raised where a failure is found and turned into the status of the exported call that
// ran into it. Only the status is ever shown; the rest serves a debugger. Visible to every
// library of the process, so a sibling library catches what the SDK's code raises.
class __attribute__((visibility("default"))) lumoException : public std::exception {
public:
    lumoException(lumoStatus_t status, const char* file, int line, cudaError_t cudaError = cudaSuccess,
                  const char* cudaFunction = nullptr) noexcept
        : status_(status), file_(file), line_(line), cudaError_(cudaError), cudaFunction_(cudaFunction) {}

    const char* what() const noexcept override { return "VEVORIZ exception"; }

    lumoStatus_t GetStatus() const noexcept { return status_; }
    const char* GetFile() const noexcept { return file_; }
    int GetLine() const noexcept { return line_; }
    cudaError_t GetCudaError() const noexcept { return cudaError_; }
    const char* GetCudaFunction() const noexcept { return cudaFunction_; }

    [[noreturn]] static void Throw(lumoStatus_t status, const char* file, int line) {
        throw lumoException(status, file, line);
    }
    // The variant that keeps the device error and the name of the failing runtime call.
    [[noreturn]] static void ThrowCuda(lumoStatus_t status, const char* file, int line, cudaError_t cudaError,
                                       const char* cudaFunction) {
        throw lumoException(status, file, line, cudaError, cudaFunction);
    }

private:
    lumoStatus_t status_;
    const char* file_;
    int line_;
    cudaError_t cudaError_;
    const char* cudaFunction_;
};

// Raises `status` at the current source place.
#define LUMO_THROW(status) lumoException::Throw((status), __FILE__, __LINE__)

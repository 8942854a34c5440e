// device_fixture.h - common fixture of the device layer tests: fresh settings, no faults, no errors
#pragma once

#include <cuda_cpu.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }

    static void clean() {
        cudaCpuResetSettings();
        cudaDeviceReset();
        cudaGetLastError();
    }
};

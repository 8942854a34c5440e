// TransferTestSupport.h - test helpers: device buffers, deterministic images, caller-side
// buffers with padding, reading a surface back, and the SDK trace opened in a temp folder
#pragma once

#include <gtest/gtest.h>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoTrace.h"
#include "test_support.h"

namespace xfertest {

// Device memory for the length of a test.
class DeviceBuffer {
public:
    explicit DeviceBuffer(size_t bytes) : bytes_(bytes) {
        if (cudaMalloc(&data_, bytes) != cudaSuccess) data_ = nullptr;
    }
    ~DeviceBuffer() {
        if (data_ != nullptr) cudaFree(data_);
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    unsigned char* data() const { return static_cast<unsigned char*>(data_); }
    size_t size() const { return bytes_; }
    void Upload(const std::vector<uint8_t>& host) const {
        ASSERT_EQ(cudaMemcpy(data_, host.data(), host.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<uint8_t> Download() const {
        std::vector<uint8_t> host(bytes_);
        EXPECT_EQ(cudaMemcpy(host.data(), data_, bytes_, cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }

private:
    void* data_ = nullptr;
    size_t bytes_;
};

using testsupport::Random;

// A caller buffer of `rows` rows `pitch` bytes apart: every byte random, so the padding
// after each row has a known value too.
inline std::vector<uint8_t> RandomRows(size_t pitch, size_t rows, uint32_t seed) {
    std::vector<uint8_t> bytes(pitch * rows);
    Random random(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(random.Next());
    return bytes;
}

// Keeps only `bits` significant bits of every 16-bit sample of the rows (the library's 10-,
// 12- and 14-bit formats hold their value in the low bits).
inline void MaskSamples(std::vector<uint8_t>& bytes, size_t pitch, size_t rowBytes, unsigned bits) {
    if (bits >= 16) return;
    const unsigned mask = (1u << bits) - 1u;
    for (size_t row = 0; row * pitch < bytes.size(); ++row) {
        for (size_t i = 0; i + 1 < rowBytes; i += 2) {
            uint8_t* s = &bytes[row * pitch + i];
            const unsigned v = (s[0] | (s[1] << 8)) & mask;
            s[0] = static_cast<uint8_t>(v);
            s[1] = static_cast<uint8_t>(v >> 8);
        }
    }
}

// The rows of a device plane (pitch apart) copied to the host, rowBytes each.
inline std::vector<uint8_t> ReadPlane(const void* plane, unsigned pitch, size_t rowBytes, unsigned rows) {
    std::vector<uint8_t> out(rowBytes * rows);
    if (rows == 0 || rowBytes == 0) return out;
    EXPECT_EQ(cudaMemcpy2D(out.data(), rowBytes, plane, pitch, rowBytes, rows, cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
}

// 16-bit little-endian sample `i` of a byte row.
inline unsigned Sample16(const uint8_t* row, size_t i) { return row[2 * i] | (row[2 * i + 1] << 8); }

// ---- trace ----

using testsupport::TempDir;

// Pointers, thread ids and memory figures vary from run to run; they are masked.
inline std::string Mask(const std::string& text) {
    static const std::regex pointer("0x0x[0-9a-f]+");
    static const std::regex thread("thread id: [^\n]+");
    static const std::regex memory("(available memory \\(CUDA\\), KB: )[0-9]+");
    std::string out = std::regex_replace(text, pointer, "0x<ptr>");
    out = std::regex_replace(out, thread, "thread id: <tid>");
    return std::regex_replace(out, memory, "$1<n>");
}

// Opens the SDK trace for one test; Read closes it and gives the masked text without the
// product block that opening leaves.
class TraceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.File("trace.txt");
        ASSERT_EQ(lumoTraceCreate(path_.c_str()), LUMO_OK);
    }
    void TearDown() override {
        lumoTraceClose();
        cudaCpuClearFaults();
    }
    std::string Read() {
        EXPECT_EQ(lumoTraceClose(), LUMO_OK);
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string masked = Mask(text.str());
        const std::string product = "thread id: <tid>\n\n";
        const size_t end = masked.find(product);
        return end == std::string::npos ? masked : masked.substr(end + product.size());
    }

    TempDir dir_;
    std::string path_;
};

}  // namespace xfertest

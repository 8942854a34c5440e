// TraceReader.h - test helpers: a private temp folder, the SDK trace opened in it, and the
// trace read back with pointers, thread ids and memory figures masked
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include "lumo/lumoTrace.h"
#include "test_support.h"

namespace coretest {

using testsupport::TempDir;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Pointers (the stream's "0x..." after the literal "0x"), thread ids and available-memory
// figures vary from run to run; everything else is compared exactly.
inline std::string Mask(const std::string& text) {
    static const std::regex pointer("0x0x[0-9a-f]+");
    static const std::regex thread("thread id: [^\n]+");
    static const std::regex memory("(available memory \\(CUDA\\), KB: )[0-9]+");
    std::string out = std::regex_replace(text, pointer, "0x<ptr>");
    out = std::regex_replace(out, thread, "thread id: <tid>");
    out = std::regex_replace(out, memory, "$1<n>");
    return out;
}

// Number of blocks: every block ends with its "thread id" line and an empty line.
inline int CountBlocks(const std::string& text) {
    int count = 0;
    for (size_t at = text.find("thread id: "); at != std::string::npos; at = text.find("thread id: ", at + 1)) ++count;
    return count;
}

// Opens the SDK trace in a temp folder for one test and reads it back.
class SdkTraceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.File("trace.txt");
        ASSERT_EQ(lumoTraceCreate(path_.c_str()), LUMO_OK);
    }
    void TearDown() override {
        lumoTraceEnableFlush(false);
        lumoTraceClose();
    }
    // Closes the trace and gives its masked text.
    std::string CloseAndRead() {
        lumoTraceEnableFlush(false);
        EXPECT_EQ(lumoTraceClose(), LUMO_OK);
        return Mask(ReadFile(path_));
    }
    // The product lines that lumoTraceCreate leaves in the calling thread's buffer, as the
    // first block of the file.
    static std::string ProductBlock() {
        return "Product Name: Brenholt SDK\nProduct Version: 0.19.2.0\nthread id: <tid>\n\n";
    }

    TempDir dir_;
    std::string path_;
};

}  // namespace coretest

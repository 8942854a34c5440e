// test_support.h - helpers every test suite shares: a temporary folder, a repeatable random source
// and shell commands run by a helper process
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "peer_process.h"
#include "wait_bound.h"

namespace testsupport {

// A folder of its own under /tmp, removed with its files.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/quorvex_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~TempDir() {
        for (const std::string& name : Files()) unlink(File(name).c_str());
        if (path_ != "/tmp") rmdir(path_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Names of the files in the folder, sorted.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(path_.c_str())) {
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

// Deterministic pseudo-random numbers (xorshift), so every run sees the same data.
class Random {
public:
    explicit Random(uint32_t seed) : state_(seed * 2654435761u + 1u) {}
    uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // Uniform in [0, 1).
    double Uniform() { return (Next() & 0xFFFFFF) / double(0x1000000); }

private:
    uint32_t state_;
};

// Runs a shell command and returns its standard output (through the helper process of
// peer_process.h: the test program itself never forks).
inline std::string RunCommand(const std::string& command) { return Output(command); }

}  // namespace testsupport

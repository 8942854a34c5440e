// trace_file.h - the SDK trace written to a temporary file of its own, and the lines read back
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lumo/lumoTrace.h"

namespace testsupport {

// Opens the SDK trace on a new file under /tmp; the trace is closed and the file removed on destruction.
class TraceFile {
public:
    TraceFile() {
        char pattern[] = "/tmp/quorvex_trace_XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        path_ = pattern;
        EXPECT_EQ(lumoTraceCreate(path_.c_str()), LUMO_OK);
    }
    ~TraceFile() {
        lumoTraceClose();
        unlink(path_.c_str());
    }
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // The file as it is now (the trace stays open).
    std::vector<std::string> Peek() const {
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Closes the trace and returns all it wrote.
    std::vector<std::string> Lines() {
        lumoTraceClose();
        return Peek();
    }

private:
    std::string path_;
};

// True when some line holds `text`.
inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// True when lines holding each of `wanted` appear in this order.
inline bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    size_t at = 0;
    for (const std::string& line : lines)
        if (at < wanted.size() && line.find(wanted[at]) != std::string::npos) ++at;
    return at == wanted.size();
}

}  // namespace testsupport

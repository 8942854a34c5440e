// tsan_qt_test.cpp - the race detector's verdict on the ways a plain value passes between threads through Qt: a
// read ordered by what Qt really orders goes unreported, a read with only an unrelated hand-over before it is
// reported (the probe program runs each way under the detector with options of its own, reports on its output)
#include <gtest/gtest.h>

#include "peer_process.h"

#include <sys/wait.h>

#include <string>

namespace {

struct Verdict {
    int status = -1;
    std::string output;
};

Verdict runProbe(const std::string& name) {
    Verdict v;
    // Reports on the probe's own output and a status of their own, whatever the round around this test sets; as in
    // the round, what Qt and the libraries under it touch is not checked. Without the order the detector takes from
    // reads and writes of descriptors (io_sync=0): a thread posting to a sleeping one also writes the descriptor
    // that wakes it, which would order some cases whatever the hand-over says.
    const std::string options = "exitcode=66:halt_on_error=0:ignore_noninstrumented_modules=1:io_sync=0";
    v.output = testsupport::Output("TSAN_OPTIONS='" + options + "' " TSAN_QT_PROBE " " + name + " 2>&1", &v.status);
    return v;
}

int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(QtHandOver, AnUnrelatedHandOverLeavesTheRaceReported) {
    for (const char* name : {"unrelated-queued-call", "unrelated-signal", "unrelated-posted-event"}) {
        SCOPED_TRACE(name);
        const Verdict v = runProbe(name);
        EXPECT_NE(std::string::npos, v.output.find("read 42")) << v.output;
        EXPECT_EQ(66, exitStatus(v.status)) << v.output;
        EXPECT_NE(std::string::npos, v.output.find("WARNING: ThreadSanitizer: data race")) << v.output;
        EXPECT_NE(std::string::npos, v.output.find("readProbeValue")) << v.output;
        EXPECT_NE(std::string::npos, v.output.find("writeProbeValue")) << v.output;
    }
}

TEST(QtHandOver, WhatQtOrdersIsNotReported) {
    for (const char* name : {"queued-call", "queued-signal", "posted-event", "delayed-timer", "deferred-delete",
                             "blocking-call", "blocking-call-by-name", "thread-end"}) {
        SCOPED_TRACE(name);
        const Verdict v = runProbe(name);
        EXPECT_NE(std::string::npos, v.output.find("read 42")) << v.output;
        EXPECT_EQ(0, exitStatus(v.status)) << v.output;
        EXPECT_EQ(std::string::npos, v.output.find("ThreadSanitizer")) << v.output;
    }
}

TEST(QtHandOver, AnUnknownCaseIsRefused) {
    const Verdict v = runProbe("no-such-case");
    EXPECT_EQ(2, exitStatus(v.status));
    EXPECT_NE(std::string::npos, v.output.find("usage")) << v.output;
}

}  // namespace

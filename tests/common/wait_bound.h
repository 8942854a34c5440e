// wait_bound.h - how long a test waits for what it needs before it calls the wait a hang
#pragma once

namespace testsupport {

// The bound of a wait for what a test needs (a frame written, a reply, a thread started): minutes, far
// above what a machine loaded to several times its cores, or a sanitizer build, takes. A wait ends as soon
// as what it waits for is seen; only a failure takes the whole bound.
constexpr int kHangBoundMs = 5 * 60 * 1000;

}  // namespace testsupport

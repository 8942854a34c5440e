// TraceLog.cpp - the thread identifier text that keys a thread's trace buffer
#include "core/TraceLog.h"

#include <thread>

const std::string& GetCurrentThreadId() {
    thread_local const std::string id = [] {
        std::ostringstream text;
        text << std::this_thread::get_id();
        return text.str();
    }();
    return id;
}

// tsan_qt_lookup.h - Qt's own definition of a function that a ThreadSanitizer build defines again in the program
// (tsan_qmutex.cpp, tsan_qt_events.cpp), found on first use
//
// A function-local static would do, but its guard is a synchronisation the detector sees: the first caller releases
// it and every later caller, on any thread, acquires it, so every thread that ever locks or posts would be ordered
// after what the first one did before, hiding those races. The address is kept in a relaxed atomic instead, which
// orders nothing; two threads that find it at once store the same value. Each object is constant-initialised, so it
// is ready before any constructor of the program runs.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tsanqt {

template <class Fn>
class QtFunction {
public:
    explicit constexpr QtFunction(const char* mangled) : mangled_(mangled) {}

    Fn get() {
        void* p = address_.load(std::memory_order_relaxed);
        if (p == nullptr) {
            p = dlsym(RTLD_NEXT, mangled_);
            if (p == nullptr) {
                std::fprintf(stderr, "tsan: %s not found in Qt\n", mangled_);
                std::abort();
            }
            address_.store(p, std::memory_order_relaxed);
        }
        return reinterpret_cast<Fn>(p);
    }

private:
    const char* mangled_;
    std::atomic<void*> address_{nullptr};
};

}  // namespace tsanqt

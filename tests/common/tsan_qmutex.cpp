// tsan_qmutex.cpp - linked into every test program of a ThreadSanitizer build: QMutex locking made visible to the race detector
//
// Qt 5 locks a QMutex inside libQt5Core (futexes and atomics of an uninstrumented library), so
// the detector sees no ordering between two sections guarded by one QMutex and reports every
// access in them as a race. A test program defines the three out-of-line QMutex members and the
// two QWaitCondition waits on a QMutex itself: each calls Qt's own and marks the mutex acquired
// after locking and released before unlocking (a wait does both).
// Calls from the program and its instrumented libraries bind to these; Qt's internal calls do not
// need to. Other builds do not compile this file.
#if defined(__SANITIZE_THREAD__)

#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <class Fn>
Fn qtMember(const char* mangled) {
    void* p = dlsym(RTLD_NEXT, mangled);
    if (p == nullptr) {
        std::fprintf(stderr, "tsan_qmutex: %s not found in Qt\n", mangled);
        std::abort();
    }
    return reinterpret_cast<Fn>(p);
}

}  // namespace

void QMutex::lock() {
    static const auto qtLock = qtMember<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    qtLock(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) {
    static const auto qtTryLock = qtMember<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = qtTryLock(this, timeout);
    if (locked) __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept {
    static const auto qtUnlock = qtMember<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    qtUnlock(this);
}

// A wait gives the mutex up inside Qt and takes it again before it returns.
bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline) {
    static const auto qtWait = qtMember<bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(lockedMutex);
    const bool woken = qtWait(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time) {
    static const auto qtWait =
        qtMember<bool (*)(QWaitCondition*, QMutex*, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(lockedMutex);
    const bool woken = qtWait(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    return woken;
}

#endif

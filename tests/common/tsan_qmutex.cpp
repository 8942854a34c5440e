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

#include "tsan_qt_lookup.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

#include <sanitizer/tsan_interface.h>

namespace {

using tsanqt::QtFunction;

QtFunction<void (*)(QMutex*)> qtLock("_ZN6QMutex4lockEv");
QtFunction<bool (*)(QMutex*, int)> qtTryLock("_ZN6QMutex7tryLockEi");
QtFunction<void (*)(QMutex*)> qtUnlock("_ZN6QMutex6unlockEv");
QtFunction<bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer)> qtWaitUntil(
    "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
QtFunction<bool (*)(QWaitCondition*, QMutex*, unsigned long)> qtWaitFor("_ZN14QWaitCondition4waitEP6QMutexm");

}  // namespace

void QMutex::lock() {
    qtLock.get()(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) {
    const bool locked = qtTryLock.get()(this, timeout);
    if (locked) __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept {
    __tsan_release(this);
    qtUnlock.get()(this);
}

// A wait gives the mutex up inside Qt and takes it again before it returns.
bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline) {
    __tsan_release(lockedMutex);
    const bool woken = qtWaitUntil.get()(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time) {
    __tsan_release(lockedMutex);
    const bool woken = qtWaitFor.get()(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    return woken;
}

#endif

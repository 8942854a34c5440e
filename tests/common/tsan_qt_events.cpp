// tsan_qt_events.cpp - linked into every program of a ThreadSanitizer build: Qt's hand-over of work between threads
// (posted events, queued calls and signals, single-shot timers, deferred deletes, thread ends) made visible to the
// race detector, keyed to the objects Qt orders them by
//
// Qt 5 passes an event or a queued call to another thread through its own lists and mutexes inside libQt5Core, an
// uninstrumented library, so the detector sees no order between what a thread did before it posted and what the
// receiving thread does with it: every slot run by a queued connection would be reported. Each call by which the
// program hands work over is defined here: it marks a synchronisation point released and calls Qt's own; as Qt
// delivers an event (its event-notify callback), the receiving thread marks acquired the points that event was
// handed over by. The points are what Qt really orders by:
// - the receiving object: a posted event, a queued invocation, a single-shot timer or a deferred delete releases
//   the receiver's point; every event delivered to that receiver acquires it;
// - the sender: an emitted signal releases the sender's point; a queued call that a signal made acquires its
//   sender's point as it is delivered (a direct connection runs on the emitting thread, in program order);
// - a timer with a delay: Qt runs its slot from a timer event of a timer object of its own, so the slot runs
//   wrapped, and the wrapper's point (released once it is made) is acquired before it runs;
// - a blocking queued call: the slot runs wrapped, releasing a point of that call alone after it, which the caller
//   acquires once the call returns;
// - a thread: its end (emitting finished) releases the thread's point, QThread::wait acquires it.
// So a thread that emits or posts is ordered before what Qt delivers because of it, never before unrelated events
// of other objects or threads.
//
// A point is keyed by the object's address (the sender's by the address plus one, a thread's end plus two: a
// synchronisation point does not touch the memory it is keyed by). The detector drops a point when its memory is
// freed; an address used again for another object before that (an object on a stack) may carry an old release
// over, which can only hide a race, never report one. A point also gathers every release on it, so a delivery sees
// hand-overs made after its own event was posted: coarser than Qt again, in the same direction.
//
// The sender of a queued call is read from Qt's private header (qtbase5-private-dev); Qt's own definitions of the
// functions defined here are found by tsan_qt_lookup.h, without a guarded static, whose guard would order threads.
// Calls from the program and its instrumented libraries bind to these definitions; Qt's internal calls do not (a
// signal Qt itself emits releases nothing). Other builds do not compile this file.
#if defined(__SANITIZE_THREAD__)

#include "tsan_qt_lookup.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QtCore/private/qobject_p.h>

#include <sanitizer/tsan_interface.h>

#include <utility>

namespace {

void* point(const QObject* o, int offset) { return const_cast<char*>(reinterpret_cast<const char*>(o)) + offset; }
void* receiverPoint(const QObject* o) { return point(o, 0); }
void* senderPoint(const QObject* o) { return point(o, 1); }
void* threadEndPoint(const QThread* t) { return point(t, 2); }

using tsanqt::QtFunction;

QtFunction<void (*)(QObject*, QEvent*, int)> qtPostEvent("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
QtFunction<void (*)(QObject*)> qtDeleteLater("_ZN7QObject11deleteLaterEv");
QtFunction<void (*)(QObject*, const QMetaObject*, int, void**)> qtActivate(
    "_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
QtFunction<void (*)(QObject*, int, int, void**)> qtActivateAt("_ZN11QMetaObject8activateEP7QObjectiiPPv");
QtFunction<void (*)(int, Qt::TimerType, const QObject*, QtPrivate::QSlotObjectBase*)> qtSingleShotSlot(
    "_ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE");
QtFunction<void (*)(int, Qt::TimerType, const QObject*, const char*)> qtSingleShotTyped(
    "_ZN6QTimer10singleShotEiN2Qt9TimerTypeEPK7QObjectPKc");
QtFunction<void (*)(int, const QObject*, const char*)> qtSingleShot("_ZN6QTimer10singleShotEiPK7QObjectPKc");
QtFunction<bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*)> qtInvokeSlot(
    "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
QtFunction<bool (*)(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument, QGenericArgument,
                    QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                    QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument)>
    qtInvokeByName(
        "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_"
        "S7_S7_S7_S7_S7_S7_S7_S7_");
QtFunction<void (*)(QThread*, QThread::Priority)> qtThreadStart("_ZN7QThread5startENS_8PriorityE");
QtFunction<bool (*)(QThread*, QDeadlineTimer)> qtThreadWaitUntil("_ZN7QThread4waitE14QDeadlineTimer");
QtFunction<bool (*)(QThread*, unsigned long)> qtThreadWaitFor("_ZN7QThread4waitEm");

// An event Qt delivers starts after what was handed over to its receiver and, for a queued signal, after the
// sender's emit.
bool beforeEvent(void** data) {
    const QObject* receiver = static_cast<QObject*>(data[0]);
    const QEvent* event = static_cast<QEvent*>(data[1]);
    if (receiver != nullptr) __tsan_acquire(receiverPoint(receiver));
    if (event != nullptr && event->type() == QEvent::MetaCall) {
        const QObject* sender = static_cast<const QAbstractMetaCallEvent*>(event)->sender();
        if (sender != nullptr) __tsan_acquire(senderPoint(sender));
    }
    return false;  // Qt delivers the event as usual
}
const bool gEventHook = QInternal::registerCallback(QInternal::EventNotifyCallback, beforeEvent);

Qt::ConnectionType plain(Qt::ConnectionType type) { return Qt::ConnectionType(type & 0xf); }

// Whether an invocation of `type` on `receiver` goes through the receiver's event queue.
bool queued(const QObject* receiver, Qt::ConnectionType type) {
    switch (plain(type)) {
        case Qt::QueuedConnection:
        case Qt::BlockingQueuedConnection:
            return true;
        case Qt::AutoConnection:
            return receiver != nullptr && receiver->thread() != QThread::currentThread();
        default:
            return false;
    }
}

// A blocking queued call on a receiver of another thread; a call on the caller's own thread is refused by Qt.
bool blockingAcross(const QObject* receiver, Qt::ConnectionType type) {
    return receiver != nullptr && plain(type) == Qt::BlockingQueuedConnection &&
           receiver->thread() != QThread::currentThread();
}

// A slot object that Qt runs in place of another (`inner`, which it owns): `body(receiver, args)` calls it.
template <class Body>
class Wrapped : public QtPrivate::QSlotObjectBase {
public:
    Wrapped(QtPrivate::QSlotObjectBase* inner, Body body)
        : QSlotObjectBase(&impl), inner_(inner), body_(std::move(body)) {}

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret) {
        // What the thread that made the wrapper did before releasing its point (its address) comes first.
        __tsan_acquire(self);
        auto* me = static_cast<Wrapped*>(self);
        switch (which) {
            case Destroy:
                if (me->inner_ != nullptr) me->inner_->destroyIfLastRef();
                delete me;
                break;
            case Call:
                me->body_(receiver, args);
                break;
            case Compare:
                if (ret != nullptr) *ret = false;
                break;
            default:
                break;
        }
    }
    QtPrivate::QSlotObjectBase* inner_;
    Body body_;
};

template <class Body>
QtPrivate::QSlotObjectBase* wrap(QtPrivate::QSlotObjectBase* inner, Body body) {
    return new Wrapped<Body>(inner, std::move(body));
}

}  // namespace

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority) {
    if (receiver != nullptr) __tsan_release(receiverPoint(receiver));
    qtPostEvent.get()(receiver, event, priority);
}

void QObject::deleteLater() {
    __tsan_release(receiverPoint(this));
    qtDeleteLater.get()(this);
}

void QMetaObject::activate(QObject* sender, const QMetaObject* m, int localSignalIndex, void** argv) {
    if (sender != nullptr) __tsan_release(senderPoint(sender));
    qtActivate.get()(sender, m, localSignalIndex, argv);
}

void QMetaObject::activate(QObject* sender, int signalOffset, int localSignalIndex, void** argv) {
    if (sender != nullptr) __tsan_release(senderPoint(sender));
    qtActivateAt.get()(sender, signalOffset, localSignalIndex, argv);
}

void QTimer::singleShotImpl(int msec, Qt::TimerType timerType, const QObject* receiver,
                            QtPrivate::QSlotObjectBase* slotObj) {
    // A timer of no delay is a queued call on the receiver; a later one runs the slot from a timer event of Qt's
    // own timer object on the receiver's thread, so the slot runs wrapped, and the wrapper takes the hand-over.
    if (receiver != nullptr && msec > 0 && slotObj != nullptr) {
        slotObj = wrap(slotObj, [slotObj](QObject* r, void** args) { slotObj->call(r, args); });
        __tsan_release(slotObj);
    }
    if (receiver != nullptr) __tsan_release(receiverPoint(receiver));
    qtSingleShotSlot.get()(msec, timerType, receiver, slotObj);
}

// Either form ends in a queued call on the receiver (a later timer fires on the calling thread and its signal
// crosses to the receiver's) or in a call on the calling thread.
void QTimer::singleShot(int msec, Qt::TimerType timerType, const QObject* receiver, const char* member) {
    if (receiver != nullptr) __tsan_release(receiverPoint(receiver));
    qtSingleShotTyped.get()(msec, timerType, receiver, member);
}

void QTimer::singleShot(int msec, const QObject* receiver, const char* member) {
    if (receiver != nullptr) __tsan_release(receiverPoint(receiver));
    qtSingleShot.get()(msec, receiver, member);
}

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret) {
    if (!blockingAcross(object, type)) {
        if (queued(object, type)) __tsan_release(receiverPoint(object));
        return qtInvokeSlot.get()(object, slot, type, ret);
    }
    // What the slot did is seen by the caller once the call returns.
    char done = 0;
    QtPrivate::QSlotObjectBase* wrapped = wrap(slot, [slot, &done](QObject* r, void** args) {
        slot->call(r, args);
        __tsan_release(&done);
    });
    __tsan_release(receiverPoint(object));
    const bool ran = qtInvokeSlot.get()(object, wrapped, type, ret);
    if (ran) __tsan_acquire(&done);
    return ran;
}

bool QMetaObject::invokeMethod(QObject* obj, const char* member, Qt::ConnectionType type, QGenericReturnArgument ret,
                               QGenericArgument val0, QGenericArgument val1, QGenericArgument val2,
                               QGenericArgument val3, QGenericArgument val4, QGenericArgument val5,
                               QGenericArgument val6, QGenericArgument val7, QGenericArgument val8,
                               QGenericArgument val9) {
    const auto qt = qtInvokeByName.get();
    if (!blockingAcross(obj, type)) {
        if (queued(obj, type)) __tsan_release(receiverPoint(obj));
        return qt(obj, member, type, ret, val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
    }
    // A blocking call hands the caller's arguments over by address and runs the method on the receiver's thread
    // while the caller waits: the same as a direct call made there, which the wrapper makes and follows with the
    // release the caller acquires. Its result is the direct call's.
    char done = 0;
    bool found = true;  // a call Qt drops with its receiver returns true, as Qt's own
    QtPrivate::QSlotObjectBase* wrapped = wrap(nullptr, [&](QObject* r, void**) {
        found = qt(r, member, Qt::DirectConnection, ret, val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
        __tsan_release(&done);
    });
    __tsan_release(receiverPoint(obj));
    if (!qtInvokeSlot.get()(obj, wrapped, Qt::BlockingQueuedConnection, nullptr)) return false;
    __tsan_acquire(&done);
    return found;
}

void QThread::start(QThread::Priority priority) {
    // The thread's last work (emitting finished) happens before whoever waits for it.
    if (!property("tsanHandOver").toBool()) {
        setProperty("tsanHandOver", true);
        QObject::connect(
            this, &QThread::finished, this, [this] { __tsan_release(threadEndPoint(this)); }, Qt::DirectConnection);
    }
    qtThreadStart.get()(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline) {
    const bool done = qtThreadWaitUntil.get()(this, deadline);
    if (done) __tsan_acquire(threadEndPoint(this));
    return done;
}

bool QThread::wait(unsigned long time) {
    const bool done = qtThreadWaitFor.get()(this, time);
    if (done) __tsan_acquire(threadEndPoint(this));
    return done;
}

#endif

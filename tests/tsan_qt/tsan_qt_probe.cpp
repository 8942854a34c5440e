// tsan_qt_probe.cpp - one way of passing a plain value from one thread to another through Qt, run under the race
// detector: `tsan_qt_probe CASE` prints "read N", the value the reading thread saw
//
// A case either orders the read after the write as Qt does (a queued call, signal, posted event, timer or deferred
// delete made by the writer after its write; a blocking call; a thread's end), or leaves the two unordered with
// only an unrelated hand-over between them (to another object, on another thread) while the read still comes after
// the write in time (a relaxed flag, which orders nothing for the detector). The detector must report the second
// kind, and nothing of the first.
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

namespace {

int gValue = 0;  // the plain field
int gSeen = -1;
std::atomic<bool> gWritten{false};

__attribute__((noinline)) void writeProbeValue(int v) { gValue = v; }
__attribute__((noinline)) void readProbeValue() { gSeen = gValue; }

// The reading thread waits, unordered, until the writer has written and handed its unrelated work over.
void awaitWriter() {
    while (!gWritten.load(std::memory_order_relaxed)) QThread::yieldCurrentThread();
}

}  // namespace

class Probe : public QObject {
    Q_OBJECT
public:
    ~Probe() override {
        if (onDelete) onDelete();
    }
    std::function<void()> onEvent, onDelete;

    bool event(QEvent* e) override {
        if (e->type() != QEvent::User) return QObject::event(e);
        if (onEvent) onEvent();
        return true;
    }

public slots:
    void store(int v) { writeProbeValue(v); }

signals:
    void ping();
};

// The writing thread. (Not QThread::create: it runs its function through std::call_once inside libstdc++, and the
// detector, told to ignore what uninstrumented libraries do, skips what such a callback does too.)
class Writer : public QThread {
public:
    std::function<void()> body;

private:
    void run() override { body(); }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string name = argc == 2 ? argv[1] : "";

    Probe reader;  // on the main thread, which reads
    Probe sender;  // emits on the writer's thread
    QThread other;
    Probe unrelated;  // on a thread of its own, unrelated to the read
    unrelated.moveToThread(&other);
    other.start();
    auto readAndQuit = [&] {
        readProbeValue();
        app.quit();
    };

    // What the writer thread does after writing, and what the main thread does then (run its event loop unless
    // the case reads without one).
    std::function<void()> handOver;
    std::function<void()> read = [&] {
        app.exec();
    };
    const std::map<std::string, std::function<void()>> cases = {
        // Unordered: the writer hands something unrelated over; the reader is woken by its own thread.
        {"unrelated-queued-call",
         [&] {
             handOver = [&] {
                 QMetaObject::invokeMethod(
                     &unrelated, [] {}, Qt::QueuedConnection);
             };
             read = [&] {
                 awaitWriter();
                 QMetaObject::invokeMethod(&reader, readAndQuit, Qt::QueuedConnection);
                 app.exec();
             };
         }},
        {"unrelated-signal",
         [&] {
             QObject::connect(&sender, &Probe::ping, &unrelated, [] {});
             handOver = [&] {
                 emit sender.ping();
             };
             read = [&] {
                 awaitWriter();
                 auto* own = new Probe;
                 QObject::connect(own, &Probe::ping, &reader, readAndQuit, Qt::QueuedConnection);
                 emit own->ping();
                 app.exec();
                 delete own;
             };
         }},
        {"unrelated-posted-event",
         [&] {
             handOver = [&] {
                 QCoreApplication::postEvent(&unrelated, new QEvent(QEvent::User));
             };
             reader.onEvent = readAndQuit;
             read = [&] {
                 awaitWriter();
                 QCoreApplication::postEvent(&reader, new QEvent(QEvent::User));
                 app.exec();
             };
         }},
        // Ordered by Qt: the writer's hand-over is what runs the read.
        {"queued-call",
         [&] {
             handOver = [&] {
                 QMetaObject::invokeMethod(&reader, readAndQuit, Qt::QueuedConnection);
             };
         }},
        {"queued-signal",
         [&] {
             QObject::connect(&sender, &Probe::ping, &reader, readAndQuit);
             handOver = [&] {
                 emit sender.ping();
             };
         }},
        {"posted-event",
         [&] {
             reader.onEvent = readAndQuit;
             handOver = [&] {
                 QCoreApplication::postEvent(&reader, new QEvent(QEvent::User));
             };
         }},
        {"delayed-timer",
         [&] {
             handOver = [&] {
                 QTimer::singleShot(1, &reader, readAndQuit);
             };
         }},
        {"deferred-delete",
         [&] {
             auto* doomed = new Probe;
             doomed->onDelete = readAndQuit;
             handOver = [doomed] {
                 doomed->deleteLater();
             };
         }},
        // Ordered by a blocking call: the slot writes, the caller reads once it returns (no writer thread).
        {"blocking-call",
         [&] {
             read = [&] {
                 QMetaObject::invokeMethod(
                     &unrelated, [] { writeProbeValue(42); }, Qt::BlockingQueuedConnection);
                 readProbeValue();
             };
         }},
        {"blocking-call-by-name",
         [&] {
             read = [&] {
                 QMetaObject::invokeMethod(&unrelated, "store", Qt::BlockingQueuedConnection, Q_ARG(int, 42));
                 readProbeValue();
             };
         }},
        // Ordered by the writer thread's end.
        {"thread-end",
         [&] {
             handOver = [] {
             };
         }},
    };
    const auto c = cases.find(name);
    if (c == cases.end()) {
        std::fprintf(stderr, "usage: tsan_qt_probe CASE (a name the probe knows)\n");
        other.quit();
        other.wait();
        return 2;
    }
    c->second();

    Writer writer;
    if (handOver) {
        writer.body = [&] {
            writeProbeValue(42);
            handOver();
            gWritten.store(true, std::memory_order_relaxed);
        };
        writer.start();
        if (name == "thread-end") {
            writer.wait();
            readProbeValue();
        }
    }
    if (name != "thread-end") read();
    writer.wait();
    other.quit();
    other.wait();
    std::printf("read %d\n", gSeen);
    return 0;
}

#include "tsan_qt_probe.moc"

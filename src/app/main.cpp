// main.cpp - quorvex_cli: command line, settings file, WebSocket port, then the control server
// in the Qt event loop until Ctrl-C or SIGTERM ends it
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "AppJSonStorage.h"
#include "CLIWorker.h"

namespace {

int g_signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_signalled = 0;

// The first signal asks the event loop to end (teardown closes recordings, the camera and the
// settings); a second one ends the process at once.
extern "C" void OnSignal(int) {
    if (g_signalled) _exit(1);
    g_signalled = 1;
    const char byte = 1;
    if (g_signalPipe[1] >= 0) (void)!write(g_signalPipe[1], &byte, 1);
}

void InstallSignalHandlers(QCoreApplication& app, std::unique_ptr<QSocketNotifier>& notifier) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return;
    notifier.reset(new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read));
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &app, [&app]() {
        char byte;
        (void)!read(g_signalPipe[0], &byte, 1);
        qDebug("Stopping");
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Frame-sized buffers (encoder packets, recorder queues, RTSP packets) come and go with every
    // recording and every player. glibc raises its mmap threshold each time such a block is freed,
    // after which they come from the heap arenas, which fragment and never shrink: a server that
    // starts and stops recordings for days crept upward by hundreds of megabytes. A fixed threshold
    // keeps every large block a mapping of its own that goes back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    avformat_network_init();

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvex_cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Test helper"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption settingsOption(QStringList() << QStringLiteral("c") << QStringLiteral("settings"),
                                            QCoreApplication::translate("main", "Read settings from file."),
                                            QStringLiteral("file"), QStringLiteral("/etc/quorvex.json"));
    parser.addOption(settingsOption);
    parser.process(app);

    QString path = parser.value(settingsOption);
    if (!QFile::exists(path)) path = QStringLiteral("quorvex.json");

    AppJSonStorage settings(path);
    // No value, or one below 1, takes the default port, written back; the worker keeps the port
    // in 16 bits. A value that is not a number, or does not fit 16 bits, is named on the log.
    const QVariant stored = settings.value(QStringLiteral("local_port"), -1);
    bool isNumber = false;
    const double value = stored.toDouble(&isNumber);
    const bool isInt = isNumber && value >= -2147483648.0 && value <= 2147483647.0;
    int port = isInt ? stored.toInt() : 0;
    if (!isInt)
        qWarning("Settings file %s: local_port %s is not a whole number; 1233 is used", qPrintable(path),
                 qPrintable(stored.toString()));
    else if (value > 65535.0)
        qWarning("Settings file %s: local_port %d is above 65535; the server listens on its low 16 bits, %d",
                 qPrintable(path), port, port & 0xFFFF);
    if (port < 1) {
        port = 1233;
        settings.setValue(QStringLiteral("local_port"), port);
        if (!settings.lastError().isEmpty())
            qWarning("Settings file %s cannot be written (%s)", qPrintable(path), qPrintable(settings.lastError()));
    }

    std::unique_ptr<QSocketNotifier> notifier;
    InstallSignalHandlers(app, notifier);

    int result = -1;
    {
        CLIWorker worker(nullptr);
        worker.setSettingsPath(path);
        if (worker.start(port)) {
            qDebug("--- Server started on port :%d ---", static_cast<int>(worker.webSocketPort()));
            result = app.exec();
        } else {
            qDebug("Server can not be started");
        }
    }
    return result;
}

// SettingsTest.cpp - the JSON settings file, the INI store's preset list, the float-list helpers,
// presets, the global file services and the bitrate texts of the commands
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "app/AppJSonStorage.h"
#include "camera/AppSettingsStorage.h"
#include "app/CLIWorker.h"
#include "processing/Globals.h"
#include "wait_bound.h"
#include "xiSim.h"

namespace {

QJsonObject ReadJson(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(f.readAll()).object();
}

}  // namespace

TEST(JsonSettings, CameraGroupShapeAndDefaults) {
    QTemporaryDir dir;
    const QString path = dir.filePath("s.json");
    {
        AppJSonStorage s(path);
        CameraParameters p;
        p.id = "4711";
        p.roi = QRect(0, 0, 1920, 1080);
        p.gain = 6.5f;
        s.saveCameraSettings(p, QString());
    }
    const QJsonObject root = ReadJson(path);
    ASSERT_TRUE(root.contains("Camera/4711"));
    const QJsonObject g = root.value("Camera/4711").toObject();
    EXPECT_EQ(g.value("group").toString(), "Camera/4711");
    EXPECT_EQ(g.value("roi").toString(), "rect:0 0 1920 1080");
    EXPECT_EQ(g.size(), 20);  // nineteen keys and "group"
    EXPECT_DOUBLE_EQ(g.value("gain").toDouble(), 6.5);

    // A camera without a group loads the defaults and leaves a group of its own name.
    AppJSonStorage s(path);
    CameraParameters q;
    q.id = "999";
    s.loadCameraSettings(q, QString());
    EXPECT_FLOAT_EQ(q.fps, 25.0f);
    EXPECT_FLOAT_EQ(q.exposure, 40000.0f);
    EXPECT_EQ(q.imageFormat, -1);
    EXPECT_FLOAT_EQ(q.gain, 1.0f);
    EXPECT_TRUE(q.roi.isNull());
    const QJsonObject after = ReadJson(path);
    EXPECT_EQ(after.value("Camera/999").toObject().keys(), QStringList{"group"});

    // Empty ids go to the 00000000 groups.
    CameraParameters none;
    AEAGOptions aeag;
    s.saveCameraSettings(none, QString());
    s.saveAEAGSettings(aeag, QString());
    const QJsonObject root2 = ReadJson(path);
    EXPECT_TRUE(root2.contains("Camera/00000000"));
    EXPECT_TRUE(root2.contains("Camera/00000000/AEAG"));
}

TEST(JsonSettings, ValuesRectanglesNullAndRoundTrip) {
    QTemporaryDir dir;
    const QString path = dir.filePath("s.json");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"a": "rect:10 20 30 40", "b": "rect:10 20 30", "c": "rect:10  20 30 40", "n": null,
                    "Camera/1/AEAG": {"group": "Camera/1/AEAG", "maxExposure": 1500.7}})");
    }
    AppJSonStorage s(path);
    EXPECT_EQ(s.value("a").toRect(), QRect(10, 20, 30, 40));
    EXPECT_EQ(s.value("b").toString(), "rect:10 20 30");
    EXPECT_EQ(s.value("c").toString(), "rect:10  20 30 40");
    EXPECT_EQ(s.value("n", 7).toInt(), 7);
    AEAGOptions o;
    o.cameraId = "1";
    s.loadAEAGSettings(o, QString());
    EXPECT_FLOAT_EQ(o.maxExposure, 1500.0f);

    // Outside a group every setValue rewrites the file; inside one only endGroup does.
    s.setValue("Record/JpegQty", 95);
    EXPECT_EQ(ReadJson(path).value("Record/JpegQty").toInt(), 95);
    s.beginGroup("G");
    s.setValue("x", 1);
    EXPECT_FALSE(ReadJson(path).contains("G"));
    s.endGroup();
    EXPECT_EQ(ReadJson(path).value("G").toObject().value("x").toInt(), 1);

    // Presets: name at the top level, parameters and auto exposure in groups of the key.
    CameraPreset preset;
    preset.name = "Day";
    preset.params.gain = 3.0f;
    s.saveCameraPreset(preset, "Presets/A/0");
    const QJsonObject root = ReadJson(path);
    EXPECT_EQ(root.value("Presets/A/0/Name").toString(), "Day");
    EXPECT_TRUE(root.contains("Presets/A/0"));
    EXPECT_TRUE(root.contains("Presets/A/0/AEAG"));
    CameraPreset back;
    AppJSonStorage(path).loadCameraPreset(back, "Presets/A/0");
    EXPECT_EQ(back.name, "Day");
    EXPECT_FLOAT_EQ(back.params.gain, 3.0f);
}

TEST(JsonSettings, FailedWriteKeepsTheOldFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    QTemporaryDir dir;
    const QString path = dir.filePath("s.json");
    AppJSonStorage(path).setValue("k", 1);
    chmod(dir.path().toLocal8Bit().constData(), 0555);
    AppJSonStorage(path).setValue("k", 2);
    chmod(dir.path().toLocal8Bit().constData(), 0755);
    EXPECT_EQ(ReadJson(path).value("k").toInt(), 1);
}

TEST(IniSettings, PresetListsAreFoundAgainAndGainDefaultsToZero) {
    QTemporaryDir dir;
    AppSettingsStorage ini(dir.filePath("s.ini"));
    CameraParameters p;
    p.id = "5";
    ini.loadCameraSettings(p, QString());
    EXPECT_FLOAT_EQ(p.gain, 0.0f);
    QVector<CameraPreset> list(2);
    list[0].name = "one";
    list[1].name = "two";
    list[1].params.exposure = 1234.0f;
    ini.saveCameraPresetList(list, "4711");
    QVector<CameraPreset> back;
    ini.loadCameraPresetList(back, "4711");
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[0].name, "one");
    EXPECT_EQ(back[1].name, "two");
    EXPECT_FLOAT_EQ(back[1].params.exposure, 1234.0f);
}

TEST(SettingsHelpers, FloatListsAndPresets) {
    float dst[3] = {9, 9, 9};
    EXPECT_EQ(SL(dst, 3, QList<QVariant>{}), 0);
    EXPECT_EQ(SL(dst, 3, QList<QVariant>{QVariant(3), QVariant(QString("2.5"))}), 2);
    EXPECT_FLOAT_EQ(dst[0], 3.0f);
    EXPECT_FLOAT_EQ(dst[1], 2.5f);
    EXPECT_FLOAT_EQ(dst[2], 9.0f);
    // A longer list never writes past the array.
    float small[2] = {0, 0};
    float guard = 42;
    EXPECT_EQ(SL(small, 2, QList<QVariant>{1, 2, 3, 4}), 2);
    EXPECT_FLOAT_EQ(guard, 42.0f);
    EXPECT_TRUE(getList(dst, 0).isEmpty());

    CameraPreset a, b;
    b.params.gain = 5;
    b.aeag.maxGainDb = 3;
    EXPECT_FALSE(a.needInit(b));
    b.params.roi = QRect(0, 0, 10, 10);
    EXPECT_FALSE(a.needInit(b));
    a.params.enableSAM = b.params.enableSAM = true;
    EXPECT_TRUE(a.needInit(b));
    b.params.roi = a.params.roi;
    b.params.imageFormat = 3;
    EXPECT_TRUE(a.needInit(b));
    EXPECT_FALSE(a.needRestart(b));
}

TEST(GlobalServices, FileNamesPathsAndAffinity) {
    QTemporaryDir dir;
    const QString base = dir.filePath("a.b.txt");
    EXPECT_EQ(Globals::getUnicFileName(base), base);
    for (const QString& name : {base, dir.filePath("a_1.txt"), dir.filePath("a_2.txt")}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(Globals::getUnicFileName(base), dir.filePath("a_3.txt"));
    // "%1" in a name is part of the name.
    const QString percent = dir.filePath("r%1.txt");
    ASSERT_TRUE(QFile(percent).open(QIODevice::WriteOnly));
    EXPECT_EQ(Globals::getUnicFileName(percent), dir.filePath("r%1_1.txt"));
    EXPECT_EQ(Globals::completePath("/data"), "/data/");
    EXPECT_EQ(Globals::completePath("/data/"), "/data/");
    EXPECT_EQ(Globals::completePath(""), "");
    EXPECT_EQ(Globals::getDefICCPath(), "");
    EXPECT_EQ(Globals::getThreadAffinityMask(0), 1u);
    EXPECT_EQ(Globals::getThreadAffinityMask(1), QThread::idealThreadCount() > 1 ? 2u : 1u);
    EXPECT_EQ(Globals::getThreadAffinityMask(5), uint64_t(1) << (QThread::idealThreadCount() % 64));
    EXPECT_TRUE(Globals::getFFCCalibrationDataPath("M", "X").endsWith("/CalibratioData/X/M/FFC"));
}

TEST(Commands, BitrateTexts) {
    // A text that names no bitrate above 0 is no bitrate: the minimum comes back with ok false,
    // and the callers keep the bitrate they had.
    struct Case {
        const char* text;
        int want;
        bool ok;
    } cases[] = {{"20 Mbit/s", 20000000, true}, {"500 kbit/s", 500000, true},  {"2.5 Mbit/s", 2500000, true},
                 {"0.75 kbit/s", 10000, true},  {"8000000", 8000000, true},    {"99999 Mbit/s", 2147483647, true},
                 {"1 MBIT", 1000000, true},     {"12.5 Mbit", 12500000, true}, {"", 10000, false},
                 {"abc", 10000, false},         {"0", 10000, false},           {"0 Mbit/s", 10000, false},
                 {"-5 Mbit/s", 10000, false},   {"Mbit/s", 10000, false},      {"x Mbit/s", 10000, false},
                 {"inf", 10000, false},         {"nan kbit/s", 10000, false}};
    for (const Case& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(CLIWorker::getBitrate(c.text, 10000, &ok), c.want) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
}

// Several changes with automatic saving off: the file changes only at saveSettings, and a store
// opened on a file deleted meanwhile starts again from the settings last known.
TEST(JsonSettings, BatchedWritesAndRestoreAfterDeletion) {
    QTemporaryDir dir;
    const QString path = dir.filePath("s.json");
    AppJSonStorage(path).setValue("local_port", 4321);
    {
        AppJSonStorage s(path);
        s.setAutoSave(false);
        s.setValue("Record/JpegQty", 95);
        CameraParameters p;
        p.id = "7";
        s.saveCameraSettings(p, QString());
        EXPECT_FALSE(ReadJson(path).contains("Record/JpegQty")) << "written before saveSettings";
        EXPECT_TRUE(s.isDirty());
        EXPECT_TRUE(s.saveSettings());
    }
    const QJsonObject last = ReadJson(path);
    EXPECT_EQ(last.value("local_port").toInt(), 4321);
    EXPECT_EQ(last.value("Record/JpegQty").toInt(), 95);
    EXPECT_EQ(last.value("Camera/7").toObject().size(), 20);

    ASSERT_TRUE(QFile::remove(path));
    AppJSonStorage s(path);
    s.restoreIfEmpty(last);
    s.setValue("Record/JpegQty", 80);
    const QJsonObject back = ReadJson(path);
    EXPECT_EQ(back.value("local_port").toInt(), 4321);
    EXPECT_EQ(back.value("Record/JpegQty").toInt(), 80);
    EXPECT_EQ(back.value("Camera/7").toObject().size(), 20);

    // A file that holds settings is not replaced by the ones last known.
    AppJSonStorage(path).setValue("other", 1);
    AppJSonStorage t(path);
    t.restoreIfEmpty(QJsonObject{{"stale", true}});
    EXPECT_FALSE(t.root().contains("stale"));
}

// A write into a folder that is gone fails with the reason and keeps the object.
TEST(JsonSettings, FailedSaveReportsWhy) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("gone");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + "/s.json";
    AppJSonStorage s(path);
    s.setAutoSave(false);
    s.setValue("k", 1);
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_FALSE(s.saveSettings());
    EXPECT_FALSE(s.lastError().isEmpty());
    EXPECT_EQ(s.root().value("k").toInt(), 1);
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(s.saveSettings());
    EXPECT_EQ(ReadJson(path).value("k").toInt(), 1);
}

namespace {

// Runs the event loop until `done` holds or the bound for a hang has passed; whether it holds.
bool Until(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < testsupport::kHangBoundMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return done();
}

}  // namespace

// Clients come and go over a server's life: each closed connection is released, not kept.
TEST(ServerConnections, ClosedClientsAreReleased) {
    QTemporaryDir dir;
    qputenv("QUORVEX_SIM_SIZE", "320x240");
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    {
        AppJSonStorage s(dir.filePath("q.json"));
        s.setValue("Record/OutPath", dir.filePath("rec"));
    }
    CLIWorker worker(nullptr);
    worker.setSettingsPath(dir.filePath("q.json"));
    ASSERT_TRUE(worker.start(port));
    auto serverSockets = [&] {
        return worker.findChildren<QWebSocket*>().size();
    };
    for (int i = 0; i < 3; ++i) {
        QWebSocket client;
        QString reply;
        QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& text) { reply = text; });
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        ASSERT_TRUE(Until([&] { return client.state() == QAbstractSocket::ConnectedState; }));
        client.sendTextMessage(QStringLiteral("{\"cmd\": \"enumerate_cameras\"}"));
        ASSERT_TRUE(Until([&] { return !reply.isEmpty(); }));
        EXPECT_TRUE(reply.contains("enumerate_cameras"));
        EXPECT_EQ(serverSockets(), 1);
        client.close();
        EXPECT_TRUE(Until([&] { return serverSockets() == 0; })) << "connection " << i << " stays";
    }
    qunsetenv("QUORVEX_SIM_SIZE");
}

// A camera that stops delivering frames, by a stall or by device errors, shows in "status" (the
// reason in "error_description") and in "get_stats" (a frame rate of 0) until frames come again.
TEST(CameraFaults, StallsAndDeviceErrorsShowInStatus) {
    QTemporaryDir dir;
    qputenv("QUORVEX_SIM_SIZE", "320x240");
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    {
        AppJSonStorage s(dir.filePath("q.json"));
        s.setValue("Record/OutPath", dir.filePath("rec"));
    }
    CLIWorker worker(nullptr);
    worker.setSettingsPath(dir.filePath("q.json"));
    ASSERT_TRUE(worker.start(port));
    QWebSocket client;
    QString reply;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& text) { reply = text; });
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    ASSERT_TRUE(Until([&] { return client.state() == QAbstractSocket::ConnectedState; }));
    auto ask = [&](const char* cmd) {
        reply.clear();
        client.sendTextMessage(QStringLiteral("{\"cmd\": \"%1\"}").arg(cmd));
        Until([&] { return !reply.isEmpty(); });
        return QJsonDocument::fromJson(reply.toUtf8()).object();
    };
    auto frames = [&] {
        const QJsonObject status = ask("status");
        return ask("get_stats").value("statCurrFps100").toInt() > 0 &&
               status.value("error_description").toString().isEmpty();
    };
    auto fault = [&] {
        const QJsonObject status = ask("status");
        return ask("get_stats").value("statCurrFps100").toInt() == 0 &&
               status.value("camera_state").toString() == "streaming" &&
               status.value("error_description").toString().contains("delivers no frames");
    };
    ASSERT_TRUE(Until(frames)) << "the camera streams";
    const struct {
        const char* name;
        std::function<void(bool)> set;
    } faults[] = {{"stall",
                   [](bool on) {
                       xisim::setStalled(0, on);
                   }},
                  {"device errors", [](bool on) {
                       xisim::injectErrors(0, on ? 1 << 30 : 0);
                   }}};
    for (const auto& f : faults) {
        f.set(true);
        EXPECT_TRUE(Until(fault)) << f.name << ": " << reply.toStdString();
        f.set(false);
        EXPECT_TRUE(Until(frames)) << f.name << " ended: " << reply.toStdString();
    }
    client.close();
    qunsetenv("QUORVEX_SIM_SIZE");
}

int main(int argc, char** argv) {
    // The application's data and configuration folders of this process alone, so test processes
    // running side by side never share settings files.
    const QByteArray pid = QByteArray::number(qint64(getpid()));
    const QByteArray data = "/tmp/quorvex_app_test_data_" + pid;
    const QByteArray config = "/tmp/quorvex_app_test_config_" + pid;
    qputenv("XDG_DATA_HOME", data);
    qputenv("XDG_CONFIG_HOME", config);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("quorvex_cli");
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QDir(QString::fromLocal8Bit(data)).removeRecursively();
    QDir(QString::fromLocal8Bit(config)).removeRecursively();
    return result;
}

// camera_test_util.h - simulated camera models and a log capture shared by the camera tests
#pragma once

#include <xiSim.h>

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <string>

namespace camtest {

// A small camera of neither family (so its frame-rate limit is the link's), fast enough for tests.
inline xisim::CameraModel smallModel(const char* name = "MX-TEST", unsigned width = 256, unsigned height = 64)
{
    xisim::CameraModel m = xisim::cameraModel(name, "SIM-T1");
    m.width = width;
    m.height = height;
    m.maxFps = 2000.0f;
    m.availableBandwidth = 3000;
    return m;
}

// Collects the Qt log of every thread while it lives.
class LogCapture {
public:
    LogCapture()
    {
        std::lock_guard<std::mutex> l(mutex());
        text().clear();
        qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(nullptr); }
    std::string str() const
    {
        std::lock_guard<std::mutex> l(mutex());
        return text();
    }
    bool contains(const std::string& s) const { return str().find(s) != std::string::npos; }
    void clear()
    {
        std::lock_guard<std::mutex> l(mutex());
        text().clear();
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::string& text()
    {
        static std::string t;
        return t;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& msg)
    {
        std::lock_guard<std::mutex> l(mutex());
        text() += msg.toStdString() + "\n";
    }
};

} // namespace camtest

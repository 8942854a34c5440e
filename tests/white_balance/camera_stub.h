// camera_stub.h - a camera that only carries identity and colour data, and a log catcher
#pragma once

#include <GPUCameraBase.h>

#include <QString>
#include <QStringList>
#include <QtGlobal>

class StubCamera : public GPUCameraBase {
public:
    bool open(unsigned) override { return false; }
    bool start() override { return false; }
    bool stop() override { return true; }
    void close() override {}
    bool getParameter(cmrCameraParameter, float&) override { return false; }
    bool setParameter(cmrCameraParameter, float) override { return false; }
    bool getParameterInfo(cmrParameterInfo&) override { return false; }
    QSharedPointer<GPUCameraBase> getInstance() const override { return QSharedPointer<GPUCameraBase>(new StubCamera); }
    QString getCameraSerial(unsigned) const override { return QString(); }
};

// Collects the Qt log lines written while it lives.
class LogCatcher {
public:
    LogCatcher() { previous = qInstallMessageHandler(&LogCatcher::handler); lines().clear(); }
    ~LogCatcher() { qInstallMessageHandler(previous); }
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text) { lines().append(text); }
    QtMessageHandler previous = nullptr;
};

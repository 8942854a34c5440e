// vcam_environment.cpp - one offscreen QApplication for the whole test program, settings in a temporary folder
#include "vcam_util.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>

#include <cstdlib>
#include <memory>

namespace {

class VcamEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        if (QCoreApplication::instance() == nullptr) app_.reset(new QApplication(argc_, argv_));
        QCoreApplication::setApplicationName("quorvex_cli");
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(vcam::settingsDir()));
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[24] = "virtual_camera_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new VcamEnvironment);

}  // namespace

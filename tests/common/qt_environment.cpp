// qt_environment.cpp - one QCoreApplication for the whole test program, for the suites whose threads run Qt event
// loops (camera threads, writer threads, the MP4 writer's base thread, the RTSP server); named after the program
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>

namespace {

class QtAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (QCoreApplication::instance() == nullptr) app_.reset(new QCoreApplication(argc_, argv_));
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[32] = QUORVEX_TEST_PROGRAM;
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

}  // namespace

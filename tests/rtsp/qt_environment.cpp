// qt_environment.cpp - one QCoreApplication for the whole RTSP test program
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>

namespace {

class QtAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (QCoreApplication::instance() == nullptr)
            app_.reset(new QCoreApplication(argc_, argv_));
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "rtsp_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

} // namespace

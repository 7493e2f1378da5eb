#pragma once

#include "DesktopTestTools/XvfbServer.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

namespace ParlandioTest {

// A private X server with this process's QApplication on it, for a whole test binary: made before
// the first test, ended after the last (the application before its server). A binary registers it
// once,
//   [[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);
// and its tests skip where server() is null (fail under CI: PARLANDIO_SKIP_OR_FAIL).
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        server_ = std::make_unique<XvfbServer>();
        if (server_->running()) application_ = server_->startApplication();
    }
    void TearDown() override {
        application_.reset();
        server_.reset();
    }

    // The running server with the application on it; null when Xvfb could not be started.
    static const XvfbServer* server() { return application_ ? server_.get() : nullptr; }

private:
    inline static std::unique_ptr<XvfbServer> server_;
    inline static std::unique_ptr<QApplication> application_;
};

} // namespace ParlandioTest

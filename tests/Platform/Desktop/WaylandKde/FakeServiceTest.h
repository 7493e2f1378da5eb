#pragma once

#include "PrivateBus.h"

#include "DesktopTestTools/EventLoop.h"
#include "TestSupport/SkipOrFail.h"

#include <gtest/gtest.h>

#include <QDBusConnection>

#include <cstdint>
#include <vector>

namespace ParlandioTest {

// A test against a fake desktop service on a private bus: the fake answers on `service` from the
// service thread, the code under test calls through `client`, and the ids its handler is given
// are collected in `pressed`. A fixture registers its fake after this SetUp and unregisters it
// before this TearDown.
class FakeServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus.running()) PARLANDIO_SKIP_OR_FAIL("dbus-daemon is not available");
        service = bus.connect("service");
        client = bus.connect("client");
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus("service");
        QDBusConnection::disconnectFromBus("client");
    }
    // Takes the fake's name and object off the bus, where it got that far (not when the bus is missing).
    void withdraw(const QString& name, const QString& path) {
        if (!service.isConnected()) return;
        service.unregisterService(name);
        service.unregisterObject(path);
    }

    // The ids the handler saw once the bus has delivered everything sent so far.
    std::vector<std::uint32_t> settle() {
        waitUntil([] { return false; }, 300);
        return pressed;
    }

    PrivateBus bus;
    ServiceThread services;
    QDBusConnection service{QString()};
    QDBusConnection client{QString()};
    std::vector<std::uint32_t> pressed;
};

} // namespace ParlandioTest

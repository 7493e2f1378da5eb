#include "App/ShutdownSignals.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <csignal>
#include <vector>

using namespace Parlandio;

namespace {

// Each of the three signals reaches the event loop instead of ending the process, once per signal.
TEST(ShutdownSignalsTest, TermIntAndHupArriveOnTheEventLoop) {
    ParlandioTest::ensureApplication();
    std::vector<int> received;
    ShutdownSignals shutdownSignals([&](int signal) { received.push_back(signal); });
    ASSERT_TRUE(shutdownSignals.installed());
    const std::vector<int> sent{SIGTERM, SIGINT, SIGHUP, SIGTERM};
    for (int signal : sent) ASSERT_EQ(::raise(signal), 0);
    // Nothing runs inside the handler: the news waits for the event loop.
    EXPECT_TRUE(received.empty());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received.size() < sent.size() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(received, sent);
    EXPECT_STREQ(ShutdownSignals::name(SIGHUP), "SIGHUP");
}

} // namespace

#include "App/ShutdownSignals.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

using namespace Parlandio;

namespace {

// Each of the three signals reaches the event loop instead of ending the process, once per signal.
TEST(ShutdownSignalsTest, TermIntAndHupArriveOnTheEventLoop) {
    ParlandioTest::ensureApplication();
    std::vector<int> received;
    ShutdownSignals shutdownSignals([&](int signal, auto) { received.push_back(signal); });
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

// The moment a signal arrived is taken in its handler: a main thread held 1.2 s when the signal
// comes (a blocking call, a long paste) shows in a quit timed from the arrival, instead of being
// left out of one timed from when the event loop got to the news.
TEST(ShutdownSignalsTest, TheArrivalIsTimedInTheHandlerNotWhenTheLoopGetsToIt) {
    ParlandioTest::ensureApplication();
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> arrivals;
    ShutdownSignals shutdownSignals([&](int, Clock::time_point arrived) { arrivals.push_back(arrived); });
    ASSERT_TRUE(shutdownSignals.installed());
    const auto before = Clock::now();
    ASSERT_EQ(::raise(SIGTERM), 0);
    const auto raised = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (arrivals.empty() && Clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const auto handled = Clock::now();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_GE(arrivals[0], before);
    EXPECT_LE(arrivals[0], raised);
    EXPECT_GE(handled - arrivals[0], std::chrono::milliseconds(1200));
}

} // namespace

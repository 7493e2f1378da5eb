/*
 * Checks which log lines pass the level, how values become text and where the lines end up.
 * Logging::info and its siblings filter by level, join their arguments and deliver the line to the
 * callback of the shared logger, or to standard error when no callback is set. That logger serves
 * the whole process, so the fixture installs a collecting callback before a test and resets
 * callback and level after it. Tests outside the fixture cover raw level values, number formats
 * and memory figures, and one swaps the callback while four threads log.
 */
#include "ZuvudiDedi/Logging.h"
#include "TestSupport/CommaLocale.h"
#include "TestSupport/SkipOrFail.h"
#include "ZuvudiDedi/ModelState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ZuvudiDedi {
namespace {

using Level = Logging::LogLevel;

// Every test leaves the shared logger as it found it: level none, no callback.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::shared().setLoggingCallback([this](const std::string& line) {
            std::lock_guard guard(mutex);
            lines.push_back(line);
        });
    }
    void TearDown() override {
        // The callback holds the address of this fixture, so it has to go before the fixture is
        // destroyed. TearDown runs even when an ASSERT has ended the test early.
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(Level::none);
    }
    std::vector<std::string> captured() {
        // Returns a copy, so callers can compare and index it without holding the mutex.
        std::lock_guard guard(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(LoggingTest, LevelFiltersByPositionInCaseOrder) {
    struct Case {
        Level level;
        std::vector<std::string> emitted;
    };
    const std::vector<Case> cases = {
        {Level::debug, {"d", "i", "e"}},
        {Level::info, {"i", "e"}},
        {Level::error, {"e"}},
        {Level::none, {}},
    };
    for (const Case& c : cases) {
        lines.clear();
        Logging::shared().setLogLevel(c.level);
        Logging::debug("d");
        Logging::info("i");
        Logging::error("e");
        Logging::logCurrentMemoryUsage("m"); // debug level
        std::vector<std::string> expected = c.emitted;
        // The memory line carries a figure that differs between runs. At debug level it is
        // therefore matched by pattern as the fourth line and then dropped, which leaves d, i, e
        // for the exact comparison. At the other levels that comparison also proves that the
        // memory line was filtered out.
        if (c.level == Level::debug) {
            // ASSERT and not EXPECT, because index 3 below would lie past the end of a shorter
            // list.
            ASSERT_EQ(captured().size(), 4u) << description(c.level);
            EXPECT_TRUE(std::regex_match(captured()[3], std::regex("m - Memory usage: [0-9]+ MB")))
                << captured()[3];
            lines.pop_back();
        }
        EXPECT_EQ(captured(), expected) << description(c.level);
    }
}

TEST_F(LoggingTest, JoinsDescriptionsWithSeparatorAndNoTerminator) {
    Logging::shared().setLogLevel(Level::debug);
    // A leading Separator sets the format and is not an item itself: "a" and 1 become "a-1".
    // Without one a blank joins the items, and a call with no arguments still delivers an empty
    // line.
    Logging::info(Logging::Separator{"-"}, "a", 1);
    Logging::info("x", 2.5, 1.0, true, std::string("y"));
    Logging::error();
    // The "!" does not appear in the expected line, as the callback gets the text without its
    // terminator. Strings inside a vector are quoted while bare ones are not, and an empty
    // optional prints as nil.
    Logging::debug(Logging::Separator{", ", "!"}, ModelState::prewarmed, std::vector<std::string>{"a", "b"},
                   std::optional<int>{}, 0.1f);
    EXPECT_EQ(captured(), (std::vector<std::string>{"a-1", "x 2.5 1.0 true y", "",
                                                    "Specialized, [\"a\", \"b\"], nil, 0.1"}));
}

TEST_F(LoggingTest, LogDeliversWithoutLevelCheck) {
    // The level is still none here, so a line that arrives shows that log itself does not filter.
    Logging::shared().log({"plain", "line"}, "+");
    EXPECT_EQ(captured(), std::vector<std::string>{"plain+line"});
}

TEST_F(LoggingTest, WithoutCallbackLinesGoToStandardError) {
    Logging::shared().setLogLevel(Level::error);
    // Drops the callback from SetUp, which is why captured() has to be empty at the end. On this
    // path the line ends with a newline, which the callback does not receive.
    Logging::shared().setLoggingCallback({});
    EXPECT_FALSE(Logging::shared().loggingCallback());
    ::testing::internal::CaptureStderr();
    Logging::error("to", "stderr");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "to stderr\n");
    EXPECT_TRUE(captured().empty());
}

// Logging never throws into the code that logs; the refused line goes to standard error.
TEST_F(LoggingTest, ACallbackThatThrowsNeverEscapes) {
    Logging::shared().setLogLevel(Level::error);
    Logging::shared().setLoggingCallback([](const std::string&) { throw std::runtime_error("refused"); });
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(Logging::error("still", "said"));
    EXPECT_NO_THROW(Logging::shared().log({"plain"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "still said\nplain\n");
}

TEST(LoggingLevel, RawValues) {
    const std::vector<std::pair<int, std::optional<Level>>> cases = {
        {0, std::nullopt}, {1, Level::debug}, {2, Level::info},  {3, Level::error},
        {4, Level::none},  {5, std::nullopt}, {-1, std::nullopt}};
    for (const auto& [raw, level] : cases) EXPECT_EQ(Logging::logLevelFromRawValue(raw), level) << raw;
    // The level belongs to the process, so this also relies on tests run earlier having set it
    // back to none.
    EXPECT_EQ(Logging::shared().logLevel(), Level::none); // the default
}

TEST(LoggingFormat, TimeWithPercentage) {
    // The arguments are seconds, a run count and a total in milliseconds: 0.5 s is 500 ms, half of
    // 1000, hence 50.00%. Zero runs give 0.00 per run instead of a division by zero; in the second
    // case 250 ms over 4 runs gives 62.50.
    EXPECT_EQ(Logging::formatTimeWithPercentage(0.5, 0, 1000),
              "  500.00 ms /      0 runs (    0.00 ms/run) 50.00%");
    EXPECT_EQ(Logging::formatTimeWithPercentage(0.25, 4, 500),
              "  250.00 ms /      4 runs (   62.50 ms/run) 50.00%");
}

TEST(LoggingFormat, LogDescriptions) {
    EXPECT_EQ(logDescription(1.0), "1.0");
    EXPECT_EQ(logDescription(0.1f), "0.1");
    // A half-precision 0.2 really holds about 0.19995 and still prints as 0.2, so the digits are
    // chosen for the value's own type and not for its widened form.
    EXPECT_EQ(logDescription(Platform::Float16(0.2f)), "0.2");
    EXPECT_EQ(logDescription(-3), "-3");
    EXPECT_EQ(logDescription(std::optional<std::string>("a")), "Optional(\"a\")");
    EXPECT_EQ(logDescription(std::vector<int>{1, 2}), "[1, 2]");
}

TEST(LoggingFormat, DescriptionsKeepTheDecimalPointUnderACommaLocale) {
    // Functions such as printf follow the C locale and would write "0,2" here. The object is named
    // so that it lasts to the end of the test; an unnamed temporary would be gone before the first
    // call.
    const ParlandioTest::ScopedCommaLocale german;
    if (!german.active()) PARLANDIO_SKIP_OR_FAIL("no German locale installed");
    const std::string half = logDescription(Platform::Float16(0.2f));
    const std::string single = logDescription(0.1f);
    EXPECT_EQ(half, "0.2");
    EXPECT_EQ(single, "0.1");
}

TEST(LoggingMemory, ResidentMemoryIsReported) {
    // A running test process holds at least its code and heap: well above zero, well below a TiB.
    const auto megabytes = Logging::getMemoryUsage();
    EXPECT_GT(megabytes, 0u);
    EXPECT_LT(megabytes, 1u << 20);
}

// Replacing the callback and the level while other threads log must neither crash nor run a
// destroyed callback (the sanitizer build catches a use after free here).
TEST(LoggingThreads, CallbackAndLevelReplacedWhileLogging) {
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    Logging::shared().setLogLevel(Level::info);
    Logging::shared().setLoggingCallback([&delivered](const std::string&) { delivered.fetch_add(1); });
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&] {
            while (!stop.load()) Logging::info("line", 42);
        });
    }
    for (int round = 0; round < 2000; ++round) {
        // The callback runs on the four logger threads at once: the state it keeps needs its lock.
        struct Sink {
            std::mutex mutex;
            std::string last;
        };
        // The local pointer ends with the round, so from then on only the installed callback keeps
        // this Sink alive. Once that callback is replaced and destroyed its Sink is freed, and a
        // late run of it would touch freed memory.
        auto sink = std::make_shared<Sink>();
        Logging::shared().setLoggingCallback([sink, &delivered](const std::string& line) {
            {
                std::lock_guard lock(sink->mutex);
                sink->last = line;
            }
            delivered.fetch_add(1);
        });
        // Both levels let info lines through, so the switch races with the level check without
        // ever holding back a line.
        Logging::shared().setLogLevel(round % 2 ? Level::debug : Level::info);
    }
    // The replacements can all happen before a logger thread is scheduled; let one line through.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (delivered.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    stop = true;
    // The threads are joined before the callback is removed and before delivered goes out of
    // scope, since the callbacks refer to that local counter.
    for (auto& t : loggers) t.join();
    Logging::shared().setLoggingCallback({});
    Logging::shared().setLogLevel(Level::none);
    EXPECT_GT(delivered.load(), 0);
}

} // namespace
} // namespace ZuvudiDedi

#pragma once

#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/PulseServer.h"
#include "E2eDesktop.h"

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ParlandioTest {

// Dictations through a desktop's own key whose words begin 0.3 s after the press, as a person says
// them, counted: heard whole is a round whose text arrived from a recording that took its first
// sample no later than the words began (the model's text does not tell a phrase from its end). A
// press that started nothing is a round whose words were lost, not a failure of the rig.
class HeardFromThePress {
public:
    using Moment = std::chrono::steady_clock::time_point;
    struct Road {
        std::function<bool()> press;
        // Where a helper program sends the key: when it said it did (see PulseServer::pressAndSpeak).
        std::function<std::optional<Moment>()> sentAt;
        // The application's output so far.
        std::function<QString()> log;
        // How many times the dictated text stands in the window in front.
        std::function<qsizetype()> texts;
    };

    HeardFromThePress(const PulseServer& pulse, FirstSamples began)
        : pulse_(pulse), began_(std::move(began)) {}

    // One dictation with the application idle and its model loaded; a fatal failure where the rig
    // or the application failed outright.
    void round(const Road& road, const std::vector<std::int16_t>& words) {
        ++rounds_;
        const qsizetype seen = road.log().size(), texts = road.texts();
        Moment pressed;
        const std::string failure = pulse_.pressAndSpeak(
            [&] {
                pressed = std::chrono::steady_clock::now();
                return road.press();
            },
            words, std::chrono::milliseconds(300), road.sentAt);
        ASSERT_EQ(failure, "") << road.log().toStdString();
        // The helper's own start is the rig's: the press is the moment the key went out.
        if (road.sentAt)
            if (const auto sent = road.sentAt()) pressed = *sent;
        const auto after = began_.after(pressed);
        if (after) samples_.push_back(*after);
        if (const auto start = began_.startAfter(pressed)) starts_.push_back(*start);
        if (!waitUntil([&] { return road.log().indexOf("[Parlandio] Recording from: ", seen) >= 0; }, 5000)) {
            std::printf("round %d: the press started no recording\n", rounds_);
            return;
        }
        ASSERT_TRUE(road.press());
        ASSERT_TRUE(waitUntil(
            [&] {
                const QString now = road.log();
                return now.indexOf("[Parlandio] Text inserted via ", seen) >= 0 ||
                       now.indexOf("[Parlandio] Message: ", seen) >= 0;
            },
            60000))
            << road.log().mid(seen).toStdString();
        const bool arrived = waitUntil([&] { return road.texts() > texts; }, 10000);
        if (arrived && after && *after <= 0.3) ++heard_;
        // A round without its text says what the application told instead.
        const QString end = road.log().mid(seen);
        const qsizetype told =
            std::max(end.indexOf("[Parlandio] Text inserted via "), end.indexOf("[Parlandio] Message: "));
        std::printf("round %d: %s; %s\n", rounds_, began_.describe(pressed).c_str(),
                    arrived ? "the text arrived"
                            : qPrintable("no text; " + end.mid(told).section('\n', 0, 0)));
    }

    int heard() const { return heard_; }
    // "N of M heard whole; press to the first captured sample ...; to the toggle process's start ..."
    std::string summary() const {
        return std::to_string(heard_) + " of " + std::to_string(rounds_) +
               " heard whole; press to the first captured sample " + FirstSamples::figures(samples_) +
               "; to the toggle process's start " + FirstSamples::figures(starts_);
    }

private:
    const PulseServer& pulse_;
    FirstSamples began_;
    std::vector<double> samples_, starts_;
    int heard_ = 0, rounds_ = 0;
};

// What the rows of a desktop's key measure: `rounds` first dictations, each in an application
// `start` started (it returns once the application is ready: model loaded, keys registered) and
// `quit` ended after it; then `rounds` dictations in one application that keeps running. Prints
// the figures of both halves under `name`; words must be heard whole in all rounds but one of each.
inline void heardAfterAStartAndWhileRunning(const char* name, const PulseServer& pulse,
                                            const FirstSamples& began, const HeardFromThePress::Road& road,
                                            const std::function<void()>& start,
                                            const std::function<void()>& quit) {
    constexpr int rounds = 15;
    const auto words = spokenWord();
    HeardFromThePress afterAStart(pulse, began), running(pulse, began);
    for (int round = 0; round < rounds; ++round) {
        start();
        if (::testing::Test::HasFatalFailure()) return;
        afterAStart.round(road, words);
        if (::testing::Test::HasFatalFailure()) return;
        quit();
        if (::testing::Test::HasFatalFailure()) return;
    }
    std::printf("%s, the first dictation after a start: %s\n", name, afterAStart.summary().c_str());
    start();
    if (::testing::Test::HasFatalFailure()) return;
    for (int round = 0; round < rounds; ++round) {
        running.round(road, words);
        if (::testing::Test::HasFatalFailure()) return;
    }
    std::printf("%s, in a running application: %s\n", name, running.summary().c_str());
    EXPECT_GE(afterAStart.heard(), rounds - 1) << road.log().toStdString();
    EXPECT_GE(running.heard(), rounds - 1) << road.log().toStdString();
}

} // namespace ParlandioTest

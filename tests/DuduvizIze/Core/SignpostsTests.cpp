/*
 * Checks that signposts reach an installed handler as begin and end events that pair up by id.
 * EventCapture installs a process-wide handler and stores what it receives; without a handler,
 * signposting counts as disabled and emits nothing. The tests therefore depend on each capture
 * removing its handler when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "DuduvizIze/Core/Signposts.h"

using dz::SignpostEvent;

namespace {

// Holds the text in strings of its own, so a record stays valid after the handler call returns.
struct Recorded {
    SignpostEvent::Kind kind;
    std::string category;
    std::string name;
    std::uint64_t id;
    std::string message;
};

struct EventCapture {
    std::vector<Recorded> events;
    EventCapture() {
        // The handler keeps a pointer to this object, so the destructor has to clear it before
        // events is gone.
        dz::Signposter::setEventHandler([this](const SignpostEvent& e) {
            events.push_back({e.kind, std::string(e.category), std::string(e.name), e.signpostID, e.message});
        });
    }
    ~EventCapture() { dz::Signposter::setEventHandler(nullptr); }
};

} // namespace

TEST(Signposts, CategoriesShareOneSubsystem) {
    EXPECT_EQ(dz::LogCategories::AudioEncoding::logger().category, "AudioEncoding");
    EXPECT_EQ(dz::LogCategories::FeatureExtractor::signposter().logger().category, "FeatureExtractor");
    EXPECT_EQ(dz::LogCategories::TranscribeTask::logger().subsystem, dz::logSubsystem);
    EXPECT_EQ(&dz::LogCategories::TranscribeTask::signposter(),
              &dz::LogCategories::TranscribeTask::signposter());
}

TEST(Signposts, DisabledIntervalsEmitNothing) {
    EXPECT_FALSE(dz::Signposter::isEnabled());
    auto state = dz::beginSignpost("Decode", dz::LogCategories::TranscribeTask::signposter());
    dz::endSignpost("Decode", state, dz::LogCategories::TranscribeTask::signposter());
    EXPECT_NE(state.signpostID, 0u); // the identifier exists even when nothing was emitted
    // Installed after the begin and the first end, so the one event counted below comes from the
    // end that follows.
    EventCapture capture;
    dz::endSignpost("Decode", state, dz::LogCategories::TranscribeTask::signposter());
    ASSERT_EQ(capture.events.size(), 1u);
    EXPECT_EQ(capture.events[0].message, ""); // the disabled end did not consume the state
}

TEST(Signposts, IntervalsPairAndADoubleEndIsFlagged) {
    EventCapture capture;
    const auto& signposter = dz::LogCategories::AudioEncoding::signposter();
    auto first = dz::beginSignpost("EncodeAudio", signposter);
    auto second = dz::beginSignpost("EncodeAudio", signposter);
    EXPECT_NE(first.signpostID, second.signpostID);
    dz::endSignpost("EncodeAudio", first, signposter);
    // The repeated end isn't dropped: two begins and two ends make four events, and the last one
    // carries the error text.
    dz::endSignpost("EncodeAudio", first, signposter);
    ASSERT_EQ(capture.events.size(), 4u);
    EXPECT_EQ(capture.events[0].kind, SignpostEvent::Kind::intervalBegin);
    EXPECT_EQ(capture.events[0].category, "AudioEncoding");
    EXPECT_EQ(capture.events[2].kind, SignpostEvent::Kind::intervalEnd);
    EXPECT_EQ(capture.events[2].id, first.signpostID);
    EXPECT_EQ(capture.events[2].message, "");
    EXPECT_EQ(capture.events[3].message, "[Error] Interval already ended");
}

TEST(Signposts, ScopedIntervalEndsOnException) {
    EventCapture capture;
    try {
        // The interval's destructor runs during unwinding, so the end event is already recorded
        // when the catch block is entered.
        dz::SignpostInterval interval("TranscribeAudio", dz::LogCategories::TranscribeTask::signposter());
        throw std::runtime_error("fails");
    } catch (const std::runtime_error&) {
    }
    ASSERT_EQ(capture.events.size(), 2u);
    EXPECT_EQ(capture.events[1].kind, SignpostEvent::Kind::intervalEnd);
    EXPECT_EQ(capture.events[1].name, "TranscribeAudio");
    EXPECT_EQ(capture.events[1].id, capture.events[0].id);
}

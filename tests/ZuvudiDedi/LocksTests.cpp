/*
 * Puts the locking helpers under contention and under exceptions. The questions are whether a lock
 * is free again after its body throws, whether concurrent updates get lost and whether a reader
 * can see a half-written value. They are answered by taking the lock from a second thread, by
 * comparing totals after the threads are joined, and by checking copies read during writes. The
 * stop flags kept per window and the processor count are tested alongside.
 */
#include "ZuvudiDedi/ConcurrencyUtilities.h"
#include "ZuvudiDedi/EarlyStopActor.h"
#include "ZuvudiDedi/UnfairLock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ZuvudiDedi {
namespace {

// Runs `body` on another thread; false when it has not finished within a generous deadline
// (a lock left held would block it forever).
template <class Body> bool finishesOnAnotherThread(Body body) {
    auto done = std::async(std::launch::async, body);
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(UnfairLock, ReturnsBodyResultAndReleasesAfterThrow) {
    UnfairLock lock;
    EXPECT_EQ(lock.withLock([] { return 7; }), 7);
    EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("body failed"); }), std::runtime_error);
    // Runs after the throwing body, so it can finish only if the exception path gave the lock
    // back.
    EXPECT_TRUE(finishesOnAnotherThread([&] { lock.withLock([] {}); }));
}

TEST(UnfairLock, SerialisesCriticalSections) {
    UnfairLock lock;
    long counter = 0; // unguarded except by the lock under test
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Two overlapping read-add-write steps would lose an increment and leave the total
            // below 160000.
            for (int i = 0; i < 20000; ++i) lock.withLock([&] { ++counter; });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 20000);
}

TEST(PropertyLock, ConcurrentModificationsAreNotLost) {
    PropertyLock<std::vector<int>> values;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // The whole append happens inside modify. With a separate get and set, two threads
            // could extend the same old vector and one push would vanish.
            for (int i = 0; i < 2000; ++i) values.modify([&](std::vector<int>& v) { v.push_back(t); });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(values.get().size(), 8u * 2000u);
}

TEST(PropertyLock, ReadDuringWriteSeesOldOrNewNeverAMixture) {
    // The strings differ in letter and in length, so a blend of the two equals neither. Both are
    // far too long for a small-string buffer, so an assignment has heap contents to handle as
    // well.
    const std::string first(4096, 'a');
    const std::string second(8192, 'b');
    PropertyLock<std::string> text(first);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Round 0 writes second, so the very first assignment already changes the text.
        for (int i = 0; i < 20000; ++i) text = (i % 2 ? first : second);
        stop = true;
    });
    long mixtures = 0;
    while (!stop.load()) {
        // Both comparisons below use this one copy; two separate reads could straddle a write and
        // count a mixture that never existed.
        const std::string seen = text.get();
        if (seen != first && seen != second) ++mixtures;
    }
    writer.join();
    EXPECT_EQ(mixtures, 0);
}

TEST(PropertyLock, ModifyKeepsChangesOnThrowAndReleases) {
    PropertyLock<int> value(1);
    EXPECT_THROW(value.modify([](int& v) {
        v = 5;
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    // There is no rollback: the 5 written before the throw stays. A body that must change all or
    // nothing has to finish what can throw before it writes.
    EXPECT_EQ(value.get(), 5);
    EXPECT_TRUE(finishesOnAnotherThread([&] { value.set(6); }));
    EXPECT_EQ(int(value), 6);
}

TEST(PropertyLock, CopyIsAnIndependentSnapshot) {
    PropertyLock<std::string> original(std::string("abc"));
    PropertyLock<std::string> copy = original;
    copy = std::string("xyz");
    EXPECT_EQ(original.get(), "abc");
    EXPECT_EQ(copy.get(), "xyz");
    EXPECT_EQ(original.withValue([](const std::string& s) { return s.size(); }), 3u);
}

TEST(EarlyStopActor, FlagsPerWindow) {
    EarlyStopActor actor;
    const auto w = Platform::UUID::random();
    const auto other = Platform::UUID::random();
    EXPECT_FALSE(actor.get(w));
    // remove tells a window without a flag (nullopt) from one whose flag is false, while get
    // answers false for both.
    EXPECT_EQ(actor.remove(w), std::nullopt);

    actor.set(true, w);
    EXPECT_TRUE(actor.get(w));
    EXPECT_FALSE(actor.get(other));
    EXPECT_EQ(actor.remove(w), std::optional<bool>(true));
    EXPECT_FALSE(actor.get(w));
    EXPECT_EQ(actor.remove(w), std::nullopt);

    actor.set(true, w);
    actor.set(false, w); // the last value wins
    EXPECT_FALSE(actor.get(w));
    EXPECT_EQ(actor.remove(w), std::optional<bool>(false));
}

TEST(EarlyStopActor, StopRequestFromAnotherThreadReachesThePollingLoop) {
    EarlyStopActor actor;
    const auto w = Platform::UUID::random();
    // The loop below ends only once this write becomes visible to it, so a lost request shows as a
    // hang and not as a failed check.
    std::thread requester([&] { actor.set(true, w); });
    while (!actor.get(w)) std::this_thread::yield(); // the decoding loop's poll
    requester.join();
    EXPECT_EQ(actor.remove(w), std::optional<bool>(true));
}

TEST(ConcurrencyUtilities, ActiveProcessorCountIsWithinTheMachine) {
    const int count = ConcurrencyUtilities::activeProcessorCount();
    EXPECT_GE(count, 1);
    // The configured processors can outnumber those that are online or open to this process, so
    // the machine's figure is an upper bound and not the expected value.
    EXPECT_LE(count, ::sysconf(_SC_NPROCESSORS_CONF));
}

} // namespace
} // namespace ZuvudiDedi

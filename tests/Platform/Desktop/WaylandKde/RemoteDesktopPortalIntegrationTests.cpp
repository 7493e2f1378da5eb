// The desktop portal's remote-desktop keyboard against a fake portal of version 2 on a private bus:
// the grant is asked for only on request, its restore token comes back from the start and is used
// for the next one, a refusal drops it, and the paste chord's keys go through the granted session,
// one after another, none of them left down whatever the portal answers.
#include "FakeServiceTest.h"

#include "Platform/Desktop/Wayland/RemoteDesktopKeystrokeSink.h"
#include "Platform/Desktop/Wayland/RemoteDesktopPortal.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTimer>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

using namespace ParlandioTest;
using Platform::Desktop::RemoteDesktopGrant;
using Platform::Desktop::RemoteDesktopPortal;

namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";

using State = RemoteDesktopGrant::State;
using Keys = std::vector<std::pair<int, uint>>;
const std::pair<int, uint> shiftDown{KEY_LEFTSHIFT, 1}, shiftUp{KEY_LEFTSHIFT, 0}, insertDown{KEY_INSERT, 1},
    insertUp{KEY_INSERT, 0};

class FakePortal : public QDBusVirtualObject {
public:
    std::mutex mutex;
    bool refuse = false;
    std::vector<QString> starts; // "asked", or "restored TOKEN"
    std::vector<std::pair<int, uint>> keys;
    int tokens = 0;
    QString restoreToken; // what the last SelectDevices passed
    uint persistMode = 0;
    QString session; // the last session created

    // Key calls are answered this much later: a caller that does not wait for the answers has
    // several under way at once, as a real portal's threads would see them.
    int keyAnswerDelayMs = 30;
    int keysUnderway = 0;
    int mostKeysUnderway = 0;
    uint version = 2;
    // This key event (code, state) is answered with an error, or never: so many times (-1: for
    // good), or for so long from its first failure.
    std::pair<int, uint> failing{-1, 0};
    bool answered = true;
    int failures = -1;
    int failingForMs = 0;
    std::optional<std::chrono::steady_clock::time_point> failingSince;
    // On this key event the desktop ends the session.
    std::pair<int, uint> closingOn{-1, 0};
    // The compositor's view: the keys down with the time their press came, the longest any was
    // down, and the sessions the client closed.
    std::map<int, std::chrono::steady_clock::time_point> down;
    std::map<int, std::chrono::steady_clock::duration> longestDown;
    int closes = 0;

    void release(int code) {
        if (auto key = down.find(code); key != down.end()) {
            longestDown[code] = std::max(longestDown[code], std::chrono::steady_clock::now() - key->second);
            down.erase(key);
        }
    }
    bool fails(std::pair<int, uint> key) {
        if (key != failing) return false;
        if (failingForMs > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (!failingSince) failingSince = now;
            return now - *failingSince < std::chrono::milliseconds(failingForMs);
        }
        if (failures == 0) return false;
        if (failures > 0) --failures;
        return true;
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        std::lock_guard lock(mutex);
        const auto arguments = message.arguments();
        if (message.member() == "GetAll") {
            connection.send(message.createReply(QVariant::fromValue(
                QVariantMap{{"version", version}, {"AvailableDeviceTypes", uint(1 | 2)}})));
            return true;
        }
        if (message.interface() == "org.freedesktop.portal.Session" && message.member() == "Close") {
            ++closes;
            // The session's keys go with it.
            while (!down.empty()) release(down.begin()->first);
            connection.send(message.createReply());
            return true;
        }
        if (message.interface() != kInterface) return false;
        if (message.member() == "NotifyKeyboardKeycode") {
            const int code = arguments.value(2).toInt();
            const uint state = arguments.value(3).toUInt();
            keys.emplace_back(code, state);
            if (std::pair(code, state) == closingOn) {
                auto closed = QDBusMessage::createSignal(session, "org.freedesktop.portal.Session", "Closed");
                closed << QVariantMap();
                connection.send(closed);
                return true;
            }
            const bool failed = fails({code, state});
            if (state && !down.count(code)) down[code] = std::chrono::steady_clock::now();
            if (!state && !failed) release(code);
            if (failed && !answered) return true;
            mostKeysUnderway = std::max(mostKeysUnderway, ++keysUnderway);
            const QDBusMessage reply = failed ? message.createErrorReply(QDBusError::Failed, "no such device")
                                              : message.createReply();
            QTimer::singleShot(keyAnswerDelayMs, this, [this, connection, reply]() mutable {
                {
                    std::lock_guard lock(mutex);
                    --keysUnderway;
                }
                connection.send(reply);
            });
            return true;
        }
        const QVariantMap options = qdbus_cast<QVariantMap>(arguments.last());
        QString sender = message.service().mid(1);
        sender.replace('.', '_');
        const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                    .arg(sender, options.value("handle_token").toString());
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QVariantMap results;
        uint response = 0;
        if (message.member() == "CreateSession") {
            session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                          .arg(sender, options.value("session_handle_token").toString());
            results.insert("session_handle", session);
        } else if (message.member() == "SelectDevices") {
            restoreToken = options.value("restore_token").toString();
            persistMode = options.value("persist_mode").toUInt();
            if (options.value("types").toUInt() != 1) response = 2;
        } else if (message.member() == "Start") {
            // A token this portal handed out restores the grant; anything else means its dialog.
            const bool restored = !restoreToken.isEmpty() && restoreToken == QString("T%1").arg(tokens);
            starts.push_back(restored ? "restored " + restoreToken : QStringLiteral("asked"));
            if (refuse && !restored) {
                response = 1;
            } else {
                results.insert("devices", uint(1));
                if (persistMode == 2) results.insert("restore_token", QString("T%1").arg(++tokens));
            }
        } else {
            return false;
        }
        auto signal = QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
        signal << response << results;
        connection.send(signal);
        return true;
    }
};

// A sink that records what reaches it while the portal serves no keys.
class RecordingSink : public Platform::Desktop::KeystrokeSink {
public:
    Platform::Desktop::InsertionRoad road() const override {
        return Platform::Desktop::InsertionRoad::xtestPaste;
    }
    void sendPaste(PasteKeys keys, std::function<void(bool)> sent) override {
        pastes.push_back(keys);
        sent(true);
    }
    std::optional<std::uint64_t> focusedClient() override { return client; }
    std::vector<PasteKeys> pastes;
    std::optional<std::uint64_t> client; // the X11 client with the focus; none: a native window
};

class RemoteDesktopPortalTest : public FakeServiceTest {
protected:
    void SetUp() override {
        FakeServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Its sessions are objects below the portal's. Registered before it moves: the bus gives it a
        // helper child, which must be made on the fake's own thread to go with it (and be freed).
        ASSERT_TRUE(service.registerVirtualObject(kPath, &fake, QDBusConnection::SubPath));
        fake.moveToThread(services.thread());
        ASSERT_TRUE(service.registerService(RemoteDesktopPortal::service));
    }
    void TearDown() override {
        // The fake's answers still on their way run on its thread, and what the client sent last (a
        // session's close) reaches it before the answer to this call: not after it is gone.
        waitUntil(
            [&] {
                std::lock_guard lock(fake.mutex);
                return fake.keysUnderway == 0;
            },
            5000);
        if (client.isConnected()) {
            QDBusMessage get = QDBusMessage::createMethodCall(RemoteDesktopPortal::service, kPath,
                                                              "org.freedesktop.DBus.Properties", "GetAll");
            get << QString(kInterface);
            client.call(get, QDBus::Block, 5000);
        }
        withdraw(RemoteDesktopPortal::service, kPath);
        FakeServiceTest::TearDown();
    }

    std::vector<QString> starts() {
        std::lock_guard lock(fake.mutex);
        return fake.starts;
    }
    std::vector<std::pair<int, uint>> keys() {
        waitUntil([] { return false; }, 200);
        std::lock_guard lock(fake.mutex);
        return fake.keys;
    }
    int mostKeysUnderway() {
        std::lock_guard lock(fake.mutex);
        return fake.mostKeysUnderway;
    }

    // A portal granted on request, once the Shift that opens its session has been answered.
    std::shared_ptr<RemoteDesktopPortal> granted() {
        auto portal = std::make_shared<RemoteDesktopPortal>(client);
        if (!waitUntil([&] { return portal->probed(); }, 5000)) return nullptr;
        portal->ask();
        if (!waitUntil([&] { return portal->isActive() && !portal->keysPending(); }, 5000)) return nullptr;
        return portal;
    }

    // The chord's outcome as the sink tells it; none while it has not told.
    static std::optional<bool> paste(Platform::Desktop::KeystrokeSink& sink, int waitMs = 5000) {
        auto told = std::make_shared<std::optional<bool>>();
        sink.sendPaste(Platform::Desktop::PasteKeys::shiftInsert, [told](bool sent) { *told = sent; });
        waitUntil([&] { return told->has_value(); }, waitMs);
        return *told;
    }

    FakePortal fake;
};


TEST_F(RemoteDesktopPortalTest, AskedOnceThenRestoredWithTheKeptTokenAndThePasteGoesThroughIt) {
    std::string kept;
    {
        RemoteDesktopPortal portal(client);
        // Nothing kept: nothing starts, nothing is asked.
        portal.restore("");
        ASSERT_TRUE(waitUntil([&] { return portal.probed(); }, 5000));
        EXPECT_TRUE(portal.isOffered());
        EXPECT_TRUE(portal.remembersGrant());
        EXPECT_TRUE(starts().empty());

        portal.ask();
        ASSERT_TRUE(waitUntil([&] { return portal.grant().state == State::active; }, 5000));
        EXPECT_EQ(starts(), std::vector<QString>{"asked"});
        kept = portal.grant().restoreToken;
        EXPECT_EQ(kept, "T1");

        // The chord's keys, after the one Shift that opens a session, each sent once the one before
        // was answered; the chord is told sent once its last key was.
        auto recording = std::make_unique<RecordingSink>();
        auto* other = recording.get();
        auto shared = std::shared_ptr<RemoteDesktopPortal>(&portal, [](auto*) {});
        Platform::Desktop::RemoteDesktopKeystrokeSink sink(shared, std::move(recording));
        EXPECT_EQ(paste(sink), true);
        EXPECT_EQ(sink.road(), Platform::Desktop::InsertionRoad::remoteDesktopPortal);
        EXPECT_TRUE(other->pastes.empty());
        EXPECT_EQ(keys(), (Keys{shiftDown, shiftUp, shiftDown, insertDown, insertUp, shiftUp}));
        EXPECT_EQ(mostKeysUnderway(), 1);
        EXPECT_FALSE(portal.keysPending());
    }
    // The next start: the kept token restores the grant without asking, and a new one replaces it.
    RemoteDesktopPortal next(client);
    next.restore(kept);
    ASSERT_TRUE(waitUntil([&] { return next.grant().state == State::active; }, 5000));
    EXPECT_EQ(starts(), (std::vector<QString>{"asked", "restored T1"}));
    EXPECT_EQ(next.grant().restoreToken, "T2");
}

TEST_F(RemoteDesktopPortalTest, ARefusalDropsTheTokenAndThePasteStaysOnTheOtherRoad) {
    fake.refuse = true;
    auto portal = std::make_shared<RemoteDesktopPortal>(client);
    portal->restore("stale");
    // The stale token makes the desktop ask at the start; the user says no.
    ASSERT_TRUE(waitUntil([&] { return portal->grant().state == State::refused; }, 5000));
    EXPECT_TRUE(portal->grant().restoring);
    EXPECT_EQ(portal->grant().restoreToken, "");
    auto recording = std::make_unique<RecordingSink>();
    auto* other = recording.get();
    Platform::Desktop::RemoteDesktopKeystrokeSink sink(portal, std::move(recording));
    std::optional<bool> sent;
    sink.sendPaste(Platform::Desktop::PasteKeys::shiftInsert, [&](bool ok) { sent = ok; });
    ASSERT_EQ(sent, true);
    EXPECT_EQ(sink.road(), Platform::Desktop::InsertionRoad::xtestPaste);
    EXPECT_EQ(other->pastes.size(), 1u);
    EXPECT_TRUE(keys().empty());
}

// A press the portal refuses ends the chord there: it is told failed, and every key that may have
// gone down comes up again, in reverse. A release that went astray is sent again at once, before
// anything else, and then after short pauses; a chord whose presses went through is told sent (the
// paste was typed). The compositor repeats a key held for 500 ms: a key the portal has not taken
// back in time (a release refused or never answered for longer, a press never answered) is
// released by closing the session, and a portal that remembers the grant gets a new one at once,
// without asking; one that does not leaves the keyboard to be allowed again.
TEST_F(RemoteDesktopPortalTest, NoKeyStaysDownPastTheRepeatDelayWhateverThePortalAnswers) {
    using Closure = Platform::Desktop::HeldKeyClosure;
    const Keys chord{shiftDown, insertDown, insertUp, shiftUp};
    // Insert repeats after this; Shift does not, but is not to stay down much past its second.
    const auto repeatDelay = std::chrono::milliseconds(500);
    const auto shiftBound = std::chrono::milliseconds(RemoteDesktopPortal::modifierHoldLimitMs) + repeatDelay;
    // The most a release is sent while its key's time runs in each session: once at once, then once
    // per pause.
    const auto mostSends = [](std::pair<int, uint> key, int sessions) {
        const int limit = key.first == KEY_LEFTSHIFT ? RemoteDesktopPortal::modifierHoldLimitMs
                                                     : RemoteDesktopPortal::keyHoldLimitMs;
        return long((limit + RemoteDesktopPortal::overdueReleaseWaitMs) / RemoteDesktopPortal::releaseRetryPauseMs +
                    2) *
               std::max(sessions, 1);
    };
    struct Case {
        const char* name;
        std::pair<int, uint> failing;
        bool answered; // refused with an error, or never answered
        int failures;  // how often the portal fails it (-1: for good)
        int failingForMs; // or for how long from the first failure
        uint version;  // the portal's: from 2 on it remembers the grant
        bool typed;    // the first chord's outcome
        long leastSends; // how often the failing event reached the portal at least in that chord
        Closure closure; // what its keys cost the session
        int closes;      // the sessions closed for it
        Closure nextClosure; // and the next chord's, sent once the first has settled
        bool pressUnanswered; // the key kept down by a press the portal never answered
    };
    const Case cases[] = {
        {"press refused", insertDown, true, 1, 0, 2, false, 1, Closure::none, 0, Closure::none, false},
        {"Insert's release refused twice", insertUp, true, 2, 0, 2, true, 3, Closure::none, 0, Closure::none, false},
        {"Shift's release refused twice", shiftUp, true, 2, 0, 2, true, 3, Closure::none, 0, Closure::none, false},
        {"Insert's release never answered once", insertUp, false, 1, 0, 2, true, 2, Closure::none, 0, Closure::none,
         false},
        {"Insert's release refused for 0.5 s", insertUp, true, -1, 500, 2, true, 2, Closure::renewed, 1,
         Closure::none, false},
        {"Insert's release refused for 2 s", insertUp, true, -1, 2000, 2, true, 2, Closure::renewed, 1,
         Closure::renewed, false},
        {"Insert's release refused for good", insertUp, true, -1, 0, 2, true, 2, Closure::renewed, 1,
         Closure::renewed, false},
        // The new session's opening Shift is refused too: no session is started over and over.
        {"Shift's release refused for good", shiftUp, true, -1, 0, 2, true, 2, Closure::ended, 2, Closure::none,
         false},
        {"Insert's release never answered", insertUp, false, -1, 0, 2, true, 2, Closure::renewed, 1,
         Closure::renewed, false},
        // The portal passed the press on (the key went down) and withheld its answer: the chord may
        // have been typed, and the session's close let the key up again.
        {"Insert's press never answered", insertDown, false, -1, 0, 2, false, 1, Closure::renewed, 1,
         Closure::renewed, true},
        {"Insert's release refused for good, portal of version 1", insertUp, true, -1, 0, 1, true, 2,
         Closure::ended, 1, Closure::none, false},
        {"Insert's release never answered, portal of version 1", insertUp, false, -1, 0, 1, true, 2,
         Closure::ended, 1, Closure::none, false},
        {"Insert's press never answered, portal of version 1", insertDown, false, -1, 0, 1, false, 1,
         Closure::ended, 1, Closure::none, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(fake.mutex);
            // Answered at once: the retries of a release refused twice fit the key's time also on a
            // busy machine.
            fake.keyAnswerDelayMs = 0;
            fake.failing = {-1, 0};
            fake.version = c.version;
        }
        auto portal = granted();
        ASSERT_NE(portal, nullptr);
        auto recording = std::make_unique<RecordingSink>();
        auto* other = recording.get();
        Platform::Desktop::RemoteDesktopKeystrokeSink sink(portal, std::move(recording));
        // The chord's keys are settled: none is down, and the session runs (again), or is gone.
        const auto settled = [&] {
            return waitUntil(
                [&] {
                    return !portal->keysPending() &&
                           (portal->isActive() || portal->grant().state == State::keyHeld);
                },
                5000);
        };
        // The session's close reaches the portal after the client has moved on.
        const auto closed = [&](int closes) {
            waitUntil(
                [&] {
                    std::lock_guard lock(fake.mutex);
                    return fake.closes >= closes;
                },
                5000);
            std::lock_guard lock(fake.mutex);
            return fake.closes;
        };
        // A release answered late is sent again; the compositor takes the second as nothing.
        const auto once = [](Keys keys) {
            keys.erase(std::unique(keys.begin(), keys.end(),
                                   [](auto a, auto b) { return a == b && !a.second; }),
                       keys.end());
            return keys;
        };
        const auto sends = [&](std::pair<int, uint> key) {
            std::lock_guard lock(fake.mutex);
            return std::count(fake.keys.begin(), fake.keys.end(), key);
        };
        {
            std::lock_guard lock(fake.mutex);
            fake.keys.clear();
            fake.closes = 0;
            fake.longestDown.clear();
            fake.failing = c.failing;
            fake.answered = c.answered;
            fake.failures = c.failures;
            fake.failingForMs = c.failingForMs;
            fake.failingSince.reset();
        }
        const std::string token = portal->grant().restoreToken;
        EXPECT_EQ(paste(sink), c.typed);
        ASSERT_TRUE(settled());
        EXPECT_EQ(sink.takeHeldKeyClosure(), c.closure);
        EXPECT_EQ(sink.takeUnansweredPress(), c.pressUnanswered);
        EXPECT_FALSE(sink.takeUnansweredPress());
        // Without a session the keyboard waits for the user to allow it again.
        EXPECT_EQ(sink.roadToAllowAgain(), c.closure == Closure::ended);
        // Every failed release was sent again, each time the portal failed it, for as long as its key
        // had time; a retry storm would be no better than the key left down.
        EXPECT_GE(sends(c.failing), c.leastSends);
        EXPECT_LE(sends(c.failing), mostSends(c.failing, c.closes));
        if (c.closure == Closure::none && c.failing != insertDown) {
            const Keys sent = keys();
            Keys expected{shiftDown, insertDown};
            if (c.failing == shiftUp) expected.push_back(insertUp);
            expected.push_back(c.failing);
            if (c.failing != shiftUp) expected.push_back(shiftUp);
            EXPECT_EQ(once(sent), expected);
        }
        EXPECT_EQ(closed(c.closes), c.closes);
        {
            std::lock_guard lock(fake.mutex);
            EXPECT_TRUE(fake.down.empty());
            EXPECT_LT(fake.longestDown[KEY_INSERT], repeatDelay);
            EXPECT_LT(fake.longestDown[KEY_LEFTSHIFT], shiftBound);
        }
        if (c.closure == Closure::renewed || c.closes > 1) {
            // Restored with the token the grant left, without asking.
            EXPECT_EQ(starts().back(), "restored " + QString::fromStdString(token));
            EXPECT_NE(portal->grant().restoreToken, token);
        }
        if (c.closure == Closure::ended) {
            EXPECT_EQ(portal->grant().state, State::keyHeld);
            // The settings name what held the key, as the dictation's message does.
            EXPECT_EQ(portal->grant().pressUnanswered, c.pressUnanswered);
        }
        // Without a session the other road reaches X11 windows only: a native window gets no chord,
        // and its paste is not waited for.
        const auto keysForNative = sink.pasteKeysForFocus(true);
        other->client = 5;
        EXPECT_EQ(sink.pasteKeysForFocus(true), Platform::Desktop::PasteKeys::shiftInsert);
        other->client.reset();
        EXPECT_EQ(keysForNative, c.closure == Closure::ended ? Platform::Desktop::PasteKeys::none
                                                             : Platform::Desktop::PasteKeys::shiftInsert);

        // The next chord: a portal that has stopped failing takes it whole, one still failing costs
        // that session too; without a session the keys take the other road.
        if (c.failingForMs > 0 && c.failingForMs < 1000) {
            ASSERT_TRUE(waitUntil(
                [&] {
                    std::lock_guard lock(fake.mutex);
                    return std::chrono::steady_clock::now() - *fake.failingSince >
                           std::chrono::milliseconds(c.failingForMs);
                },
                5000));
        }
        {
            std::lock_guard lock(fake.mutex);
            fake.keys.clear();
            fake.closes = 0;
            fake.longestDown.clear();
        }
        const bool stillFailing = c.failures < 0 && (c.failingForMs == 0 || c.failingForMs >= 1000);
        EXPECT_EQ(paste(sink), c.closure == Closure::ended || !(stillFailing && c.failing == insertDown));
        ASSERT_TRUE(settled());
        EXPECT_EQ(sink.takeHeldKeyClosure(), c.nextClosure);
        EXPECT_EQ(sink.takeUnansweredPress(), c.pressUnanswered && c.nextClosure != Closure::none);
        EXPECT_EQ(closed(c.nextClosure == Closure::none ? 0 : 1), c.nextClosure == Closure::none ? 0 : 1);
        {
            std::lock_guard lock(fake.mutex);
            EXPECT_TRUE(fake.down.empty());
            EXPECT_LT(fake.longestDown[KEY_INSERT], repeatDelay);
            EXPECT_LT(fake.longestDown[KEY_LEFTSHIFT], shiftBound);
        }
        if (c.closure == Closure::ended) {
            EXPECT_EQ(other->pastes.size(), 1u);
            EXPECT_TRUE(keys().empty());
        } else if (c.nextClosure == Closure::none && c.failing != insertDown) {
            EXPECT_EQ(once(keys()), chord);
        }
    }
}

// The Shift that opens a session is not answered in time: that session is closed, a new one is
// restored, and the paste that follows goes whole. It is not told a closure that happened before
// its chord.
TEST_F(RemoteDesktopPortalTest, ASessionClosedAtItsOpeningIsNotThePastes) {
    {
        std::lock_guard lock(fake.mutex);
        fake.failing = shiftDown;
        fake.answered = false;
        fake.failures = 1;
    }
    auto portal = granted();
    ASSERT_NE(portal, nullptr);
    Platform::Desktop::RemoteDesktopKeystrokeSink sink(portal, std::make_unique<RecordingSink>());
    {
        std::lock_guard lock(fake.mutex);
        ASSERT_EQ(fake.closes, 1);
        fake.keys.clear();
    }
    EXPECT_EQ(paste(sink), true);
    ASSERT_TRUE(waitUntil([&] { return !portal->keysPending(); }, 5000));
    EXPECT_EQ(keys(), (Keys{shiftDown, insertDown, insertUp, shiftUp}));
    EXPECT_EQ(sink.takeHeldKeyClosure(), Platform::Desktop::HeldKeyClosure::none);
    EXPECT_FALSE(sink.takeUnansweredPress());
    std::lock_guard lock(fake.mutex);
    EXPECT_EQ(fake.closes, 1);
}

// When the desktop ends the session in the middle of a chord, the chord is told failed and nothing
// more goes out (the session's keys went with it). When the application ends it, the keys still
// down are released first.
TEST_F(RemoteDesktopPortalTest, AChordCutShortByTheSessionsEndFailsAndLeavesNoKeyDown) {
    {
        auto portal = granted();
        ASSERT_NE(portal, nullptr);
        Platform::Desktop::RemoteDesktopKeystrokeSink sink(portal, std::make_unique<RecordingSink>());
        {
            std::lock_guard lock(fake.mutex);
            fake.closingOn = insertDown;
        }
        EXPECT_EQ(paste(sink), false);
        EXPECT_EQ(portal->grant().state, State::ended);
        EXPECT_FALSE(portal->keysPending());
        EXPECT_EQ(keys(), (Keys{shiftDown, shiftUp, shiftDown, insertDown}));
    }
    {
        std::lock_guard lock(fake.mutex);
        fake.keys.clear();
        fake.closingOn = {-1, 0};
        fake.failing = insertDown;
        fake.answered = false;
    }
    {
        auto portal = granted();
        ASSERT_NE(portal, nullptr);
        Platform::Desktop::RemoteDesktopKeystrokeSink sink(portal, std::make_unique<RecordingSink>());
        sink.sendPaste(Platform::Desktop::PasteKeys::shiftInsert, [](bool) {});
        // Ended at once, long before the keys' time is up.
        ASSERT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(fake.mutex);
                return !fake.keys.empty() && fake.keys.back() == insertDown;
            },
            5000));
    }
    Keys sent = keys();
    sent.erase(std::unique(sent.begin(), sent.end()), sent.end());
    EXPECT_EQ(sent, (Keys{shiftDown, shiftUp, shiftDown, insertDown, insertUp, shiftUp}));
    std::lock_guard lock(fake.mutex);
    EXPECT_EQ(fake.closes, 1);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

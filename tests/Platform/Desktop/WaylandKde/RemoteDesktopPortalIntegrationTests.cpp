// The desktop portal's remote-desktop keyboard against a fake portal of version 2 on a private bus:
// the grant is asked for only on request, its restore token comes back from the start and is used
// for the next one, a refusal drops it, and the paste chord's keys go through the granted session,
// one after another, each released again whatever the portal answers.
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
    // This key event (code, state) is answered with an error, or never, so many times (-1: always).
    std::pair<int, uint> failing{-1, 0};
    std::pair<int, uint> unanswered{-1, 0};
    int failures = -1;

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        std::lock_guard lock(mutex);
        const auto arguments = message.arguments();
        if (message.member() == "GetAll") {
            connection.send(message.createReply(QVariant::fromValue(
                QVariantMap{{"version", uint(2)}, {"AvailableDeviceTypes", uint(1 | 2)}})));
            return true;
        }
        if (message.interface() != kInterface) return false;
        if (message.member() == "NotifyKeyboardKeycode") {
            const int code = arguments.value(2).toInt();
            const uint state = arguments.value(3).toUInt();
            keys.emplace_back(code, state);
            const bool fails =
                (std::pair(code, state) == failing || std::pair(code, state) == unanswered) && failures != 0;
            if (fails && failures > 0) --failures;
            if (fails && std::pair(code, state) == unanswered) return true;
            mostKeysUnderway = std::max(mostKeysUnderway, ++keysUnderway);
            const QDBusMessage reply = fails ? message.createErrorReply(QDBusError::Failed, "no such device")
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
    using KeystrokeSink::paste;
    bool paste(PasteKeys keys) override {
        pastes.push_back(keys);
        return true;
    }
    bool selectLeft(std::int64_t) override { return true; }
    std::vector<PasteKeys> pastes;
};

class RemoteDesktopPortalTest : public FakeServiceTest {
protected:
    void SetUp() override {
        FakeServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fake.moveToThread(services.thread());
        ASSERT_TRUE(service.registerVirtualObject(kPath, &fake));
        ASSERT_TRUE(service.registerService(RemoteDesktopPortal::service));
    }
    void TearDown() override {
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
    ASSERT_TRUE(sink.paste(Platform::Desktop::PasteKeys::shiftInsert));
    EXPECT_EQ(sink.road(), Platform::Desktop::InsertionRoad::xtestPaste);
    EXPECT_EQ(other->pastes.size(), 1u);
    EXPECT_TRUE(keys().empty());
}

// A press the portal refuses or never answers ends the chord there: it is told failed, and every
// key that may have gone down comes up again, in reverse. A release that went astray is sent again
// at once, before anything else, and then after short pauses for about a second: a chord whose
// presses went through is told sent (the paste was typed). A release still failing after that
// leaves its key counted as down: it is sent again before the next chord (whose keys are dropped
// where it fails once more) and, where no chord follows, when the session ends.
TEST_F(RemoteDesktopPortalTest, AFailedPressFailsTheChordAndAFailedReleaseIsSentAgainAtOnce) {
    const Keys chord{shiftDown, insertDown, insertUp, shiftUp};
    // The most releases a second of retries sends (one per pause, the first at once).
    const std::size_t mostRetries =
        RemoteDesktopPortal::releaseRetryMs / RemoteDesktopPortal::releaseRetryPauseMs + 1;
    struct Case {
        const char* name;
        std::pair<int, uint> failing;
        bool answered; // refused with an error, or never answered
        int failures;  // how often the portal fails it (-1: always, also after the first chord)
        bool sent;     // the first chord's outcome
        bool leftDown; // the key still counts as down after the first chord
        std::optional<bool> next; // the next chord's outcome; none: the session ends without one
        Keys after; // what reaches the portal after the first chord, up to the session's end
    };
    const Case cases[] = {
        {"press refused, next chord", insertDown, true, 1, false, false, true, chord},
        {"press unanswered, next chord", insertDown, false, 1, false, false, true, chord},
        {"press refused, session ends", insertDown, true, 1, false, false, std::nullopt, {}},
        {"last release refused once, next chord", insertUp, true, 1, true, false, true, chord},
        {"last release unanswered once, session ends", insertUp, false, 1, true, false, std::nullopt, {}},
        {"Shift's release refused once, session ends", shiftUp, true, 1, true, false, std::nullopt, {}},
        {"release refused for good, session ends", insertUp, true, -1, true, true, std::nullopt, {insertUp}},
        {"release refused for good, next chord", insertUp, true, -1, true, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(fake.mutex);
            fake.failing = fake.unanswered = {-1, 0};
        }
        {
            auto portal = granted();
            ASSERT_NE(portal, nullptr);
            Platform::Desktop::RemoteDesktopKeystrokeSink sink(portal, std::make_unique<RecordingSink>());
            {
                std::lock_guard lock(fake.mutex);
                fake.keys.clear();
                (c.answered ? fake.failing : fake.unanswered) = c.failing;
                fake.failures = c.failures;
            }
            EXPECT_EQ(paste(sink, RemoteDesktopPortal::keyCallTimeoutMs + 5000), c.sent);
            const Keys sent = keys();
            if (!c.failing.second) {
                // The chord, its press went through; the failed release again and again until it
                // went through or a second passed, before Shift's release (an Insert still down
                // would repeat without Shift).
                Keys expected{shiftDown, insertDown};
                const auto again = c.failures < 0 ? sent.size() - expected.size() - 1 : 1 + c.failures;
                if (c.failing == shiftUp) expected.push_back(insertUp);
                expected.insert(expected.end(), again, c.failing);
                if (c.failing != shiftUp) expected.push_back(shiftUp);
                EXPECT_EQ(sent, expected);
                if (c.failures < 0) {
                    EXPECT_LE(again, mostRetries);
                }
            } else {
                EXPECT_EQ(sent, chord);
            }
            EXPECT_EQ(portal->keysPending(), c.leftDown);
            {
                std::lock_guard lock(fake.mutex);
                fake.keys.clear();
            }
            if (c.next) {
                EXPECT_EQ(paste(sink), *c.next);
                EXPECT_EQ(portal->keysPending(), c.failures < 0);
            }
        }
        if (c.failures < 0 && c.next) {
            // Before the next chord the key was released again, for a second, and that chord's keys
            // dropped; when the session ended, once more.
            const Keys after = keys();
            EXPECT_GE(after.size(), 3u);
            EXPECT_LE(after.size(), 2 * mostRetries);
            EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](auto key) { return key == insertUp; }));
        } else {
            EXPECT_EQ(keys(), c.after);
        }
    }
}

// When the desktop ends the session in the middle of a chord, the chord is told failed and nothing
// more goes out (the session's keys went with it). When the application ends it, the keys still
// down are released first.
TEST_F(RemoteDesktopPortalTest, AChordCutShortByTheSessionsEndFailsAndLeavesNoKeyDown) {
    fake.unanswered = insertDown;
    {
        auto portal = granted();
        ASSERT_NE(portal, nullptr);
        Platform::Desktop::RemoteDesktopKeystrokeSink sink(portal, std::make_unique<RecordingSink>());
        auto told = std::make_shared<std::optional<bool>>();
        sink.sendPaste(Platform::Desktop::PasteKeys::shiftInsert, [told](bool sent) { *told = sent; });
        ASSERT_TRUE(waitUntil([&] { return keys().size() == 4; }, 5000)) << keys().size();
        QString session;
        {
            std::lock_guard lock(fake.mutex);
            session = fake.session;
        }
        auto closed = QDBusMessage::createSignal(session, "org.freedesktop.portal.Session", "Closed");
        closed << QVariantMap();
        ASSERT_TRUE(service.send(closed));
        ASSERT_TRUE(waitUntil([&] { return told->has_value(); }, 5000));
        EXPECT_EQ(*told, false);
        EXPECT_EQ(portal->grant().state, State::ended);
        EXPECT_FALSE(portal->keysPending());
        EXPECT_EQ(keys(), (Keys{shiftDown, shiftUp, shiftDown, insertDown}));
    }
    {
        std::lock_guard lock(fake.mutex);
        fake.keys.clear();
    }
    {
        auto portal = granted();
        ASSERT_NE(portal, nullptr);
        Platform::Desktop::RemoteDesktopKeystrokeSink sink(portal, std::make_unique<RecordingSink>());
        sink.sendPaste(Platform::Desktop::PasteKeys::shiftInsert, [](bool) {});
        ASSERT_TRUE(waitUntil([&] { return keys().size() == 4; }, 5000)) << keys().size();
    }
    EXPECT_EQ(keys(), (Keys{shiftDown, shiftUp, shiftDown, insertDown, insertUp, shiftUp}));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

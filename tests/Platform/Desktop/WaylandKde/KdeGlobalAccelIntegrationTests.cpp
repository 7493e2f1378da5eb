// The KDE shortcut road against a fake of the desktop's shortcut service on a private bus: what
// is registered, which keys are set, how a refused key and a missing service show, which id a
// press reaches after the keys changed, and what happens when the service goes away and comes back.
#include "FakeServiceTest.h"
#include "ServiceHold.h"

#include "Platform/Desktop/KeyMapping.h"
#include "Platform/Desktop/Wayland/KdeGlobalAccelHotkeySource.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <vector>

using namespace ParlandioTest;
using Platform::Desktop::HotkeySource;
using Platform::Desktop::KdeGlobalAccelHotkeySource;

// A key sequence as the shortcut service sends it: a structure of its (up to four) keys.
struct KeySequence {
    QList<int> keys;
};
Q_DECLARE_METATYPE(KeySequence)

QDBusArgument& operator<<(QDBusArgument& argument, const KeySequence& sequence) {
    argument.beginStructure();
    argument << sequence.keys;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, KeySequence& sequence) {
    argument.beginStructure();
    argument >> sequence.keys;
    argument.endStructure();
    return argument;
}

class FakeGlobalAccel : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.KGlobalAccel")
public:
    struct SetCall {
        QStringList actionId;
        QList<int> keys;
        uint flags;
    };
    std::mutex mutex;
    std::vector<QStringList> registered;
    std::vector<SetCall> sets;
    std::set<int> takenKeys; // held by another component

public Q_SLOTS:
    void doRegister(const QStringList& actionId) {
        std::lock_guard lock(mutex);
        registered.push_back(actionId);
    }
    QList<int> setShortcut(const QStringList& actionId, const QList<int>& keys, uint flags) {
        std::lock_guard lock(mutex);
        sets.push_back({actionId, keys, flags});
        QList<int> granted;
        for (int key : keys) granted << (takenKeys.count(key) ? 0 : key); // 0: refused
        return granted;
    }
    // The holder of a key: KRunner holds Alt+Space.
    QStringList action(int key) {
        if (key == (0x08000000 | 0x20)) return {"org.kde.krunner.desktop", "_launch", "KRunner", "KRunner"};
        if (key == (0x04000000 | 0x08000000 | 'T'))
            return {"org.kde.konsole.desktop", "_launch", "Konsole", "Konsole starten"};
        if (key == (0x04000000 | 0x08000000 | 0x20))
            return {"parlandio", "toggle-dictation", "Parlandio", ""};
        return {};
    }
    QDBusObjectPath getComponent(const QString& component) {
        return QDBusObjectPath(QStringLiteral("/component/") + component);
    }
};

namespace {

constexpr int kSpace = 0x20, kControl = 0x04000000, kAlt = 0x08000000;
constexpr std::uint32_t kSpaceSym = 0x20, kZSym = 0x7a;
const auto ctrlAlt = Platform::Desktop::modifierControl | Platform::Desktop::modifierAlt;

class KdeGlobalAccel : public FakeServiceTest {
protected:
    void SetUp() override {
        FakeServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fake.moveToThread(services.thread());
        ASSERT_TRUE(service.registerObject("/kglobalaccel", &fake, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService(KdeGlobalAccelHotkeySource::service));
    }
    void TearDown() override {
        withdraw(KdeGlobalAccelHotkeySource::service, "/kglobalaccel");
        FakeServiceTest::TearDown();
    }

    void press(const QString& action, const QString& component = "parlandio") {
        auto signal = QDBusMessage::createSignal("/component/" + component, "org.kde.kglobalaccel.Component",
                                                 "globalShortcutPressed");
        signal << component << action << qlonglong(1234);
        ASSERT_TRUE(service.send(signal));
    }

    // The outcomes the source told, by id.
    void watch(KdeGlobalAccelHotkeySource& source) {
        source.setPressedHandler([this](std::uint32_t id) { pressed.push_back(id); });
        source.setOutcomeHandler([this](std::uint32_t id, HotkeySource::GrabStatus status,
                                        std::optional<std::string> holder) {
            outcomes.push_back({id, status, std::move(holder)});
        });
    }
    // Grabs and waits for the service's answer.
    std::optional<HotkeySource::GrabStatus> grab(KdeGlobalAccelHotkeySource& source, std::uint32_t id,
                                                 HotkeySource::Action action, std::uint32_t keysym,
                                                 std::uint32_t modifiers) {
        source.setAction(id, action);
        const auto status = source.grab(id, keysym, modifiers);
        if (status != HotkeySource::GrabStatus::pending) return status;
        const Outcome* answer = nullptr;
        waitUntil([&] { return (answer = outcome(id)) != nullptr; });
        if (!answer) return std::nullopt;
        return answer->status;
    }
    struct Outcome {
        std::uint32_t id;
        HotkeySource::GrabStatus status;
        std::optional<std::string> holder;
    };
    const Outcome* outcome(std::uint32_t id) const {
        for (const auto& told : outcomes)
            if (told.id == id) return &told;
        return nullptr;
    }

    FakeGlobalAccel fake;
    std::vector<Outcome> outcomes;
};

TEST_F(KdeGlobalAccel, RegistersBothActionsWithTheirKeysAndReportsPressesByID) {
    KdeGlobalAccelHotkeySource source(client);
    watch(source);
    ASSERT_EQ(grab(source, 1, HotkeySource::Action::toggleDictation, kSpaceSym, ctrlAlt),
              HotkeySource::GrabStatus::ok);
    ASSERT_EQ(grab(source, 2, HotkeySource::Action::correctDictation, kZSym, Platform::Desktop::modifierAlt),
              HotkeySource::GrabStatus::ok);
    {
        std::lock_guard lock(fake.mutex);
        ASSERT_EQ(fake.registered.size(), 2u);
        EXPECT_EQ(fake.registered[0].mid(0, 2), (QStringList{"parlandio", "toggle-dictation"}));
        EXPECT_EQ(fake.registered[1].mid(0, 2), (QStringList{"parlandio", "correct-dictation"}));
        EXPECT_EQ(fake.registered[0].size(), 4); // with the names System Settings shows
        ASSERT_EQ(fake.sets.size(), 2u);
        EXPECT_EQ(fake.sets[0].keys, QList<int>{kControl | kAlt | kSpace});
        EXPECT_EQ(fake.sets[1].keys, QList<int>{kAlt | 'Z'});
        // The keys given now win over what the service remembers from an earlier run.
        EXPECT_EQ(fake.sets[0].flags & 4u, 4u);
    }
    press("correct-dictation");
    press("toggle-dictation");
    press("toggle-dictation", "another_app");
    press("unknown-action");
    EXPECT_EQ(settle(), (std::vector<std::uint32_t>{2, 1}));
}

TEST_F(KdeGlobalAccel, NewKeysFromTheRecorderReplaceTheOldAndPressesReachTheNewID) {
    KdeGlobalAccelHotkeySource source(client);
    watch(source);
    ASSERT_EQ(grab(source, 1, HotkeySource::Action::toggleDictation, kSpaceSym, ctrlAlt),
              HotkeySource::GrabStatus::ok);
    ASSERT_EQ(grab(source, 2, HotkeySource::Action::correctDictation, kZSym, ctrlAlt),
              HotkeySource::GrabStatus::ok);
    // The recorder swaps the keys: both are released before either is set again, without waiting
    // for the service in between.
    source.ungrab(1);
    source.ungrab(2);
    source.setAction(3, HotkeySource::Action::toggleDictation);
    ASSERT_EQ(source.grab(3, kZSym, ctrlAlt), HotkeySource::GrabStatus::pending);
    ASSERT_EQ(grab(source, 4, HotkeySource::Action::correctDictation, kSpaceSym, ctrlAlt),
              HotkeySource::GrabStatus::ok);
    ASSERT_TRUE(waitUntil([&] { return outcome(3) != nullptr; }));
    EXPECT_EQ(outcome(3)->status, HotkeySource::GrabStatus::ok);
    {
        std::lock_guard lock(fake.mutex);
        ASSERT_EQ(fake.sets.size(), 6u);
        EXPECT_TRUE(fake.sets[2].keys.isEmpty());
        EXPECT_EQ(fake.sets[2].actionId[1], "toggle-dictation");
        EXPECT_TRUE(fake.sets[3].keys.isEmpty());
        EXPECT_EQ(fake.sets[4].keys, QList<int>{kControl | kAlt | 'Z'});
    }
    press("toggle-dictation");
    press("correct-dictation");
    EXPECT_EQ(settle(), (std::vector<std::uint32_t>{3, 4}));

    source.ungrab(3);
    press("toggle-dictation");
    EXPECT_EQ(settle(), (std::vector<std::uint32_t>{3, 4})) << "a released action fires nothing";
}

// KWin serves the shortcut service from its own main loop: stopped, or busy at a login or on a
// loaded machine, it answers nothing for seconds. The application's own objects answer meanwhile,
// each grab waits (asked again whenever its bound passes unanswered), and once the service answers
// the keys are taken, the key freed in between freed before it is given again, each outcome told once.
TEST_F(KdeGlobalAccel, AServiceThatDoesNotAnswerHoldsNothingUpAndTakesTheKeysOnceItAnswers) {
    using Platform::Desktop::modifierAlt;
    KdeGlobalAccelHotkeySource source(client, "parlandio", std::chrono::milliseconds(200));
    watch(source);
    QObject own;
    ASSERT_TRUE(client.registerObject("/own", &own));
    QDBusConnection caller = bus.connect("caller");
    {
        ServiceHold hold(fake);
        source.setAction(1, HotkeySource::Action::toggleDictation);
        EXPECT_EQ(source.grab(1, kSpaceSym, ctrlAlt), HotkeySource::GrabStatus::pending);
        source.setAction(2, HotkeySource::Action::correctDictation);
        EXPECT_EQ(source.grab(2, kZSym, modifierAlt), HotkeySource::GrabStatus::pending);
        // The recorder puts the correction on another key meanwhile.
        source.ungrab(2);
        source.setAction(3, HotkeySource::Action::correctDictation);
        EXPECT_EQ(source.grab(3, kZSym, ctrlAlt), HotkeySource::GrabStatus::pending);
        // Past several bounds (0.2 s, 0.4 s, 0.8 s), the application still answering.
        qint64 longest = 0;
        for (int i = 0; i < 6; ++i) {
            EXPECT_TRUE(answers(caller, client.baseService(), "/own", &longest));
            waitUntil([] { return false; }, 250);
        }
        std::printf("longest answer of the application's object while the service held its answers: %lld ms\n",
                    static_cast<long long>(longest));
        EXPECT_TRUE(outcomes.empty());
    }
    ASSERT_TRUE(waitUntil([&] { return outcome(1) && outcome(3); }, 10000));
    EXPECT_EQ(outcome(1)->status, HotkeySource::GrabStatus::ok);
    EXPECT_EQ(outcome(3)->status, HotkeySource::GrabStatus::ok);
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(outcomes.size(), 2u) << "one outcome for each grab, however often it was asked";
    {
        std::lock_guard lock(fake.mutex);
        // Each action ends with the key it was given last; the correction's first key was freed.
        std::map<QString, QList<QList<int>>> keys;
        for (const auto& set : fake.sets) keys[set.actionId.value(1)].push_back(set.keys);
        ASSERT_FALSE(keys["toggle-dictation"].isEmpty());
        EXPECT_EQ(keys["toggle-dictation"].back(), QList<int>{kControl | kAlt | kSpace});
        const QList<QList<int>>& correction = keys["correct-dictation"];
        ASSERT_FALSE(correction.isEmpty());
        EXPECT_EQ(correction.back(), QList<int>{kControl | kAlt | 'Z'});
        EXPECT_TRUE(correction.contains(QList<int>{})) << "the first key was never freed";
        EXPECT_LT(correction.indexOf(QList<int>{kAlt | 'Z'}), correction.indexOf(QList<int>{}));
    }
    press("toggle-dictation");
    press("correct-dictation");
    EXPECT_EQ(settle(), (std::vector<std::uint32_t>{1, 3}));
    client.unregisterObject("/own");
    QDBusConnection::disconnectFromBus("caller");
}

// A refused key is told with its holder as System Settings names it; a key of Parlandio's own
// component (left from an earlier run) names none.
TEST_F(KdeGlobalAccel, RefusedKeysUnknownKeysAndAMissingServiceAreTold) {
    using Platform::Desktop::modifierAlt;
    struct Case {
        std::uint32_t keysym, modifiers;
        int key;
        std::optional<std::string> holder;
    };
    const Case cases[] = {
        {kSpaceSym, modifierAlt, kAlt | kSpace, "in KDE belegt (KRunner)"},
        {'t', ctrlAlt, kControl | kAlt | 'T', "in KDE belegt (Konsole: Konsole starten)"},
        {kSpaceSym, ctrlAlt, kControl | kAlt | kSpace, std::nullopt},
    };
    KdeGlobalAccelHotkeySource source(client);
    watch(source);
    std::uint32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        {
            std::lock_guard lock(fake.mutex);
            fake.takenKeys.insert(c.key);
        }
        EXPECT_EQ(grab(source, id, HotkeySource::Action::toggleDictation, c.keysym, c.modifiers),
                  HotkeySource::GrabStatus::heldByAnotherProgram);
        ASSERT_TRUE(outcome(id));
        EXPECT_EQ(outcome(id)->holder, c.holder);
        ++id;
    }
    press("toggle-dictation");
    EXPECT_TRUE(settle().empty()) << "a refused key must not count as registered";
    source.setAction(id, HotkeySource::Action::correctDictation);
    EXPECT_EQ(source.grab(id, 0x1008ff12 /* a media key */, ctrlAlt), HotkeySource::GrabStatus::noSuchKey);

    service.unregisterService(KdeGlobalAccelHotkeySource::service);
    EXPECT_FALSE(KdeGlobalAccelHotkeySource::isAvailable(client));
    source.setAction(++id, HotkeySource::Action::toggleDictation);
    EXPECT_EQ(source.grab(id, kZSym, ctrlAlt), HotkeySource::GrabStatus::unavailable);
}

// KWin restarting takes the service off the bus for a while; the bus could start one from an
// activation file. Nothing asks it to: what the application asks meanwhile is told as unavailable.
// The returning service gets both actions with their keys again, and a key another component took
// meanwhile is told as taken away.
TEST_F(KdeGlobalAccel, AServiceThatWentAwayIsNeverStartedAndGetsTheKeysBackWhenItReturns) {
    QTemporaryDir scratch;
    const QString started = QDir(scratch.path()).filePath("started");
    ASSERT_TRUE(bus.offer(KdeGlobalAccelHotkeySource::service, "/usr/bin/touch " + started));
    KdeGlobalAccelHotkeySource source(client);
    watch(source);
    std::vector<std::pair<std::uint32_t, std::optional<HotkeySource::Chord>>> changes;
    source.setChangedHandler(
        [&](std::uint32_t id, std::optional<HotkeySource::Chord> key) { changes.emplace_back(id, key); });
    ASSERT_EQ(grab(source, 1, HotkeySource::Action::toggleDictation, kSpaceSym, ctrlAlt),
              HotkeySource::GrabStatus::ok);
    ASSERT_EQ(grab(source, 2, HotkeySource::Action::correctDictation, kZSym, ctrlAlt),
              HotkeySource::GrabStatus::ok);

    service.unregisterService(KdeGlobalAccelHotkeySource::service);
    ASSERT_TRUE(waitUntil([&] { return !KdeGlobalAccelHotkeySource::isAvailable(client); }));
    {
        std::lock_guard lock(fake.mutex);
        fake.registered.clear();
        fake.sets.clear();
        fake.takenKeys.insert(kControl | kAlt | 'Z'); // another component's by now
    }
    ASSERT_TRUE(service.registerService(KdeGlobalAccelHotkeySource::service));
    ASSERT_TRUE(waitUntil([&] { return !changes.empty(); }));
    {
        std::lock_guard lock(fake.mutex);
        ASSERT_EQ(fake.registered.size(), 2u);
        EXPECT_EQ(fake.registered[0].mid(0, 2), (QStringList{"parlandio", "toggle-dictation"}));
        EXPECT_EQ(fake.registered[1].mid(0, 2), (QStringList{"parlandio", "correct-dictation"}));
        ASSERT_EQ(fake.sets.size(), 2u);
        EXPECT_EQ(fake.sets[0].keys, QList<int>{kControl | kAlt | kSpace});
        EXPECT_EQ(fake.sets[1].keys, QList<int>{kControl | kAlt | 'Z'});
    }
    waitUntil([] { return false; }, 200);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, 2u);
    EXPECT_EQ(outcomes.size(), 2u) << "the grabs' outcomes were told before, once";
    EXPECT_FALSE(changes[0].second) << "the correction's key is another component's now";
    press("correct-dictation");
    press("toggle-dictation");
    EXPECT_EQ(settle(), (std::vector<std::uint32_t>{1}));

    // Gone again, a new key for the correction is not taken, and the service is still not started.
    service.unregisterService(KdeGlobalAccelHotkeySource::service);
    ASSERT_TRUE(waitUntil([&] { return !KdeGlobalAccelHotkeySource::isAvailable(client); }));
    source.setAction(3, HotkeySource::Action::correctDictation);
    EXPECT_EQ(source.grab(3, kZSym, Platform::Desktop::modifierAlt), HotkeySource::GrabStatus::unavailable);
    EXPECT_FALSE(QFile::exists(started)) << "the application had the bus start the service";
    // The bus would have started it for anyone asking.
    auto call = QDBusMessage::createMethodCall(KdeGlobalAccelHotkeySource::service, "/kglobalaccel",
                                               "org.kde.KGlobalAccel", "action");
    call << 0;
    client.call(call, QDBus::NoBlock);
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(started); }));
}

TEST_F(KdeGlobalAccel, AKeyChangedInSystemSettingsIsToldWithoutARestart) {
    KdeGlobalAccelHotkeySource source(client);
    source.setPressedHandler([](std::uint32_t) {});
    std::vector<std::pair<std::uint32_t, std::optional<HotkeySource::Chord>>> changes;
    source.setChangedHandler(
        [&](std::uint32_t id, std::optional<HotkeySource::Chord> key) { changes.emplace_back(id, key); });
    source.setOutcomeHandler([this](std::uint32_t id, HotkeySource::GrabStatus status,
                                    std::optional<std::string> holder) {
        outcomes.push_back({id, status, std::move(holder)});
    });
    ASSERT_EQ(grab(source, 1, HotkeySource::Action::toggleDictation, kSpaceSym, ctrlAlt),
              HotkeySource::GrabStatus::ok);
    auto changed = [&](const QStringList& actionId, const QList<int>& keys) {
        auto signal =
            QDBusMessage::createSignal("/kglobalaccel", "org.kde.KGlobalAccel", "yourShortcutGotChanged");
        signal << actionId << QVariant::fromValue(keys);
        ASSERT_TRUE(service.send(signal));
    };
    changed({"parlandio", "toggle-dictation", "Parlandio", "Diktat starten/beenden"},
            {0x10000000 | 0x02000000 | 'D'});
    changed({"org.kde.krunner.desktop", "_launch"}, {0x08000000 | 0x20}); // another component's
    changed({"parlandio", "toggle-dictation"}, {});
    ASSERT_TRUE(waitUntil([&] { return changes.size() >= 2; }));
    // System Settings of Plasma 5.27 tells the change as key sequences, each a structure of keys.
    qDBusRegisterMetaType<KeySequence>();
    qDBusRegisterMetaType<QList<KeySequence>>();
    auto signal = QDBusMessage::createSignal("/kglobalaccel", "org.kde.KGlobalAccel", "yourShortcutsChanged");
    signal << QStringList{"parlandio", "toggle-dictation"}
           << QVariant::fromValue(QList<KeySequence>{{{0x04000000 | 'K', 0, 0, 0}}});
    ASSERT_TRUE(service.send(signal));
    ASSERT_TRUE(waitUntil([&] { return changes.size() >= 3; }));
    waitUntil([] { return false; }, 200);
    ASSERT_EQ(changes.size(), 3u);
    ASSERT_TRUE(changes[2].second);
    EXPECT_EQ(changes[2].second->keysym, std::uint32_t('k'));
    EXPECT_EQ(changes[2].second->modifierKeys, Platform::Desktop::modifierControl);
    EXPECT_EQ(changes[0].first, 1u);
    ASSERT_TRUE(changes[0].second);
    EXPECT_EQ(changes[0].second->keysym, std::uint32_t('d'));
    EXPECT_EQ(changes[0].second->modifierKeys,
              Platform::Desktop::modifierSuper | Platform::Desktop::modifierShift);
    EXPECT_FALSE(changes[1].second) << "a key taken away";
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "KdeGlobalAccelIntegrationTests.moc"

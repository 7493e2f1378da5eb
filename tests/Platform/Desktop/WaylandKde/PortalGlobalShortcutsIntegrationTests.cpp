// The desktop portal's global shortcuts against a fake portal on a private bus: what is bound, which
// id an activation reaches, and how a portal that binds nothing, refuses, stays silent or is absent
// hands every key to the other road.
#include "FakeServiceTest.h"

#include "Platform/Desktop/KeyMapping.h"
#include "Platform/Desktop/Wayland/PortalGlobalShortcutsHotkeySource.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <mutex>
#include <vector>

using namespace ParlandioTest;
using Platform::Desktop::HotkeySource;
using Platform::Desktop::PortalGlobalShortcutsHotkeySource;

// Runs the portal hotkey source on the client connection against a fake portal, with a recording
// source behind it as the other road. A grab reaches the fake as CreateSession and BindShortcuts
// calls; each is answered first with a request path and then with a Response signal on that path.
// Activations travel the other way as signals, and the ids they reach are collected in pressed.
// The fake works in the services thread while the tests set and read its state, so both sides take
// its mutex.
struct FakeShortcut {
    QString id;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(FakeShortcut)

QDBusArgument& operator<<(QDBusArgument& argument, const FakeShortcut& shortcut) {
    // On the wire a shortcut is the structure (sa{sv}), and a list of them a(sa{sv}). The reading
    // operator must take the fields in this same order.
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, FakeShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

// How the fake answers a bind.
enum class BindMode { binds, bindsNothing, refuses, silent };

// A virtual object gets the raw messages, so the fake sends the reply itself and can follow it
// with a signal from another path, or with nothing.
class FakePortal : public QDBusVirtualObject {
public:
    std::mutex mutex;
    BindMode mode = BindMode::binds;
    bool offersShortcuts = true;
    // Path of the session created last; activate() uses it when given none.
    QString session;
    // One entry for each BindShortcuts call, recorded before the mode is looked at, so refused and
    // unanswered binds count too.
    std::vector<QList<FakeShortcut>> binds;

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        std::lock_guard lock(mutex);
        const auto arguments = message.arguments();
        if (message.member() == "Get") {
            // The first argument of Get is the interface whose property is read. The error stands
            // for a portal running without global shortcuts.
            if (!offersShortcuts || arguments.value(0).toString() != kInterface) {
                connection.send(message.createErrorReply(QDBusError::UnknownInterface, "no such interface"));
            } else {
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
            }
            return true;
        }
        // False leaves the message unhandled, and Qt answers the caller with an error.
        if (message.interface() != kInterface) return false;
        const QVariantMap options = qdbus_cast<QVariantMap>(arguments.last());
        // The request path is built from the caller's unique name and its token: ":1.42" loses the
        // colon and becomes "1_42", giving ".../request/1_42/TOKEN". A caller can work this path
        // out beforehand and listen on it before it calls.
        QString sender = message.service().mid(1);
        sender.replace('.', '_');
        const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                    .arg(sender, options.value("handle_token").toString());
        // This reply only names the request; the outcome follows in the Response signal, so a
        // successful call does not yet mean a bound key.
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QVariantMap results;
        uint response = 0;
        if (message.member() == "CreateSession") {
            session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                          .arg(sender, options.value("session_handle_token").toString());
            results.insert("session_handle", session);
        } else if (message.member() == "BindShortcuts") {
            // A bind must name the session created last; any other path gets a response other than
            // 0, which means failure.
            if (arguments.value(0).value<QDBusObjectPath>().path() != session) response = 2;
            QList<FakeShortcut> asked;
            // The list arrives still marshalled, and the operator above unpacks it.
            arguments.value(1).value<QDBusArgument>() >> asked;
            binds.push_back(asked);
            // The request path was already sent, so the call itself succeeds, and only the
            // source's own timeout can end the wait for the Response.
            if (mode == BindMode::silent) return true;
            if (mode == BindMode::refuses) response = 1;
            QList<FakeShortcut> bound;
            if (mode == BindMode::binds) {
                for (auto shortcut : asked) {
                    shortcut.properties = {
                        {"description", shortcut.properties.value("description")},
                        {"trigger_description", shortcut.properties.value("preferred_trigger")}};
                    bound << shortcut;
                }
            }
            // With bindsNothing the response stays 0 and this list is empty: success is reported
            // although no key was bound, so the source has to look at the list as well as the
            // code.
            results.insert("shortcuts", QVariant::fromValue(bound));
        } else {
            return false;
        }
        auto signal = QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
        signal << response << results;
        connection.send(signal);
        return true;
    }
};

// The road the portal stands in front of: records what reaches it.
class RecordingSource : public HotkeySource {
public:
    struct Grab {
        std::uint32_t id, keysym, modifiers;
        bool operator==(const Grab&) const = default;
    };
    // Grants whatever it is asked, so an ok alone does not tell which road took the key; the tests
    // also look at grabs and portalServes().
    GrabStatus grab(std::uint32_t id, std::uint32_t keysym, std::uint32_t modifiers) override {
        grabs.push_back({id, keysym, modifiers});
        return GrabStatus::ok;
    }
    void ungrab(std::uint32_t id) override { ungrabs.push_back(id); }
    void setPressedHandler(std::function<void(std::uint32_t)> handler) override {
        this->handler = std::move(handler);
    }
    std::vector<Grab> grabs;
    std::vector<std::uint32_t> ungrabs;
    std::function<void(std::uint32_t)> handler;
};

constexpr std::uint32_t kSpaceSym = 0x20, kZSym = 0x7a;
const auto ctrlAlt = Platform::Desktop::modifierControl | Platform::Desktop::modifierAlt;

class PortalShortcuts : public FakeServiceTest {
protected:
    void SetUp() override {
        qDBusRegisterMetaType<FakeShortcut>();
        qDBusRegisterMetaType<QList<FakeShortcut>>();
        FakeServiceTest::SetUp();
        // Leaving the base SetUp early does not end this one, so a skip or failure there is
        // checked here.
        if (IsSkipped() || HasFatalFailure()) return;
        // grab() returns the final status here, not pending, so the fake has to answer from
        // another thread while the test's thread is inside that call.
        fake.moveToThread(services.thread());
        // The object goes up before the name, so whoever sees the service also finds its object.
        ASSERT_TRUE(service.registerVirtualObject(kPath, &fake));
        ASSERT_TRUE(service.registerService(PortalGlobalShortcutsHotkeySource::service));
    }
    void TearDown() override {
        withdraw(PortalGlobalShortcutsHotkeySource::service, kPath);
        FakeServiceTest::TearDown();
    }

    // The portal source over a recording fallback, with the pressed ids collected.
    std::unique_ptr<PortalGlobalShortcutsHotkeySource>
    makeSource(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto recording = std::make_unique<RecordingSource>();
        // The source owns the recorder, so this pointer is good only while that source lives; each
        // makeSource() points it at the new one.
        fallback = recording.get();
        auto source =
            std::make_unique<PortalGlobalShortcutsHotkeySource>(std::move(recording), client, timeout);
        source->setPressedHandler([this](std::uint32_t id) { pressed.push_back(id); });
        return source;
    }
    // An empty session means the fake's current one, copied under the lock, which is released
    // before sending.
    void activate(const QString& shortcut, QString session = {}) {
        if (session.isEmpty()) {
            std::lock_guard lock(fake.mutex);
            session = fake.session;
        }
        auto signal = QDBusMessage::createSignal(kPath, kInterface, "Activated");
        signal << QVariant::fromValue(QDBusObjectPath(session)) << shortcut << qulonglong(1234)
               << QVariantMap();
        ASSERT_TRUE(service.send(signal));
    }

    FakePortal fake;
    RecordingSource* fallback = nullptr;
};

TEST_F(PortalShortcuts, BindsBothActionsWithTheirKeysAndActivationsReachTheirIds) {
    EXPECT_TRUE(PortalGlobalShortcutsHotkeySource::isOffered(client));
    auto source = makeSource();
    source->setAction(1, HotkeySource::Action::toggleDictation);
    ASSERT_EQ(source->grab(1, kSpaceSym, ctrlAlt), HotkeySource::GrabStatus::ok);
    source->setAction(2, HotkeySource::Action::correctDictation);
    ASSERT_EQ(source->grab(2, kZSym, Platform::Desktop::modifierAlt), HotkeySource::GrabStatus::ok);
    EXPECT_TRUE(source->portalServes());
    EXPECT_TRUE(fallback->grabs.empty());
    {
        std::lock_guard lock(fake.mutex);
        // Each grab binds anew, and the second bind carries both actions, not just the one added.
        ASSERT_EQ(fake.binds.size(), 2u);
        const auto& last = fake.binds.back();
        ASSERT_EQ(last.size(), 2);
        std::map<QString, QVariantMap> byId;
        for (const auto& shortcut : last) byId[shortcut.id] = shortcut.properties;
        EXPECT_EQ(byId["toggle-dictation"].value("preferred_trigger").toString(), "CTRL+ALT+space");
        EXPECT_EQ(byId["correct-dictation"].value("preferred_trigger").toString(), "ALT+z");
        EXPECT_FALSE(byId["toggle-dictation"].value("description").toString().isEmpty());
    }
    activate("correct-dictation");
    activate("toggle-dictation");
    // Neither another session's activation nor an unknown shortcut id may reach the handler, so
    // just 2 and 1 arrive.
    activate("toggle-dictation", "/org/freedesktop/portal/desktop/session/other/app");
    activate("unknown");
    EXPECT_EQ(settle(), (std::vector<std::uint32_t>{2, 1}));

    // The recorder's new key: the old id is let go, the new one bound and reached.
    source->ungrab(1);
    activate("toggle-dictation");
    // pressed is not cleared in between, so an unchanged list shows that nothing new came.
    EXPECT_EQ(settle(), (std::vector<std::uint32_t>{2, 1})) << "a released action fires nothing";
    source->setAction(3, HotkeySource::Action::toggleDictation);
    // The portal knows the action's name, not the id, so the same activation must now reach 3
    // instead of 1.
    ASSERT_EQ(source->grab(3, 'd', ctrlAlt), HotkeySource::GrabStatus::ok);
    activate("toggle-dictation");
    EXPECT_EQ(settle(), (std::vector<std::uint32_t>{2, 1, 3}));
    EXPECT_TRUE(fallback->grabs.empty());
}

TEST_F(PortalShortcuts,
       APortalThatBindsNothingRefusesOrStaysSilentHandsEveryKeyToTheOtherRoadAndIsNotAskedAgain) {
    for (BindMode mode : {BindMode::bindsNothing, BindMode::refuses, BindMode::silent}) {
        SCOPED_TRACE(int(mode));
        {
            std::lock_guard lock(fake.mutex);
            fake.mode = mode;
            // Cleared for each mode, so that the count below covers this source's binds alone.
            fake.binds.clear();
        }
        pressed.clear();
        // The silent portal is waited for until this bound passes, so it is far shorter than the
        // default 20 seconds.
        auto source = makeSource(std::chrono::milliseconds(500));
        source->setAction(1, HotkeySource::Action::toggleDictation);
        EXPECT_EQ(source->grab(1, kSpaceSym, ctrlAlt), HotkeySource::GrabStatus::ok);
        source->setAction(2, HotkeySource::Action::correctDictation);
        EXPECT_EQ(source->grab(2, kZSym, ctrlAlt), HotkeySource::GrabStatus::ok);
        EXPECT_FALSE(source->portalServes());
        EXPECT_EQ(fallback->grabs,
                  (std::vector<RecordingSource::Grab>{{1, kSpaceSym, ctrlAlt}, {2, kZSym, ctrlAlt}}));
        {
            std::lock_guard lock(fake.mutex);
            // Only the first grab asks the portal; after that failure the second goes straight to
            // the other road.
            EXPECT_EQ(fake.binds.size(), 1u) << "a desktop that opens its settings on a bind does so once";
        }
        // The other road's presses arrive; the portal's, for what it did not bind, do not.
        fallback->handler(2);
        activate("toggle-dictation");
        EXPECT_EQ(settle(), std::vector<std::uint32_t>{2});
        source->ungrab(1);
        // Releases follow the keys to the other road too.
        EXPECT_EQ(fallback->ungrabs, std::vector<std::uint32_t>{1});
    }
}

TEST_F(PortalShortcuts, NotOfferedWithoutTheInterfaceOrTheService) {
    {
        std::lock_guard lock(fake.mutex);
        fake.offersShortcuts = false;
    }
    // The service is still on the bus here and only the interface is missing; the next check
    // covers a missing service.
    EXPECT_FALSE(PortalGlobalShortcutsHotkeySource::isOffered(client));
    service.unregisterService(PortalGlobalShortcutsHotkeySource::service);
    EXPECT_FALSE(PortalGlobalShortcutsHotkeySource::isOffered(client));
    // Gone after the choice: the keys still reach the other road.
    auto source = makeSource(std::chrono::milliseconds(500));
    source->setAction(1, HotkeySource::Action::toggleDictation);
    EXPECT_EQ(source->grab(1, kSpaceSym, ctrlAlt), HotkeySource::GrabStatus::ok);
    EXPECT_EQ(fallback->grabs.size(), 1u);
}

} // namespace

int main(int argc, char** argv) {
    // Qt's event loop and D-Bus need the application object, so it exists before the first test
    // and outlives the last.
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

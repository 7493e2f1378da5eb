// KWin's active-window script against a fake of KWin's scripting on a private bus: loaded and run
// without the application waiting for KWin, reports taken, unloaded at the end.
#include "FakeServiceTest.h"
#include "ServiceHold.h"

#include "Platform/Desktop/Wayland/KwinActiveWindow.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

using namespace ParlandioTest;
using Platform::Desktop::KwinActiveWindow;

class FakeScripting : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.kwin.Scripting")
public:
    std::mutex mutex;
    std::set<QString> loaded;   // plugin names
    std::vector<QString> calls; // "load NAME", "unload NAME", "run"
    QString scriptText;

public Q_SLOTS:
    int loadScript(const QString& path, const QString& name) {
        std::lock_guard lock(mutex);
        calls.push_back("load " + name);
        if (loaded.count(name)) return -1; // as KWin does
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) scriptText = QString::fromUtf8(file.readAll());
        loaded.insert(name);
        return 1;
    }
    bool unloadScript(const QString& name) {
        std::lock_guard lock(mutex);
        calls.push_back("unload " + name);
        return loaded.erase(name) > 0;
    }
};

// A loaded script's object, where KWin 6 puts it ("/Scripting/Script<id>"): running it makes the
// script report the active window, as the real script does at its start.
class FakeScript : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.kwin.Script")
public:
    FakeScript(QDBusConnection& bus, FakeScripting& scripting) : bus_(bus), scripting_(scripting) {}
    QString reportTo; // the bus name the script reports to

public Q_SLOTS:
    void run() {
        std::lock_guard lock(scripting_.mutex);
        scripting_.calls.push_back("run");
        auto report = QDBusMessage::createMethodCall(reportTo, "/org/parlandio/KwinActiveWindow",
                                                     "org.parlandio.KwinActiveWindow", "activated");
        report << "org.kde.konsole" << "konsole" << "org.kde.konsole" << "{1234}";
        bus_.send(report);
    }

private:
    QDBusConnection& bus_;
    FakeScripting& scripting_;
};

namespace {

class KwinScripting : public FakeServiceTest {
protected:
    void SetUp() override {
        FakeServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        script = std::make_unique<FakeScript>(service, scripting);
        script->reportTo = client.baseService();
        scripting.moveToThread(services.thread());
        script->moveToThread(services.thread());
        ASSERT_TRUE(service.registerObject("/Scripting", &scripting, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerObject("/Scripting/Script1", script.get(), QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService("org.kde.KWin"));
        caller = bus.connect("caller");
    }
    void TearDown() override {
        withdraw("org.kde.KWin", "/Scripting");
        if (service.isConnected()) service.unregisterObject("/Scripting/Script1");
        QDBusConnection::disconnectFromBus("caller");
        FakeServiceTest::TearDown();
        // The script object goes on its own thread's watch.
        if (script) services.run([this] { script.reset(); });
    }

    FakeScripting scripting;
    std::unique_ptr<FakeScript> script;
    QDBusConnection caller{QString()};
};

// KWin stopped or busy (a login, a loaded machine) when the application starts: the application
// answers its own object meanwhile and knows no window yet; each call is asked again once its bound
// passes. When KWin answers, one script is loaded (the unanswered loads unloaded in order before
// each new one), run on the object KWin 6 names after the one KWin 5 does refuses, and its report
// names the window. At the end the script is unloaded without waiting for a KWin that holds its
// answers, and KWin unloads it when it takes the call.
TEST_F(KwinScripting, AKwinThatDoesNotAnswerHoldsNothingUpAndRunsTheScriptOnceItAnswers) {
    const QString path = "/org/parlandio/KwinActiveWindow";
    auto window = std::make_unique<KwinActiveWindow>(client, std::chrono::milliseconds(200));
    {
        ServiceHold hold(scripting);
        qint64 longest = 0;
        for (int i = 0; i < 6; ++i) {
            EXPECT_TRUE(answers(caller, client.baseService(), path, &longest));
            waitUntil([] { return false; }, 250);
        }
        std::printf("longest answer of the application's object while the service held its answers: %lld ms\n",
                    static_cast<long long>(longest));
        EXPECT_FALSE(window->isRunning());
        EXPECT_FALSE(window->activeWindow());
    }
    ASSERT_TRUE(waitUntil([&] { return window->isRunning(); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return window->activeWindow().has_value(); }));
    EXPECT_EQ(window->activeWindow()->names, (std::vector<std::string>{"org.kde.konsole", "konsole", "org.kde.konsole"}));
    waitUntil([] { return false; }, 300);
    const QString name = QStringLiteral("parlandio-active-window-%1").arg(QCoreApplication::applicationPid());
    {
        std::lock_guard lock(scripting.mutex);
        EXPECT_EQ(scripting.loaded, std::set<QString>{name});
        // Each load comes after an unloading, and each run right after a load: a run whose answer
        // came past its bound (a loaded machine) is run again only on a script loaded anew.
        std::vector<QString> loads;
        for (std::size_t i = 0; i < scripting.calls.size(); ++i) {
            if (scripting.calls[i] == "run") {
                EXPECT_TRUE(i > 0 && scripting.calls[i - 1] == "load " + name) << "a run not right after a load at " << i;
                continue;
            }
            loads.push_back(scripting.calls[i]);
        }
        ASSERT_GE(loads.size(), 4u) << "the load was asked again";
        for (std::size_t i = 0; i < loads.size(); ++i)
            EXPECT_EQ(loads[i], (i % 2 ? "load " : "unload ") + name) << i;
        EXPECT_EQ(scripting.calls.back(), "run") << "the script last loaded runs";
        EXPECT_TRUE(scripting.scriptText.contains(client.baseService()));
    }

    {
        ServiceHold hold(scripting);
        window.reset();
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(scripting.mutex);
        return scripting.loaded.empty();
    }));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "KwinActiveWindowIntegrationTests.moc"

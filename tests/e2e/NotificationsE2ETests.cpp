// The messages a user must not miss arrive as desktop notifications: the real binary on a private
// X server and sound server, with a session bus of the test's own on which the test itself is the
// notification server and records what it is sent. The model is scripted: a short spoken word
// gives "Ja.", anything else no text at all. Also here: quitting ends the process without delay.
#include "E2eDesktop.h"

#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/NotificationServer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>

using namespace ParlandioTest;

namespace {

const QString wordText = QStringLiteral("Ja.");
const QString noSpeech = QStringLiteral("Keine Sprache erkannt.");
const QString microphoneLost = QStringLiteral("Das Mikrofon ist nicht mehr verfügbar. Die Aufnahme wurde beendet.");
const QString correctionUnavailable =
    QStringLiteral("Korrektur nicht möglich: Dieses Programm zeigt seinen Text nicht über die Barrierefreiheit.");

// X server, sound server, model hub, session bus and home folder for the whole suite; the model
// is installed once through the application's store. Its decoder says "Ja." for up to 1.5 s of
// speech and nothing for more.
struct World : E2eWorld {
    std::unique_ptr<SessionBus> bus;
    std::unique_ptr<NotificationServer> notifications;
    std::vector<std::int16_t> word;

    World() : E2eWorld({"xdotool", "espeak-ng", "sox", "dbus-daemon"}) {
        if (!problem.empty()) return;
        bus = std::make_unique<SessionBus>(root);
        if (!bus->running()) {
            problem = "dbus-daemon could not be started";
            return;
        }
        notifications = std::make_unique<NotificationServer>(bus->connect("notification-server"));
        if (!notifications->registered()) {
            problem = "the notification server could not register";
            return;
        }
        word = spokenWord();
        if (word.empty()) {
            problem = "espeak-ng or sox gave no speech";
            return;
        }
        serveModel(wordText, {});
        problem = installModel();
    }

    ~World() override {
        notifications.reset();
        bus.reset();
    }
};

World* world = nullptr;
[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new WorldEnvironment<World>(world));

class NotificationsE2E : public DesktopE2E {
protected:
    void SetUp() override {
        ASSERT_NE(world, nullptr) << "the test world was not set up";
        desktop = world;
        if (!world->problem.empty()) PARLANDIO_SKIP_OR_FAIL(world->problem);
        ASSERT_TRUE(world->writeSettings());
        seen = world->notifications->received().size();

        QProcessEnvironment env = world->applicationEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", world->bus->address());
        startApplication(env);
        if (HasFatalFailure()) return;
        startTarget(world->root + "/target.txt");
    }

    // What arrived at the notification server since this test began.
    QStringList notified() const { return world->notifications->bodies().mid(qsizetype(seen)); }
    // Whether a notification began with the message (another may follow it in the same one).
    bool wasNotified(const QString& message) const {
        const QStringList bodies = notified();
        return std::any_of(bodies.begin(), bodies.end(), [&](const QString& body) { return body.startsWith(message); });
    }

    std::size_t seen = 0;
};

TEST_F(NotificationsE2E, ADictationWithoutWordsSaysSoInTheOverlayAndAsANotification) {
    // Two seconds of silence.
    pressAndSpeak(std::vector<std::int16_t>(32000, 0));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(press("alt+space"));
    ASSERT_TRUE(waitUntil([&] { return wasNotified(noSpeech); }, 20000))
        << notified().join('\n').toStdString() << "\n"
        << output().toStdString();
    EXPECT_TRUE(output().contains("[Parlandio] No speech recognized in ")) << output().toStdString();
    EXPECT_TRUE(output().contains("[Parlandio] Message: Keine Sprache erkannt.")) << output().toStdString();
    EXPECT_EQ(targetText(), "");
}

TEST_F(NotificationsE2E, ARefusedCorrectionArrivesAsANotification) {
    pressAndSpeak(world->word);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(press("alt+space"));
    ASSERT_TRUE(waitUntil([&] { return targetText() == wordText; }, 20000)) << output().toStdString();
    // The test window shows no text through accessibility on this session: the correction is refused.
    // A press while the dictation is still finishing (the clipboard coming back) does nothing, so
    // the key is pressed until an answer comes.
    bool refused = false;
    for (int attempt = 0; attempt < 10 && !refused; ++attempt) {
        ASSERT_EQ(runProgram("xdotool", {"key", "alt+z"}), 0);
        refused = waitUntil([&] { return wasNotified(correctionUnavailable); }, 2000);
    }
    EXPECT_TRUE(refused) << notified().join('\n').toStdString() << "\n"
                         << output().toStdString() << app.readAllStandardError().toStdString();
    EXPECT_EQ(targetText(), wordText);
}

// With a second source present, as the speakers' monitor is on every desktop, the server would
// move a stream that follows it there: the recording must end instead, and say so.
TEST_F(NotificationsE2E, ALostMicrophoneEndsTheDictationWithANotificationAndNothingFromTheMonitor) {
    PulseTestServer& pulse = world->pulse->server();
    const auto speakers = pulse.pactl({"load-module", "module-null-sink", "sink_name=speakers"});
    ASSERT_TRUE(speakers);
    pressAndSpeak(world->word);
    if (HasFatalFailure()) return;
    // The microphone goes away, as an unplugged headset does.
    ASSERT_TRUE(pulse.removePipeSource("testmic"));
    // No key press: the dictation ends by itself with what was said, and the user hears of it.
    EXPECT_TRUE(waitUntil([&] { return wasNotified(microphoneLost); }, 20000))
        << notified().join('\n').toStdString() << "\n"
        << output().toStdString() << app.readAllStandardError().toStdString();
    EXPECT_TRUE(waitUntil([&] { return targetText() == wordText; }, 20000)) << output().toStdString();
    // No stream records on from the monitor.
    EXPECT_EQ(pulse.pactl({"list", "short", "source-outputs"}).value_or("?"), "");
    // The microphone comes back for the tests after this one.
    ASSERT_TRUE(pulse.pactl({"unload-module", speakers->substr(0, speakers->find_last_not_of("\n") + 1)}));
    ASSERT_TRUE(pulse.pactl({"load-module", "module-pipe-source", "source_name=testmic", "file=" + pulse.fifo(),
                             "format=s16le", "rate=16000", "channels=1"}));
    ASSERT_TRUE(pulse.pactl({"set-default-source", "testmic"}));
}

// Quitting from the window that stands in for the tray menu ends the process promptly, with the
// model loaded and the permission poll running, also while a check waits on a sound server that no
// longer answers. The bound only catches a hang; the time is printed.
TEST_F(NotificationsE2E, QuittingEndsTheProcessPromptly) {
    // The running instance of the fixture makes way for one with the launcher window.
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(10000));
    QFile pidFile(world->pulse->runtimeDir() + "/pulse/pid");
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t soundServer = pid_t(QString::fromUtf8(pidFile.readAll()).trimmed().toInt());
    ASSERT_GT(soundServer, 0);
    for (const bool hung : {false, true}) {
        SCOPED_TRACE(hung ? "sound server hung" : "sound server answering");
        QProcess launcher;
        launcher.setProcessEnvironment(app.processEnvironment());
        launcher.start(PARLANDIO_BINARY, {"--no-tray"});
        ASSERT_TRUE(launcher.waitForStarted());
        QString window;
        ASSERT_TRUE(waitUntil(
            [&] {
                QString found;
                runProgram("xdotool", {"search", "--onlyvisible", "--name", "^Parlandio$"}, &found);
                window = found.trimmed().section('\n', 0, 0);
                return !window.isEmpty();
            },
            20000));
        waitUntil([] { return false; }, 2000); // the model loads, the permission poll turns
        // A stopped server takes the next permission check with it.
        if (hung) ::kill(soundServer, SIGSTOP);
        if (hung) waitUntil([] { return false; }, 1500);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(requestWindowClose(world->xvfb.display(), window.toUInt()));
        const bool ended = waitUntil([&] { return launcher.state() == QProcess::NotRunning; }, 10000);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (hung) ::kill(soundServer, SIGCONT);
        std::printf("Quitting (%s) took %lld ms\n", hung ? "sound server hung" : "sound server answering",
                    static_cast<long long>(elapsed.count()));
        if (!ended) launcher.kill();
        launcher.waitForFinished();
        EXPECT_TRUE(ended);
        EXPECT_LT(elapsed.count(), 2000);
        EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(launcher.exitCode(), 0);
    }
}

} // namespace

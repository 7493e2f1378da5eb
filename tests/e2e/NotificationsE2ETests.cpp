// The messages a user must not miss arrive as desktop notifications: the real binary on a private
// X server and sound server, with a session bus of the test's own on which the test itself is the
// notification server and records what it is sent. The model is scripted: a short spoken word
// gives "Ja.", anything else no text at all. Also here: quitting ends the process without delay.
#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/HotkeyProbe.h"
#include "DesktopTestTools/NotificationServer.h"
#include "DesktopTestTools/PulseServer.h"
#include "DesktopTestTools/XvfbServer.h"
#include "Hub/HubApi.h"
#include "Hub/HubTestServer.h"
#include "ModelTools/TestModelGenerator.h"
#include "Platform/Desktop/KeyMapping.h"
#include "Services/DuduvizIzePipeline.h"
#include "Services/ModelManager.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "Tokenizers/AutoTokenizer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fstream>

using namespace ParlandioTest;
namespace fs = std::filesystem;

namespace {

constexpr const char* repoId = "parlandio/duduvizize-coreml";
constexpr const char* variant = "openai_whisper-small";
const QString wordText = QStringLiteral("Ja.");
const QString noSpeech = QStringLiteral("Keine Sprache erkannt.");
const QString microphoneLost = QStringLiteral("Das Mikrofon ist nicht mehr verfügbar. Die Aufnahme wurde beendet.");
const QString correctionUnavailable =
    QStringLiteral("Korrektur nicht möglich: Dieses Programm zeigt seinen Text nicht über die Barrierefreiheit.");

int run(const QString& program, const QStringList& arguments, QString* out = nullptr) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted()) return -1;
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000);
    if (out) *out = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// 0.8 s of 16-bit samples at 16 kHz: espeak-ng saying one word, with silence after it.
std::vector<std::int16_t> spokenWord() {
    QProcess espeak, sox;
    espeak.setStandardOutputProcess(&sox);
    espeak.start("espeak-ng", {"-v", "de", "-s", "220", "--stdout", "ja"});
    sox.start("sox", {"-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-"});
    sox.waitForFinished(15000);
    espeak.waitForFinished(1000);
    const QByteArray bytes = sox.readAllStandardOutput();
    if (bytes.isEmpty()) return {};
    std::vector<std::int16_t> samples(12800, 0);
    std::memcpy(samples.data(), bytes.constData(), std::min<std::size_t>(std::size_t(bytes.size()) / 2, 12000) * 2);
    return samples;
}

// X server, sound server, model hub, session bus and home folder for the whole suite; the model
// is installed once through the application's store.
struct World {
    XvfbServer xvfb;
    QTemporaryDir dir;
    QString root, home;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<PulseServer> pulse;
    std::unique_ptr<HubTest::TestHubServer> hub;
    std::unique_ptr<SessionBus> bus;
    std::unique_ptr<NotificationServer> notifications;
    std::vector<std::int16_t> word;
    std::string problem;

    World() {
        if (!xvfb.running()) {
            problem = "Xvfb is not available";
            return;
        }
        if (auto missing = missingPrograms({"xdotool", "espeak-ng", "sox", "dbus-daemon"}); !missing.isEmpty()) {
            problem = "missing: " + missing.join(' ').toStdString();
            return;
        }
        application = xvfb.startApplication();
        root = dir.path();
        pulse = std::make_unique<PulseServer>(root);
        if (!pulse->ready()) {
            problem = "pulseaudio could not be started";
            return;
        }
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
        home = pulse->homeDir();
        QDir().mkpath(home + "/Documents");
        QDir().mkpath(home + "/.config/Parlandio");
        setenv("HOME", home.toLocal8Bit().constData(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").toLocal8Bit().constData(), 1);
        for (const char* variable : {"HUB_TOKEN", "MODEL_HUB_TOKEN", "HUB_TOKEN_PATH", "HUB_HOME", "HUB_OFFLINE"})
            unsetenv(variable);
        writeRepository(fs::path(root.toStdString()) / "hub" / "models" / repoId);
        hub = std::make_unique<HubTest::TestHubServer>(fs::path(root.toStdString()) / "hub");
        setenv("HUB_ENDPOINT", hub->endpoint().c_str(), 1);

        Parlandio::ModelManager store(std::make_shared<Parlandio::DuduvizIzePipelineProvider>());
        waitUntil([] { return false; }, 100);
        auto download = store.downloadModel(Parlandio::WhisperModel::small);
        waitUntil([&] { return !store.isDownloading(); }, 30000);
        if (store.downloadedModels().count(variant) != 1)
            problem = "the model did not install: " + store.downloadError().value_or("");
    }

    ~World() {
        notifications.reset();
        bus.reset();
        hub.reset();
        pulse.reset();
        application.reset();
    }

    // A decoder that says "Ja." for up to 1.5 s of speech and nothing for more.
    static void writeRepository(const fs::path& repository) {
        const fs::path folder = repository / variant;
        fs::create_directories(folder);
        TokenizerTools::writeWhisperTokenizer(folder);
        auto tokenizer = Tokenizers::AutoTokenizer::from(folder, Hub::HubApi(), true);
        ModelTools::ScriptedVariantOptions options;
        options.transcripts = {{0.02, 1.5, tokenizer->encode(" " + wordText.toStdString(), false)},
                               {1.5, 31.0, {}}};
        ModelTools::writeScriptedVariant(folder, options);
        std::ofstream(repository / "config.json")
            << R"({"name": "duduvizize-coreml", "version": "0.4", "device_support": [{"identifiers": [""], )"
            << R"("models": {"default": ")" << variant << R"(", "supported": [")" << variant << R"("]}}]})";
    }
};

World* world = nullptr;

class WorldEnvironment : public ::testing::Environment {
public:
    void SetUp() override { world = new World; }
    void TearDown() override {
        delete world;
        world = nullptr;
    }
};

[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

class NotificationsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world) GTEST_SKIP() << "no test world";
        if (!world->problem.empty()) PARLANDIO_SKIP_OR_FAIL(world->problem);
        QFile settings(world->home + "/.config/Parlandio/Parlandio.conf");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write("[General]\nhasCompletedOnboarding=true\n");
        settings.close();
        seen = world->notifications->received().size();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", world->pulse->runtimeDir());
        env.insert("PULSE_SERVER", world->pulse->address());
        env.insert("DBUS_SESSION_BUS_ADDRESS", world->bus->address());
        env.remove("AT_SPI_BUS_ADDRESS");
        app.setProcessEnvironment(env);
        app.start(PARLANDIO_BINARY, {});
        ASSERT_TRUE(app.waitForStarted());
        ASSERT_TRUE(waitUntil([&] {
            return probeHotkey(world->xvfb.display(), ' ', Platform::Desktop::modifierAlt) ==
                   Platform::Desktop::HotkeySource::GrabStatus::heldByAnotherProgram;
        })) << output().toStdString();

        targetFile = world->root + "/target.txt";
        QFile::remove(targetFile);
        target.start(PARLANDIO_TEST_TARGET, {"ParlandioTarget", targetFile});
        ASSERT_TRUE(target.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(targetFile); }));
        ASSERT_EQ(run("xdotool", {"search", "--sync", "--name", "ParlandioTarget", "windowfocus", "--sync"}), 0);
    }

    void TearDown() override {
        for (QProcess* process : {&app, &target}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            if (!process->waitForFinished(3000)) process->kill();
            process->waitForFinished();
        }
    }

    QString output() {
        collected += QString::fromUtf8(app.readAllStandardOutput());
        return collected;
    }

    QString targetText() const {
        QFile file(targetFile);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll());
    }

    // What arrived at the notification server since this test began.
    QStringList notified() const { return world->notifications->bodies().mid(qsizetype(seen)); }
    // Whether a notification began with the message (another may follow it in the same one).
    bool wasNotified(const QString& message) const {
        const QStringList bodies = notified();
        return std::any_of(bodies.begin(), bodies.end(), [&](const QString& body) { return body.startsWith(message); });
    }

    // Presses the key until a recording runs: right after the start the model may still be loading,
    // which the application answers with a message instead.
    bool startRecording() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (std::chrono::steady_clock::now() < deadline) {
            const qsizetype before = output().size();
            if (run("xdotool", {"key", "alt+space"}) != 0) return false;
            bool refused = false;
            if (waitUntil(
                    [&] {
                        refused = output().indexOf("[Parlandio] Message: ", before) >= 0;
                        return refused || output().indexOf("[Parlandio] Recording from: ", before) >= 0;
                    },
                    5000) &&
                !refused)
                return true;
            if (!refused) return false;
            QThread::msleep(200);
        }
        return false;
    }

    QProcess app, target;
    QString targetFile, collected;
    std::size_t seen = 0;
};

TEST_F(NotificationsE2E, ADictationWithoutWordsSaysSoInTheOverlayAndAsANotification) {
    ASSERT_TRUE(startRecording()) << output().toStdString();
    // Two seconds of silence.
    ASSERT_TRUE(world->pulse->play(std::vector<std::int16_t>(32000, 0)));
    waitUntil([] { return false; }, 300);
    ASSERT_EQ(run("xdotool", {"key", "alt+space"}), 0);
    ASSERT_TRUE(waitUntil([&] { return wasNotified(noSpeech); }, 20000))
        << notified().join('\n').toStdString() << "\n"
        << output().toStdString();
    EXPECT_TRUE(output().contains("[Parlandio] No speech recognized in ")) << output().toStdString();
    EXPECT_TRUE(output().contains("[Parlandio] Message: Keine Sprache erkannt.")) << output().toStdString();
    EXPECT_EQ(targetText(), "");
}

TEST_F(NotificationsE2E, ARefusedCorrectionArrivesAsANotification) {
    ASSERT_TRUE(startRecording()) << output().toStdString();
    ASSERT_TRUE(world->pulse->play(world->word));
    waitUntil([] { return false; }, 300);
    ASSERT_EQ(run("xdotool", {"key", "alt+space"}), 0);
    ASSERT_TRUE(waitUntil([&] { return targetText() == wordText; }, 20000)) << output().toStdString();
    // The test window shows no text through accessibility on this session: the correction is refused.
    // A press while the dictation is still finishing (the clipboard coming back) does nothing, so
    // the key is pressed until an answer comes.
    bool refused = false;
    for (int attempt = 0; attempt < 10 && !refused; ++attempt) {
        ASSERT_EQ(run("xdotool", {"key", "alt+z"}), 0);
        refused = waitUntil([&] { return wasNotified(correctionUnavailable); }, 2000);
    }
    EXPECT_TRUE(refused) << notified().join('\n').toStdString() << "\n"
                         << output().toStdString() << app.readAllStandardError().toStdString();
    EXPECT_EQ(targetText(), wordText);
}

TEST_F(NotificationsE2E, ALostMicrophoneArrivesAsANotification) {
    PulseTestServer& pulse = world->pulse->server();
    ASSERT_TRUE(startRecording()) << output().toStdString();
    ASSERT_TRUE(pulse.play(world->word));
    // The only input goes away, as an unplugged headset does.
    ASSERT_TRUE(pulse.removePipeSource("testmic"));
    // No key press: the dictation ends by itself and the user hears of it.
    EXPECT_TRUE(waitUntil([&] { return wasNotified(microphoneLost); }, 20000))
        << notified().join('\n').toStdString() << "\n"
        << output().toStdString() << app.readAllStandardError().toStdString();
    // The microphone comes back for the tests after this one.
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
                run("xdotool", {"search", "--onlyvisible", "--name", "^Parlandio$"}, &found);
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

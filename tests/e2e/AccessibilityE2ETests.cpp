// The accessibility road as a Debian 12 desktop offers it: the session bus starts the
// accessibility bus when first asked, and nothing else announces it (no variable, no root window
// property). The real binary on a private X server, with a private sound server whose microphone
// is a pipe this test speaks into, a private session bus and a loopback model hub serving a
// generated model whose decoder says a known text for a short and for a long phrase.
#include "DesktopTestTools/AccessibilitySession.h"
#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/HotkeyProbe.h"
#include "DesktopTestTools/PulseServer.h"
#include "DesktopTestTools/XvfbServer.h"
#include "Hub/HubApi.h"
#include "Hub/HubTestServer.h"
#include "ModelTools/TestModelGenerator.h"
#include "Platform/Desktop/AccessibilityBus.h"
#include "Platform/Desktop/AtspiTextTarget.h"
#include "Platform/Desktop/KeyMapping.h"
#include "Services/DuduvizIzePipeline.h"
#include "Services/ModelManager.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "Tokenizers/AutoTokenizer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

using namespace ParlandioTest;
namespace fs = std::filesystem;

namespace {

constexpr const char* repoId = "parlandio/duduvizize-coreml";
constexpr const char* variant = "openai_whisper-small";
const QString shortText = QStringLiteral("Kurzer Satz");
const QString longText = QStringLiteral("Ein etwas längerer Satz");
constexpr const char* shortPhrase = "Hallo zusammen";
constexpr const char* longPhrase = "Guten Morgen, wie geht es euch allen heute an diesem schönen Tag";

int run(const QString& program, const QStringList& arguments, QString* out = nullptr,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForStarted()) return -1;
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000);
    if (out) *out = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// 16-bit samples at 16 kHz of espeak-ng saying the phrase, with a quarter second of silence around.
std::vector<std::int16_t> spoken(const std::string& phrase) {
    QProcess espeak, sox;
    espeak.setStandardOutputProcess(&sox);
    espeak.start("espeak-ng", {"-v", "de", "--stdout", QString::fromStdString(phrase)});
    sox.start("sox",
              {"-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-"});
    sox.waitForFinished(15000);
    espeak.waitForFinished(1000);
    const QByteArray bytes = sox.readAllStandardOutput();
    if (bytes.isEmpty()) return {};
    const std::size_t pause = 4000;
    std::vector<std::int16_t> samples(std::size_t(bytes.size()) / 2 + 2 * pause, 0);
    std::memcpy(samples.data() + pause, bytes.constData(), std::size_t(bytes.size()) / 2 * 2);
    return samples;
}

// X server, sound server, model hub and home folder for the whole suite; the model is installed
// once, through the application's own store.
struct World {
    XvfbServer xvfb;
    QTemporaryDir dir;
    QString root, home;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<HubTest::TestHubServer> hub;
    std::unique_ptr<PulseServer> pulse;
    std::map<std::string, std::vector<std::int16_t>> speech;
    std::string problem;

    World() {
        if (!xvfb.running()) {
            problem = "Xvfb is not available";
            return;
        }
        if (auto missing = missingPrograms({"xdotool", "espeak-ng", "sox", "mousepad"}); !missing.isEmpty()) {
            problem = "missing: " + missing.join(' ').toStdString();
            return;
        }
        if (!accessibilityBusAvailable()) {
            problem = "no accessibility bus launcher (dbus-daemon, at-spi2-core)";
            return;
        }
        application = xvfb.startApplication();
        root = dir.path();
        pulse = std::make_unique<PulseServer>(root);
        if (!pulse->ready()) {
            problem = "pulseaudio could not be started";
            return;
        }
        home = pulse->homeDir();
        QDir().mkpath(home + "/Documents");
        QDir().mkpath(home + "/.config/Parlandio");
        QFile settings(home + "/.config/Parlandio/Parlandio.conf");
        settings.open(QIODevice::WriteOnly);
        settings.write("[General]\nhasCompletedOnboarding=true\n");
        settings.close();
        setenv("HOME", home.toLocal8Bit().constData(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").toLocal8Bit().constData(), 1);
        for (const char* variable :
             {"HUB_TOKEN", "MODEL_HUB_TOKEN", "HUB_TOKEN_PATH", "HUB_HOME", "HUB_OFFLINE", "AT_SPI_BUS_ADDRESS"})
            unsetenv(variable);

        const fs::path repository = fs::path(root.toStdString()) / "hub" / "models" / repoId;
        fs::create_directories(repository / variant);
        TokenizerTools::writeWhisperTokenizer(repository / variant);
        auto tokenizer = Tokenizers::AutoTokenizer::from(repository / variant, Hub::HubApi(), true);
        ModelTools::ScriptedVariantOptions options;
        options.transcripts = {{0.02, 1.5, tokenizer->encode(" " + shortText.toStdString(), false)},
                               {1.5, 31.0, tokenizer->encode(" " + longText.toStdString(), false)}};
        ModelTools::writeScriptedVariant(repository / variant, options);
        std::ofstream(repository / "config.json")
            << R"({"name": "duduvizize-coreml", "version": "0.4", "device_support": [{"identifiers": [""], )"
            << R"("models": {"default": ")" << variant << R"(", "supported": [")" << variant << R"("]}}]})";
        hub = std::make_unique<HubTest::TestHubServer>(fs::path(root.toStdString()) / "hub");
        setenv("HUB_ENDPOINT", hub->endpoint().c_str(), 1);

        Parlandio::ModelManager store(std::make_shared<Parlandio::DuduvizIzePipelineProvider>());
        waitUntil([] { return false; }, 100);
        auto download = store.downloadModel(Parlandio::WhisperModel::small);
        waitUntil([&] { return !store.isDownloading(); }, 30000);
        if (store.downloadedModels().count(variant) == 0) {
            problem = "the model was not installed: " + store.downloadError().value_or("");
            return;
        }
        for (const char* phrase : {shortPhrase, longPhrase}) {
            speech[phrase] = spoken(phrase);
            if (speech[phrase].empty()) problem = "espeak-ng or sox gave no speech";
        }
    }

    ~World() {
        pulse.reset();
        hub.reset();
        application.reset();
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

class AccessibilityE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world) GTEST_SKIP() << "no test world";
        if (!world->problem.empty()) PARLANDIO_SKIP_OR_FAIL(world->problem);
        bus = std::make_unique<PrivateSessionBus>();
        ASSERT_TRUE(bus->running());
        bus->useInThisProcess();
        // Nothing but the session bus knows of the accessibility bus.
        ASSERT_EQ(findAccessibilityBusSource(), Platform::Desktop::AccessibilityBusLocation::Source::sessionBus);

        env = bus->environment();
        env.insert("XDG_RUNTIME_DIR", world->pulse->runtimeDir());
        env.insert("PULSE_SERVER", world->pulse->address());
    }

    void TearDown() override {
        for (QProcess* process : {&app, &mousepad}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            if (!process->waitForFinished(3000)) process->kill();
            process->waitForFinished();
        }
        bus.reset();
        unsetenv("AT_SPI_BUS_ADDRESS");
    }

    static std::optional<Platform::Desktop::AccessibilityBusLocation::Source> findAccessibilityBusSource() {
        auto found = Platform::Desktop::findAccessibilityBus();
        if (!found) return std::nullopt;
        return found->source;
    }

    void startApplication() {
        app.setProcessEnvironment(env);
        app.start(PARLANDIO_BINARY, {});
        ASSERT_TRUE(app.waitForStarted());
        ASSERT_TRUE(waitUntil([&] {
            return probeHotkey(world->xvfb.display(), ' ', Platform::Desktop::modifierAlt) ==
                   Platform::Desktop::HotkeySource::GrabStatus::heldByAnotherProgram;
        })) << output().toStdString();
    }

    QString output() {
        collected += QString::fromUtf8(app.readAllStandardOutput());
        return collected;
    }

    bool overlayVisible() {
        QString out;
        run("xdotool", {"search", "--onlyvisible", "--name", "Parlandio Overlay"}, &out);
        return !out.trimmed().isEmpty();
    }

    // Presses the key until a recording runs: right after the start the model may still be on its
    // way, which the application answers with a message instead of a recording.
    bool startRecording(const QString& key) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (std::chrono::steady_clock::now() < deadline) {
            const qsizetype seen = output().size();
            if (run("xdotool", {"key", key}) != 0) return false;
            bool refused = false;
            if (waitUntil(
                    [&] {
                        refused = output().indexOf("[Parlandio] Message: ", seen) >= 0;
                        return refused || overlayVisible();
                    },
                    10000) &&
                !refused)
                return true;
            if (!refused) return false;
            QThread::msleep(200);
        }
        return false;
    }

    void dictate(const std::string& phrase, const QString& key = "alt+space") {
        const qsizetype inserted = output().count("[Parlandio] Text inserted via ");
        ASSERT_TRUE(startRecording(key)) << output().toStdString();
        ASSERT_TRUE(world->pulse->play(world->speech.at(phrase)));
        waitUntil([] { return false; }, 300);
        ASSERT_EQ(run("xdotool", {"key", "alt+space"}), 0);
        ASSERT_TRUE(
            waitUntil([&] { return output().count("[Parlandio] Text inserted via ") > inserted; }, 60000))
            << output().toStdString();
    }

    std::unique_ptr<PrivateSessionBus> bus;
    QProcessEnvironment env;
    QProcess app, mousepad;
    QString collected;
};

TEST_F(AccessibilityE2E, ADictationIntoMousepadGoesThroughAccessibilityAndTheCorrectionSelectsIt) {
    const QString file = world->root + "/notiz.txt";
    {
        QFile notes(file);
        ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
        notes.write("Notiz:");
    }
    auto saved = [&] {
        QFile notes(file);
        return notes.open(QIODevice::ReadOnly) ? QString::fromUtf8(notes.readAll()).trimmed() : QString();
    };
    startApplication();
    mousepad.setProcessEnvironment(env);
    mousepad.start("mousepad", {file});
    ASSERT_TRUE(mousepad.waitForStarted());
    QString window;
    ASSERT_TRUE(waitUntil(
        [&] {
            run("xdotool", {"search", "--onlyvisible", "--name", "notiz.txt"}, &window);
            return !window.trimmed().isEmpty();
        },
        15000));
    ASSERT_EQ(run("xdotool", {"windowfocus", "--sync", window.trimmed().section('\n', 0, 0)}), 0);
    ASSERT_EQ(run("xdotool", {"key", "ctrl+End"}), 0);
    // Mousepad shows its text on the bus a moment after its window appears.
    Platform::Desktop::AtspiTextTarget probe;
    ASSERT_TRUE(waitUntil([&] { return probe.characterBeforeInsertion() == std::optional<std::string>(":"); },
                          20000));
    QApplication::clipboard()->setText("vorher");

    dictate(shortPhrase);
    EXPECT_TRUE(output().contains(
        QStringLiteral("[Parlandio] Text inserted via accessibility, length: %1\n").arg(shortText.size())))
        << output().toStdString();
    ASSERT_EQ(run("xdotool", {"key", "ctrl+s"}), 0);
    // The dictation keeps its distance from the text before it.
    EXPECT_TRUE(waitUntil([&] { return saved() == "Notiz: " + shortText; }, 8000)) << saved().toStdString();
    // The clipboard was never taken.
    EXPECT_TRUE(QApplication::clipboard()->ownsClipboard());
    EXPECT_EQ(QApplication::clipboard()->text(), "vorher");

    // The correction selects exactly the dictation: the new one takes its place and nothing else's.
    dictate(longPhrase, "alt+z");
    EXPECT_FALSE(output().contains("Korrektur nicht möglich")) << output().toStdString();
    ASSERT_EQ(run("xdotool", {"key", "ctrl+s"}), 0);
    EXPECT_TRUE(waitUntil([&] { return saved() == "Notiz: " + longText; }, 8000)) << saved().toStdString();
    EXPECT_TRUE(QApplication::clipboard()->ownsClipboard());
}

TEST_F(AccessibilityE2E, TheAccessibilityRowFollowsTheDesktopsSwitchWithinThePoll) {
    ASSERT_EQ(Platform::Desktop::accessibilityEnabled(), std::optional<bool>(false));
    startApplication();
    waitUntil([] { return false; }, 1500); // the first answer is the starting state: no line
    EXPECT_FALSE(output().contains("Accessibility permission changed")) << output().toStdString();

    // Switched on and off as the desktop's settings do: the poll notices each within its tick.
    const QString on = "[Parlandio] Accessibility permission changed: true\n";
    const QString off = "[Parlandio] Accessibility permission changed: false\n";
    ASSERT_TRUE(Platform::Desktop::setAccessibilityEnabled(true));
    EXPECT_TRUE(waitUntil([&] { return output().count(on) == 1; }, 10000)) << output().toStdString();
    ASSERT_TRUE(Platform::Desktop::setAccessibilityEnabled(false));
    EXPECT_TRUE(waitUntil([&] { return output().count(off) == 1; }, 10000)) << output().toStdString();
    EXPECT_EQ(output().count(on), 1);
}

} // namespace

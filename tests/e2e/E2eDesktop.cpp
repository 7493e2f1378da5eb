#include "E2eDesktop.h"

#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/HotkeyProbe.h"
#include "Hub/HubApi.h"
#include "ModelTools/TestModelGenerator.h"
#include "Platform/Desktop/KeyMapping.h"
#include "Services/DuduvizIzePipeline.h"
#include "Services/ModelManager.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "Tokenizers/AutoTokenizer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace ParlandioTest {

int runProgram(const QString& program, const QStringList& arguments, QString* out,
               const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForStarted()) return -1;
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000);
    if (out) *out = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

namespace {

// 16-bit samples at 16 kHz of espeak-ng (German voice unless the options name another) saying the text.
QByteArray espeak(const QString& text, const QStringList& options = {}) {
    QProcess speaker, sox;
    speaker.setStandardOutputProcess(&sox);
    const QStringList voice = options.contains("-v") ? QStringList{} : QStringList{"-v", "de"};
    speaker.start("espeak-ng", voice + options + QStringList{"--stdout", text});
    sox.start("sox",
              {"-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-"});
    sox.waitForFinished(15000);
    speaker.waitForFinished(1000);
    return sox.readAllStandardOutput();
}

} // namespace

std::vector<std::int16_t> spokenPhrase(const std::string& phrase, const QStringList& voice) {
    const QByteArray bytes = espeak(QString::fromStdString(phrase), voice);
    if (bytes.isEmpty()) return {};
    const std::size_t pause = 4000;
    std::vector<std::int16_t> samples(std::size_t(bytes.size()) / 2 + 2 * pause, 0);
    std::memcpy(samples.data() + pause, bytes.constData(), std::size_t(bytes.size()) / 2 * 2);
    return samples;
}

std::vector<std::int16_t> spokenWord() {
    const QByteArray bytes = espeak("ja", {"-s", "220"});
    if (bytes.isEmpty()) return {};
    std::vector<std::int16_t> samples(12800, 0);
    std::memcpy(samples.data(), bytes.constData(),
                std::min<std::size_t>(std::size_t(bytes.size()) / 2, 12000) * 2);
    return samples;
}

void writeScriptedModels(const fs::path& store, const QString& shortText, const QString& longText,
                         const std::vector<std::string>& extraVariants) {
    const fs::path folder = store / e2eVariant;
    fs::create_directories(folder);
    TokenizerTools::writeWhisperTokenizer(folder);
    auto tokenizer = Tokenizers::AutoTokenizer::from(folder, Hub::HubApi(), true);
    auto ids = [&](const QString& text) {
        return text.isEmpty() ? std::vector<int>{} : tokenizer->encode(" " + text.toStdString(), false);
    };
    ModelTools::ScriptedVariantOptions options;
    options.transcripts = {{0.02, 1.5, ids(shortText)}, {1.5, 31.0, ids(longText)}};
    ModelTools::writeScriptedVariant(folder, options);
    for (const std::string& variant : extraVariants)
        ModelTools::writeScriptedVariant(store / variant, options);
}

std::unique_ptr<HubTest::TestHubServer> startModelHub(const fs::path& hubRoot) {
    for (const char* variable : {"HUB_TOKEN", "MODEL_HUB_TOKEN", "HUB_TOKEN_PATH", "HUB_HOME", "HUB_OFFLINE"})
        unsetenv(variable);
    fs::create_directories(hubRoot);
    auto hub = std::make_unique<HubTest::TestHubServer>(hubRoot);
    setenv("HUB_ENDPOINT", hub->endpoint().c_str(), 1);
    return hub;
}

std::string installModel() {
    Parlandio::ModelManager store(std::make_shared<Parlandio::DuduvizIzePipelineProvider>());
    if (store.downloadedModels().count(e2eVariant) == 1) return {};
    return std::string("the model was not installed in ") + store.modelFolder().string();
}

std::string installModelInHome(const QString& home, const QString& shortText, const QString& longText) {
    const QString savedHome = qEnvironmentVariable("HOME");
    setenv("HOME", home.toLocal8Bit().constData(), 1);
    writeScriptedModels(Parlandio::ModelManager::defaultModelFolder(), shortText, longText);
    const std::string error = installModel();
    setenv("HOME", savedHome.toLocal8Bit().constData(), 1);
    return error;
}

E2eWorld::E2eWorld(const QStringList& programs) {
    if (!xvfb.running()) {
        problem = "Xvfb is not available";
        return;
    }
    if (auto missing = missingPrograms(programs); !missing.isEmpty()) {
        problem = "missing: " + missing.join(' ').toStdString();
        return;
    }
    application = xvfb.startApplication();
    root = dir.path();
    pulse = std::make_unique<PulseServer>(root);
    if (!pulse->ready()) {
        problem = "the private sound server could not be started";
        return;
    }
    home = pulse->homeDir();
    QDir().mkpath(home + "/Documents");
    // The store and the downloads of this process use the test's home.
    setenv("HOME", home.toLocal8Bit().constData(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").toLocal8Bit().constData(), 1);
    if (!writeSettings()) problem = "cannot write the settings";
}

E2eWorld::~E2eWorld() {
    pulse.reset();
    hub.reset();
    application.reset();
}

void E2eWorld::serveModel(const QString& shortText, const QString& longText,
                          const std::vector<std::string>& extraVariants) {
    writeScriptedModels(Parlandio::ModelManager::defaultModelFolder(), shortText, longText, extraVariants);
    hub = startModelHub(hubRoot());
}

bool E2eWorld::writeSettings() const {
    QDir().mkpath(home + "/.config/Parlandio");
    QFile settings(home + "/.config/Parlandio/Parlandio.conf");
    if (!settings.open(QIODevice::WriteOnly)) return false;
    settings.write("[General]\nhasCompletedOnboarding=true\n");
    return true;
}

QProcessEnvironment E2eWorld::applicationEnvironment(QProcessEnvironment base) const {
    base.insert("XDG_RUNTIME_DIR", pulse->runtimeDir());
    base.insert("PULSE_SERVER", pulse->address());
    base.remove("AT_SPI_BUS_ADDRESS");
    return base;
}

void DesktopE2E::TearDown() {
    endProcess(app);
    endProcess(target);
}

void DesktopE2E::startApplication(const QProcessEnvironment& env, const std::function<bool()>& ready) {
    app.setProcessEnvironment(env);
    app.start(PARLANDIO_BINARY, {});
    ASSERT_TRUE(app.waitForStarted());
    const std::string display = desktop->xvfb.display();
    const std::function<bool()> holdsHotKey = [&] {
        return probeHotkey(display, ' ', Platform::Desktop::modifierAlt) ==
               Platform::Desktop::HotkeySource::GrabStatus::heldByAnotherProgram;
    };
    // A hang guard: a loaded machine may take its time to start the application.
    ASSERT_TRUE(waitUntil(ready ? ready : holdsHotKey, 30000))
        << output().toStdString() << app.readAllStandardError().toStdString();
}

void DesktopE2E::startTarget(const QString& file) {
    targetFile = file;
    QFile::remove(targetFile);
    target.start(PARLANDIO_TEST_TARGET, {"ParlandioTarget", targetFile});
    ASSERT_TRUE(target.waitForStarted());
    // A hang guard, as for the application: a loaded machine may take its time to start a window.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(targetFile); }, 30000));
    ASSERT_EQ(runProgram("xdotool", {"search", "--sync", "--onlyvisible", "--name", "ParlandioTarget",
                                     "windowfocus", "--sync"}),
              0);
}

QString DesktopE2E::output() {
    collected += QString::fromUtf8(app.readAllStandardOutput());
    return collected;
}

QString DesktopE2E::targetText() const {
    QFile file(targetFile);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

bool DesktopE2E::overlayVisible() const {
    QString out;
    runProgram("xdotool", {"search", "--onlyvisible", "--name", "Parlandio Overlay"}, &out);
    return !out.trimmed().isEmpty();
}

bool DesktopE2E::startRecording(const QString& key) {
    // Both waits only guard against a hang: on a loaded machine the answer to a press (the
    // microphone is asked first) can take many seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        const qsizetype seen = output().size();
        if (runProgram("xdotool", {"key", key}) != 0) return false;
        bool refused = false;
        // The log names the input as the recording starts. Read from the log alone, without a
        // program to start on every look: a test that stops the recording soon after is told at once.
        const bool answered = waitUntil(
            [&] {
                refused = output().indexOf("[Parlandio] Message: ", seen) >= 0;
                return refused || output().indexOf("[Parlandio] Recording from: ", seen) >= 0;
            },
            30000);
        if (answered && !refused) return true;
        if (!refused) return false;
        // Refused while the model loads: the next press would be refused with the same message,
        // which is not written again, so the next press waits for the load to end.
        if (output().indexOf("[Parlandio] Message: Das Modell wird noch geladen", seen) >= 0) {
            waitUntil(
                [&] {
                    const QString log = output().mid(seen);
                    return QRegularExpression("^\\[Parlandio\\] Model \\S+ (loaded$|could not be loaded: )",
                                              QRegularExpression::MultilineOption)
                        .match(log)
                        .hasMatch();
                },
                30000);
        }
        QThread::msleep(200);
    }
    return false;
}

void DesktopE2E::speak(const std::vector<std::int16_t>& samples) {
    const std::string failure = desktop->pulse->speakIntoRecording(samples);
    ASSERT_EQ(failure, "") << output().toStdString();
    waitUntil([] { return false; }, 300);
}

void DesktopE2E::dictate(const std::vector<std::int16_t>& samples, const QString& key) {
    const qsizetype inserted = output().count("[Parlandio] Text inserted via ");
    ASSERT_TRUE(startRecording(key)) << output().toStdString();
    speak(samples);
    ASSERT_EQ(runProgram("xdotool", {"key", "alt+space"}), 0);
    ASSERT_TRUE(waitUntil([&] { return output().count("[Parlandio] Text inserted via ") > inserted; }, 60000))
        << output().toStdString();
}

std::optional<QStringList> quitWaits(QProcess& application, const std::function<QString()>& log) {
    const auto quitting = std::chrono::steady_clock::now();
    if (::kill(pid_t(application.processId()), SIGTERM) != 0) return std::nullopt;
    if (!waitUntil([&] { return application.state() == QProcess::NotRunning; }, 20000)) {
        ADD_FAILURE() << log().toStdString();
        return std::nullopt;
    }
    const QString quit = log().section("SIGTERM received", 1);
    // The application's own account next to the time seen from outside.
    QStringList account;
    for (const QString& line : quit.split('\n'))
        if (line.startsWith("[Parlandio] Waited") || line.startsWith("[Parlandio] Quit took"))
            account << line;
    std::printf("SIGTERM to the end of the process: %lld ms (%s)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - quitting)
                                           .count()),
                account.join("; ").toUtf8().constData());
    EXPECT_TRUE(quit.contains(QRegularExpression(R"(\[Parlandio\] Quit took \d+ ms\n)")))
        << quit.toStdString();
    QStringList waits;
    const QRegularExpression wait(R"(\[Parlandio\] Waited \d+ ms: ([^\n]*)\n)");
    for (auto match = wait.globalMatch(quit); match.hasNext();) waits << match.next().captured(1);
    waits.removeAll("the workers still running");
    return waits;
}

} // namespace ParlandioTest

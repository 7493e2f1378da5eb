// A dictation shorter than a second ("Ja.", "Stopp.") as a user meets it: the real binary on a
// private X server, a private sound server whose microphone is a pipe this test speaks into, a
// loopback model hub serving a generated model whose decoder says the text its script lists for
// the seconds of speech it hears, and a text window to dictate into.
#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/HotkeyProbe.h"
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

#include <cstdlib>
#include <cstring>
#include <fstream>

using namespace ParlandioTest;
namespace fs = std::filesystem;

namespace {

constexpr const char* repoId = "parlandio/duduvizize-coreml";
constexpr const char* variant = "openai_whisper-small";
const QString wordText = QStringLiteral("Ja.");

int run(const QString& program, const QStringList& arguments, QString* out = nullptr) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted()) return -1;
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000);
    if (out) *out = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool overlayVisible() {
    QString out;
    run("xdotool", {"search", "--onlyvisible", "--name", "Parlandio Overlay"}, &out);
    return !out.trimmed().isEmpty();
}

// 0.8 s of 16-bit samples at 16 kHz: espeak-ng saying one word, with silence after it.
std::vector<std::int16_t> spokenWord() {
    QProcess espeak, sox;
    espeak.setStandardOutputProcess(&sox);
    espeak.start("espeak-ng", {"-v", "de", "-s", "220", "--stdout", "ja"});
    sox.start("sox",
              {"-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-"});
    sox.waitForFinished(15000);
    espeak.waitForFinished(1000);
    const QByteArray bytes = sox.readAllStandardOutput();
    std::vector<std::int16_t> samples(12800, 0);
    std::memcpy(samples.data(), bytes.constData(),
                std::min<std::size_t>(std::size_t(bytes.size()) / 2, 12000) * 2);
    return samples;
}

class ShortDictationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb.running()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
        if (auto missing = missingPrograms({"xdotool", "espeak-ng", "sox"}); !missing.isEmpty())
            PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
        application = xvfb.startApplication();
        root = dir.path();
        pulse = std::make_unique<PulseServer>(root);
        if (!pulse->ready()) PARLANDIO_SKIP_OR_FAIL("pulseaudio could not be started");
        home = pulse->homeDir();
        QDir().mkpath(home + "/Documents");
        QDir().mkpath(home + "/.config/Parlandio");
        QFile settings(home + "/.config/Parlandio/Parlandio.conf");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write("[General]\nhasCompletedOnboarding=true\n");
        settings.close();
        setenv("HOME", home.toLocal8Bit().constData(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").toLocal8Bit().constData(), 1);
        for (const char* variable :
             {"HUB_TOKEN", "MODEL_HUB_TOKEN", "HUB_TOKEN_PATH", "HUB_HOME", "HUB_OFFLINE"})
            unsetenv(variable);

        writeRepository(fs::path(root.toStdString()) / "hub" / "models" / repoId);
        hub = std::make_unique<HubTest::TestHubServer>(fs::path(root.toStdString()) / "hub");
        setenv("HUB_ENDPOINT", hub->endpoint().c_str(), 1);

        // The model is installed the way the settings do it: through the application's store.
        Parlandio::ModelManager store(std::make_shared<Parlandio::DuduvizIzePipelineProvider>());
        waitUntil([] { return false; }, 100);
        auto download = store.downloadModel(Parlandio::WhisperModel::small);
        waitUntil([&] { return !store.isDownloading(); }, 30000);
        ASSERT_EQ(store.downloadedModels().count(variant), 1u) << store.downloadError().value_or("");

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", pulse->runtimeDir());
        env.insert("PULSE_SERVER", pulse->address());
        env.remove("AT_SPI_BUS_ADDRESS");
        app.setProcessEnvironment(env);
        app.start(PARLANDIO_BINARY, {});
        ASSERT_TRUE(app.waitForStarted());
        ASSERT_TRUE(waitUntil([&] {
            return probeHotkey(xvfb.display(), ' ', Platform::Desktop::modifierAlt) ==
                   Platform::Desktop::HotkeySource::GrabStatus::heldByAnotherProgram;
        })) << output().toStdString();

        targetFile = root + "/target.txt";
        target.start(PARLANDIO_TEST_TARGET, {"ParlandioTarget", targetFile});
        ASSERT_TRUE(target.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(targetFile); }));
        ASSERT_EQ(run("xdotool", {"search", "--sync", "--name", "ParlandioTarget", "windowfocus", "--sync"}),
                  0);
    }

    void TearDown() override {
        for (QProcess* process : {&app, &target}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            if (!process->waitForFinished(3000)) process->kill();
            process->waitForFinished();
        }
        hub.reset();
        pulse.reset();
        application.reset();
    }

    // The repository as the hub serves it: the model-support file and one variant whose decoder
    // says "Ja." for up to 1.5 s of speech and something else for more.
    static void writeRepository(const fs::path& repository) {
        const fs::path folder = repository / variant;
        fs::create_directories(folder);
        TokenizerTools::writeWhisperTokenizer(folder);
        auto tokenizer = Tokenizers::AutoTokenizer::from(folder, Hub::HubApi(), true);
        ModelTools::ScriptedVariantOptions options;
        options.transcripts = {{0.02, 1.5, tokenizer->encode(" " + wordText.toStdString(), false)},
                               {1.5, 31.0, tokenizer->encode(" Ein langer Satz.", false)}};
        ModelTools::writeScriptedVariant(folder, options);
        std::ofstream(repository / "config.json")
            << R"({"name": "duduvizize-coreml", "version": "0.4", "device_support": [{"identifiers": [""], )"
            << R"("models": {"default": ")" << variant << R"(", "supported": [")" << variant << R"("]}}]})";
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

    XvfbServer xvfb;
    QTemporaryDir dir;
    QString root, home, targetFile, collected;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<PulseServer> pulse;
    std::unique_ptr<HubTest::TestHubServer> hub;
    QProcess app, target;
};

TEST_F(ShortDictationE2E, AWordOfUnderASecondArrives) {
    const auto word = spokenWord();
    ASSERT_EQ(word.size(), 12800u); // 0.8 s
    // Right after the start the model may still be loading, which the application answers with a
    // message instead of a recording: press again until a recording runs.
    bool recording = false;
    for (int attempt = 0; attempt < 15 && !recording; ++attempt) {
        const qsizetype seen = output().size();
        ASSERT_EQ(run("xdotool", {"key", "alt+space"}), 0);
        bool refused = false;
        recording = waitUntil(
                        [&] {
                            refused = output().indexOf("[Parlandio] Message: ", seen) >= 0;
                            return refused || overlayVisible();
                        },
                        10000) &&
                    !refused;
        if (!recording && !refused) break;
        waitUntil([] { return false; }, 200);
    }
    ASSERT_TRUE(recording) << output().toStdString();
    ASSERT_TRUE(pulse->play(word));
    waitUntil([] { return false; }, 300);
    ASSERT_EQ(run("xdotool", {"key", "alt+space"}), 0);
    EXPECT_TRUE(waitUntil([&] { return targetText() == wordText; }, 20000))
        << targetText().toStdString() << "\n"
        << output().toStdString();
}

} // namespace

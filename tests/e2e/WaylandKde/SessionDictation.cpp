#include "SessionDictation.h"

#include "DesktopTestTools/EventLoop.h"
#include "Hub/HubApi.h"
#include "Hub/HubTestServer.h"
#include "ModelTools/TestModelGenerator.h"
#include "Services/DuduvizIzePipeline.h"
#include "Services/ModelManager.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "Tokenizers/AutoTokenizer.h"

#include <QDir>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace ParlandioTest {

namespace {

constexpr const char* repoId = "parlandio/duduvizize-coreml";
constexpr const char* variant = "openai_whisper-small";

void writeRepository(const fs::path& repository, const QString& spokenText) {
    const fs::path folder = repository / variant;
    fs::create_directories(folder);
    TokenizerTools::writeWhisperTokenizer(folder);
    auto tokenizer = Tokenizers::AutoTokenizer::from(folder, Hub::HubApi(), true);
    ModelTools::ScriptedVariantOptions options;
    options.transcripts = {{0.02, 1.5, tokenizer->encode(" " + spokenText.toStdString(), false)},
                           {1.5, 31.0, tokenizer->encode(" Ein langer Satz.", false)}};
    ModelTools::writeScriptedVariant(folder, options);
    std::ofstream(repository / "config.json")
        << R"({"name": "duduvizize-coreml", "version": "0.4", "device_support": [{"identifiers": [""], )"
        << R"("models": {"default": ")" << variant << R"(", "supported": [")" << variant << R"("]}}]})";
}

} // namespace

const QString SessionDictation::spokenText = QStringLiteral("Ja.");

void SessionDictation::SetUpSession(const QStringList& programs) {
    if (::geteuid() != 0) GTEST_SKIP() << "starts a session as another user: needs root";
    if (auto missing = missingPrograms(programs + QStringList{"mousepad", "dbus-daemon", "setpriv", "stdbuf",
                                                              "espeak-ng", "sox", "xdotool"});
        !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    if (QProcess::execute("/usr/bin/python3", {"-c", "import pyatspi"}) != 0)
        PARLANDIO_SKIP_OR_FAIL("python3-pyatspi is missing");
    ASSERT_TRUE(session.ready()) << session.error().toStdString();

    // The microphone: a root sound server with one more socket the user may reach.
    pulse = std::make_unique<PulseServer>(
        scratch.path(), 16000, 1,
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" + session.root() + "/pulse.sock");
    if (!pulse->ready()) PARLANDIO_SKIP_OR_FAIL("pulseaudio could not be started");
    installModel();
}

void SessionDictation::installModel() {
    const QString home = session.home();
    QDir().mkpath(home + "/Documents");
    ASSERT_TRUE(session.writeFile(home + "/.config/Parlandio/Parlandio.conf", "[General]\nhasCompletedOnboarding=true\n"));
    const QString savedHome = qEnvironmentVariable("HOME");
    setenv("HOME", home.toLocal8Bit().constData(), 1);
    for (const char* variable : {"HUB_TOKEN", "MODEL_HUB_TOKEN", "HUB_TOKEN_PATH", "HUB_HOME", "HUB_OFFLINE"})
        unsetenv(variable);
    const fs::path hubRoot = fs::path(scratch.path().toStdString()) / "hub";
    writeRepository(hubRoot / "models" / repoId, spokenText);
    HubTest::TestHubServer hub(hubRoot);
    setenv("HUB_ENDPOINT", hub.endpoint().c_str(), 1);
    {
        Parlandio::ModelManager store(std::make_shared<Parlandio::DuduvizIzePipelineProvider>());
        auto download = store.downloadModel(Parlandio::WhisperModel::small);
        waitUntil([&] { return !store.isDownloading(); }, 30000);
        ASSERT_EQ(store.downloadedModels().count(variant), 1u) << store.downloadError().value_or("");
    }
    setenv("HOME", savedHome.toLocal8Bit().constData(), 1);
    ASSERT_TRUE(session.giveToUser(home));
}

void SessionDictation::TearDown() {
    if (HasFailure() && std::getenv("PARLANDIO_KEEP_SESSION")) {
        std::fprintf(stderr, "session kept in %s for a minute\n", qPrintable(session.root()));
        waitUntil([] { return false; }, 60000);
    }
    pulse.reset();
}

bool SessionDictation::enableAccessibility() {
    return session.run("dbus-send", {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                     "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                                     "string:IsEnabled", "variant:boolean:true"}) == 0;
}

QProcess* SessionDictation::startParlandio(const QStringList& arguments) {
    QProcessEnvironment app;
    app.insert("PULSE_SERVER", "unix:" + session.root() + "/pulse.sock");
    return session.start("stdbuf", QStringList{"-oL", PARLANDIO_BINARY} + arguments, "parlandio", app);
}

QString SessionDictation::mousepad() {
    QString out;
    QProcessEnvironment busOnly;
    busOnly.insert("DISPLAY", "");
    if (session.run("/usr/bin/python3", {PARLANDIO_ATSPI_SCRIPT, "mousepad"}, &out, 15000, busOnly) != 0) return {};
    return out;
}

bool SessionDictation::overlayVisible() {
    QString out;
    session.run("xdotool", {"search", "--onlyvisible", "--name", "Parlandio Overlay"}, &out, 5000);
    return !out.trimmed().isEmpty();
}

std::vector<std::int16_t> SessionDictation::spokenWord() {
    QProcess espeak, sox;
    espeak.setStandardOutputProcess(&sox);
    espeak.start("espeak-ng", {"-v", "de", "-s", "220", "--stdout", "ja"});
    sox.start("sox", {"-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-"});
    sox.waitForFinished(15000);
    espeak.waitForFinished(1000);
    const QByteArray bytes = sox.readAllStandardOutput();
    std::vector<std::int16_t> samples(12800, 0);
    std::memcpy(samples.data(), bytes.constData(), std::min<std::size_t>(std::size_t(bytes.size()) / 2, 12000) * 2);
    return samples;
}

} // namespace ParlandioTest

// A dictation in a KDE Plasma session as a user meets it: KWin (virtual backend, XWayland on) of
// an unprivileged user, the desktop's shortcut service holding Parlandio's keys, a native Wayland
// GTK window (mousepad) in front. A key pressed through KWin's own input fires the registration,
// the speech comes from a pipe microphone, and the text is read back from mousepad through the
// accessibility bus.
#include "UserSession.h"

#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/PulseServer.h"
#include "Hub/HubApi.h"
#include "Hub/HubTestServer.h"
#include "ModelTools/TestModelGenerator.h"
#include "Services/DuduvizIzePipeline.h"
#include "Services/ModelManager.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "Tokenizers/AutoTokenizer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <linux/input-event-codes.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

using namespace ParlandioTest;
namespace fs = std::filesystem;

namespace {

constexpr const char* repoId = "parlandio/duduvizize-coreml";
constexpr const char* variant = "openai_whisper-small";
const QString spokenText = QStringLiteral("Ja.");
const QString socketName = QStringLiteral("parlandio-kwin");
constexpr int altSpace = 0x08000020; // Alt+Space as the shortcut service stores it

// 0.8 s of 16-bit samples at 16 kHz: espeak-ng saying one word, with silence after it.
std::vector<std::int16_t> spokenWord() {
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

// The display XWayland serves for the compositor with this pid (":N" on its command line).
QString xwaylandDisplay(qint64 compositor) {
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString line = QString::fromLatin1(stat.readAll());
        const int close = line.lastIndexOf(')');
        if (!line.mid(0, close).contains("(Xwayland")) continue;
        if (line.mid(close + 2).split(' ').value(1).toLongLong() != compositor) continue;
        QFile command("/proc/" + entry + "/cmdline");
        if (!command.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& argument : command.readAll().split('\0'))
            if (argument.startsWith(':')) return QString::fromLatin1(argument);
    }
    return {};
}

class KwinDictationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starts a session as another user: needs root";
        if (auto missing = missingPrograms({"kwin_wayland", "Xwayland", "kbuildsycoca5", "mousepad", "dbus-daemon",
                                            "setpriv", "espeak-ng", "sox", "xdotool"});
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
        // The keys KWin's input presses come through fake input, which KWin grants through
        // desktop entries; the application's own entry grants it too.
        writeDesktopEntry("parlandio-fake-keys", PARLANDIO_FAKE_KEYS);
        writeDesktopEntry("parlandio", PARLANDIO_BINARY);

        const QString kwin = session.root() + "/kwin_wayland"; // a plain copy without file capabilities
        ASSERT_TRUE(QFile::copy("/usr/bin/kwin_wayland", kwin));
        QProcessEnvironment kde;
        kde.insert("XDG_CURRENT_DESKTOP", "KDE");
        kde.insert("KDE_FULL_SESSION", "true");
        kde.insert("KDE_SESSION_VERSION", "5");
        for (const QString& key : kde.keys()) session.setVariable(key, kde.value(key));
        ASSERT_EQ(session.run("kbuildsycoca5", {"--noincremental"}, nullptr, 60000), 0);
        QProcess* compositor =
            session.start(kwin, {"--virtual", "--xwayland", "--no-lockscreen", "--socket", socketName, "--width",
                                 "1280", "--height", "720"},
                          "kwin", QProcessEnvironment());
        ASSERT_NE(compositor, nullptr);
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(session.runtimeDir() + "/" + socketName); }, 30000))
            << session.log("kwin").toStdString();
        ASSERT_TRUE(waitUntil([&] { return session.hasBusName("org.kde.kglobalaccel"); }, 30000))
            << session.log("kwin").toStdString();
        ASSERT_TRUE(waitUntil([&] { return !(display = xwaylandDisplay(compositor->processId())).isEmpty(); }, 30000))
            << session.log("kwin").toStdString();
        session.setVariable("WAYLAND_DISPLAY", socketName);
        session.setVariable("DISPLAY", display);
        // Accessibility switched on, as a user does in the system settings.
        ASSERT_EQ(session.run("dbus-send", {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                            "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                                            "string:IsEnabled", "variant:boolean:true"}),
                  0);
    }

    void TearDown() override {
        if (HasFailure() && std::getenv("PARLANDIO_KEEP_SESSION")) {
            std::fprintf(stderr, "session kept in %s for a minute\n", qPrintable(session.root()));
            waitUntil([] { return false; }, 60000);
        }
        pulse.reset();
    }

    void installModel() {
        const QString home = session.home();
        QDir().mkpath(home + "/Documents");
        ASSERT_TRUE(session.writeFile(home + "/.config/Parlandio/Parlandio.conf", "[General]\nhasCompletedOnboarding=true\n"));
        const QString savedHome = qEnvironmentVariable("HOME");
        setenv("HOME", home.toLocal8Bit().constData(), 1);
        for (const char* variable : {"HUB_TOKEN", "MODEL_HUB_TOKEN", "HUB_TOKEN_PATH", "HUB_HOME", "HUB_OFFLINE"})
            unsetenv(variable);
        const fs::path hubRoot = fs::path(scratch.path().toStdString()) / "hub";
        writeRepository(hubRoot / "models" / repoId);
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

    // The model's decoder says "Ja." for up to 1.5 s of speech and something else for more.
    static void writeRepository(const fs::path& repository) {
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

    void writeDesktopEntry(const QString& name, const QString& program) {
        ASSERT_TRUE(session.writeFile(session.home() + "/.local/share/applications/" + name + ".desktop",
                                      ("[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + program +
                                       "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n")
                                          .toUtf8()));
    }

    // The shortcut service's keys for one of Parlandio's actions.
    QString keysOf(const QString& action, const QString& name) {
        QString out;
        session.run("dbus-send", {"--session", "--print-reply", "--dest=org.kde.kglobalaccel", "/kglobalaccel",
                                  "org.kde.KGlobalAccel.shortcut", "array:string:parlandio," + action + ",Parlandio," + name},
                    &out, 5000);
        return out;
    }

    // mousepad's state through the accessibility bus: "active=1\n<text>".
    QString mousepad() {
        QString out;
        QProcessEnvironment busOnly;
        busOnly.insert("DISPLAY", "");
        if (session.run("/usr/bin/python3", {PARLANDIO_ATSPI_SCRIPT, "mousepad"}, &out, 15000, busOnly) != 0) return {};
        return out;
    }

    bool press(std::initializer_list<int> keys) {
        QStringList codes;
        for (int key : keys) codes << QString::number(key);
        return session.run(PARLANDIO_FAKE_KEYS, codes) == 0;
    }

    bool overlayVisible() {
        QString out;
        session.run("xdotool", {"search", "--onlyvisible", "--name", "Parlandio Overlay"}, &out, 5000);
        return !out.trimmed().isEmpty();
    }

    QTemporaryDir scratch;
    UserSession session;
    std::unique_ptr<PulseServer> pulse;
    QString display;
};

TEST_F(KwinDictationE2E, TheDesktopsShortcutStartsADictationThatArrivesInANativeWindow) {
    QProcessEnvironment app;
    app.insert("PULSE_SERVER", "unix:" + session.root() + "/pulse.sock");
    // Line-buffered, so a failure shows what the application said up to then.
    QProcess* parlandio = session.start("stdbuf", {"-oL", PARLANDIO_BINARY}, "parlandio", app);
    ASSERT_NE(parlandio, nullptr);
    // Registered again at this start: the service holds Alt+Space for the dictation.
    ASSERT_TRUE(waitUntil([&] { return keysOf("toggle-dictation", "Diktat starten/beenden").contains(QString::number(altSpace)); }, 30000))
        << keysOf("toggle-dictation", "Diktat starten/beenden").toStdString() << session.log("parlandio").toStdString();

    QProcessEnvironment native;
    native.insert("GDK_BACKEND", "wayland");
    ASSERT_NE(session.start("mousepad", {"--disable-server"}, "mousepad", native), nullptr);
    ASSERT_TRUE(waitUntil([&] { return mousepad().startsWith("active=1"); }, 30000))
        << "mousepad never became the active window: " << mousepad().toStdString() << "\n"
        << session.log("mousepad").toStdString();

    const auto word = spokenWord();
    // Right after the start the model may still be loading, which the application answers with a
    // message instead of a recording: press again until a recording runs.
    bool recording = false;
    for (int attempt = 0; attempt < 15 && !recording; ++attempt) {
        ASSERT_TRUE(press({KEY_LEFTALT, KEY_SPACE}));
        recording = waitUntil([&] { return overlayVisible(); }, 3000);
    }
    ASSERT_TRUE(recording) << session.log("parlandio").toStdString();
    ASSERT_TRUE(pulse->play(word));
    waitUntil([] { return false; }, 300);
    ASSERT_TRUE(press({KEY_LEFTALT, KEY_SPACE}));
    EXPECT_TRUE(waitUntil([&] { return mousepad() == "active=1\n" + spokenText; }, 30000))
        << mousepad().toStdString() << "\n"
        << session.log("parlandio").toStdString();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

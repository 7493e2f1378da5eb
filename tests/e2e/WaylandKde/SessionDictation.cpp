/*
 * Steps that desktop tests combine into a dictation from key press to text on screen. A test sets
 * up the session user's model, sound socket and environment, starts a compositor, then the
 * application, and hands dictate a callback that presses the shortcut. Programs are followed
 * through their logs in the session, which the waits poll, so log wording and line buffering
 * matter here. Session variables are set in stages, because a program can only be pointed at the
 * compositor's displays once those exist. Most steps report through gtest assertions, which leave
 * only the function they stand in.
 */
#include "SessionDictation.h"

#include "DesktopTestTools/EventLoop.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace ParlandioTest {

// Both the answer installed into the model and the text expected in mousepad, so the two cannot
// drift apart.
const QString SessionDictation::spokenText = QStringLiteral("Ja.");

namespace {
// Matches within one finished line: [^\n]+ cannot run into the next line, and the closing newline
// keeps a half-written line from counting.
const QRegularExpression modelLoaded(QStringLiteral("\\[Parlandio\\] Model [^\\n]+ loaded\n"));
} // namespace

// A skip or failed assertion returns from this function only, so a caller must look at IsSkipped()
// and HasFatalFailure() before it goes on to start a compositor. The session has to be ready
// before the sound server starts, since the server's extra socket lies under session.root().
void SessionDictation::SetUpSession(const QStringList& programs) {
    if (::geteuid() != 0) GTEST_SKIP() << "starts a session as another user: needs root";
    if (auto missing = missingPrograms(programs + QStringList{"mousepad", "dbus-daemon", "setpriv", "stdbuf",
                                                              "espeak-ng", "sox", "xdotool"});
        !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    if (QProcess::execute("/usr/bin/python3", {"-c", "import pyatspi"}) != 0)
        PARLANDIO_SKIP_OR_FAIL("python3-pyatspi is missing");
    ASSERT_TRUE(session.ready()) << session.error().toStdString();
    // For every program of the session: the desktop's toggle processes note their start too.
    session.setVariable("PARLANDIO_TEST_FIRST_SAMPLES", firstSamples().file());

    // The microphone: a root sound server with one more socket the user may reach.
    pulse = std::make_unique<PulseServer>(
        scratch.path(), 16000, 1,
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" + session.root() + "/pulse.sock");
    if (!pulse->ready()) PARLANDIO_SKIP_OR_FAIL("pulseaudio could not be started");
    installModel();
}

// Runs as root, so the directory made here belongs to root until giveToUser at the end hands the
// home over. Anything new for the home belongs before that call.
void SessionDictation::installModel() {
    const QString home = session.home();
    QDir().mkpath(home + "/Documents");
    ASSERT_TRUE(session.writeFile(home + "/.config/Parlandio/Parlandio.conf",
                                  "[General]\nhasCompletedOnboarding=true\n"));
    // An empty string means success. The second sentence differs from spokenText, so a decoder
    // answering with it fails the comparison in dictateIntoMousepad.
    ASSERT_EQ(installModelInHome(home, spokenText, "Ein langer Satz."), "");
    ASSERT_TRUE(session.giveToUser(home));
}

void SessionDictation::TearDown() {
    // The variable only has to exist; its value is not read. The wait comes before the sound
    // server stops, so the kept session still has its microphone.
    if (HasFailure() && std::getenv("PARLANDIO_KEEP_SESSION")) {
        std::fprintf(stderr, "session kept in %s for a minute\n", qPrintable(session.root()));
        waitUntil([] { return false; }, 60000);
    }
    pulse.reset();
}

bool SessionDictation::enableAccessibility() {
    // --print-reply makes dbus-send wait for the answer, so a refused call shows in the exit code.
    return session.run("dbus-send", {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                     "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                                     "string:IsEnabled", "variant:boolean:true"}) == 0;
}

// Returns nothing because gtest's ASSERT macros need a void function; the keyboard therefore comes
// back through the pointer, which stays untouched if an earlier step fails.
void SessionDictation::startMutter(const QString& program, const QString& socketName,
                                   const std::function<bool()>& ready, QProcess** keyboard) {
    session.setVariable("XDG_CURRENT_DESKTOP", "GNOME");
    QProcess* compositor = session.start(program,
                                         {"--headless", "--wayland", "--virtual-monitor", "1280x720",
                                          "--wayland-display", socketName, "--sm-disable"},
                                         program);
    ASSERT_NE(compositor, nullptr);
    // Set up before the long wait below, as a spawn that hangs during the start would otherwise
    // use up the whole wait.
    compositorForks = std::make_unique<StuckSpawnReaper>(pid_t(compositor->processId()));
    // mutter names its X display in its log once XWayland runs. The bounds of the compositor's own
    // start are sized for a cold gnome-shell on two busy processors.
    QString display;
    // Captures the display with its colon, as DISPLAY wants it: "Using public X11 display :1"
    // gives ":1".
    const QRegularExpression announced(QStringLiteral("Using public X11 display (:\\d+)"));
    ASSERT_TRUE(waitUntil(
        [&] {
            auto match = announced.match(session.log(program));
            if (match.hasMatch()) display = match.captured(1);
            return match.hasMatch() && QFile::exists(session.runtimeDir() + "/" + socketName) &&
                   (!ready || ready());
        },
        120000))
        << session.log(program).toStdString();
    // The file name starts with a dot, so without QDir::Hidden the list would stay empty.
    const QStringList authority =
        QDir(session.runtimeDir()).entryList({".mutter-Xwaylandauth.*"}, QDir::Files | QDir::Hidden);
    ASSERT_FALSE(authority.isEmpty());
    session.setVariable("WAYLAND_DISPLAY", socketName);
    session.setVariable("DISPLAY", display);
    session.setVariable("XAUTHORITY", session.runtimeDir() + "/" + authority.first());
    ASSERT_TRUE(enableAccessibility());

    // mutter takes its remote-desktop name on the bus on its own time, maybe after XWayland runs.
    ASSERT_TRUE(waitUntil([&] { return session.hasBusName("org.gnome.Mutter.RemoteDesktop"); }, 90000))
        << session.log(program).toStdString();
    *keyboard = session.start("/usr/bin/python3", {PARLANDIO_MUTTER_KEYBOARD}, "keyboard");
    ASSERT_NE(*keyboard, nullptr);
    // Its own bound for mutter's answers is 120 s (a cold gnome-shell on two busy processors).
    ASSERT_TRUE(waitUntil(
        [&] {
            // A helper that has ended will not say "ready" any more, so its exit ends the wait
            // early; the check after the wait tells the two cases apart.
            return session.log("keyboard").contains("ready") || (*keyboard)->state() == QProcess::NotRunning;
        },
        150000))
        << session.log("keyboard").toStdString();
    ASSERT_TRUE(session.log("keyboard").contains("ready")) << session.log("keyboard").toStdString();
}

bool SessionDictation::pressOnSeat(QProcess* keyboard, std::initializer_list<int> keys) {
    QStringList codes;
    for (int key : keys) codes << QString::number(key);
    const QString line = codes.join(' ');
    // The log keeps earlier presses, so success is a higher count, not mere presence: after two
    // presses of {30}, the third needs "pressed 30" three times. The newline keeps the chord "30
    // 31" from counting as "30". Counting after the write could miss a quick answer.
    const int before = session.log("keyboard").count("pressed " + line + "\n");
    keyboard->write((line + "\n").toUtf8());
    // The keyboard's own bound for mutter's answers is 120 s.
    return waitUntil(
               [&] {
                   const QString log = session.log("keyboard");
                   return log.count("pressed " + line + "\n") > before || log.contains("failed ") ||
                          keyboard->state() == QProcess::NotRunning;
               },
               150000) &&
           session.log("keyboard").count("pressed " + line + "\n") > before;
}

QString SessionDictation::typeFocusProbe(QProcess* keyboard, const std::function<QString()>& text) {
    const bool arrived = waitUntil(
        [&] {
            return pressOnSeat(keyboard, {30}) && waitUntil([&] { return text().startsWith('a'); }, 3000);
        },
        60000);
    if (!arrived) return text();
    // Until nothing more arrives for 2 s (a key left repeating shows as a text that keeps growing).
    QString seen = text();
    // With "a" read first, then "aa" and "aa" again, the second round ends the loop and "aa" is
    // returned. Text that keeps changing is given up on after 15 rounds, about 30 s, and returned
    // as last seen.
    for (int round = 0; round < 15; ++round) {
        waitUntil([] { return false; }, 2000);
        const QString now = text();
        if (now == seen) break;
        seen = now;
    }
    return seen;
}

QProcess* SessionDictation::startParlandio(const QStringList& arguments) {
    QProcessEnvironment app;
    app.insert("PULSE_SERVER", "unix:" + session.root() + "/pulse.sock");
    // Standard output that goes to no terminal is normally block-buffered; without -oL the line
    // dictate waits for could sit in the buffer.
    return session.start("stdbuf", QStringList{"-oL", PARLANDIO_BINARY} + arguments, "parlandio", app);
}

QString SessionDictation::mousepad() {
    QString out;
    QProcessEnvironment busOnly;
    busOnly.insert("DISPLAY", "");
    // A failed script reads as empty text, so callers polling for "active=1" simply try again.
    if (session.run("/usr/bin/python3", {PARLANDIO_ATSPI_SCRIPT, "mousepad"}, &out, 15000, busOnly) != 0)
        return {};
    return out;
}

bool SessionDictation::overlayVisible() {
    QString out;
    // The exit code is ignored: xdotool prints the ids of matching windows, so empty output means
    // no visible overlay.
    session.run("xdotool", {"search", "--onlyvisible", "--name", "Parlandio Overlay"}, &out, 5000);
    return !out.trimmed().isEmpty();
}

void SessionDictation::dictateIntoMousepad(const std::function<bool()>& press) {
    QProcessEnvironment native;
    native.insert("GDK_BACKEND", "wayland");
    ASSERT_NE(session.start("mousepad", {"--disable-server"}, "mousepad", native), nullptr);
    ASSERT_TRUE(waitUntil([&] { return mousepad().startsWith("active=1"); }, 60000))
        << "mousepad never became the active window: " << mousepad().toStdString() << "\n"
        << session.log("mousepad").toStdString();

    dictate(press);
    // A failed assertion in dictate returns only from dictate; without this check the test would
    // still wait 30 s for text that cannot come.
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitUntil([&] { return mousepad() == "active=1\n" + spokenText; }, 30000))
        << mousepad().toStdString() << "\n"
        << session.log("parlandio").toStdString();
}

void SessionDictation::dictate(const std::function<bool()>& press) {
    const auto word = spokenWord();
    // Until the model is loaded the key answers with a message instead of a recording.
    ASSERT_TRUE(waitUntil([&] { return session.log("parlandio").contains(modelLoaded); }, 120000))
        << session.log("parlandio").toStdString();
    std::chrono::steady_clock::time_point pressed, pressMade;
    // Clears the time left by an earlier dictation, which would otherwise be taken for this press.
    keySent.reset();
    const std::string failure = pulse->pressAndSpeak(
        [&] {
            pressed = std::chrono::steady_clock::now();
            const bool made = press();
            pressMade = std::chrono::steady_clock::now();
            return made;
        },
        word, std::chrono::milliseconds(300),
        pressesSayWhenTheKeyWent ? std::function([&] { return keySent; })
                                 : std::function<std::optional<std::chrono::steady_clock::time_point>()>());
    // The helper's own start is the rig's.
    if (keySent) pressed = *keySent;
    // With a press begun at 10.00 s, a key sent at 10.20 s and a return at 10.25 s, the line below
    // prints 0.050 s; without keySent it would print 0.250 s.
    ASSERT_EQ(failure, "") << session.log("parlandio").toStdString();
    // Timed from the moment the rig starts the press, or its helper sent the key.
    std::printf("Dictation: %s; the press itself returned after %.3f s\n", firstSamples().describe(pressed).c_str(),
                std::chrono::duration<double>(pressMade - pressed).count());
    ASSERT_TRUE(press()) << session.log("parlandio").toStdString();
}

} // namespace ParlandioTest

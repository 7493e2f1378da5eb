// Dictation as a user meets it: the real binary on a private X server, a private sound server whose
// microphone is a pipe this test speaks into, a loopback model hub serving a generated model, a
// text window to dictate into, and an empty home folder.
//
// The model's encoder and decoder are scripted: the decoder says the text its script lists for the
// number of seconds of speech in the window. A short spoken word and a long spoken sentence thus
// give two different, known texts, and silence gives none.
#include "E2eDesktop.h"
#include "MainThreadWatch.h"

#include "DesktopTestTools/AccessibilitySession.h"
#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/HotkeyProbe.h"
#include "DesktopTestTools/SelectionReader.h"
#include "DuduvizIze/Core/ModelLoading.h"
#include "Platform/Desktop/KeyMapping.h"
#include "Services/DuduvizIzePipeline.h"
#include "Services/ModelManager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <thread>

using namespace ParlandioTest;
using Status = Platform::Desktop::HotkeySource::GrabStatus;
namespace fs = std::filesystem;

namespace {

constexpr const char* variant = e2eVariant; // the application's default selection
const QString shortText = QStringLiteral("Kurzer Satz");
const QString longText = QStringLiteral("Ein etwas längerer Satz");
// espeak-ng says the short phrase in well under 1.5 s of speech and the long one in well over.
constexpr const char* shortPhrase = "Hallo zusammen";
constexpr const char* longPhrase = "Guten Morgen, wie geht es euch allen heute an diesem schönen Tag";

// The seconds a log line gives after `prefix` (the monotonic clock), from its first occurrence.
std::optional<double> loggedSeconds(const QString& log, const QString& prefix) {
    const qsizetype at = log.indexOf(prefix);
    if (at < 0) return std::nullopt;
    bool ok = false;
    const double seconds = log.mid(at + prefix.size()).section('\n', 0, 0).toDouble(&ok);
    return ok ? std::optional<double>(seconds) : std::nullopt;
}

// One world for the whole suite: X server, this process's clipboard, sound server, model hub and
// home folder, with the scripted model installed in the application's store.
struct World : E2eWorld {
    bool installed = false;
    std::string storeError;
    fs::path storeFolder;

    World() : E2eWorld({"xdotool", "espeak-ng", "sox"}) {
        if (!problem.empty()) return;
        serveModel(shortText, longText);
        storeError = installModel();
        installed = storeError.empty();
        storeFolder = Parlandio::ModelManager::defaultModelFolder();
    }
};

World* world = nullptr;
[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new WorldEnvironment<World>(world));

// The phrase spoken (see spokenPhrase), made once per phrase.
const std::vector<std::int16_t>& spoken(const std::string& phrase) {
    static std::map<std::string, std::vector<std::int16_t>> cache;
    auto found = cache.find(phrase);
    if (found == cache.end()) found = cache.emplace(phrase, spokenPhrase(phrase)).first;
    return found->second;
}

std::vector<std::int16_t> tone(double seconds) {
    std::vector<std::int16_t> samples(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(12000 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 16000));
    return samples;
}

class DictationE2E : public DesktopE2E {
protected:
    void SetUp() override {
        ASSERT_NE(world, nullptr) << "the test world was not set up";
        desktop = world;
        if (!world->problem.empty()) PARLANDIO_SKIP_OR_FAIL(world->problem);
        ASSERT_TRUE(world->installed) << world->storeError;
        if (spoken(shortPhrase).empty()) PARLANDIO_SKIP_OR_FAIL("espeak-ng or sox gave no speech");

        // Settings of a user who has finished the first-run setup; everything else at its default.
        ASSERT_TRUE(world->writeSettings());
        QApplication::clipboard()->setText("vorher");
        world->hub->clearLog();

        env = world->applicationEnvironment();
        env.insert("PULSE_SERVER", soundServer());
        if (withWindowManager()) {
            if (auto missing = missingPrograms({"openbox"}); !missing.isEmpty())
                PARLANDIO_SKIP_OR_FAIL("missing: openbox");
            windowManager = std::make_unique<WindowManager>(world->xvfb.display());
            ASSERT_TRUE(windowManager->running());
        }
        QProcessEnvironment targetEnv = QProcessEnvironment::systemEnvironment();
        if (withAccessibilityBus()) {
            const QString launcherPath = "/usr/libexec/at-spi-bus-launcher";
            if (QStandardPaths::findExecutable("dbus-daemon").isEmpty() || !QFileInfo::exists(launcherPath))
                PARLANDIO_SKIP_OR_FAIL("no accessibility bus (dbus-daemon, at-spi2-core)");
            dbus = std::make_unique<PrivateSessionBus>();
            ASSERT_TRUE(dbus->running());
            const QString address = dbus->address();
            QProcessEnvironment busEnv = QProcessEnvironment::systemEnvironment();
            busEnv.insert("DBUS_SESSION_BUS_ADDRESS", address);
            launcher.setProcessEnvironment(busEnv);
            launcher.start(launcherPath, {"--launch-immediately"});
            ASSERT_TRUE(launcher.waitForStarted());
            env.insert("DBUS_SESSION_BUS_ADDRESS", address);
            targetEnv.insert("DBUS_SESSION_BUS_ADDRESS", address);
            targetEnv.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        }
        target.setProcessEnvironment(targetEnv);
        if (withWindowManager()) {
            startApplication(env, [&] {
                return output().contains("[Parlandio] Hotkey Alt+Leertaste could not be registered");
            });
        } else {
            startApplication(env);
        }
        if (HasFatalFailure()) return;
        startTarget(world->root + "/target.txt");
    }

    void TearDown() override {
        // Terminated, not killed: the launcher then takes its accessibility bus down with it.
        DesktopE2E::TearDown();
        endProcess(launcher);
        dbus.reset();
        windowManager.reset();
    }

    virtual QString soundServer() const { return world->pulse->address(); }
    virtual bool withWindowManager() const { return false; }
    virtual bool withAccessibilityBus() const { return false; }

    // Another start of the program, with the application's environment; answers its exit code.
    int parlandio(const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(PARLANDIO_BINARY, arguments);
        if (!process.waitForStarted()) return -1;
        waitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000);
        return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit
                   ? process.exitCode()
                   : -1;
    }

    Status probeGrab(std::uint32_t keysym) {
        return probeHotkey(world->xvfb.display(), keysym, Platform::Desktop::modifierAlt);
    }

    void dictate(const std::string& phrase, const QString& key = "alt+space") {
        DesktopE2E::dictate(spoken(phrase), key);
    }

    QProcessEnvironment env;
    std::unique_ptr<WindowManager> windowManager;
    std::unique_ptr<PrivateSessionBus> dbus;
    QProcess launcher;
};

TEST_F(DictationE2E, AnInstalledModelIsLoadedWithoutAskingTheHub) {
    dictate(shortPhrase);
    EXPECT_TRUE(waitUntil([&] { return targetText() == shortText; })) << targetText().toStdString();
    EXPECT_TRUE(world->hub->requests().empty()) << world->hub->requests().front().target;
}

// A damaged file of the installed model is found at the start, before anyone speaks: the log and the
// menu name it, the key records nothing, and no other model's tokenizer is asked of the hub.
TEST_F(DictationE2E, ADamagedModelIsNamedAtTheStartAndTheKeyDoesNotRecord) {
    const fs::path folder = world->storeFolder / variant;
    std::optional<fs::path> weights;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename() == "weights.safetensors") weights = entry.path();
    ASSERT_TRUE(weights);
    const QString prefix = "[Parlandio] Message: Modell „Small“ konnte nicht geladen werden: ";
    const QString again = " Bitte das Modell in den Einstellungen löschen und neu herunterladen.\n";
    struct Case {
        fs::path file;
        std::function<void(const fs::path&)> damage;
        QString message;
    };
    const std::vector<Case> cases{
        {*weights, [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); },
         prefix + "Die Datei „" + QString::fromStdString(weights->parent_path().filename().string()) +
             "/weights.safetensors“ ist beschädigt." + again},
        {folder / "tokenizer.json", [](const fs::path& file) { fs::resize_file(file, 1000); },
         prefix + "Die Datei „tokenizer.json“ ist beschädigt." + again},
        {folder / "TextDecoder.mlmodelc" / "model.json",
         [](const fs::path& file) { std::ofstream(file, std::ios::trunc) << "{\"kind\": [}"; },
         prefix + "Die Datei „TextDecoder.mlmodelc/model.json“ ist beschädigt." + again},
    };
    const fs::path saved = fs::path(world->root.toStdString()) / "damaged.saved";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        app.terminate();
        ASSERT_TRUE(app.waitForFinished(5000));
        fs::copy_file(c.file, saved, fs::copy_options::overwrite_existing);
        c.damage(c.file);
        // Still installed: only loading reads the file.
        EXPECT_TRUE(Parlandio::ModelManager(std::make_shared<Parlandio::DuduvizIzePipelineProvider>())
                        .isModelAvailable(Parlandio::WhisperModel::small));

        collected.clear();
        app.start(PARLANDIO_BINARY, {});
        ASSERT_TRUE(app.waitForStarted());
        EXPECT_TRUE(waitUntil([&] { return output().contains(c.message); }, 20000)) << output().toStdString();
        EXPECT_TRUE(output().contains("[Parlandio] Model " + QString(variant) + " could not be loaded: "))
            << output().toStdString();
        // The hot key is taken only once the start is through; a press then records nothing.
        EXPECT_TRUE(waitUntil([&] { return probeGrab(' ') == Status::heldByAnotherProgram; }, 20000));
        ASSERT_EQ(runProgram("xdotool", {"key", "alt+space"}), 0);
        waitUntil([] { return false; }, 1500);
        EXPECT_FALSE(output().contains("[Parlandio] Recording from: ")) << output().toStdString();
        EXPECT_FALSE(overlayVisible());
        fs::copy_file(saved, c.file, fs::copy_options::overwrite_existing);
    }
    const auto requests = world->hub->requests();
    EXPECT_TRUE(requests.empty()) << requests.front().target;
}

TEST_F(DictationE2E, ASpokenPhraseIsPastedAndTheClipboardComesBack) {
    dictate(shortPhrase);
    EXPECT_TRUE(waitUntil([&] { return targetText() == shortText; })) << targetText().toStdString();
    EXPECT_TRUE(output().contains(
        QStringLiteral("[Parlandio] Text inserted via clipboard (XTest paste), length: %1\n")
            .arg(shortText.size())))
        << output().toStdString();
    EXPECT_TRUE(waitUntil([] { return QApplication::clipboard()->text() == "vorher"; }))
        << QApplication::clipboard()->text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !overlayVisible(); }));
}

// Press, speak, press, as a person does it on the two roads of an X11 desktop: the application's
// own key, and `parlandio --toggle` as a desktop's shortcut runs it. The words come 0.3 s after the
// press, timed from the press alone (for the toggle: the moment its process is started), so a
// recording that starts later loses their beginning. Printed is how long after the press the recording took
// its first sample, median and max over the rounds; they are figures, not a bound, as a loaded
// machine's own delays lie outside the product. Asserted is what a user sees: the words heard in
// 7 of 8 dictations on each road.
TEST_F(DictationE2E, WordsSaidThreeTenthsOfASecondAfterTheKeyOrTheToggleAreHeard) {
    struct Road {
        const char* name;
        std::function<bool()> press;
    };
    const Road roads[] = {{"the X11 key", [&] { return press("alt+space"); }},
                          {"parlandio --toggle", [&] { return parlandio({"--toggle"}) == 0; }}};
    const FirstSamples began = world->firstSamples();
    constexpr int rounds = 8;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        std::vector<double> seconds, starts, clientParts, applicationParts;
        int heard = 0;
        for (int round = 0; round < rounds; ++round) {
            waitForModel();
            if (HasFatalFailure()) return;
            const qsizetype seen = output().size();
            const qsizetype texts = targetText().count(shortText);
            std::chrono::steady_clock::time_point pressed;
            ASSERT_EQ(world->pulse->pressAndSpeak(
                          [&] {
                              pressed = std::chrono::steady_clock::now();
                              return road.press();
                          },
                          spoken(shortPhrase)),
                      "");
            const auto after = began.after(pressed);
            if (after) seconds.push_back(*after);
            const auto start = began.startAfter(pressed);
            if (start) starts.push_back(*start);
            // A press that started nothing is a round whose words were lost; the stop would start one.
            if (!waitUntil([&] { return output().indexOf("[Parlandio] Recording from: ", seen) >= 0; }, 5000))
                continue;
            // Both parts on the monotonic clock: the toggle client's, from its start to the line the
            // application took, and the application's, from the request taken to the first sample.
            if (const auto taken = loggedSeconds(output().mid(seen), "[Parlandio] Toggle taken at ")) {
                const double pressedAt = std::chrono::duration<double>(pressed.time_since_epoch()).count();
                if (start) clientParts.push_back(*taken - pressedAt - *start);
                if (after) applicationParts.push_back(pressedAt + *after - *taken);
            }
            ASSERT_TRUE(road.press());
            ASSERT_TRUE(waitUntil(
                [&] {
                    return output().indexOf("[Parlandio] Text inserted via ", seen) >= 0 ||
                           output().indexOf("[Parlandio] Message: ", seen) >= 0;
                },
                60000))
                << output().toStdString();
            // The model's text does not tell a phrase from its end: heard whole is a phrase whose
            // text came from a recording that took sound before the words began.
            if (waitUntil([&] { return targetText().count(shortText) > texts; }, 5000) && after && *after <= 0.3)
                ++heard;
            // The next press must find the application at rest: the clipboard back, the overlay gone.
            ASSERT_TRUE(waitUntil([] { return QApplication::clipboard()->text() == "vorher"; }));
            ASSERT_TRUE(waitUntil([&] { return !overlayVisible(); }));
        }
        const std::string toggleStarts =
            starts.empty() ? ""
                           : "; to the toggle process's start " + FirstSamples::figures(starts) +
                                 "; the toggle client's part (its start to the line taken) " +
                                 FirstSamples::figures(clientParts);
        std::printf("%s: press to the first captured sample %s%s; the application's part (the request taken to "
                    "the first sample) %s; words said 0.3 s after the press heard whole in %d of %d\n",
                    road.name, FirstSamples::figures(seconds).c_str(), toggleStarts.c_str(),
                    FirstSamples::figures(applicationParts).c_str(), heard, rounds);
        EXPECT_GE(heard, 7) << output().toStdString();
    }
}

TEST_F(DictationE2E, TwoPhrasesGiveTheirOwnTexts) {
    dictate(longPhrase);
    EXPECT_TRUE(waitUntil([&] { return targetText() == longText; })) << targetText().toStdString();
    // The second follows the first in the same window: one space keeps them apart.
    dictate(shortPhrase);
    EXPECT_TRUE(waitUntil([&] { return targetText() == longText + " " + shortText; }))
        << targetText().toStdString();
}

// A recording of half a second (8000 samples) or less ends without text or message. How long it
// ran is the application's own count in its log: on PulseAudio the pipe microphone delivers only
// what is written into it, here 0.3 s, however late the stop; PipeWire's delivers silence for as
// long as the recording runs, so no count may exceed the time from the key that started it to the
// application's line that tells its stop. Both keys go through a connection opened beforehand and
// the stop leaves the moment the recording is seen to start: no program to start on a loaded
// machine stretches that time.
TEST_F(DictationE2E, ARecordingUnderHalfASecondInsertsNothing) {
    const std::vector<std::uint32_t> toggle{0xffe9 /* Alt_L */, ' '};
    KeyPresser keys(world->xvfb.display());
    ASSERT_TRUE(keys.ready(toggle));
    const QRegularExpression dropped(R"(\[Parlandio\] Recording too short to transcribe: (\d+) samples\n)");
    const auto droppedCounts = [&] {
        QStringList counts;
        for (auto match = dropped.globalMatch(output()); match.hasNext();) counts << match.next().captured(1);
        return counts;
    };
    // A press during the model's load is refused with a message instead of a recording.
    waitForModel();
    if (HasFatalFailure()) return;
    const qsizetype recording = output().size();
    // How long each recording at most ran: from its key to the line that tells its stop.
    std::vector<double> ran;
    const auto record = [&](const std::function<void()>& during) {
        const qsizetype seen = output().size();
        const auto pressed = std::chrono::steady_clock::now();
        ASSERT_TRUE(keys.press(toggle));
        ASSERT_TRUE(waitUntil([&] { return output().indexOf("[Parlandio] Recording from: ", seen) >= 0; }, 30000))
            << output().toStdString();
        during();
        ASSERT_TRUE(keys.press(toggle));
        const qsizetype before = droppedCounts().size();
        ASSERT_TRUE(waitUntil([&] { return droppedCounts().size() > before; }, 30000)) << output().toStdString();
        ran.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count());
        EXPECT_TRUE(waitUntil([&] { return !overlayVisible(); }));
    };
    // 0.3 s of sound: the model would say the short text for it, had the recording reached it.
    record([&] { ASSERT_TRUE(desktop->pulse->server().play(tone(0.3), false)); });
    if (HasFatalFailure()) return;
    // The application is idle again: a second recording starts at once. (PulseAudio's pipe may
    // keep what the first recording did not take for this one: less than half a second too.)
    record([] {});
    if (HasFatalFailure()) return;
    std::printf("Samples recorded: %s, in recordings that ran at most %.3f s and %.3f s\n",
                droppedCounts().join(", ").toUtf8().constData(), ran[0], ran[1]);
    // The application prints a count only under half a second; what it counts is what it recorded.
    // From a pipe that gives only what is written (PulseAudio's), as fast as it is read: together no
    // more than the 0.3 s played (none of it twice). From a microphone that gives sound all along in
    // real time (PipeWire's): each no more than the time its recording ran, and the graph cycle its
    // first delivery may reach back into. How much of the sound came before the stop is the load's.
    const auto counts = droppedCounts();
    ASSERT_EQ(counts.size(), 2);
    const auto& server = desktop->pulse->server();
    if (server.kind() == ParlandioTest::PulseTestServer::Kind::pulseAudio) {
        EXPECT_LE(counts[0].toInt() + counts[1].toInt(), 4800);
    } else {
        for (qsizetype i = 0; i < 2; ++i)
            EXPECT_LE(counts[i].toInt(), (ran[std::size_t(i)] + server.cycleSeconds()) * 16000 * 1.03)
                << ran[std::size_t(i)] << " s";
    }
    EXPECT_TRUE(waitUntil([&] { return !overlayVisible(); }));
    EXPECT_EQ(targetText(), "");
    EXPECT_FALSE(output().contains("Text inserted")) << output().toStdString();
    EXPECT_EQ(output().indexOf("[Parlandio] Message: ", recording), -1) << output().toStdString();
}

// Applications beside the test window, each read back its own way once the dictation is in.
TEST_F(DictationE2E, TheTextArrivesInAGtkEntryMousepadXtermAndLxterminal) {
    if (auto missing = missingPrograms({"zenity", "mousepad", "xterm", "lxterminal"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    const QString out = world->root + "/out.txt";
    // The shell in a terminal reads one line and writes it to the file.
    const QString shell = QStringLiteral("read line; printf %s \"$line\" > '%1'").arg(out);
    struct Target {
        QString name;
        QString program;
        QStringList arguments;
        QString window; // the title to find it by
        QString finish; // the keys that make it hand the text out
        bool toStdout;  // the text comes on its standard output instead of into the file
    };
    const Target targets[] = {
        {"GTK entry", "zenity", {"--entry", "--title=ZenityTarget"}, "^ZenityTarget$", "Return", true},
        {"mousepad", "mousepad", {out}, "Mousepad", "ctrl+s", false},
        {"xterm", "xterm", {"-T", "XtermTarget", "-e", "sh", "-c", shell}, "^XtermTarget$", "Return", false},
        {"lxterminal",
         "lxterminal",
         {"--no-remote", "--title=LxterminalTarget", "-e", "sh", "-c", shell},
         "^LxterminalTarget$",
         "Return",
         false},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.name.toStdString());
        QFile::remove(out);
        QProcess process;
        QProcessEnvironment targetEnv = env;
        targetEnv.insert("NO_AT_BRIDGE", "1");
        process.setProcessEnvironment(targetEnv);
        process.start(t.program, t.arguments);
        ASSERT_TRUE(process.waitForStarted());
        QString window;
        ASSERT_TRUE(waitUntil(
            [&] {
                runProgram("xdotool", {"search", "--onlyvisible", "--name", t.window}, &window);
                return !window.trimmed().isEmpty();
            },
            15000));
        window = window.trimmed().section('\n', 0, 0);
        // The terminals' shells need a moment before they read.
        waitUntil([] { return false; }, 500);
        ASSERT_EQ(runProgram("xdotool", {"windowfocus", "--sync", window}), 0);
        dictate(shortPhrase);
        EXPECT_TRUE(output().contains("Text inserted via clipboard")) << output().toStdString();
        // Typed as the user would (xterm ignores keys sent to a window directly).
        ASSERT_EQ(runProgram("xdotool", {"key", t.finish}), 0);
        QString text;
        EXPECT_TRUE(waitUntil(
            [&] {
                if (t.toStdout) {
                    text += QString::fromUtf8(process.readAllStandardOutput());
                    return text.trimmed() == shortText;
                }
                QFile file(out);
                text = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
                return text.trimmed() == shortText;
            },
            8000))
            << text.toStdString();
        endProcess(process);
    }
}

// Neither window shows its text to the application: each keeps what was dictated into it last, so
// going back to the terminal after the editor continues its line with one space, and the editor's
// empty file gets none.
TEST_F(DictationE2E, DictationsAreSpacedByWhatEachWindowWasGivenLast) {
    if (auto missing = missingPrograms({"mousepad", "xterm"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    const QString line = world->root + "/line.txt", note = world->root + "/note.txt";
    QFile::remove(line);
    QFile::remove(note);
    QProcessEnvironment targetEnv = env;
    targetEnv.insert("NO_AT_BRIDGE", "1");
    QProcess terminal, editor;
    terminal.setProcessEnvironment(targetEnv);
    editor.setProcessEnvironment(targetEnv);
    terminal.start("xterm", {"-T", "SpacingTerminal", "-e", "sh", "-c",
                             QStringLiteral("read line; printf %s \"$line\" > '%1'").arg(line)});
    editor.start("mousepad", {note});
    const auto windowOf = [](const QString& title) {
        QString found;
        waitUntil(
            [&] {
                runProgram("xdotool", {"search", "--onlyvisible", "--name", title}, &found);
                return !found.trimmed().isEmpty();
            },
            15000);
        return found.trimmed().section('\n', 0, 0);
    };
    const QString terminalWindow = windowOf("^SpacingTerminal$"), editorWindow = windowOf("Mousepad");
    ASSERT_FALSE(terminalWindow.isEmpty());
    ASSERT_FALSE(editorWindow.isEmpty());
    waitUntil([] { return false; }, 500); // the shell needs a moment before it reads
    for (const QString& window : {terminalWindow, editorWindow, terminalWindow}) {
        ASSERT_EQ(runProgram("xdotool", {"windowfocus", "--sync", window}), 0);
        dictate(shortPhrase);
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(runProgram("xdotool", {"key", "Return"}), 0);
    ASSERT_EQ(runProgram("xdotool", {"windowfocus", "--sync", editorWindow}), 0);
    ASSERT_EQ(runProgram("xdotool", {"key", "ctrl+s"}), 0);
    const auto contentOf = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    EXPECT_TRUE(waitUntil([&] { return contentOf(line) == shortText + " " + shortText; }, 8000))
        << contentOf(line).toStdString();
    // The editor may end the file with a line break; nothing stands before the text.
    EXPECT_TRUE(waitUntil(
        [&] { return contentOf(note).startsWith(shortText) && contentOf(note).trimmed() == shortText; },
        8000))
        << contentOf(note).toStdString();
    endProcess(terminal);
    endProcess(editor);
}

TEST_F(DictationE2E, APasteNobodyFetchesLeavesTheTextOnTheClipboardAndSaysSo) {
    target.terminate();
    target.waitForFinished();
    const QString readonlyFile = world->root + "/readonly.txt";
    QProcess readonly;
    readonly.start(PARLANDIO_TEST_TARGET, {"ReadonlyTarget", readonlyFile, "readonly"});
    ASSERT_TRUE(readonly.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(readonlyFile); }));
    ASSERT_EQ(runProgram("xdotool", {"search", "--sync", "--onlyvisible", "--name", "ReadonlyTarget",
                                     "windowfocus", "--sync"}),
              0);

    pressAndSpeak(spoken(shortPhrase));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(press("alt+space"));
    EXPECT_TRUE(waitUntil(
        [&] {
            return output().contains(
                "[Parlandio] Message: Text konnte nicht eingefügt werden. Er liegt in der "
                "Zwischenablage, an Stelle ihres bisherigen Inhalts.\n");
        },
        20000))
        << output().toStdString();
    EXPECT_TRUE(waitUntil([] { return QApplication::clipboard()->text() == shortText; }))
        << QApplication::clipboard()->text().toStdString();
    EXPECT_FALSE(output().contains("Text inserted")) << output().toStdString();
    readonly.terminate();
    readonly.waitForFinished();
}

// A logout, `systemctl --user stop`, `kill` and Ctrl+C end the application as its quit entry does,
// at rest and during a dictation: the recording ends, the clipboard is the user's, and no lock file
// or socket stays behind. The bound on the time only catches a hang; the time is printed.
TEST_F(DictationE2E, ASignalEndsTheApplicationAsItsQuitEntryDoes) {
    const QString base = world->pulse->runtimeDir() + "/parlandio-" +
                         QString::fromStdString(world->xvfb.display()).replace(':', '_');
    const QString lock = base + ".lock", socket = base + ".socket";
    struct Case {
        int signal;
        const char* name;
        bool dictating;
    } cases[] = {{SIGTERM, "SIGTERM", false}, {SIGTERM, "SIGTERM", true}, {SIGINT, "SIGINT", true},
                 {SIGHUP, "SIGHUP", false}};
    bool running = true; // the fixture started the first one
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.dictating ? " during a dictation" : " at rest"));
        if (!running) {
            collected.clear();
            startApplication(env);
            if (HasFatalFailure()) return;
        }
        running = false;
        ASSERT_TRUE(QFile::exists(lock));
        ASSERT_TRUE(QFile::exists(socket));
        std::atomic<bool> pressed{true};
        std::string said;
        std::thread sound;
        if (c.dictating) {
            // The signal comes while the tone is said, 0.3 s after the press.
            waitForModel();
            if (HasFatalFailure()) return;
            pressed = false;
            sound = std::thread([&] {
                said = world->pulse->pressAndSpeak(
                    [&] {
                        pressed = press("alt+space");
                        return pressed.load();
                    },
                    tone(1.0));
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            EXPECT_TRUE(world->pulse->recordingRuns("Parlandio")) << output().toStdString();
        }
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid_t(app.processId()), c.signal), 0);
        const bool ended = waitUntil([&] { return app.state() == QProcess::NotRunning; }, 10000);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (sound.joinable()) sound.join();
        EXPECT_TRUE(pressed);
        EXPECT_EQ(said, "");
        std::printf("%s %s: the application ended after %lld ms\n", c.name,
                    c.dictating ? "during a dictation" : "at rest", static_cast<long long>(elapsed.count()));
        ASSERT_TRUE(ended) << output().toStdString();
        EXPECT_LT(elapsed.count(), 5000);
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 0);
        EXPECT_TRUE(output().contains(QStringLiteral("[Parlandio] %1 received; quitting\n").arg(c.name)))
            << output().toStdString();
        // Each wait of the quit is in the log with its length, and the quit's own length ends it; at
        // rest, with nothing to finish or hand over, the quit waits for nothing but a status check
        // that may be under way on a worker.
        const QString quit = output().section(QStringLiteral("%1 received").arg(c.name), 1);
        EXPECT_TRUE(quit.contains(QRegularExpression(R"(\[Parlandio\] Quit took \d+ ms\n)")))
            << quit.toStdString();
        if (!c.dictating) {
            const QRegularExpression otherWait(R"(\[Parlandio\] Waited \d+ ms: (?!the workers still))");
            EXPECT_FALSE(quit.contains(otherWait)) << quit.toStdString();
        }
        EXPECT_FALSE(QFile::exists(lock));
        EXPECT_FALSE(QFile::exists(socket));
        EXPECT_EQ(QApplication::clipboard()->text(), "vorher");
        EXPECT_EQ(world->pulse->server().pactl({"list", "short", "source-outputs"}).value_or("?"), "");
        EXPECT_FALSE(overlayVisible());
        EXPECT_EQ(targetText(), "");
    }
}

// The quit (a logout, a restart, `kill`) after a dictation, with no clipboard manager on the
// desktop: the clipboard that came back after the paste stays whole (every format, byte for byte)
// although its program no longer owns it; our holder keeps it. Text as xclip offers it and an image
// in several formats, two rounds each.
TEST_F(DictationE2E, TheClipboardOutlivesTheQuitWithoutAManager) {
    QByteArray image(50000, '\0');
    for (qsizetype i = 0; i < image.size(); ++i) image[i] = char((i * 7919) >> 3);
    const struct Case {
        const char* name;
        std::vector<std::pair<QString, QByteArray>> formats;
    } cases[] = {
        {"text", {{"text/plain", "wie xclip es anbietet \xe2\x80\x93 ok"}}},
        {"image",
         {{"image/png", image}, {"image/bmp", image.left(30000)}, {"image/jpeg", image.right(9000)}}}};
    bool running = true; // the fixture started the first one
    int dictations = 0;
    for (const Case& c : cases) {
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            if (!running) {
                collected.clear();
                startApplication(env);
                if (HasFatalFailure()) return;
            }
            running = false;
            auto* data = new QMimeData;
            for (const auto& [format, bytes] : c.formats) data->setData(format, bytes);
            QApplication::clipboard()->setMimeData(data);
            dictate(shortPhrase);
            if (HasFatalFailure()) return;
            ++dictations;
            EXPECT_TRUE(waitUntil([&] { return targetText().count(shortText) == dictations; }))
                << targetText().toStdString();
            const auto waits = quitWaits(app, [&] { return output(); });
            ASSERT_TRUE(waits.has_value());
            EXPECT_TRUE(output().contains("[Parlandio] Clipboard holder: holding CLIPBOARD\n"))
                << output().toStdString();
            const QMimeData* kept = QApplication::clipboard()->mimeData();
            ASSERT_NE(kept, nullptr);
            for (const auto& [format, bytes] : c.formats) {
                SCOPED_TRACE(format.toStdString());
                EXPECT_TRUE(kept->data(format) == bytes) << kept->data(format).size() << " bytes";
            }
        }
    }
    // A new copy ends the holder: the clipboard is the new owner's.
    QApplication::clipboard()->setText("vorher");
}

// The same with the clipboard of real programs: xclip's text and a GTK image. Each target the owner
// gave before the dictation (bytes, type and unit) is there after the application ended, kept by
// our holder where no clipboard manager runs, or by a loaded manager that asks for each format
// 0.5 s after the one before. GTK lists icon formats it then refuses for an image this large: the
// owner's own refusal is no loss and no warning. Two rounds each.
TEST_F(DictationE2E, TheClipboardOfRealProgramsOutlivesTheQuit) {
    if (const auto missing = missingPrograms({"xclip"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: xclip");
    // The system's Python, which has GTK's bindings (another python3 on PATH may lack them).
    const QString python = "/usr/bin/python3";
    if (runProgram(python, {"-c", "import gi; gi.require_version('Gtk', '3.0')"}) != 0)
        PARLANDIO_SKIP_OR_FAIL("missing: python3-gi, gir1.2-gtk-3.0");
    const QStringList xclipCopies{"-selection", "clipboard", "-quiet"};
    const struct Case {
        const char* name;
        QString program;
        QStringList arguments;
        QByteArray input;
        bool manager;
    } cases[] = {
        {"xclip text", "xclip", xclipCopies, "wie xclip es anbietet \xe2\x80\x93 ok", false},
        {"GTK image", python, {PARLANDIO_GTK_IMAGE_OWNER}, {}, false},
        {"xclip text, manager", "xclip", xclipCopies, "xclip und ein Verwalter", true},
        {"GTK image, manager", python, {PARLANDIO_GTK_IMAGE_OWNER}, {}, true},
    };
    // Targets about the selection rather than its content, answered by whoever owns it.
    const std::set<std::string> aboutTheSelection{"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS"};
    SelectionReader reader;
    bool running = true; // the fixture started the first one
    int dictations = 0;
    for (const Case& c : cases) {
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            if (!running) {
                collected.clear();
                startApplication(env);
                if (HasFatalFailure()) return;
            }
            running = false;
            QProcess manager, owner;
            struct Ending {
                QProcess &manager, &owner;
                ~Ending() {
                    endProcess(owner);
                    endProcess(manager);
                }
            } ending{manager, owner};
            QString managerSaid;
            const auto managerSays = [&](const QString& line) {
                managerSaid += QString::fromUtf8(manager.readAllStandardOutput());
                return managerSaid.contains(line);
            };
            if (c.manager) {
                manager.start(PARLANDIO_CLIPBOARD_MANAGER, {"--save-every-format", "500"});
                ASSERT_TRUE(waitUntil([&] { return managerSays("ready\n"); })) << managerSaid.toStdString();
            }
            // This process holds the clipboard until the program copies (the reader, which waits
            // outside this process's loop, asks only once another program owns it).
            QApplication::clipboard()->setText("vorher");
            owner.start(c.program, c.arguments);
            ASSERT_TRUE(owner.waitForStarted());
            if (!c.input.isEmpty()) owner.write(c.input);
            owner.closeWriteChannel();
            ASSERT_TRUE(waitUntil([] { return !QApplication::clipboard()->ownsClipboard(); }, 20000))
                << owner.readAllStandardError().toStdString();
            std::map<std::string, SelectionTarget> given;
            std::string refused;
            for (const std::string& target : reader.targets("CLIPBOARD")) {
                if (aboutTheSelection.contains(target)) continue;
                if (const auto read = reader.read("CLIPBOARD", target))
                    given[target] = *read;
                else
                    refused += " " + target;
            }
            ASSERT_FALSE(given.empty());
            std::printf("%s: %zu targets given, refused:%s\n", c.name, given.size(), refused.c_str());

            dictate(shortPhrase);
            if (HasFatalFailure()) return;
            ++dictations;
            EXPECT_TRUE(waitUntil([&] { return targetText().count(shortText) == dictations; }))
                << targetText().toStdString();
            EXPECT_FALSE(output().contains("konnte nicht gesichert werden")) << output().toStdString();
            ASSERT_TRUE(quitWaits(app, [&] { return output(); }).has_value());
            if (c.manager) {
                EXPECT_TRUE(waitUntil([&] { return managerSays("took over formats "); }, 20000))
                    << managerSaid.toStdString();
            } else {
                EXPECT_TRUE(output().contains("[Parlandio] Clipboard holder: holding CLIPBOARD\n"))
                    << output().toStdString();
            }
            for (const auto& [target, bytes] : given) {
                SCOPED_TRACE(target);
                EXPECT_EQ(reader.read("CLIPBOARD", target), std::optional<SelectionTarget>(bytes));
            }
        }
    }
    // A new copy ends the holder: the clipboard is the new owner's.
    QApplication::clipboard()->setText("vorher");
}

// The main thread never waits for the sound server, the X server or a clipboard owner: through 20
// dictations beside six busy processes, from the press that starts the recording until the old
// clipboard is back, it is never outside its event loop for 0.5 s, as seen from outside through
// /proc (see MainThreadWatch).
TEST_F(DictationE2E, TheMainThreadIsNeverHeldThroughTwentyDictationsBesideLoad) {
    MainThreadWatch watch(pid_t(app.processId()));
    ASSERT_TRUE(watch.learnLoop(std::chrono::milliseconds(1500)));
    std::vector<std::unique_ptr<QProcess>> busy;
    struct Ending {
        std::vector<std::unique_ptr<QProcess>>& busy;
        ~Ending() {
            for (auto& process : busy) endProcess(*process);
        }
    } ending{busy};
    for (int i = 0; i < 6; ++i) {
        busy.push_back(std::make_unique<QProcess>());
        busy.back()->start("sh", {"-c", "while :; do :; done"});
        ASSERT_TRUE(busy.back()->waitForStarted());
    }
    MainThreadWatch::Stretch longest;
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE("dictation " + std::to_string(round));
        QApplication::clipboard()->setText(QStringLiteral("vorher %1").arg(round));
        const qsizetype inserted = output().count("[Parlandio] Text inserted via ");
        watch.start();
        pressAndSpeak(spoken(shortPhrase));
        if (HasFatalFailure()) return;
        ASSERT_EQ(runProgram("xdotool", {"key", "alt+space"}), 0);
        ASSERT_TRUE(
            waitUntil([&] { return output().count("[Parlandio] Text inserted via ") > inserted; }, 60000))
            << output().toStdString();
        // The old clipboard is back before the insertion is told.
        EXPECT_TRUE(waitUntil(
            [&] { return QApplication::clipboard()->text() == QStringLiteral("vorher %1").arg(round); }));
        watch.stop();
        const auto stretch = watch.longestHeld();
        std::printf(
            "dictation %d: the main thread's longest stretch outside its loop %lld ms at +%lld ms (%s), "
            "%lld ms of it waiting for a processor; longest pause of the watch %lld ms\n",
            round, static_cast<long long>(stretch.length.count()), static_cast<long long>(stretch.at.count()),
            stretch.seen.c_str(), static_cast<long long>(stretch.waiting.count()),
            static_cast<long long>(watch.longestSamplerGap().count()));
        if (stretch.held() > longest.held()) longest = stretch;
    }
    EXPECT_TRUE(waitUntil([&] { return targetText().count(shortText) == 20; })) << targetText().toStdString();
    std::printf("20 dictations beside 6 busy processes: longest hold outside the loop %lld ms (%lld ms in all, "
                "the rest waiting for a processor; %s)\n",
                static_cast<long long>(longest.held().count()), static_cast<long long>(longest.length.count()),
                longest.seen.c_str());
    // What the application held, running or waiting in a call; the machine's own load (a loaded CI
    // runner is busier than six processes beside) is the kernel's to tell and not counted.
    EXPECT_LT(longest.held(), std::chrono::milliseconds(500)) << longest.seen;
}

// A logout, `kill` or restart in the instant of a paste, with a clipboard manager on the desktop:
// the window that pastes gets the dictation or nothing, never the user's old selection (in a
// terminal a command with a line break there would run), and the application ends within a
// second, the manager's handover included. The window asks for PRIMARY late, as a terminal does
// on a busy desktop; the tools send the signal at the moment each row names.
TEST_F(DictationE2E, ASignalDuringAPasteNeverHandsTheWindowTheOldSelection) {
    target.terminate();
    target.waitForFinished();
    enum class When { beforeTheChord, betweenTheChordAndTheFetch, afterTheFetch };
    const struct Case {
        When when;
        const char* name;
    } cases[] = {{When::beforeTheChord, "before the chord"},
                 {When::betweenTheChordAndTheFetch, "between the chord and the fetch"},
                 {When::afterTheFetch, "after the fetch"}};
    bool running = true; // the fixture started the first one
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!running) {
            collected.clear();
            startApplication(env);
            if (HasFatalFailure()) return;
        }
        running = false;
        const QString pid = QString::number(app.processId());
        QApplication::clipboard()->setText("vorher");
        QApplication::clipboard()->setText("markiert", QClipboard::Selection);

        QProcess manager, window;
        struct Ending {
            QProcess &manager, &window;
            ~Ending() {
                endProcess(window);
                endProcess(manager);
            }
        } ending{manager, window};
        QString managerSaid, windowSaid;
        const auto said = [](QProcess& process, QString& lines) {
            lines += QString::fromUtf8(process.readAllStandardOutput());
            return lines;
        };
        QStringList managerArguments;
        // Before the chord: the manager's copy of the dictation comes while the paste still waits.
        if (c.when == When::beforeTheChord) managerArguments << "--signal-on-copy" << pid << shortText;
        manager.start(PARLANDIO_CLIPBOARD_MANAGER, managerArguments);
        ASSERT_TRUE(waitUntil([&] {
            return said(manager, managerSaid).contains("copied CLIPBOARD vorher\n") &&
                   managerSaid.contains("copied PRIMARY markiert\n");
        })) << managerSaid.toStdString();
        QStringList windowArguments{"LatePasteTarget"};
        if (c.when == When::betweenTheChordAndTheFetch)
            windowArguments << "--signal-on-chord" << pid << "--fetch-after" << "20";
        if (c.when == When::afterTheFetch) windowArguments << "--signal-after-fetch" << pid;
        window.start(PARLANDIO_LATE_PASTE_TARGET, windowArguments);
        ASSERT_TRUE(waitUntil([&] { return said(window, windowSaid).contains("ready\n"); }))
            << window.readAllStandardError().toStdString();
        ASSERT_EQ(runProgram("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^LatePasteTarget$",
                                         "windowfocus", "--sync"}),
                  0);

        pressAndSpeak(spoken(shortPhrase));
        if (HasFatalFailure()) return;
        // Before the chord: the keys stay down, and the paste waits for them to come up.
        const bool holdKeys = c.when == When::beforeTheChord;
        ASSERT_EQ(runProgram("xdotool", {holdKeys ? "keydown" : "key", "alt+space"}), 0);
        const bool ended = waitUntil([&] { return app.state() == QProcess::NotRunning; }, 30000);
        const auto endedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        if (holdKeys) runProgram("xdotool", {"keyup", "alt+space"});
        ASSERT_TRUE(ended) << output().toStdString();
        const QString signaller = c.when == When::beforeTheChord ? said(manager, managerSaid)
                                                                 : said(window, windowSaid);
        const qsizetype at = signaller.indexOf("signal ");
        ASSERT_GE(at, 0) << signaller.toStdString() << output().toStdString();
        const long long elapsed =
            endedAt.count() - signaller.mid(at + 7).section('\n', 0, 0).toLongLong();
        // The second is the application's own: its quit, from the signal's arrival to its last line,
        // waits for nothing unbounded. From outside, the signal's delivery and the end of the process
        // take what the machine's load gives them; that bound only catches a hang.
        const QRegularExpression quitTook(R"(\[Parlandio\] Quit took (\d+) ms\n)");
        const QRegularExpressionMatch took = quitTook.match(output());
        ASSERT_TRUE(took.hasMatch()) << output().toStdString();
        std::printf("%s: the application ended %lld ms after the signal; its quit took %s ms\n", c.name,
                    elapsed, took.captured(1).toUtf8().constData());
        EXPECT_LT(took.captured(1).toLongLong(), 1000) << output().toStdString();
        EXPECT_LT(elapsed, 5000);
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 0);
        EXPECT_TRUE(output().contains("[Parlandio] SIGTERM received; quitting\n")) << output().toStdString();

        if (c.when == When::beforeTheChord) {
            // Nothing was pasted: there is nothing to fetch.
            waitUntil([] { return false; }, 300);
            EXPECT_FALSE(said(window, windowSaid).contains("chord")) << windowSaid.toStdString();
        } else {
            EXPECT_TRUE(waitUntil([&] {
                const QString& lines = said(window, windowSaid);
                return lines.contains("pasted ") || lines.contains("refused") || lines.contains("no answer");
            }));
            EXPECT_TRUE(windowSaid.contains("pasted " + shortText + "\n")) << windowSaid.toStdString();
        }
        EXPECT_FALSE(windowSaid.contains("pasted markiert")) << windowSaid.toStdString();
        EXPECT_FALSE(windowSaid.contains("pasted vorher")) << windowSaid.toStdString();
        // The user's clipboard is theirs again, now kept by the manager.
        EXPECT_TRUE(waitUntil([&] { return said(manager, managerSaid).contains("took over vorher\n"); }))
            << managerSaid.toStdString();
        EXPECT_EQ(QApplication::clipboard()->text(), "vorher");
    }
}

// The correction needs to see the text before the caret: the target shows it on an accessibility bus.
class DictationWithAccessibilityE2E : public DictationE2E {
protected:
    bool withAccessibilityBus() const override { return true; }
};

TEST_F(DictationWithAccessibilityE2E, TheCorrectionKeyReplacesExactlyTheLastDictation) {
    ASSERT_EQ(runProgram("xdotool", {"type", "--delay", "20", "Notiz: "}), 0);
    ASSERT_TRUE(waitUntil([&] { return targetText() == "Notiz: "; })) << targetText().toStdString();
    dictate(shortPhrase);
    ASSERT_TRUE(waitUntil([&] { return targetText() == "Notiz: " + shortText; }))
        << targetText().toStdString();

    dictate(longPhrase, "alt+z");
    EXPECT_TRUE(waitUntil([&] { return targetText() == "Notiz: " + longText; }))
        << targetText().toStdString();
}

TEST_F(DictationWithAccessibilityE2E, TheCorrectionAfterTheUserTypedMoreLeavesTheirTextIntact) {
    dictate(shortPhrase);
    ASSERT_TRUE(waitUntil([&] { return targetText() == shortText; })) << targetText().toStdString();
    ASSERT_EQ(runProgram("xdotool", {"type", "--delay", "20", " und mehr"}), 0);
    ASSERT_TRUE(waitUntil([&] { return targetText() == shortText + " und mehr"; }))
        << targetText().toStdString();

    ASSERT_EQ(runProgram("xdotool", {"key", "alt+z"}), 0);
    EXPECT_TRUE(waitUntil([&] {
        return output().contains(
            "[Parlandio] Message: Korrektur nicht möglich: Der zuletzt diktierte Text steht "
            "nicht mehr vor dem Cursor.\n");
    })) << output().toStdString();
    EXPECT_FALSE(overlayVisible());
    // Typed on: nothing of the user's was selected or replaced.
    ASSERT_EQ(runProgram("xdotool", {"type", "--delay", "20", "!"}), 0);
    EXPECT_TRUE(waitUntil([&] { return targetText() == shortText + " und mehr!"; }))
        << targetText().toStdString();
}

// Openbox, like many desktops, binds Alt+Space to its window menu.
class DictationBesideAWindowManagerE2E : public DictationE2E {
protected:
    bool withWindowManager() const override { return true; }
};

TEST_F(DictationBesideAWindowManagerE2E, ATakenHotKeyIsReportedAndTheMenuEntryStillDictates) {
    EXPECT_TRUE(output().contains(
        "[Parlandio] Hotkey Alt+Leertaste could not be registered: another program holds it\n"))
        << output().toStdString();
    // The correction key is free and works.
    EXPECT_EQ(probeGrab('z'), Status::heldByAnotherProgram);

    // The launcher's first entry is "Diktat starten"; it has the focus when the window opens.
    QString launcher;
    ASSERT_TRUE(waitUntil([&] {
        runProgram("xdotool", {"search", "--onlyvisible", "--name", "^Parlandio$"}, &launcher);
        return !launcher.trimmed().isEmpty();
    }));
    launcher = launcher.trimmed().section('\n', 0, 0);
    waitForModel();
    if (HasFatalFailure()) return;
    // The words follow the entry's key by 0.3 s; a key that reached the window before it took the
    // focus started nothing, and the user says them again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    bool recording = false;
    while (!recording && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(runProgram("xdotool", {"windowactivate", "--sync", launcher}), 0);
        const qsizetype seen = output().size();
        ASSERT_EQ(desktop->pulse->pressAndSpeak([&] { return press("space"); }, spoken(shortPhrase)), "");
        recording = waitUntil([&] { return output().indexOf("[Parlandio] Recording from: ", seen) >= 0; }, 5000);
    }
    ASSERT_TRUE(recording) << output().toStdString();
    ASSERT_EQ(runProgram("xdotool", {"search", "--name", "ParlandioTarget", "windowactivate", "--sync"}), 0);
    // The command line stops it, as a desktop shortcut bound to "parlandio --toggle" would.
    ASSERT_EQ(parlandio({"--toggle"}), 0);
    EXPECT_TRUE(waitUntil([&] { return targetText() == shortText; }, 20000))
        << targetText().toStdString() << output().toStdString();
}

// The sound server is gone: the hot key says so, as the settings do, instead of recording.
class DictationWithoutMicrophoneE2E : public DictationE2E {
protected:
    QString soundServer() const override {
        return "unix:" + world->pulse->runtimeDir() + "/no-server/native";
    }
};

TEST_F(DictationWithoutMicrophoneE2E, TheHotKeySaysThatThereIsNoSoundServer) {
    const QString expected =
        QStringLiteral("[Parlandio] Message: Aufnahme konnte nicht gestartet werden: Kein "
                       "Soundserver erreichbar (PulseAudio oder PipeWire).\n");
    // Right after the start the model may still be loading, which has its own message: press again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    bool said = false;
    while (!said && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(runProgram("xdotool", {"key", "alt+space"}), 0);
        said = waitUntil([&] { return output().contains(expected); }, 1500);
    }
    EXPECT_TRUE(said) << output().toStdString();
    EXPECT_FALSE(overlayVisible());
    EXPECT_FALSE(output().contains("Mikrofon-Zugriff verweigert")) << output().toStdString();
    EXPECT_FALSE(output().contains("Text inserted")) << output().toStdString();
    EXPECT_EQ(app.state(), QProcess::Running);
}

} // namespace

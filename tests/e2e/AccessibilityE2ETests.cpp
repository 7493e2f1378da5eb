// The accessibility road as a Debian 12 desktop offers it: the session bus starts the
// accessibility bus when first asked, and nothing else announces it (no variable, no root window
// property). The real binary on a private X server, with a private sound server whose microphone
// is a pipe this test speaks into, a private session bus and a loopback model hub serving a
// generated model whose decoder says a known text for a short and for a long phrase.
#include "E2eDesktop.h"

#include "DesktopTestTools/AccessibilitySession.h"
#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "Platform/Desktop/AccessibilityBus.h"
#include "Platform/Desktop/AtspiTextTarget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <glib.h>

#include <cstdlib>
#include <map>

using namespace ParlandioTest;

namespace {

const QString shortText = QStringLiteral("Kurzer Satz");
const QString longText = QStringLiteral("Ein etwas längerer Satz");
constexpr const char* shortPhrase = "Hallo zusammen";
constexpr const char* longPhrase = "Guten Morgen, wie geht es euch allen heute an diesem schönen Tag";

// X server, sound server, model hub and home folder for the whole suite; the model is installed
// once, through the application's own store.
struct World : E2eWorld {
    std::map<std::string, std::vector<std::int16_t>> speech;

    World() : E2eWorld({"xdotool", "espeak-ng", "sox", "mousepad"}) {
        if (!problem.empty()) return;
        if (!accessibilityBusAvailable()) {
            problem = "no accessibility bus launcher (dbus-daemon, at-spi2-core)";
            return;
        }
        unsetenv("AT_SPI_BUS_ADDRESS");
        serveModel(shortText, longText);
        problem = installModel();
        for (const char* phrase : {shortPhrase, longPhrase}) {
            speech[phrase] = spokenPhrase(phrase);
            if (speech[phrase].empty()) problem = "espeak-ng or sox gave no speech";
        }
    }
};

World* world = nullptr;
[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new WorldEnvironment<World>(world));

class AccessibilityE2E : public DesktopE2E {
protected:
    void SetUp() override {
        ASSERT_NE(world, nullptr) << "the test world was not set up";
        desktop = world;
        if (!world->problem.empty()) PARLANDIO_SKIP_OR_FAIL(world->problem);
        bus = std::make_unique<PrivateSessionBus>();
        ASSERT_TRUE(bus->running());
        bus->useInThisProcess();
        // Nothing but the session bus knows of the accessibility bus.
        ASSERT_EQ(findAccessibilityBusSource(),
                  Platform::Desktop::AccessibilityBusLocation::Source::sessionBus);

        env = world->applicationEnvironment(bus->environment());
    }

    void TearDown() override {
        DesktopE2E::TearDown();
        endProcess(mousepad);
        bus.reset();
        unsetenv("AT_SPI_BUS_ADDRESS");
    }

    static std::optional<Platform::Desktop::AccessibilityBusLocation::Source> findAccessibilityBusSource() {
        auto found = Platform::Desktop::findAccessibilityBus();
        if (!found) return std::nullopt;
        return found->source;
    }

    void startApplication() { DesktopE2E::startApplication(env); }
    void dictate(const std::string& phrase, const QString& key = "alt+space") {
        DesktopE2E::dictate(world->speech.at(phrase), key);
    }

    // Opens the file, holding "Notiz:", in mousepad, in front with the caret at the end.
    void openNotes(const QString& file) {
        {
            QFile notes(file);
            ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
            notes.write("Notiz:");
        }
        mousepad.setProcessEnvironment(env);
        mousepad.start("mousepad", {file});
        ASSERT_TRUE(mousepad.waitForStarted());
        QString window;
        ASSERT_TRUE(waitUntil(
            [&] {
                runProgram("xdotool", {"search", "--onlyvisible", "--name", QFileInfo(file).fileName()},
                           &window);
                return !window.trimmed().isEmpty();
            },
            30000));
        ASSERT_EQ(runProgram("xdotool", {"windowfocus", "--sync", window.trimmed().section('\n', 0, 0)}), 0);
        ASSERT_EQ(runProgram("xdotool", {"key", "ctrl+End"}), 0);
    }

    std::unique_ptr<PrivateSessionBus> bus;
    QProcessEnvironment env;
    QProcess mousepad;
    // The accessibility library keeps the bus of the process's first target for the process's life.
    static inline bool firstTargetMade = false;
};

// Counts the criticals GLib reports in this process while it lives.
struct GlibCriticals {
    int count = 0;
    guint handler = g_log_set_handler(
        "GLib", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
            ++static_cast<GlibCriticals*>(data)->count;
            g_log_default_handler(domain, level, message, nullptr);
        },
        this);
    ~GlibCriticals() { g_log_remove_handler("GLib", handler); }
};

TEST_F(AccessibilityE2E, ADictationIntoMousepadGoesThroughAccessibilityAndTheCorrectionSelectsIt) {
    const QString file = world->root + "/notiz.txt";
    auto saved = [&] {
        QFile notes(file);
        return notes.open(QIODevice::ReadOnly) ? QString::fromUtf8(notes.readAll()).trimmed() : QString();
    };
    // The probe below lives in a process with a Qt event loop, as the application's target does:
    // the accessibility library, run by that loop and the target's thread at once, complains and
    // at times crashes.
    GlibCriticals criticals;
    startApplication();
    openNotes(file);
    // Mousepad shows its text on the bus a moment after its window appears.
    firstTargetMade = true;
    Platform::Desktop::AtspiTextTarget probe;
    ASSERT_TRUE(waitUntil([&] { return probe.characterBeforeInsertion() == std::optional<std::string>(":"); },
                          20000));
    QApplication::clipboard()->setText("vorher");

    dictate(shortPhrase);
    EXPECT_TRUE(output().contains(
        QStringLiteral("[Parlandio] Text inserted via accessibility, length: %1\n").arg(shortText.size())))
        << output().toStdString();
    ASSERT_EQ(runProgram("xdotool", {"key", "ctrl+s"}), 0);
    // The dictation keeps its distance from the text before it.
    EXPECT_TRUE(waitUntil([&] { return saved() == "Notiz: " + shortText; }, 8000))
        << saved().toStdString() << "\n"
        << output().toStdString();
    // The clipboard was never taken.
    EXPECT_TRUE(QApplication::clipboard()->ownsClipboard());
    EXPECT_EQ(QApplication::clipboard()->text(), "vorher");

    // The correction selects exactly the dictation: the new one takes its place and nothing else's.
    // As a user sees the text before pressing the key, the key waits for mousepad to show the
    // dictation before its caret on the bus (it does so a moment after the insertion).
    EXPECT_TRUE(waitUntil([&] { return probe.characterBeforeInsertion() == std::optional<std::string>("z"); },
                          20000));
    dictate(longPhrase, "alt+z");
    EXPECT_FALSE(output().contains("Korrektur nicht möglich")) << output().toStdString();
    ASSERT_EQ(runProgram("xdotool", {"key", "ctrl+s"}), 0);
    EXPECT_TRUE(waitUntil([&] { return saved() == "Notiz: " + longText; }, 8000))
        << saved().toStdString() << "\n"
        << output().toStdString();
    EXPECT_TRUE(QApplication::clipboard()->ownsClipboard());

    EXPECT_EQ(criticals.count, 0);
    EXPECT_FALSE(app.readAllStandardError().contains("CRITICAL"));
}

// A root window property left by an earlier session names a bus that is gone, and the
// accessibility library, left to itself, would take it before the session bus. The process's
// first target finds the bus before its constructor returns and points the library at it, so the
// environment is written before another thread could read it; through it the target reads the
// text of mousepad, which is started once the property is gone (its own toolkit would follow it).
TEST_F(AccessibilityE2E, TheFirstTargetPointsTheLibraryAtTheSessionBusBeforeItReturns) {
    if (firstTargetMade) GTEST_SKIP() << "an earlier test in this process made the first target";
    const std::string display = world->xvfb.display();
    ASSERT_TRUE(setRootWindowProperty(display, "AT_SPI_BUS", "unix:path=/nonexistent/earlier-session"));
    const auto found = Platform::Desktop::findAccessibilityBus();
    ASSERT_TRUE(found);
    ASSERT_EQ(std::getenv("AT_SPI_BUS_ADDRESS"), nullptr);

    firstTargetMade = true;
    Platform::Desktop::AtspiTextTarget target;
    const char* variable = std::getenv("AT_SPI_BUS_ADDRESS");
    EXPECT_EQ(variable ? std::string(variable) : std::string("(not set)"), found->address);
    // A call waits for the connection, made while the property still stands.
    EXPECT_EQ(target.characterBeforeInsertion(), std::nullopt);
    ASSERT_TRUE(setRootWindowProperty(display, "AT_SPI_BUS", ""));

    openNotes(world->root + "/liste.txt");
    EXPECT_TRUE(waitUntil(
        [&] { return target.characterBeforeInsertion() == std::optional<std::string>(":"); }, 20000));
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

#include "App/AccessibilityWatch.h"
#include "App/AppDelegate.h"
#include "App/ShutdownSignals.h"
#include "App/SingleInstance.h"
#include "Models/AppState.h"
#include "Platform/Audio/AudioCapturePulse.h"
#include "Platform/Desktop/AccessibilityBus.h"
#include "Platform/Desktop/DesktopBackends.h"
#include "Platform/Desktop/DesktopSession.h"
#include "Platform/Desktop/Display.h"
#include "Platform/Desktop/KeyMapping.h"
#include "Platform/Desktop/LoggedWait.h"
#include "Platform/Desktop/Wayland/RemoteDesktopPortal.h"
#include "Platform/Desktop/Wayland/WlrCompositorBindings.h"
#include "Services/HotkeyManager.h"
#include "Services/SpeechPipeline.h"
#include "Views/DesktopRoadTexts.h"
#include "Views/Presentation.h"
#include "Views/QtTranslations.h"
#include "Views/UserInterface.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QThreadPool>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

int main(int argc, char* argv[]) {
    // The application's lines go out whole as they are written, also into a pipe or a log file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A hot key's `--toggle` goes to the running application before the toolkit starts (the shipped
    // `parlandio` hands it over before it even loads this program).
    if (auto handedOver = Parlandio::InstanceChannel::handOverCommandLine(argc, argv)) return *handedOver;
    // Hot keys, synthesized keys and the clipboard all go through the X server (XWayland on a
    // Wayland session), so the toolkit must use it as well.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    QCommandLineParser options;
    options.setApplicationDescription("Parlandio: local dictation");
    options.addHelpOption();
    QCommandLineOption openSettings("settings", "Open the settings window at start.");
    QCommandLineOption openSetup("setup", "Open the first-run setup at start.");
    QCommandLineOption noTray("no-tray", "Show a small window instead of the tray icon.");
    QCommandLineOption toggle("toggle", "Start or stop a dictation in the running Parlandio.");
    QCommandLineOption correct("correct", "Correct the last dictation in the running Parlandio.");
    options.addOptions({openSettings, openSetup, noTray, toggle, correct});
    {
        // The options are read before the toolkit starts: --help and a wrong option need no display.
        QCoreApplication parsing(argc, argv);
        QCoreApplication::setApplicationName("parlandio");
        options.process(parsing);
    }
    if (options.isSet(toggle)) return Parlandio::InstanceChannel::handOver(Parlandio::InstanceChannel::toggleRequest);
    if (options.isSet(correct))
        return Parlandio::InstanceChannel::handOver(Parlandio::InstanceChannel::correctRequest);
    if (qgetenv("QT_QPA_PLATFORM") == "xcb" && !Platform::Desktop::displayReachable()) {
        std::fprintf(stderr, "Parlandio needs an X11 display (or XWayland).\n");
        return 1;
    }

    // The quit's length, from its request to the end of the toolkit (the last line of the log): with
    // the "Waited" lines of each wait on the way, a slow quit shows where its time went.
    struct QuitClock {
        std::optional<std::chrono::steady_clock::time_point> requested;
        void start() {
            if (!requested) requested = std::chrono::steady_clock::now();
        }
        void report() {
            if (!requested) return;
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - *requested);
            std::printf("[Parlandio] Quit took %lld ms\n", static_cast<long long>(took.count()));
            requested.reset();
        }
        ~QuitClock() { report(); }
    } quitClock;
    QApplication app(argc, argv);
    // The toolkit has set the C library to the desktop's locale: numbers that printf writes into the
    // log, or strtod reads, keep the decimal point on a German desktop too. The windows' own texts
    // do not go through the C library.
    std::setlocale(LC_NUMERIC, "C");
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&quitClock] { quitClock.start(); });
    Parlandio::Views::installQtTranslations(app);
    QApplication::setApplicationName("Parlandio");
    QApplication::setDesktopFileName("parlandio");
    QApplication::setWindowIcon(
        QIcon::fromTheme("parlandio", QIcon(QStringLiteral(":/parlandio/icons/parlandio.svg"))));
    QApplication::setQuitOnLastWindowClosed(false);
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr, "Parlandio needs an X11 display (or XWayland).\n");
        return 1;
    }

    // One application per user and display: a second start hands its request to the first.
    Parlandio::SingleInstance instance(Parlandio::InstanceChannel::defaultPaths());
    if (!instance.becomePrimary())
        return Parlandio::InstanceChannel::handOver(options.isSet(openSetup)
                                                        ? Parlandio::InstanceChannel::setupRequest
                                                        : Parlandio::InstanceChannel::settingsRequest);
    // A logout, `systemctl --user stop`, `kill` or Ctrl+C ends the application as its quit entry
    // does; a signal that comes during the start is taken once the event loop runs.
    Parlandio::ShutdownSignals shutdownSignals([&quitClock](int signal) {
        quitClock.start();
        std::printf("[Parlandio] %s received; quitting\n", Parlandio::ShutdownSignals::name(signal));
        QCoreApplication::quit();
    });

    // The session decides, once, which roads serve the hot keys, the insertion and the clipboard.
    const auto session = Platform::Desktop::DesktopSession::detect();
    auto desktop = Platform::Desktop::DesktopBackends::choose(session);
    const auto roadTexts = Parlandio::Views::describeRoads(desktop.roads);
    std::printf("[Parlandio] Session: %s; hot keys: %s; insertion: %s\n", session.description().c_str(),
                roadTexts.hotkeys.c_str(), roadTexts.insertion.c_str());

    Parlandio::PlatformServices platform{*desktop.hotkeys, *desktop.keystrokes, *desktop.clipboard};
    platform.accessibility = desktop.textTarget.get();
    platform.microphone = std::make_shared<Platform::Audio::PulseAudioCaptureSource>();
    platform.speechPipeline = Parlandio::makeSpeechPipelineProvider();
    platform.isAccessibilityTrusted = desktop.isTrusted;
    platform.hotkeyOwner = desktop.keyOwner;

    // The accessibility permission: the bus answers and accessibility is switched on.
    platform.isAccessibilityGranted = [] { return Platform::Desktop::accessibilityStatus().trusted(); };
    Parlandio::AccessibilityWatch accessibilityWatch;
    platform.watchAccessibility = [&accessibilityWatch](std::function<void()> changed) {
        return accessibilityWatch.start(std::move(changed));
    };

    Parlandio::AppState appState;
    Parlandio::AppDelegate delegate(platform);
    delegate.applicationDidFinishLaunching();
    Parlandio::Views::ViewServices services;
    services.isAccessibilityTrusted = platform.isAccessibilityGranted;
    services.checkMicrophone = [&delegate] {
        return Parlandio::MicrophoneStatus::of(delegate.audioRecorder().access());
    };
    services.desktopSession = session.description();
    services.hotkeyRoad = roadTexts.hotkeys;
    services.insertionRoad = roadTexts.insertion;
    if (auto portal = desktop.remoteDesktop) {
        // The grant of the portal's keyboard outlives the process where the portal remembers it: its
        // restore token is kept in the settings, replaced at every start, dropped on a refusal.
        QObject::connect(portal.get(), &Platform::Desktop::RemoteDesktopPortal::changed, &appState,
                         [raw = portal.get(), &appState] {
                             const std::string& token = raw->grant().restoreToken;
                             if (token != appState.remoteDesktopRestoreToken())
                                 appState.setRemoteDesktopRestoreToken(token);
                         });
        portal->restore(appState.remoteDesktopRestoreToken());
        services.remoteDesktop = portal;
    }
    if (session.isWayland()) {
        // Where no desktop service takes the keys, the compositor's configuration binds the commands.
        services.compositorBindings = [session](std::int64_t toggleCode, std::int64_t toggleFlags,
                                                std::int64_t correctionCode, std::int64_t correctionFlags) {
            std::vector<Platform::Desktop::CompositorBinding> bindings;
            auto add = [&](std::int64_t code, std::int64_t flags, const char* command) {
                if (code < 0 || code > 0xffff || flags < 0 || flags > 0xffffffffLL) return;
                auto keysym = Platform::Desktop::keysymForMacKeyCode(std::uint32_t(code));
                if (!keysym) return;
                const auto modifiers = Platform::Desktop::modifierKeysForCarbonModifiers(
                    Parlandio::HotkeyManager::toCarbonModifiers(std::uint32_t(flags)));
                bindings.push_back({*keysym, modifiers, command});
            };
            add(toggleCode, toggleFlags, "parlandio --toggle");
            add(correctionCode, correctionFlags, "parlandio --correct");
            return Platform::Desktop::compositorBindingLines(session, bindings);
        };
        // The menu says which roads serve this session, and what to do where none does; the lines
        // follow the desktop as it changes.
        auto showRoads = [](const Platform::Desktop::DesktopRoads& roads) {
            const auto texts = Parlandio::Views::describeRoads(roads);
            Parlandio::Views::setDesktopRoads(QString::fromStdString(texts.hotkeys),
                                              QString::fromStdString(texts.insertion),
                                              QString::fromStdString(texts.advice));
        };
        showRoads(desktop.roads);
        if (desktop.followRoads)
            desktop.followRoads([showRoads](const Platform::Desktop::DesktopRoads& roads) {
                const auto texts = Parlandio::Views::describeRoads(roads);
                std::printf("[Parlandio] Roads changed; hot keys: %s; insertion: %s\n", texts.hotkeys.c_str(),
                            texts.insertion.c_str());
                showRoads(roads);
            });
    }
    services.suspendHotkeys = [&delegate](bool suspend) {
        if (suspend) {
            delegate.hotkeyManager().unregisterAll();
        } else {
            delegate.registerHotkeys();
        }
    };
    Parlandio::Views::UserInterface userInterface(appState, delegate, services);
    // Without a tray the menu's entries live in a small window, so settings and setup stay reachable.
    userInterface.show(QSystemTrayIcon::isSystemTrayAvailable() && !options.isSet(noTray));
    if (options.isSet(openSettings)) userInterface.openSettings();
    if (options.isSet(openSetup)) userInterface.openSetup();
    instance.setRequestHandler([&](const QString& request) {
        if (request == Parlandio::InstanceChannel::toggleRequest) {
            delegate.controller().handleToggleHotkey();
        } else if (request == Parlandio::InstanceChannel::correctRequest) {
            delegate.controller().handleCorrectionHotkey();
        } else if (request == Parlandio::InstanceChannel::setupRequest) {
            userInterface.openSetup();
        } else {
            userInterface.openSettings();
        }
    });
    const int status = app.exec();
    // The same ending for the quit entry and a signal. What the session would keep after us (a
    // recording, a clipboard waiting for its old content, the hot keys, the lock file and the
    // socket) is undone first, so it is undone also where a worker keeps the objects below alive.
    delegate.shutdown();
    instance.release();
    // Workers still running (a load, a transcription, a download, a status check waiting on a
    // sound server or accessibility bus that does not answer) point into the objects above. They
    // get a moment to end; one that does not is abandoned with the process instead of running on
    // into freed memory, and quitting stays prompt. Settings are written as they change, and a cut
    // download resumes next time.
    if (QThreadPool::globalInstance()->activeThreadCount() > 0) {
        bool done = false;
        {
            const Platform::Desktop::LoggedWait wait("the workers still running");
            done = QThreadPool::globalInstance()->waitForDone(200);
        }
        if (!done) {
            quitClock.report();
            std::fflush(stdout);
            std::_Exit(status);
        }
    }
    return status;
}

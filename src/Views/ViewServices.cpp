/*
 * Supplies the desktop's behaviour for whatever the views are not given. withDefaults() copies the
 * set of services and fills the empty callbacks with the functions above it: the sound settings,
 * the accessibility switch and an autostart entry for the installed program. The sound settings
 * are found by turning XDG_CURRENT_DESKTOP into an ordered list of programs, which are started in
 * turn until one succeeds. If none does, the user gets a German text naming a package to install.
 */
#include "Views/ViewServices.h"

#include "Services/TextInsertionService.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace Parlandio::Views {

namespace fs = std::filesystem;

namespace {
// Quoting of an Exec argument in a desktop entry.
std::string quoteExecArgument(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        // These four characters keep a special meaning inside the double quotes, so each gets a
        // backslash: /opt/a$b is written as "/opt/a\$b".
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}
} // namespace

fs::path installedProgram() {
    // The desktop entry that the install put in place names the installed program; the autostart
    // entry follows it rather than point into a build folder that may be gone by the next login.
    const QString entry =
        QStandardPaths::locate(QStandardPaths::ApplicationsLocation, QStringLiteral("parlandio.desktop"));
    QFile file(entry);
    if (!entry.isEmpty() && file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            if (!line.startsWith(QLatin1String("Exec="))) continue;
            // Keeps the text up to the first space, so "Exec=/usr/bin/parlandio %U" gives
            // /usr/bin/parlandio.
            QString program = line.mid(5).section(QLatin1Char(' '), 0, 0);
            program.remove(QLatin1Char('"'));
            if (QFileInfo(program).isAbsolute() && QFileInfo(program).isExecutable())
                return program.toStdString();
            // The first Exec line decides. If its program is relative or cannot be executed, the
            // search goes on with the environment variable below.
            break;
        }
    }
    // Started through `parlandio`, which names itself: the program the user runs, not this one.
    const QString launcher = qEnvironmentVariable("PARLANDIO_PROGRAM");
    // An unset variable gives an empty path, which is not absolute, so the running program is the
    // last resort.
    if (QFileInfo(launcher).isAbsolute() && QFileInfo(launcher).isExecutable()) return launcher.toStdString();
    return QCoreApplication::applicationFilePath().toStdString();
}

AutostartLoginItem::AutostartLoginItem(fs::path program)
    : program_(std::move(program)), entryPath_(defaultEntryPath()) {}

fs::path AutostartLoginItem::defaultEntryPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME counts as unset.
    fs::path base = config && *config ? fs::path(config)
                                      : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "") / ".config";
    return base / "autostart" / "parlandio.desktop";
}

bool AutostartLoginItem::registerItem() {
    if (program_.empty()) return false;
    std::error_code error;
    // A folder that already exists is no error here, so registering again simply replaces the
    // entry.
    fs::create_directories(entryPath_.parent_path(), error);
    if (error) return false;
    // Write beside, then move over: a half-written entry is never seen by the session.
    fs::path temporary = entryPath_;
    // += appends to the file name without a separator, giving parlandio.desktop.tmp in the same
    // folder. Being on the same file system, it can replace the entry in a single rename.
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "[Desktop Entry]\n"
            << "Type=Application\n"
            << "Name=Parlandio\n"
            << "Comment=Lokale Spracherkennung\n"
            << "Exec=" << quoteExecArgument(program_.string()) << "\n"
            << "Icon=parlandio\n"
            << "Terminal=false\n"
            << "X-GNOME-Autostart-enabled=true\n";
        // Buffered text may fail only when it is written out, so the flush comes before the check.
        // The check also catches a file that could not be opened, and the enclosing block closes
        // the stream before the rename.
        out.flush();
        if (!out) {
            fs::remove(temporary, error);
            return false;
        }
    }
    fs::rename(temporary, entryPath_, error);
    if (error) {
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

bool AutostartLoginItem::unregisterItem() {
    std::error_code error;
    // Removing a missing file sets no error, so unregistering an item that was never registered
    // answers true.
    fs::remove(entryPath_, error);
    return !error;
}

namespace {

// The desktops named in XDG_CURRENT_DESKTOP, in lower case.
std::vector<std::string> soundDesktopNames(const std::string& currentDesktop) {
    std::vector<std::string> names;
    // "ubuntu:GNOME" becomes "ubuntu" and "gnome"; the names compared against must therefore be in
    // lower case.
    for (const QString& name : QString::fromStdString(currentDesktop).split(':', Qt::SkipEmptyParts))
        names.push_back(name.trimmed().toLower().toStdString());
    return names;
}

bool isOnSoundDesktop(const std::vector<std::string>& names, std::initializer_list<const char*> wanted) {
    for (const auto& name : names)
        for (const char* one : wanted)
            if (name == one) return true;
    return false;
}

} // namespace

std::vector<ProgramCall> soundSettingsPrograms(const std::string& currentDesktop,
                                               const std::function<bool(const std::string&)>& installed) {
    const auto names = soundDesktopNames(currentDesktop);
    // Order is preference. For "ubuntu:GNOME" the candidates are gnome-control-center, pavucontrol
    // and pavucontrol-qt; a session that names several desktops collects the programs of each one
    // listed here.
    std::vector<ProgramCall> candidates;
    // The desktops' own settings: GNOME's refuses to start on other desktops.
    if (isOnSoundDesktop(names, {"budgie"})) candidates.push_back({"budgie-control-center", {"sound"}});
    if (isOnSoundDesktop(names, {"gnome", "unity", "budgie"})) candidates.push_back({"gnome-control-center", {"sound"}});
    if (isOnSoundDesktop(names, {"kde"})) {
        candidates.push_back({"systemsettings", {"kcm_pulseaudio"}});
        candidates.push_back({"systemsettings5", {"kcm_pulseaudio"}});
        candidates.push_back({"kcmshell5", {"kcm_pulseaudio"}});
    }
    if (isOnSoundDesktop(names, {"x-cinnamon", "cinnamon"})) candidates.push_back({"cinnamon-settings", {"sound"}});
    if (isOnSoundDesktop(names, {"mate"})) candidates.push_back({"mate-volume-control", {}});
    if (isOnSoundDesktop(names, {"lxqt"})) candidates.push_back({"pavucontrol-qt", {}});
    // Mixers that serve any desktop, on their tab of input devices.
    candidates.push_back({"pavucontrol", {"--tab=4"}});
    candidates.push_back({"pavucontrol-qt", {}});
    std::vector<ProgramCall> found;
    // On LXQt pavucontrol-qt is listed twice with equal arguments. The first one keeps its place
    // ahead of pavucontrol and the second is dropped.
    for (auto& candidate : candidates)
        if (installed(candidate.program) && std::find(found.begin(), found.end(), candidate) == found.end())
            found.push_back(std::move(candidate));
    return found;
}

std::string soundSettingsAdvice(const std::string& currentDesktop) {
    const auto names = soundDesktopNames(currentDesktop);
    // The first match wins, so a session naming both GNOME and KDE is pointed to
    // gnome-control-center. Desktops not listed here, such as MATE, get pavucontrol.
    const char* package = isOnSoundDesktop(names, {"gnome", "unity"}) ? "gnome-control-center"
                          : isOnSoundDesktop(names, {"kde"})           ? "plasma-pa"
                          : isOnSoundDesktop(names, {"lxqt"})          ? "pavucontrol-qt"
                                                                : "pavucontrol";
    return std::string("Kein Programm für die Toneinstellungen gefunden. Bitte „") + package +
           "“ installieren (sudo apt install " + package +
           ") und dort das Mikrofon als Eingabegerät wählen und einschalten.";
}

std::optional<std::string> openSoundInputSettings() {
    const std::string desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toStdString();
    const auto installed = [](const std::string& program) {
        return !QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty();
    };
    for (const auto& call : soundSettingsPrograms(desktop, installed)) {
        QStringList arguments;
        for (const auto& argument : call.arguments) arguments << QString::fromStdString(argument);
        // A program that was found may still fail to start; the loop then tries the next. An empty
        // answer tells the caller that there is nothing to advise.
        if (QProcess::startDetached(QString::fromStdString(call.program), arguments)) return std::nullopt;
    }
    std::string advice = soundSettingsAdvice(desktop);
    std::printf("[Parlandio] %s\n", advice.c_str());
    return advice;
}

// Off the UI thread: the switch is a D-Bus call. What the user must do, if anything, appears in a
// message box; the poll shows the switch's new state.
void switchOnAccessibility() {
    QThreadPool::globalInstance()->start([] {
        auto advice = TextInsertionService::requestAccessibilityPermission();
        if (!advice) return;
        // Widgets may be used only on the main thread, so the box is made there through the
        // application object's event loop. The text is captured by value because the worker's copy
        // is gone by then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [text = QString::fromStdString(*advice)] {
                auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Bedienungshilfen"), text);
                // show() returns at once and nothing else holds the box, so it has to delete
                // itself when closed.
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->setModal(false);
                box->show();
            },
            Qt::QueuedConnection);
    });
}

ViewServices ViewServices::withDefaults() const {
    // Works on a copy, so members already set are kept and the original stays as it was.
    // compositorBindings and remoteDesktop get no default and can still be null in the result;
    // code using them must check.
    ViewServices services = *this;
    if (!services.isAccessibilityTrusted) services.isAccessibilityTrusted = [] { return false; };
    if (!services.checkMicrophone) services.checkMicrophone = [] { return MicrophoneStatus{}; };
    if (!services.openMicrophoneSettings) services.openMicrophoneSettings = &openSoundInputSettings;
    if (!services.openAccessibilitySettings) services.openAccessibilitySettings = &switchOnAccessibility;
    // The program is looked up once, here; the login item keeps that path even if the desktop
    // entry changes later.
    if (!services.loginItem) services.loginItem = std::make_shared<AutostartLoginItem>(installedProgram());
    if (!services.suspendHotkeys) services.suspendHotkeys = [](bool) {};
    if (!services.quit) services.quit = [] { QCoreApplication::quit(); };
    return services;
}

} // namespace Parlandio::Views

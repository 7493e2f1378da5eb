#include "Views/ViewServices.h"

#include "Services/TextInsertionService.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QThreadPool>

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
            QString program = line.mid(5).section(QLatin1Char(' '), 0, 0);
            program.remove(QLatin1Char('"'));
            if (QFileInfo(program).isAbsolute() && QFileInfo(program).isExecutable())
                return program.toStdString();
            break;
        }
    }
    return QCoreApplication::applicationFilePath().toStdString();
}

AutostartLoginItem::AutostartLoginItem(fs::path program)
    : program_(std::move(program)), entryPath_(defaultEntryPath()) {}

fs::path AutostartLoginItem::defaultEntryPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path base = config && *config ? fs::path(config)
                                      : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "") / ".config";
    return base / "autostart" / "parlandio.desktop";
}

bool AutostartLoginItem::registerItem() {
    if (program_.empty()) return false;
    std::error_code error;
    fs::create_directories(entryPath_.parent_path(), error);
    if (error) return false;
    // Write beside, then move over: a half-written entry is never seen by the session.
    fs::path temporary = entryPath_;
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
    fs::remove(entryPath_, error);
    return !error;
}

void openSoundInputSettings() {
    if (!QStandardPaths::findExecutable("gnome-control-center").isEmpty() &&
        QProcess::startDetached("gnome-control-center", {"sound"}))
        return;
    if (!QStandardPaths::findExecutable("pavucontrol").isEmpty() &&
        QProcess::startDetached("pavucontrol", {"--tab=4"}))
        return;
    std::printf("[Parlandio] Choose and unmute a microphone in your desktop's sound settings\n");
}

// Off the UI thread: the switch is a D-Bus call. What the user must do, if anything, appears in a
// message box; the poll shows the switch's new state.
void switchOnAccessibility() {
    QThreadPool::globalInstance()->start([] {
        auto advice = TextInsertionService::requestAccessibilityPermission();
        if (!advice) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [text = QString::fromStdString(*advice)] {
                auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Bedienungshilfen"), text);
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->setModal(false);
                box->show();
            },
            Qt::QueuedConnection);
    });
}

ViewServices ViewServices::withDefaults() const {
    ViewServices services = *this;
    if (!services.isAccessibilityTrusted) services.isAccessibilityTrusted = [] { return false; };
    if (!services.checkMicrophone) services.checkMicrophone = [] { return false; };
    if (!services.openMicrophoneSettings) services.openMicrophoneSettings = &openSoundInputSettings;
    if (!services.openAccessibilitySettings) services.openAccessibilitySettings = &switchOnAccessibility;
    if (!services.loginItem) services.loginItem = std::make_shared<AutostartLoginItem>(installedProgram());
    if (!services.suspendHotkeys) services.suspendHotkeys = [](bool) {};
    if (!services.quit) services.quit = [] { QCoreApplication::quit(); };
    return services;
}

} // namespace Parlandio::Views

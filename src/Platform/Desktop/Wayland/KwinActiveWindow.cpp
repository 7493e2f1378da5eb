#include "Platform/Desktop/Wayland/KwinActiveWindow.h"

#include "Platform/Desktop/LoggedWait.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>

#include <cstdio>
#include <functional>

namespace Platform::Desktop {

namespace {
const QString kKwin = QStringLiteral("org.kde.KWin");
const QString kScripting = QStringLiteral("/Scripting");
const QString kScriptingInterface = QStringLiteral("org.kde.kwin.Scripting");
const QString kActiveWindowPath = QStringLiteral("/org/parlandio/KwinActiveWindow");

// Reports the window KWin activates, now and at every change, to this program's object. KWin 6
// renamed the workspace's signal and property; the script takes whichever this KWin has.
QString script(const QString& service) {
    return QStringLiteral(R"(
function report(window) {
    if (!window) {
        callDBus("%1", "%2", "org.parlandio.KwinActiveWindow", "activated", "", "", "", "");
        return;
    }
    callDBus("%1", "%2", "org.parlandio.KwinActiveWindow", "activated", String(window.resourceClass),
             String(window.resourceName), String(window.desktopFileName), String(window.internalId));
}
(workspace.windowActivated || workspace.clientActivated).connect(report);
report(workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient);
)")
        .arg(service, kActiveWindowPath);
}

// Where KWin puts the object of the script it loaded as `id`: KWin 5 at "/<id>", KWin 6 under
// "/Scripting/Script<id>".
QStringList scriptObjects(int id) {
    return {QStringLiteral("/%1").arg(id), QStringLiteral("/Scripting/Script%1").arg(id)};
}
} // namespace

KwinActiveWindow::KwinActiveWindow(QDBusConnection bus) : bus_(std::move(bus)) {
    if (!bus_.isConnected() || bus_.baseService().isEmpty()) return;
    if (!bus_.registerObject(kActiveWindowPath, this, QDBusConnection::ExportScriptableSlots)) return;
    pluginName_ = QStringLiteral("parlandio-active-window-%1").arg(QCoreApplication::applicationPid());
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) folder = QDir::tempPath();
    scriptPath_ = folder + "/" + pluginName_ + ".js";
    QFile file(scriptPath_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.write(script(bus_.baseService()).toUtf8());
    file.close();

    // A script of this name left by an earlier run of the same pid would keep the name taken.
    bus_.call(
        QDBusMessage::createMethodCall(kKwin, kScripting, kScriptingInterface, QStringLiteral("unloadScript"))
        << pluginName_);
    QDBusReply<int> id = bus_.call(
        QDBusMessage::createMethodCall(kKwin, kScripting, kScriptingInterface, QStringLiteral("loadScript"))
        << scriptPath_ << pluginName_);
    if (!id.isValid() || id.value() < 0) {
        std::printf("[Parlandio] KWin did not load the active-window script: %s\n",
                    qPrintable(id.error().message()));
        return;
    }
    QString refusal;
    for (const QString& object : scriptObjects(id.value())) {
        const QDBusMessage run = bus_.call(QDBusMessage::createMethodCall(
            kKwin, object, QStringLiteral("org.kde.kwin.Script"), QStringLiteral("run")));
        if (run.type() != QDBusMessage::ErrorMessage) {
            running_ = true;
            std::printf("[Parlandio] KWin runs the active-window script (%s)\n", qPrintable(object));
            break;
        }
        refusal = run.errorMessage();
    }
    if (!running_)
        std::printf("[Parlandio] KWin did not run the active-window script: %s\n", qPrintable(refusal));
    // Quitting may end the process before this object is destroyed; KWin would keep the script.
    if (QCoreApplication* application = QCoreApplication::instance())
        QObject::connect(application, &QCoreApplication::aboutToQuit, this, &KwinActiveWindow::unload);
}

KwinActiveWindow::~KwinActiveWindow() {
    unload();
    if (!scriptPath_.isEmpty()) QFile::remove(scriptPath_);
}

void KwinActiveWindow::unload() {
    if (pluginName_.isEmpty()) return;
    {
        const LoggedWait wait("KWin unloading the active-window script");
        bus_.call(QDBusMessage::createMethodCall(kKwin, kScripting, kScriptingInterface,
                                                 QStringLiteral("unloadScript"))
                      << pluginName_,
                  QDBus::Block, 1000);
    }
    bus_.unregisterObject(kActiveWindowPath);
    pluginName_.clear();
    running_ = false;
}

bool KwinActiveWindow::waitForReport(int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (running_ && !reported_ && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return reported_;
}

void KwinActiveWindow::activated(const QString& resourceClass, const QString& resourceName,
                                 const QString& desktopFile, const QString& id) {
    reported_ = true;
    if (resourceClass.isEmpty() && id.isEmpty()) {
        window_.reset();
        return;
    }
    Window window;
    for (const QString& name : {resourceClass, resourceName, desktopFile})
        if (!name.isEmpty()) window.names.push_back(name.toStdString());
    window.id = std::hash<std::string>{}(id.toStdString());
    window_ = std::move(window);
}

} // namespace Platform::Desktop

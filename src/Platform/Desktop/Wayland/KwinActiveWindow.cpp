#include "Platform/Desktop/Wayland/KwinActiveWindow.h"

#include "Platform/Desktop/LoggedWait.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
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

KwinActiveWindow::KwinActiveWindow(QDBusConnection bus, std::chrono::milliseconds callBound)
    : bus_(std::move(bus)), boundMs_(int(callBound.count())) {
    if (!bus_.isConnected() || bus_.baseService().isEmpty()) return;
    if (!bus_.registerObject(kActiveWindowPath, this, QDBusConnection::ExportScriptableSlots)) return;
    pluginName_ = QStringLiteral("parlandio-active-window-%1").arg(QCoreApplication::applicationPid());
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) folder = QDir::tempPath();
    scriptPath_ = folder + "/" + pluginName_ + ".js";
    QFile file(scriptPath_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        pluginName_.clear();
        return;
    }
    file.write(script(bus_.baseService()).toUtf8());
    file.close();
    // Quitting may end the process before this object is destroyed; KWin would keep the script.
    if (QCoreApplication* application = QCoreApplication::instance())
        QObject::connect(application, &QCoreApplication::aboutToQuit, this, &KwinActiveWindow::unload);
    load();
}

KwinActiveWindow::~KwinActiveWindow() {
    unload();
    if (!scriptPath_.isEmpty()) QFile::remove(scriptPath_);
}

namespace {
QDBusMessage scripting(const QString& method) {
    return QDBusMessage::createMethodCall(kKwin, kScripting, kScriptingInterface, method);
}
} // namespace

// KWin takes the calls in the order they were sent: the unloading (of a script of this name that
// an earlier run of the same pid or an unanswered load left) comes before the loading.
void KwinActiveWindow::load() {
    const std::uint64_t round = ++round_;
    bus_.asyncCall(scripting(QStringLiteral("unloadScript")) << pluginName_, boundMs_);
    auto* watcher = new QDBusPendingCallWatcher(
        bus_.asyncCall(scripting(QStringLiteral("loadScript")) << scriptPath_ << pluginName_, boundMs_), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, round](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        loaded(round, done->reply());
    });
}

bool KwinActiveWindow::retried(const QDBusMessage& reply, std::uint64_t round) {
    if (reply.type() != QDBusMessage::ErrorMessage || round != round_) return false;
    if (reply.errorName() != QStringLiteral("org.freedesktop.DBus.Error.NoReply") &&
        reply.errorName() != QStringLiteral("org.freedesktop.DBus.Error.Timeout"))
        return false;
    if (!loggedSlow_)
        std::printf("[Parlandio] KWin has not answered within %d ms; the active-window script is loaded when "
                    "it does\n",
                    boundMs_);
    loggedSlow_ = true;
    boundMs_ = std::min(boundMs_ * 2, 60000);
    load();
    return true;
}

void KwinActiveWindow::loaded(std::uint64_t round, const QDBusMessage& reply) {
    if (round != round_ || pluginName_.isEmpty() || retried(reply, round)) return;
    const QVariant id = reply.arguments().value(0);
    if (reply.type() == QDBusMessage::ErrorMessage || !id.isValid() || id.toInt() < 0) {
        std::printf("[Parlandio] KWin did not load the active-window script: %s\n",
                    qPrintable(reply.errorMessage()));
        settle(false);
        return;
    }
    run(round, scriptObjects(id.toInt()), QString());
}

// Tries the script's object where this KWin puts it, one after the other.
void KwinActiveWindow::run(std::uint64_t round, const QStringList& objects, QString refusal) {
    if (objects.isEmpty()) {
        std::printf("[Parlandio] KWin did not run the active-window script: %s\n", qPrintable(refusal));
        settle(false);
        return;
    }
    const QString object = objects.front();
    auto* watcher = new QDBusPendingCallWatcher(
        bus_.asyncCall(QDBusMessage::createMethodCall(kKwin, object, QStringLiteral("org.kde.kwin.Script"),
                                                      QStringLiteral("run")),
                       boundMs_),
        this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, round, objects](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                const QDBusMessage reply = done->reply();
                if (round != round_ || pluginName_.isEmpty() || retried(reply, round)) return;
                if (reply.type() == QDBusMessage::ErrorMessage) {
                    run(round, objects.mid(1), reply.errorMessage());
                    return;
                }
                std::printf("[Parlandio] KWin runs the active-window script (%s)\n", qPrintable(objects.front()));
                settle(true);
            });
}

void KwinActiveWindow::settle(bool running) {
    running_ = running;
    loggedSlow_ = false;
}

// At the application's end (or this object's): KWin gets a moment to unload the script; one that
// does not answer by then unloads it when it takes the call, which is sent first.
void KwinActiveWindow::unload() {
    if (pluginName_.isEmpty()) return;
    ++round_; // what is still on the way counts no more
    {
        const LoggedWait wait("KWin unloading the active-window script");
        bus_.asyncCall(scripting(QStringLiteral("unloadScript")) << pluginName_, 1000).waitForFinished();
    }
    bus_.unregisterObject(kActiveWindowPath);
    pluginName_.clear();
    running_ = false;
}

void KwinActiveWindow::activated(const QString& resourceClass, const QString& resourceName,
                                 const QString& desktopFile, const QString& id) {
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

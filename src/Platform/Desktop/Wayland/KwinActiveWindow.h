#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Desktop {

// Which window KWin has activated, told by a small KWin script that this object loads over D-Bus: the
// script reports every activation back to this object on the session bus. KWin tells no ordinary
// Wayland client which window has the focus; its scripting does. The script stays loaded while this
// object lives and is unloaded when it goes or the application quits, whichever comes first.
class KwinActiveWindow : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.parlandio.KwinActiveWindow")
public:
    explicit KwinActiveWindow(QDBusConnection bus = QDBusConnection::sessionBus());
    ~KwinActiveWindow() override;

    // Whether KWin runs the script (its first report may still be on the way).
    bool isRunning() const { return running_; }

    struct Window {
        std::vector<std::string> names; // the app id (resource class), resource name, desktop file
        std::uint64_t id = 0;           // stable while the window lives
    };
    // The active window as last reported; absent when none is active or KWin has not said yet.
    std::optional<Window> activeWindow() const { return window_; }

    // Waits (serving D-Bus) up to `timeout` for the first report; answers whether one came.
    bool waitForReport(int timeoutMs);

public Q_SLOTS:
    // Called by the script.
    Q_SCRIPTABLE void activated(const QString& resourceClass, const QString& resourceName,
                                const QString& desktopFile, const QString& id);

private:
    void unload();

    QDBusConnection bus_;
    QString pluginName_;
    QString scriptPath_;
    bool running_ = false;
    bool reported_ = false;
    std::optional<Window> window_;
};

} // namespace Platform::Desktop

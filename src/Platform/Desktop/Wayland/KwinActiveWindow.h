#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Desktop {

// Which window KWin has activated, told by a small KWin script that this object loads over D-Bus: the
// script reports every activation back to this object on the session bus. KWin tells no ordinary
// Wayland client which window has the focus; its scripting does. The script stays loaded while this
// object lives and is unloaded when it goes or the application quits, whichever comes first.
//
// KWin answers from its own main loop, which may stall for seconds (a login, a busy machine) or
// stop. Nothing here waits for it: the script is loaded and run through calls answered on the
// event loop, each bounded and sent again when its bound passes unanswered, and until KWin has run
// the script no window is known. Only the unloading at the application's end waits, briefly.
class KwinActiveWindow : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.parlandio.KwinActiveWindow")
public:
    // `callBound`: how long a call waits for KWin's answer before the script is loaded again (each
    // time twice as long, up to a minute).
    explicit KwinActiveWindow(QDBusConnection bus = QDBusConnection::sessionBus(),
                              std::chrono::milliseconds callBound = std::chrono::milliseconds(5000));
    ~KwinActiveWindow() override;

    // Whether KWin runs the script (its first report may still be on the way).
    bool isRunning() const { return running_; }

    struct Window {
        std::vector<std::string> names; // the app id (resource class), resource name, desktop file
        std::uint64_t id = 0;           // stable while the window lives
    };
    // The active window as last reported; absent when none is active or KWin has not said yet.
    std::optional<Window> activeWindow() const { return window_; }

public Q_SLOTS:
    // Called by the script.
    Q_SCRIPTABLE void activated(const QString& resourceClass, const QString& resourceName,
                                const QString& desktopFile, const QString& id);

private:
    void load();
    void loaded(std::uint64_t round, const QDBusMessage& reply);
    void run(std::uint64_t round, const QStringList& objects, QString refusal);
    // A call whose bound passed unanswered: the script is loaded again with a longer bound.
    bool retried(const QDBusMessage& reply, std::uint64_t round);
    void settle(bool running);
    void unload();

    QDBusConnection bus_;
    QString pluginName_;
    QString scriptPath_;
    int boundMs_;
    std::uint64_t round_ = 0; // the load whose answers count
    bool running_ = false;
    bool loggedSlow_ = false;
    std::optional<Window> window_;
};

} // namespace Platform::Desktop

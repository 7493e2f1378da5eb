#pragma once

#include "Platform/Desktop/HotkeySource.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace Platform::Desktop {

// Global shortcuts through KDE's shortcut service (org.kde.kglobalaccel, inside KWin on Plasma):
// the component "parlandio" with one action per hot key. The service forgets a component's keys
// when the compositor restarts, so they are set again on every grab; its System Settings page
// lists the actions by their names. Presses arrive as the component's globalShortcutPressed
// signal, whatever window has the focus. The service belongs to the desktop session: it is never
// started from here, and when it comes back after going away the grabs are made again.
class KdeGlobalAccelHotkeySource : public QObject, public HotkeySource {
    Q_OBJECT
public:
    static constexpr const char* service = "org.kde.kglobalaccel";

    explicit KdeGlobalAccelHotkeySource(QDBusConnection bus = QDBusConnection::sessionBus(),
                                        QString component = QStringLiteral("parlandio"));
    ~KdeGlobalAccelHotkeySource() override;

    // Whether the service runs on the bus (it is never started on demand).
    static bool isAvailable(const QDBusConnection& bus = QDBusConnection::sessionBus());

    void setAction(std::uint32_t id, Action action) override;
    GrabStatus grab(std::uint32_t id, std::uint32_t keysym, std::uint32_t modifierKeys) override;
    void ungrab(std::uint32_t id) override;
    void setPressedHandler(std::function<void(std::uint32_t id)> handler) override;
    // KDE's System Settings change a component's keys through the service, which then tells the
    // component (yourShortcutGotChanged).
    void setChangedHandler(std::function<void(std::uint32_t id, std::optional<Chord> key)> handler) override;

    // Who in KDE holds the key ("KRunner"), when another component than `component` does; absent
    // when it is free or the service does not say.
    static std::optional<std::string> keyOwner(std::uint32_t keysym, std::uint32_t modifierKeys,
                                               const QDBusConnection& bus = QDBusConnection::sessionBus(),
                                               const QString& component = QStringLiteral("parlandio"));

    // The key as the service stores it (a Qt key with its modifier bits), none for a keysym it
    // has no key for.
    static std::optional<int> serviceKey(std::uint32_t keysym, std::uint32_t modifierKeys);

private Q_SLOTS:
    void onShortcutPressed(const QString& component, const QString& action, qlonglong timestamp);
    void onShortcutChanged(const QStringList& actionId, const QList<int>& keys);
    // The same told with key sequences (System Settings of Plasma 5.27 changes keys that way).
    void onShortcutSequencesChanged(const QDBusMessage& message);
    void onServiceOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    struct Grab {
        std::uint32_t id = 0;
        int key = 0; // as the service stores it
    };

    QStringList actionId(Action action) const;
    bool listenForPresses();
    void stopListening();
    // Registers the action and gives it the key.
    GrabStatus registerAction(Action action, int key);

    QDBusConnection bus_;
    QString component_;
    bool listening_ = false;
    QString componentPath_;                   // where the presses come from
    std::map<std::uint32_t, Action> actions_; // id -> action, as told before each grab
    std::map<Action, Grab> grabbed_;          // action -> its live grab
    std::function<void(std::uint32_t)> handler_;
    std::function<void(std::uint32_t, std::optional<Chord>)> changedHandler_;
    bool watchingChanges_ = false;
    QDBusServiceWatcher watcher_;
};

} // namespace Platform::Desktop

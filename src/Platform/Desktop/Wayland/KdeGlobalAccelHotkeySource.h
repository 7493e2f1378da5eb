#pragma once

#include "Platform/Desktop/HotkeySource.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Desktop {

// Global shortcuts through KDE's shortcut service (org.kde.kglobalaccel, inside KWin on Plasma):
// the component "parlandio" with one action per hot key. The service forgets a component's keys
// when the compositor restarts, so they are set again on every grab; its System Settings page
// lists the actions by their names. Presses arrive as the component's globalShortcutPressed
// signal, whatever window has the focus. The service belongs to the desktop session: it is never
// started from here, and when it comes back after going away the grabs are made again.
//
// KWin serves the service from its own main loop: at a login or on a busy machine it may not
// answer for seconds, and a stopped KWin never does. Nothing here waits for it: a grab is sent and
// `pending` until the service answers (each call bounded, asked again when the bound passes
// unanswered), freeing a key is sent without waiting, and only the application's end waits, for a
// bounded moment, so the keys it held are free again.
class KdeGlobalAccelHotkeySource : public QObject, public HotkeySource {
    Q_OBJECT
public:
    static constexpr const char* service = "org.kde.kglobalaccel";

    // `callBound`: how long a registration waits for its answer before it is sent again (each
    // time twice as long, up to a minute).
    explicit KdeGlobalAccelHotkeySource(QDBusConnection bus = QDBusConnection::sessionBus(),
                                        QString component = QStringLiteral("parlandio"),
                                        std::chrono::milliseconds callBound = std::chrono::milliseconds(5000));
    ~KdeGlobalAccelHotkeySource() override;

    // Whether the service runs on the bus (it is never started on demand). Asks the bus, not the service.
    static bool isAvailable(const QDBusConnection& bus = QDBusConnection::sessionBus());

    void setAction(std::uint32_t id, Action action) override;
    // `pending` for a key the service can take; the outcome handler tells when it answered.
    GrabStatus grab(std::uint32_t id, std::uint32_t keysym, std::uint32_t modifierKeys) override;
    void ungrab(std::uint32_t id) override;
    void setPressedHandler(std::function<void(std::uint32_t id)> handler) override;
    // KDE's System Settings change a component's keys through the service, which then tells the
    // component (yourShortcutGotChanged). A key taken by another component while the service was
    // away is told here as taken away.
    void setChangedHandler(std::function<void(std::uint32_t id, std::optional<Chord> key)> handler) override;
    // A refused key names its holder ("in KDE belegt (KRunner)") where the service tells it.
    void setOutcomeHandler(
        std::function<void(std::uint32_t id, GrabStatus status, std::optional<std::string> holder)> handler) override;

    // The key as the service stores it (a Qt key with its modifier bits), none for a keysym it
    // has no key for.
    static std::optional<int> serviceKey(std::uint32_t keysym, std::uint32_t modifierKeys);

private Q_SLOTS:
    void onShortcutPressed(const QString& component, const QString& action, qlonglong timestamp);
    void onShortcutChanged(const QStringList& actionId, const QList<int>& keys);
    // The same told with key sequences (System Settings of Plasma 5.27 changes keys that way).
    void onShortcutSequencesChanged(const QDBusMessage& message);
    void onServiceOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);
    void onAboutToQuit();

private:
    struct Grab {
        std::uint32_t id = 0;
        int key = 0;             // as the service stores it
        bool granted = false;    // the service answered with the key
        std::uint64_t round = 0; // the registration whose answer counts
        int bound = 0;           // ms the registration waits before it is sent again
    };

    QStringList actionId(Action action) const;
    void listenForPresses();
    // Registers the action and gives it the key; the answer ends the grab's pending state.
    void registerAction(Action action);
    void registered(Action action, std::uint64_t round, const QDBusMessage& reply);
    // Asks who holds `key`, then tells the refusal of the grab under `id`.
    void tellRefused(std::uint32_t id, int key, bool wasGranted);
    void tellOutcome(std::uint32_t id, GrabStatus status, std::optional<std::string> holder);

    QDBusConnection bus_;
    QString component_;
    int callBoundMs_;
    bool listening_ = false;
    std::map<std::uint32_t, Action> actions_; // id -> action, as told before each grab
    std::map<Action, Grab> grabbed_;          // action -> its live (or pending) grab
    std::uint64_t rounds_ = 0;
    bool quitting_ = false;
    std::vector<QDBusPendingCall> frees_; // sent while quitting
    std::chrono::steady_clock::time_point quitDeadline_;
    bool loggedSlow_ = false;
    std::function<void(std::uint32_t)> handler_;
    std::function<void(std::uint32_t, std::optional<Chord>)> changedHandler_;
    std::function<void(std::uint32_t, GrabStatus, std::optional<std::string>)> outcomeHandler_;
    bool watchingChanges_ = false;
    QDBusServiceWatcher watcher_;
};

} // namespace Platform::Desktop

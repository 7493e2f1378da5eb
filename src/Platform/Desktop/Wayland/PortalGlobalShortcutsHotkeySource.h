#pragma once

#include "Platform/Desktop/HotkeySource.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace Platform::Desktop {

// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts): one
// session with one shortcut per action, bound with the keys as the preferred triggers; presses
// arrive as the portal's Activated signal whatever window has the focus. Some desktops offer the
// portal but bind nothing (Plasma 5.27 answers with no shortcuts and opens its settings instead):
// then, and wherever the portal fails or does not answer, every key goes to the road it was put in
// front of, and the portal is not asked again.
class PortalGlobalShortcutsHotkeySource : public QObject, public HotkeySource {
    Q_OBJECT
public:
    static constexpr const char* service = "org.freedesktop.portal.Desktop";

    // `responseTimeout` bounds the wait for the bind's answer; a desktop may show a dialog on the
    // first bind, so it is generous. The session's start gets at most 5 s.
    explicit PortalGlobalShortcutsHotkeySource(
        std::unique_ptr<HotkeySource> fallback, QDBusConnection bus = QDBusConnection::sessionBus(),
        std::chrono::milliseconds responseTimeout = std::chrono::seconds(20));
    ~PortalGlobalShortcutsHotkeySource() override;

    // Whether a running portal offers global shortcuts (a portal that is not running yet is not
    // started for the question).
    static bool isOffered(const QDBusConnection& bus = QDBusConnection::sessionBus());
    // The key in the portal's trigger notation ("CTRL+ALT+space"); empty for a keysym without a name.
    static QString trigger(std::uint32_t keysym, std::uint32_t modifierKeys);

    void setAction(std::uint32_t id, Action action) override;
    GrabStatus grab(std::uint32_t id, std::uint32_t keysym, std::uint32_t modifierKeys) override;
    void ungrab(std::uint32_t id) override;
    void setPressedHandler(std::function<void(std::uint32_t id)> handler) override;

    // False once the portal bound nothing or failed; the other road serves from then on.
    bool portalServes() const { return portalServes_; }

Q_SIGNALS:
    // The portal bound nothing or failed: from now on the other road serves every key.
    void stoppedServing();

private Q_SLOTS:
    void onActivated(const QDBusObjectPath& session, const QString& shortcut, qulonglong timestamp,
                     const QVariantMap& options);

private:
    struct Wanted {
        std::uint32_t id;
        std::uint32_t keysym;
        std::uint32_t modifierKeys;
    };
    // Calls a portal method that answers through a request object and waits for that answer's
    // results; none when it fails, is cancelled or does not come in time.
    std::optional<QVariantMap> request(const QString& method, const QList<QVariant>& arguments,
                                       std::chrono::milliseconds timeout);
    bool ensureSession();
    // Binds every wanted action; the ids of the shortcuts the portal really bound.
    std::optional<QStringList> bind();

    std::unique_ptr<HotkeySource> fallback_;
    QDBusConnection bus_;
    std::chrono::milliseconds timeout_;
    bool portalServes_ = true;
    bool busy_ = false;
    unsigned tokens_ = 0;
    QString session_;
    std::map<std::uint32_t, Action> actions_;     // id -> action, as told before each grab
    std::map<Action, Wanted> wanted_;             // what each action asks for
    std::map<Action, std::uint32_t> portalGrabs_; // action -> id served by the portal
    std::function<void(std::uint32_t)> handler_;
};

} // namespace Platform::Desktop

#pragma once

#include "Platform/Desktop/Wayland/RemoteDesktopGrant.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <string>

namespace Platform::Desktop {

// A keyboard-only remote-desktop session of the desktop portal (org.freedesktop.portal.RemoteDesktop):
// keys sent through it reach whatever window has the focus, native Wayland windows included. The
// desktop asks the user before it grants one; a portal of version 2 or later remembers the grant
// (persist mode 2) and hands out a restore token, with which a later start is granted without
// asking. Everything runs on the event loop: a start may wait for the user as long as they like.
class RemoteDesktopPortal : public QObject {
    Q_OBJECT
public:
    static constexpr const char* service = "org.freedesktop.portal.Desktop";

    // Asks the portal (on the event loop) whether it offers a keyboard; changed() follows the answer.
    explicit RemoteDesktopPortal(QDBusConnection bus = QDBusConnection::sessionBus());
    ~RemoteDesktopPortal() override;
    RemoteDesktopPortal(const RemoteDesktopPortal&) = delete;
    RemoteDesktopPortal& operator=(const RemoteDesktopPortal&) = delete;

    // Whether the portal has answered, and whether it offers remote desktop with a keyboard.
    bool probed() const { return probed_; }
    bool isOffered() const { return offered_; }
    // The portal's interface version (0 until it answered); from 2 on it remembers grants.
    std::uint32_t version() const { return version_; }
    bool remembersGrant() const { return version_ >= 2; }

    const RemoteDesktopGrant& grant() const { return grant_; }
    bool isActive() const { return grant_.state == RemoteDesktopGrant::State::active; }

    // At the application's start: the token kept from the last grant. A portal that remembers
    // grants restores it without asking; without a token nothing starts, so the desktop never asks
    // the user at a start.
    void restore(const std::string& token);
    // On the user's request: a new session, which the desktop asks the user for.
    void ask();

    // One key (a Linux input key code) pressed or released in the running session.
    bool key(std::uint32_t code, bool pressed);

signals:
    // The grant, the token or the portal's answer changed.
    void changed();

private Q_SLOTS:
    void onClosed();

private:
    void probe();
    void start(const std::string& token);
    // Calls a portal method whose answer comes as a request's Response; `answered` gets the
    // response code and results (code 2 and a message where the call itself failed).
    void request(const QString& method, QList<QVariant> arguments,
                 std::function<void(std::uint32_t, const QVariantMap&, const QString& error)> answered);
    void startSession(const QString& session);
    void close();
    void update(const std::function<void(RemoteDesktopGrant&)>& change);

    QDBusConnection bus_;
    bool probed_ = false;
    bool offered_ = false;
    std::uint32_t version_ = 0;
    bool restorePending_ = false;
    unsigned tokens_ = 0;
    unsigned attempt_ = 0; // the start under way; answers to an older one are dropped
    QString session_;
    RemoteDesktopGrant grant_;
};

} // namespace Platform::Desktop

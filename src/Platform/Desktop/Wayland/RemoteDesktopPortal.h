#pragma once

#include "Platform/Desktop/Wayland/RemoteDesktopGrant.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

    // A key (a Linux input key code) pressed or released.
    struct KeyEvent {
        std::uint32_t code = 0;
        bool pressed = false;
        bool operator==(const KeyEvent&) const = default;
    };
    // How long one key call may wait for the portal's answer before it counts as failed; a release,
    // which the compositor otherwise keeps down, waits less.
    static constexpr int keyCallTimeoutMs = 2000;
    static constexpr int releaseCallTimeoutMs = 400;
    // A release that failed or was not answered is sent again at once and then every pause, for
    // this long from its first failure: a key left down repeats in the focused window, and a
    // modifier changes every key the user types.
    static constexpr int releaseRetryMs = 1000;
    static constexpr int releaseRetryPauseMs = 50;

    // Sends the events into the running session, each once the portal has answered the one before:
    // the portal hands calls that are under way at the same time to its threads, which may pass
    // them on in any order (a Shift pressed after the Insert it modifies, an Insert released before
    // it was pressed). Events of later calls wait for these. Where a press fails or is not
    // answered, the rest is dropped and every key that may be down is released; a release that
    // fails is sent again (see releaseRetryMs) before the next event. `done` (may be empty) gets
    // whether every press went out, on the event loop: the keys were typed, even where a release
    // went astray. A key whose release still failed at the end of its retries counts as down: it
    // is released again before the next events and when the session ends; the events it would have
    // modified are dropped. Answers false, and calls nothing, when no session runs.
    bool keys(std::vector<KeyEvent> events, std::function<void(bool)> done = {});
    // Whether any key this process pressed may still be down, or events wait to be sent.
    bool keysPending() const { return !down_.empty() || !batches_.empty(); }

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
    // Sends the next waiting event, where none is under way.
    void sendNext();
    void keyAnswered(const KeyEvent& event, bool ok);
    // Drops the rest of the sequence under way but the release of every key that may be down (not
    // those whose release failed to the end); a press among what it drops fails the sequence.
    void cutSequence();
    // Every waiting sequence ends unanswered by the session: the session is gone.
    void dropKeys();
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

    struct KeyBatch {
        std::deque<KeyEvent> events;
        std::function<void(bool)> done;
        bool failed = false;
        bool started = false;
    };
    std::deque<KeyBatch> batches_;
    // The event sent and not yet answered, if any.
    std::optional<KeyEvent> sending_;
    // Keys whose press may have reached the session and that were not released since, in the
    // order they went down.
    std::vector<std::uint32_t> down_;
    // Those of them whose release failed or was not answered through all its retries.
    std::vector<std::uint32_t> releaseFailed_;
    // The releases being sent again, with the time of their first failure.
    std::vector<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> retrying_;
    // A retry's pause is under way: nothing goes out until it is over.
    bool retryPaused_ = false;
    // The session the events in flight belong to; answers from an older one are dropped.
    unsigned keySession_ = 0;
};

} // namespace Platform::Desktop

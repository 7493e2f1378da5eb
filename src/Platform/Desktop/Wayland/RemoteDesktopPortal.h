#pragma once

#include "Platform/Desktop/InsertionRoad.h"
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
    // How long one key call may wait for the portal's answer before it counts as failed; a release
    // waits less, so that one never answered is sent again well before its key's time is up.
    static constexpr int keyCallTimeoutMs = 2000;
    static constexpr int releaseCallTimeoutMs = 100;
    // The compositor repeats a key held for 500 ms: the user sees a paste many times over. A key
    // whose release the portal has not taken this long after its press went out is released by
    // closing the session, which takes the session's keys away; the close travels the same way as
    // the press, so the key is down about this long in the compositor too. Where its release is
    // or press under way then, the answer to a release decides, if it comes within a moment more.
    // Together they leave 0.2 s of the repeat delay for this process's own lateness and the
    // close's way on a loaded machine (there both took 150 ms, and 0.3 s + 0.1 s left Insert down
    // in mutter for 0.51 s); a portal that takes 0.25 s over a press is no reason to end its session.
    static constexpr int keyHoldLimitMs = 250;
    static constexpr int overdueReleaseWaitMs = 50;
    // Modifiers do not repeat, and they are meant to be down while the keys they modify go out,
    // one answer after another; one held longer changes every key the user types.
    static constexpr int modifierHoldLimitMs = 1000;
    // Until then a release that failed or was not answered is sent again at once and then after
    // every pause.
    static constexpr int releaseRetryPauseMs = 25;

    // What the last session closed for a key's release told the user's next dictation: whether a
    // new session was started in its place (a portal that remembers the grant restores it without
    // asking), or the keyboard is gone until the user allows it again.
    // Answers what happened since it was last asked, and forgets it.
    HeldKeyClosure takeHeldKeyClosure() { return std::exchange(heldKeyClosure_, HeldKeyClosure::none); }
    // Whether the key of the last such close was held by a press the portal never answered (it may
    // have passed the press on, so the chord may have been typed) rather than by a release not
    // taken; forgets it.
    bool takeUnansweredPress() { return std::exchange(unansweredPress_, false); }

    // Sends the events into the running session, each once the portal has answered the one before:
    // the portal hands calls that are under way at the same time to its threads, which may pass
    // them on in any order (a Shift pressed after the Insert it modifies, an Insert released before
    // it was pressed). Events of later calls wait for these. Where a press fails, the rest is
    // dropped and every key that may be down is released; a release that fails is sent again
    // before the next event. A key still down keyHoldLimitMs after its press ends the session (see
    // there). `done` (may be empty) gets whether every press went out, on the event loop: the keys
    // were typed, even where a release went astray. Answers false, and calls nothing, when no
    // session runs.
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
    void close() { close(true); }
    // Sends the next waiting event, where none is under way.
    void sendNext();
    void keyAnswered(const KeyEvent& event, bool ok);
    // Drops the rest of the sequence under way but the release of every key that may be down; a
    // press among what it drops fails the sequence.
    void cutSequence();
    // Every waiting sequence ends unanswered by the session: the session is gone. The one under
    // way is told `frontTyped`.
    void dropKeys(bool frontTyped = false);
    // The key pressed as `press` is still down at the end of its time: the session goes, and with
    // it the key.
    void holdLimitReached(std::uint32_t code, unsigned press);
    void closeForHeldKey(std::uint32_t code);
    // Ends the session; first releases the keys still down, waiting for each answer, where asked.
    void close(bool releaseFirst);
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
    // order they went down, each with the number of its press.
    struct HeldKey {
        std::uint32_t code = 0;
        unsigned press = 0;
    };
    std::vector<HeldKey> down_;
    unsigned presses_ = 0;
    // Releases being sent again: a failure of one of these is followed by a pause.
    std::vector<std::uint32_t> retrying_;
    // A retry's pause is under way: nothing goes out until it is over.
    bool retryPaused_ = false;
    // The event under way is of a key whose time is up: where it is a release that fails, or a
    // press, the session goes.
    bool releaseOverdue_ = false;
    HeldKeyClosure heldKeyClosure_ = HeldKeyClosure::none;
    bool unansweredPress_ = false;
    // The session was started in place of one closed for a key's release, and no release of its
    // own has gone through yet: a portal that refuses every release is not given a new session
    // over and over.
    bool renewedUntried_ = false;
    // The session the events in flight belong to; answers from an older one are dropped.
    unsigned keySession_ = 0;
};

} // namespace Platform::Desktop

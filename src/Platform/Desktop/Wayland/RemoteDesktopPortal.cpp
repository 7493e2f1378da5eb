/*
 * Opens a keyboard session with the desktop portal over D-Bus and feeds key events into it one at
 * a time. A start is a chain of requests, CreateSession, SelectDevices, then Start, each sent from
 * the answer to the one before and each answer checked against attempt_, so a newer start leaves
 * the older chain without effect. Key events wait in batches_: sendNext() sends one, keyAnswered()
 * takes its answer and calls sendNext() again, while a timer set at the press limits how long the
 * key stays down. dropKeys() moves keySession_ on, so late answers from an ended session are
 * ignored. Changes of the grant's state go through update(), which emits changed().
 */
#include "Platform/Desktop/Wayland/RemoteDesktopPortal.h"
#include "Platform/Desktop/LoggedWait.h"
#include "Platform/Desktop/Wayland/Portal.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace Platform::Desktop {

namespace {

constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr std::uint32_t kPersistUntilRevoked = 2;

} // namespace

// Receives one Response signal of a request object.
class PortalResponse : public QObject {
    Q_OBJECT
public:
    // Empty once the request is over, which request() also reads as "already answered".
    std::function<void(std::uint32_t, const QVariantMap&)> answered;
public Q_SLOTS:
    void onResponse(uint response, const QVariantMap& results) {
        // Taken out before it runs: a second signal finds nothing to call, and the function stays
        // alive in this local while it ends the request.
        auto done = std::exchange(answered, nullptr);
        if (done) done(response, results);
    }
};

RemoteDesktopPortal::RemoteDesktopPortal(QDBusConnection bus) : bus_(std::move(bus)) {
    probe();
}

// Runs the blocking close, so keys still down are released first. What dropKeys() queues for
// waiting batches is discarded with this object, so their `done` is not called.
RemoteDesktopPortal::~RemoteDesktopPortal() {
    close();
}

void RemoteDesktopPortal::probe() {
    if (!bus_.isConnected()) {
        // Without a bus the question counts as answered: offered_ stays false, so restore() starts
        // nothing and start() reports a failure.
        probed_ = true;
        return;
    }
    // The portal starts on demand; its answer comes on the event loop.
    QDBusMessage get = QDBusMessage::createMethodCall(
        service, Portal::path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
    get << QString::fromLatin1(kRemoteDesktopInterface);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get, 10000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        QDBusPendingReply<QVariantMap> reply = *call;
        probed_ = true;
        // An error or a timeout leaves version_ at 0 and offered_ false, the same as a portal
        // without this interface.
        if (reply.isValid()) {
            const QVariantMap properties = reply.value();
            version_ = properties.value(QStringLiteral("version")).toUInt();
            offered_ = properties.value(QStringLiteral("AvailableDeviceTypes")).toUInt() &
                       RemoteDesktopGrant::keyboardDevice;
        }
        std::printf("[Parlandio] RemoteDesktop portal: %s (version %u)\n",
                    offered_ ? "offers a keyboard" : "not offered", version_);
        // restore() was called before this answer and left its token in grant_. start() reports
        // through update(), so the signal below is skipped on that path.
        if (restorePending_) {
            restorePending_ = false;
            if (offered_ && remembersGrant() && !grant_.restoreToken.empty()) {
                start(grant_.restoreToken);
                return;
            }
        }
        emit changed();
    });
}

void RemoteDesktopPortal::restore(const std::string& token) {
    // Kept even where nothing starts now, because the probe's answer reads the token from here.
    // Written without update(), so storing it emits nothing.
    grant_.restoreToken = token;
    if (token.empty()) return;
    if (!probed_) {
        restorePending_ = true;
        return;
    }
    if (offered_ && remembersGrant()) start(token);
}

void RemoteDesktopPortal::ask() {
    // A restore still waiting for the probe is dropped; otherwise the probe's answer would start a
    // second session over the one the user just asked for.
    restorePending_ = false;
    start({});
}

void RemoteDesktopPortal::update(const std::function<void(RemoteDesktopGrant&)>& change) {
    // The change works on a copy, so old and new can be compared: an unchanged grant emits
    // nothing, a new token alone emits changed() without a log line, and only a new state is
    // logged.
    RemoteDesktopGrant next = grant_;
    change(next);
    if (next == grant_) return;
    const bool stateChanged = next.state != grant_.state;
    grant_ = std::move(next);
    if (stateChanged) {
        std::printf("[Parlandio] RemoteDesktop portal: %s%s%s\n",
                    grant_.state == RemoteDesktopGrant::State::asking    ? "asking"
                    : grant_.state == RemoteDesktopGrant::State::active  ? "keyboard granted"
                    : grant_.state == RemoteDesktopGrant::State::refused ? "refused"
                    : grant_.state == RemoteDesktopGrant::State::failed  ? "failed: "
                    : grant_.state == RemoteDesktopGrant::State::ended   ? "session ended by the desktop"
                    : grant_.state == RemoteDesktopGrant::State::keyHeld
                        ? "session closed to release a key; a new one needs the user's grant"
                                                                         : "not asked",
                    grant_.state == RemoteDesktopGrant::State::failed ? grant_.error.c_str() : "",
                    grant_.restoring && grant_.state != RemoteDesktopGrant::State::failed ? " (restoring)"
                                                                                          : "");
    }
    emit changed();
}

void RemoteDesktopPortal::request(
    const QString& method, QList<QVariant> arguments,
    std::function<void(std::uint32_t, const QVariantMap&, const QString&)> answered) {
    // The answer comes as a signal of a request object whose path follows from the token: listen
    // before calling, so an early answer is not missed.
    const QString token = QStringLiteral("parlandio_rd%1").arg(++tokens_);
    // The unique bus name becomes a path element: ":1.42" loses its colon and turns into "1_42",
    // so the first request listens at /org/freedesktop/portal/desktop/request/1_42/parlandio_rd1.
    QString sender = bus_.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    auto* response = new PortalResponse;
    response->setParent(this);
    // Ends the request's subscription. The object is deleted later, not here, because this may run
    // from within its own slot.
    auto finish = [this, response](const QString& at) {
        bus_.disconnect(service, at, Portal::requestInterface, QStringLiteral("Response"), response,
                        SLOT(onResponse(uint, QVariantMap)));
        response->deleteLater();
    };
    response->answered = [answered, finish, path](std::uint32_t code, const QVariantMap& results) {
        finish(path);
        answered(code, results, {});
    };
    bus_.connect(service, path, Portal::requestInterface, QStringLiteral("Response"), response,
                 SLOT(onResponse(uint, QVariantMap)));

    // The last argument must be the options map, empty or not: it is taken off, given the token
    // and put back. The token has to be the one in the path above, or the answer would arrive
    // where nobody listens.
    QVariantMap options = arguments.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments << options;
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, Portal::path, kRemoteDesktopInterface, method);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    // The Response may come before the call's own reply and have the object deleted by then, so
    // the reply checks that it still exists.
    QPointer<PortalResponse> pending = response;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [pending, answered, finish, path, method](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                QDBusPendingReply<QDBusObjectPath> reply = *call;
                // A successful reply only names the request object; the real answer is the signal.
                // Only a failed call whose answer is still outstanding goes on from here, so
                // `answered` runs once.
                if (!reply.isError() || !pending || !pending->answered) return;
                // Emptied first, so that a late Response does nothing. The callbacks used below
                // are this lambda's own copies.
                pending->answered = nullptr;
                finish(path);
                // The error text is what tells a failed call from a code 2 sent by the portal,
                // whose error is empty.
                answered(2, {}, method + ": " + reply.error().message());
            });
}

void RemoteDesktopPortal::start(const std::string& token) {
    // One session at a time: the old one is ended, its held keys released, before the new attempt
    // gets its number.
    close();
    const unsigned attempt = ++attempt_;
    update([&](RemoteDesktopGrant& grant) { grant.starting(token); });
    if (!offered_) {
        update([](RemoteDesktopGrant& grant) {
            grant.failedWith("the portal offers no remote-desktop keyboard");
        });
        return;
    }
    // The shared way out for the first two steps. An error text fails the grant with that message;
    // without one the portal did answer, and the grant judges the response code.
    auto failed = [this, attempt](std::uint32_t code, const QString& error) {
        if (attempt != attempt_) return;
        update([&](RemoteDesktopGrant& grant) {
            if (error.isEmpty()) {
                grant.requestAnswered(code);
            } else {
                grant.failedWith(error.toStdString());
            }
        });
    };
    // Each start names its session anew: the one closed before may still be going away.
    QVariantMap options{
        {QStringLiteral("session_handle_token"), QStringLiteral("parlandio_rd%1").arg(attempt)}};
    request(
        QStringLiteral("CreateSession"), {options},
        [this, attempt, token, failed](std::uint32_t code, const QVariantMap& results, const QString& error) {
            // With start 1 still waiting when start 2 runs, attempt_ is 2 and this answer,
            // carrying 1, changes nothing.
            if (attempt != attempt_) return;
            const QString session = Portal::handleText(results.value(QStringLiteral("session_handle")));
            if (code != 0 || !error.isEmpty()) {
                failed(code, error);
                return;
            }
            if (session.isEmpty()) {
                failed(code, QStringLiteral("CreateSession: no session handle in the answer"));
                return;
            }
            // From here on close() has a session to end, though keys() still refuses until the
            // grant is active.
            session_ = session;
            bus_.connect(service, session_, kSessionInterface, QStringLiteral("Closed"), this,
                         SLOT(onClosed()));
            QVariantMap select{{QStringLiteral("types"), uint(RemoteDesktopGrant::keyboardDevice)}};
            // Both options need a portal that remembers grants. Without a token the grant is still
            // asked to persist, so that the answer to Start can bring one.
            if (remembersGrant()) {
                select.insert(QStringLiteral("persist_mode"), uint(kPersistUntilRevoked));
                if (!token.empty())
                    select.insert(QStringLiteral("restore_token"), QString::fromStdString(token));
            }
            request(QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(session_)), select},
                    [this, attempt, failed](std::uint32_t code, const QVariantMap&, const QString& error) {
                        if (attempt != attempt_) return;
                        if (code != 0 || !error.isEmpty()) {
                            // The session goes before the failure is reported, so whoever hears
                            // changed() finds none left over.
                            close();
                            failed(code, error);
                            return;
                        }
                        startSession(session_);
                    });
        });
}

void RemoteDesktopPortal::startSession(const QString& session) {
    // The caller has just checked its own attempt, so attempt_ still belongs to this chain.
    const unsigned attempt = attempt_;
    // The desktop may show its dialog now; the answer comes when the user has chosen.
    request(QStringLiteral("Start"),
            {QVariant::fromValue(QDBusObjectPath(session)), QString(), QVariantMap()},
            [this, attempt](std::uint32_t code, const QVariantMap& results, const QString& error) {
                if (attempt != attempt_) return;
                // Only a failed call carries an error. A user's refusal arrives as a response code
                // and is left to grant.started() below.
                if (!error.isEmpty()) {
                    close();
                    update([&](RemoteDesktopGrant& grant) { grant.failedWith(error.toStdString()); });
                    return;
                }
                // Left empty where the portal names no devices, so that the grant can tell "not
                // said" from "none".
                std::optional<std::uint32_t> devices;
                if (results.contains(QStringLiteral("devices")))
                    devices = results.value(QStringLiteral("devices")).toUInt();
                std::optional<std::string> token;
                if (results.contains(QStringLiteral("restore_token")))
                    token = results.value(QStringLiteral("restore_token")).toString().toStdString();
                update([&](RemoteDesktopGrant& grant) { grant.started(code, devices, token); });
                // started() has decided by now. A session without an active grant is of no use and
                // is ended.
                if (!isActive()) {
                    close();
                    return;
                }
                // mutter drops the first key of a new session: a lone Shift goes first.
                keys({{KEY_LEFTSHIFT, true}, {KEY_LEFTSHIFT, false}});
            });
}

bool RemoteDesktopPortal::keys(std::vector<KeyEvent> events, std::function<void(bool)> done) {
    // Both are checked because close() clears session_ without touching the grant, which can read
    // active for a moment longer.
    if (!isActive() || session_.isEmpty()) return false;
    // Queued behind earlier batches, so chords never mix. True means accepted, not typed. An empty
    // list is accepted too and its `done` gets true when its turn comes.
    batches_.push_back({std::deque<KeyEvent>(events.begin(), events.end()), std::move(done), false});
    sendNext();
    return true;
}

void RemoteDesktopPortal::sendNext() {
    // Sends at most one event: setting sending_ ends the loop, which goes round again only to
    // finish batches that have run empty. A batch whose last event is under way stays at the front
    // until that is answered.
    while (!sending_ && !retryPaused_ && !batches_.empty()) {
        KeyBatch& batch = batches_.front();
        batch.started = true;
        if (batch.events.empty()) {
            // Moved out before the pop, since `batch` refers into the deque.
            KeyBatch finished = std::move(batch);
            batches_.pop_front();
            // Later, from the event loop: the caller may send more keys from there.
            if (finished.done)
                QMetaObject::invokeMethod(
                    this, [done = std::move(finished.done), ok = !finished.failed] { done(ok); },
                    Qt::QueuedConnection);
            continue;
        }
        const KeyEvent event = batch.events.front();
        batch.events.pop_front();
        // From the moment the call leaves, the key may be down, and its time runs.
        const auto held = [&](const HeldKey& key) { return key.code == event.code; };
        // A key already down is not entered again: the time limit of its first press stands.
        if (event.pressed && std::none_of(down_.begin(), down_.end(), held)) {
            // The number tells one press from the next of the same key. If Insert goes down as
            // press 3, is released after 40 ms and goes down again as press 4, the timer of press
            // 3 finds no match at 250 ms and leaves press 4 alone.
            const unsigned press = ++presses_;
            down_.push_back({event.code, press});
            const bool modifier = event.code == KEY_LEFTSHIFT || event.code == KEY_RIGHTSHIFT ||
                                  event.code == KEY_LEFTCTRL || event.code == KEY_RIGHTCTRL ||
                                  event.code == KEY_LEFTALT || event.code == KEY_RIGHTALT ||
                                  event.code == KEY_LEFTMETA || event.code == KEY_RIGHTMETA;
            // Timers are not cancelled on release; holdLimitReached() looks the press up in down_
            // instead.
            QTimer::singleShot(modifier ? modifierHoldLimitMs : keyHoldLimitMs, this,
                               [this, code = event.code, press] { holdLimitReached(code, press); });
        }
        sending_ = event;
        QDBusMessage call = QDBusMessage::createMethodCall(service, Portal::path, kRemoteDesktopInterface,
                                                           QStringLiteral("NotifyKeyboardKeycode"));
        call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap() << int(event.code)
             << uint(event.pressed ? 1 : 0);
        auto* watcher = new QDBusPendingCallWatcher(
            bus_.asyncCall(call, event.pressed ? keyCallTimeoutMs : releaseCallTimeoutMs), this);
        // Compared when the answer comes: dropKeys() raises keySession_, so an answer from an
        // ended session cannot free the slot or change the held keys of the next one.
        const unsigned session = keySession_;
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, event, session](QDBusPendingCallWatcher* answer) {
                    answer->deleteLater();
                    if (session != keySession_) return;
                    const QDBusPendingReply<> reply = *answer;
                    if (reply.isError())
                        std::printf("[Parlandio] RemoteDesktop portal: key %u %s failed: %s\n", event.code,
                                    event.pressed ? "press" : "release",
                                    qPrintable(reply.error().message()));
                    keyAnswered(event, !reply.isError());
                });
    }
}

void RemoteDesktopPortal::keyAnswered(const KeyEvent& event, bool ok) {
    // Frees the slot first; otherwise the sendNext() at the end would send nothing.
    sending_.reset();
    const auto retry = std::find(retrying_.begin(), retrying_.end(), event.code);
    const bool overdue = std::exchange(releaseOverdue_, false);
    // The key's time ran out while this event was under way. Only a release that went through
    // saves the session: after a failed one the key may still be down, and after a press it would
    // need yet another round trip.
    if (overdue && (!ok || event.pressed)) {
        closeForHeldKey(event.code);
        return;
    }
    if (!event.pressed && ok) {
        down_.erase(std::remove_if(down_.begin(), down_.end(),
                                   [&](const HeldKey& key) { return key.code == event.code; }),
                    down_.end());
        if (retry != retrying_.end()) retrying_.erase(retry);
        // This session has shown that it takes releases, so a key held later may be answered with
        // a renewed session again.
        renewedUntried_ = false;
    } else if (!event.pressed) {
        // The key may still be down in the compositor: sent again at once, then after each pause,
        // before anything else of the sequence goes out, until it goes through or its time is up.
        if (!batches_.empty()) {
            // Put back at the front of the same batch. With Insert pressed at 0 ms and its release
            // sent at 10 ms but never answered, it fails at 110, goes out again at once, fails at
            // 210, pauses until 235 and goes out a third time. The limit at 250 finds it under way
            // and waits until 300, when the session is closed.
            batches_.front().events.push_front(event);
            if (retry == retrying_.end()) {
                retrying_.push_back(event.code);
            } else {
                retryPaused_ = true;
                QTimer::singleShot(releaseRetryPauseMs, this, [this, session = keySession_] {
                    // dropKeys() has already ended this pause for a closed session; going on would
                    // cut short a pause of the new one.
                    if (session != keySession_) return;
                    retryPaused_ = false;
                    sendNext();
                });
            }
        }
    } else if (!ok) {
        // Marked here because cutSequence() only looks at presses still waiting, and the one that
        // failed has already left the queue.
        if (!batches_.empty()) batches_.front().failed = true;
        cutSequence();
    }
    sendNext();
}

void RemoteDesktopPortal::cutSequence() {
    if (batches_.empty()) return;
    KeyBatch& batch = batches_.front();
    // Judged before the events are cleared.
    if (std::any_of(batch.events.begin(), batch.events.end(), [](const KeyEvent& e) { return e.pressed; }))
        batch.failed = true;
    batch.events.clear();
    // Last pressed, first released. Where V fails after Ctrl went down, the batch becomes V up,
    // Ctrl up: V is included because its failed press may have arrived. The batch's own releases
    // were cleared, so none goes out twice. Later batches are untouched.
    for (auto key = down_.rbegin(); key != down_.rend(); ++key) batch.events.push_back({key->code, false});
}

void RemoteDesktopPortal::holdLimitReached(std::uint32_t code, unsigned press) {
    // No match means the key was released or its session ended. presses_ keeps counting across
    // sessions, so an old timer cannot hit a new press.
    if (std::none_of(down_.begin(), down_.end(),
                     [&](const HeldKey& key) { return key.code == code && key.press == press; }))
        return;
    // The extra wait is given once: the second call finds releaseOverdue_ set and closes. Where
    // another key is under way, or a retry's pause runs, the session is closed without it.
    if (!releaseOverdue_ && sending_ && sending_->code == code) {
        // Its press or release is under way, on a slow portal: closing the session would take the
        // same way. A moment more for the answer.
        releaseOverdue_ = true;
        QTimer::singleShot(overdueReleaseWaitMs, this, [this, code, press] { holdLimitReached(code, press); });
        return;
    }
    closeForHeldKey(code);
}

void RemoteDesktopPortal::closeForHeldKey(std::uint32_t code) {
    // Typed where every press of the sequence under way went through: only releases are left.
    bool typed = !batches_.empty() && batches_.front().started && !batches_.front().failed &&
                 !(sending_ && sending_->pressed) &&
                 std::none_of(batches_.front().events.begin(), batches_.front().events.end(),
                              [](const KeyEvent& e) { return e.pressed; });
    // A session started as a replacement that has not yet got one release through is not replaced
    // again, or a portal that takes no release would cause an endless run of sessions.
    const bool renew = remembersGrant() && !grant_.restoreToken.empty() && !renewedUntried_;
    // A press never answered may have gone down all the same; the close releases it too.
    const bool pressUnanswered = sending_ && sending_->pressed && sending_->code == code;
    std::printf("[Parlandio] RemoteDesktop portal: key %u %s in time; the session is closed, "
                "which releases it%s\n",
                code, pressUnanswered ? "press not answered" : "not released",
                renew ? ", and a new one restored" : "");
    // Both answers are set before start() or update() can emit changed(), so a slot can already
    // fetch them.
    heldKeyClosure_ = renew ? HeldKeyClosure::renewed : HeldKeyClosure::ended;
    unansweredPress_ = pressUnanswered;
    // Before close(), whose own dropKeys() would tell the front batch false.
    dropKeys(typed);
    // No releases are sent first: they would block on the portal that has just failed to take one,
    // and closing the session releases the keys.
    close(false);
    if (renew) {
        start(grant_.restoreToken);
        // Stays set until a release goes through in the new session.
        renewedUntried_ = true;
    } else {
        update([pressUnanswered](RemoteDesktopGrant& grant) { grant.closedForHeldKey(pressUnanswered); });
    }
}

void RemoteDesktopPortal::dropKeys(bool frontTyped) {
    // Makes answers and retry pauses still to come from this session recognisable as old.
    ++keySession_;
    sending_.reset();
    retryPaused_ = false;
    releaseOverdue_ = false;
    down_.clear();
    retrying_.clear();
    // The queue is empty before anyone is told, and each `done` runs later from the event loop, so
    // it can call keys() again without meeting half-dropped state.
    std::deque<KeyBatch> dropped = std::exchange(batches_, {});
    for (KeyBatch& batch : dropped) {
        if (batch.done)
            QMetaObject::invokeMethod(
                this, [done = std::move(batch.done), ok = frontTyped] { done(ok); }, Qt::QueuedConnection);
        // Only the front batch can have been typed. With three waiting and frontTyped true, they
        // are told true, false, false.
        frontTyped = false;
    }
}

void RemoteDesktopPortal::onClosed() {
    // Needs the old path, so it comes before session_ is cleared.
    bus_.disconnect(service, session_, kSessionInterface, QStringLiteral("Closed"), this, SLOT(onClosed()));
    session_.clear();
    // The desktop took the session's keyboard away, and with it every key it held down.
    dropKeys();
    update([](RemoteDesktopGrant& grant) { grant.ended(); });
}

void RemoteDesktopPortal::close(bool releaseFirst) {
    // Callers need not check for a session. The grant is left as it is; setting its state is up to
    // them.
    if (session_.isEmpty()) return;
    // No key stays down behind a session this process ends: each release waits for its answer,
    // as every key event does, here without the event loop (this may run as the application ends).
    const std::vector<HeldKey> held = down_;
    if (releaseFirst && !held.empty()) {
        LoggedWait wait("the portal's answers to the release of " + std::to_string(held.size()) +
                        " key(s) still down as the session ends");
        for (auto key = held.rbegin(); key != held.rend(); ++key) {
            QDBusMessage call = QDBusMessage::createMethodCall(service, Portal::path, kRemoteDesktopInterface,
                                                               QStringLiteral("NotifyKeyboardKeycode"));
            call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap() << int(key->code) << uint(0);
            bus_.call(call, QDBus::Block, releaseCallTimeoutMs);
        }
    }
    // Batches still waiting are told false, as their session is going.
    dropKeys();
    // Unsubscribed before Close goes out, so that a Closed signal for a session ended here is not
    // taken by onClosed() for the desktop's doing, which would mark the grant ended and clear a
    // newer session_.
    bus_.disconnect(service, session_, kSessionInterface, QStringLiteral("Closed"), this, SLOT(onClosed()));
    // Sent without waiting for a reply, so this step does not block.
    bus_.send(QDBusMessage::createMethodCall(service, session_, kSessionInterface, QStringLiteral("Close")));
    session_.clear();
}

} // namespace Platform::Desktop

#include "RemoteDesktopPortal.moc"

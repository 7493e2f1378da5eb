#include "Platform/Desktop/Wayland/KdeGlobalAccelHotkeySource.h"
#include "Platform/Desktop/Wayland/ShortcutActions.h"

#include "Platform/Desktop/KeyMapping.h"
#include "Platform/Desktop/LoggedWait.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QCoreApplication>
#include <QList>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace Platform::Desktop {

namespace {

constexpr const char* kGlobalAccelPath = "/kglobalaccel";
constexpr const char* kGlobalAccelInterface = "org.kde.KGlobalAccel";
constexpr const char* kComponentInterface = "org.kde.kglobalaccel.Component";
// setShortcut flags: apply the keys given here (not the ones the service remembers from an
// earlier run) and mark the action as present.
constexpr uint kSetPresent = 2;
constexpr uint kNoAutoloading = 4;
// How long the application's end waits for the service to free its keys, all of them together.
constexpr int kFreeAtQuitMs = 1000;
// The longest a registration waits before it is sent again.
constexpr int kLongestBoundMs = 60000;

// Qt's key values (Qt::Key and Qt::KeyboardModifier), which the service stores.
constexpr int kShift = 0x02000000, kControl = 0x04000000, kAlt = 0x08000000, kMeta = 0x10000000;

std::optional<int> qtKeyForKeysym(std::uint32_t keysym) {
    if (keysym >= 'a' && keysym <= 'z') return int(keysym - 'a' + 'A');
    if (keysym >= 0x20 && keysym <= 0x7e) return int(keysym);
    if (keysym >= 0xffbe && keysym <= 0xffd5) return 0x01000030 + int(keysym - 0xffbe); // F1..F24
    switch (keysym) {
    case 0xff1b:
        return 0x01000000; // Escape
    case 0xff09:
        return 0x01000001; // Tab
    case 0xff08:
        return 0x01000003; // BackSpace
    case 0xff0d:
        return 0x01000004; // Return
    case 0xff8d:
        return 0x01000005; // KP_Enter
    case 0xff63:
        return 0x01000006; // Insert
    case 0xffff:
        return 0x01000007; // Delete
    case 0xff50:
        return 0x01000010; // Home
    case 0xff57:
        return 0x01000011; // End
    case 0xff51:
        return 0x01000012; // Left
    case 0xff52:
        return 0x01000013; // Up
    case 0xff53:
        return 0x01000014; // Right
    case 0xff54:
        return 0x01000015; // Down
    case 0xff55:
        return 0x01000016; // Prior
    case 0xff56:
        return 0x01000017; // Next
    default:
        return std::nullopt;
    }
}

// The keysym of a Qt key the service stores (the modifier bits taken off); none for a key without one.
std::optional<std::uint32_t> keysymForQtKey(int key) {
    if (key >= 'A' && key <= 'Z') return std::uint32_t(key - 'A' + 'a');
    if (key >= 0x20 && key <= 0x7e) return std::uint32_t(key);
    if (key >= 0x01000030 && key <= 0x01000047) return std::uint32_t(0xffbe + (key - 0x01000030));
    for (std::uint32_t keysym : {0xff1bu, 0xff09u, 0xff08u, 0xff0du, 0xff8du, 0xff63u, 0xffffu, 0xff50u,
                                 0xff57u, 0xff51u, 0xff52u, 0xff53u, 0xff54u, 0xff55u, 0xff56u})
        if (qtKeyForKeysym(keysym) == key) return keysym;
    return std::nullopt;
}

// A call to the service that never starts it: see onServiceOwnerChanged.
QDBusMessage serviceCall(const char* method) {
    QDBusMessage call = QDBusMessage::createMethodCall(KdeGlobalAccelHotkeySource::service, kGlobalAccelPath,
                                                       kGlobalAccelInterface, QString::fromLatin1(method));
    call.setAutoStartService(false);
    return call;
}

QString friendlyName(HotkeySource::Action action) {
    return action == HotkeySource::Action::toggleDictation ? QStringLiteral("Diktat starten/beenden")
                                                           : QStringLiteral("Letztes Diktat korrigieren");
}

} // namespace

KdeGlobalAccelHotkeySource::KdeGlobalAccelHotkeySource(QDBusConnection bus, QString component,
                                                       std::chrono::milliseconds callBound)
    : bus_(std::move(bus)), component_(std::move(component)), callBoundMs_(int(callBound.count())),
      watcher_(QString::fromLatin1(service), bus_, QDBusServiceWatcher::WatchForOwnerChange) {
    connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &KdeGlobalAccelHotkeySource::onServiceOwnerChanged);
    if (QCoreApplication* application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &KdeGlobalAccelHotkeySource::onAboutToQuit);
    listenForPresses();
}

KdeGlobalAccelHotkeySource::~KdeGlobalAccelHotkeySource() {
    if (watchingChanges_) {
        bus_.disconnect(service, kGlobalAccelPath, kGlobalAccelInterface,
                        QStringLiteral("yourShortcutGotChanged"), this,
                        SLOT(onShortcutChanged(QStringList, QList<int>)));
        bus_.disconnect(service, kGlobalAccelPath, kGlobalAccelInterface,
                        QStringLiteral("yourShortcutsChanged"), this,
                        SLOT(onShortcutSequencesChanged(QDBusMessage)));
    }
    if (listening_)
        bus_.disconnect(service, QString(), kComponentInterface, QStringLiteral("globalShortcutPressed"), this,
                        SLOT(onShortcutPressed(QString, QString, qlonglong)));
}

// The presses come from the component's object; any path of the service will do, so listening
// needs no answer from the service.
void KdeGlobalAccelHotkeySource::listenForPresses() {
    if (listening_ || !bus_.isConnected()) return;
    listening_ = bus_.connect(service, QString(), kComponentInterface, QStringLiteral("globalShortcutPressed"),
                              this, SLOT(onShortcutPressed(QString, QString, qlonglong)));
}

bool KdeGlobalAccelHotkeySource::isAvailable(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return false;
    return bus.interface()->isServiceRegistered(QString::fromLatin1(service)).value();
}

std::optional<int> KdeGlobalAccelHotkeySource::serviceKey(std::uint32_t keysym, std::uint32_t modifierKeys) {
    auto key = qtKeyForKeysym(keysym);
    if (!key) return std::nullopt;
    int value = *key;
    if (modifierKeys & modifierShift) value |= kShift;
    if (modifierKeys & modifierControl) value |= kControl;
    if (modifierKeys & modifierAlt) value |= kAlt;
    if (modifierKeys & modifierSuper) value |= kMeta;
    return value;
}

QStringList KdeGlobalAccelHotkeySource::actionId(Action action) const {
    return {component_, actionName(action), QStringLiteral("Parlandio"), friendlyName(action)};
}

void KdeGlobalAccelHotkeySource::setAction(std::uint32_t id, Action action) {
    actions_[id] = action;
}

HotkeySource::GrabStatus KdeGlobalAccelHotkeySource::grab(std::uint32_t id, std::uint32_t keysym,
                                                          std::uint32_t modifierKeys) {
    Action action = Action::toggleDictation;
    if (auto it = actions_.find(id); it != actions_.end())
        action = it->second;
    else if (grabbed_.count(Action::toggleDictation))
        action = Action::correctDictation;
    if (auto previous = grabbed_.find(action); previous != grabbed_.end()) ungrab(previous->second.id);

    const auto key = serviceKey(keysym, modifierKeys);
    if (!key) return GrabStatus::noSuchKey;
    // The bus itself answers whether the service is there, whatever KWin does.
    if (!isAvailable(bus_)) return GrabStatus::unavailable;
    grabbed_[action] = Grab{id, *key, false, 0, callBoundMs_};
    registerAction(action);
    return GrabStatus::pending;
}

// The calls go out in order and the service takes them in that order: a key freed before is free
// when the next registration asks for it.
void KdeGlobalAccelHotkeySource::registerAction(Action action) {
    auto it = grabbed_.find(action);
    if (it == grabbed_.end()) return;
    Grab& grab = it->second;
    grab.round = ++rounds_;
    const QStringList ids = actionId(action);
    QDBusMessage doRegister = serviceCall("doRegister");
    doRegister << ids;
    bus_.asyncCall(doRegister, grab.bound);
    QDBusMessage set = serviceCall("setShortcut");
    set << ids << QVariant::fromValue(QList<int>{grab.key}) << kSetPresent + kNoAutoloading;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(set, grab.bound), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, action, round = grab.round](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                registered(action, round, done->reply());
            });
}

void KdeGlobalAccelHotkeySource::registered(Action action, std::uint64_t round, const QDBusMessage& reply) {
    auto it = grabbed_.find(action);
    if (it == grabbed_.end() || it->second.round != round) return; // released or asked again since
    Grab& grab = it->second;
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const QString error = reply.errorName();
        if (error == QStringLiteral("org.freedesktop.DBus.Error.NoReply") ||
            error == QStringLiteral("org.freedesktop.DBus.Error.Timeout")) {
            // A service that is busy or stopped takes the call once it runs again: the latest one
            // is always waiting for that moment, and its answer tells the outcome.
            if (!loggedSlow_)
                std::printf("[Parlandio] KDE's shortcut service has not answered within %d ms; the hot keys "
                            "are registered when it does\n",
                            grab.bound);
            loggedSlow_ = true;
            grab.bound = std::min(grab.bound * 2, kLongestBoundMs);
            registerAction(action);
            return;
        }
        if (error == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
            error == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"))
            return; // gone: registered again when it comes back (onServiceOwnerChanged)
        std::printf("[Parlandio] KDE's shortcut service refused the registration: %s\n",
                    qPrintable(reply.errorMessage()));
        const std::uint32_t id = grab.id;
        grabbed_.erase(it);
        tellOutcome(id, GrabStatus::unavailable, std::nullopt);
        return;
    }
    loggedSlow_ = false;
    // The service answers with the keys the action really has: another component's key is
    // refused and left out.
    const QList<int> keys = qdbus_cast<QList<int>>(reply.arguments().value(0));
    const bool wasGranted = grab.granted;
    if (keys.contains(grab.key)) {
        grab.granted = true;
        if (!wasGranted) tellOutcome(grab.id, GrabStatus::ok, std::nullopt);
        return;
    }
    const std::uint32_t id = grab.id;
    const int key = grab.key;
    grabbed_.erase(it);
    tellRefused(id, key, wasGranted);
}

// The holder's action id: component, action, and the names System Settings shows for both.
void KdeGlobalAccelHotkeySource::tellRefused(std::uint32_t id, int key, bool wasGranted) {
    QDBusMessage call = serviceCall("action");
    call << key;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, callBoundMs_), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, id, wasGranted](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                std::optional<std::string> holder;
                const QStringList holderId = done->reply().arguments().value(0).toStringList();
                if (holderId.size() >= 2 && holderId.at(0) != component_) {
                    QString name = holderId.value(2).isEmpty() ? holderId.at(0) : holderId.at(2);
                    const QString actionName = holderId.value(3).isEmpty() ? holderId.at(1) : holderId.at(3);
                    if (actionName != name) name += QStringLiteral(": ") + actionName;
                    holder = "in KDE belegt (" + name.toStdString() + ")";
                }
                // A key the service had granted before it went away is one taken away since.
                if (wasGranted) {
                    if (auto handler = changedHandler_) handler(id, std::nullopt);
                } else {
                    tellOutcome(id, GrabStatus::heldByAnotherProgram, holder);
                }
            });
}

void KdeGlobalAccelHotkeySource::tellOutcome(std::uint32_t id, GrabStatus status,
                                             std::optional<std::string> holder) {
    if (auto handler = outcomeHandler_) handler(id, status, std::move(holder));
}

// The service may go away while the application runs: KWin restarting (it carries the service) or
// crashing, the service's own process ending. The bus could start one again from its activation
// file, but on a desktop whose session did not start it that would be a second key grabber beside
// the desktop's own, and in a KDE session the session brings it back itself. So nothing here ever
// starts it; once the name has an owner again, that service knows nothing of this component, and
// the actions are registered and their keys set again, as KDE's own applications get theirs back:
// the hot keys work again without the user doing anything. A key that another component took
// meanwhile is told as taken away, so the settings show it instead of a key that does nothing.
void KdeGlobalAccelHotkeySource::onServiceOwnerChanged(const QString&, const QString&,
                                                       const QString& newOwner) {
    if (newOwner.isEmpty()) return;
    std::vector<Action> actions;
    for (auto& [action, grab] : grabbed_) {
        grab.bound = callBoundMs_;
        actions.push_back(action);
    }
    for (Action action : actions) registerAction(action);
}

void KdeGlobalAccelHotkeySource::onAboutToQuit() {
    quitting_ = true;
}

void KdeGlobalAccelHotkeySource::ungrab(std::uint32_t id) {
    actions_.erase(id);
    for (auto it = grabbed_.begin(); it != grabbed_.end(); ++it) {
        if (it->second.id != id) continue;
        // Frees the key, so the other action may take it next; the action itself stays listed.
        QDBusMessage set = serviceCall("setShortcut");
        set << actionId(it->first) << QVariant::fromValue(QList<int>{}) << kSetPresent + kNoAutoloading;
        const std::string what = "KDE's shortcut service freeing the key of " + actionName(it->first).toStdString();
        grabbed_.erase(it);
        if (!quitting_) {
            bus_.asyncCall(set, callBoundMs_);
            return;
        }
        // As the application ends, the keys are freed together within one bound: a desktop that does
        // not answer by then keeps them.
        if (frees_.empty())
            quitDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFreeAtQuitMs);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            quitDeadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            frees_.push_back(bus_.asyncCall(set, 1));
            return;
        }
        const LoggedWait wait(what);
        frees_.push_back(bus_.asyncCall(set, int(left.count())));
        frees_.back().waitForFinished();
        return;
    }
}

void KdeGlobalAccelHotkeySource::setPressedHandler(std::function<void(std::uint32_t id)> handler) {
    handler_ = std::move(handler);
}

void KdeGlobalAccelHotkeySource::setOutcomeHandler(
    std::function<void(std::uint32_t, GrabStatus, std::optional<std::string>)> handler) {
    outcomeHandler_ = std::move(handler);
}

void KdeGlobalAccelHotkeySource::setChangedHandler(
    std::function<void(std::uint32_t, std::optional<Chord>)> handler) {
    changedHandler_ = std::move(handler);
    if (changedHandler_ && !watchingChanges_ && bus_.isConnected()) {
        watchingChanges_ = bus_.connect(service, kGlobalAccelPath, kGlobalAccelInterface,
                                        QStringLiteral("yourShortcutGotChanged"), this,
                                        SLOT(onShortcutChanged(QStringList, QList<int>)));
        bus_.connect(service, kGlobalAccelPath, kGlobalAccelInterface, QStringLiteral("yourShortcutsChanged"),
                     this, SLOT(onShortcutSequencesChanged(QDBusMessage)));
    }
}

void KdeGlobalAccelHotkeySource::onShortcutSequencesChanged(const QDBusMessage& message) {
    const auto arguments = message.arguments();
    if (arguments.size() < 2 || !arguments.at(1).canConvert<QDBusArgument>()) return;
    // A list of key sequences, each a structure holding the sequence's keys: the first key of the
    // first sequence is the one a single-key shortcut has.
    const QDBusArgument sequences = arguments.at(1).value<QDBusArgument>();
    QList<int> keys;
    sequences.beginArray();
    if (!sequences.atEnd()) {
        sequences.beginStructure();
        sequences.beginArray();
        int key = 0;
        if (!sequences.atEnd()) sequences >> key;
        keys << key;
        sequences.endArray();
        sequences.endStructure();
    }
    // Each begin has its end: the reader of a nested container lives until then.
    sequences.endArray();
    onShortcutChanged(arguments.at(0).toStringList(), keys);
}

void KdeGlobalAccelHotkeySource::onShortcutChanged(const QStringList& actionId, const QList<int>& keys) {
    if (actionId.size() < 2 || actionId.at(0) != component_ || !changedHandler_) return;
    for (const auto& [grabbedAction, grab] : grabbed_) {
        if (actionName(grabbedAction) != actionId.at(1)) continue;
        const std::uint32_t id = grab.id;
        std::optional<Chord> chord;
        const int key = keys.value(0);
        if (key != 0) {
            constexpr int modifierBits = kShift | kControl | kAlt | kMeta;
            if (auto keysym = keysymForQtKey(key & ~modifierBits)) {
                std::uint32_t modifiers = 0;
                if (key & kShift) modifiers |= modifierShift;
                if (key & kControl) modifiers |= modifierControl;
                if (key & kAlt) modifiers |= modifierAlt;
                if (key & kMeta) modifiers |= modifierSuper;
                chord = Chord{*keysym, modifiers};
            }
        }
        auto handler = changedHandler_;
        handler(id, chord);
        return;
    }
}

void KdeGlobalAccelHotkeySource::onShortcutPressed(const QString& component, const QString& action,
                                                   qlonglong) {
    if (component != component_ || !handler_) return;
    for (const auto& [grabbedAction, grab] : grabbed_) {
        if (actionName(grabbedAction) != action) continue;
        auto handler = handler_;
        handler(grab.id);
        return;
    }
}

} // namespace Platform::Desktop

#include "Platform/Desktop/Wayland/KdeGlobalAccelHotkeySource.h"
#include "Platform/Desktop/Wayland/ShortcutActions.h"

#include "Platform/Desktop/KeyMapping.h"
#include "Platform/Desktop/LoggedWait.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QList>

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
// How long freeing a key may wait for the service.
constexpr int kFreeCallTimeoutMs = 1000;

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

KdeGlobalAccelHotkeySource::KdeGlobalAccelHotkeySource(QDBusConnection bus, QString component)
    : bus_(std::move(bus)), component_(std::move(component)),
      watcher_(QString::fromLatin1(service), bus_, QDBusServiceWatcher::WatchForOwnerChange) {
    connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &KdeGlobalAccelHotkeySource::onServiceOwnerChanged);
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
    stopListening();
}

void KdeGlobalAccelHotkeySource::stopListening() {
    if (listening_)
        bus_.disconnect(service, componentPath_, kComponentInterface, QStringLiteral("globalShortcutPressed"),
                        this, SLOT(onShortcutPressed(QString, QString, qlonglong)));
    listening_ = false;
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

std::optional<std::string> KdeGlobalAccelHotkeySource::keyOwner(std::uint32_t keysym,
                                                                std::uint32_t modifierKeys,
                                                                const QDBusConnection& bus,
                                                                const QString& component) {
    const auto key = serviceKey(keysym, modifierKeys);
    if (!key || !bus.isConnected()) return std::nullopt;
    QDBusMessage call = serviceCall("action");
    call << *key;
    // The holder's action id: component, action, and the names System Settings shows for both.
    QDBusReply<QStringList> reply = QDBusConnection(bus).call(call, QDBus::Block, 2000);
    if (!reply.isValid() || reply.value().size() < 2 || reply.value().at(0) == component) return std::nullopt;
    const QStringList id = reply.value();
    QString name = id.value(2).isEmpty() ? id.at(0) : id.at(2);
    const QString actionName = id.value(3).isEmpty() ? id.at(1) : id.at(3);
    if (actionName != name) name += QStringLiteral(": ") + actionName;
    return name.toStdString();
}

QStringList KdeGlobalAccelHotkeySource::actionId(Action action) const {
    return {component_, actionName(action), QStringLiteral("Parlandio"), friendlyName(action)};
}

void KdeGlobalAccelHotkeySource::setAction(std::uint32_t id, Action action) {
    actions_[id] = action;
}

bool KdeGlobalAccelHotkeySource::listenForPresses() {
    if (listening_) return true;
    QDBusMessage call = serviceCall("getComponent");
    call << component_;
    QDBusReply<QDBusObjectPath> path = bus_.call(call);
    if (!path.isValid()) return false;
    componentPath_ = path.value().path();
    listening_ =
        bus_.connect(service, componentPath_, kComponentInterface, QStringLiteral("globalShortcutPressed"),
                     this, SLOT(onShortcutPressed(QString, QString, qlonglong)));
    return listening_;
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
    const GrabStatus status = registerAction(action, *key);
    if (status == GrabStatus::ok) grabbed_[action] = Grab{id, *key};
    return status;
}

HotkeySource::GrabStatus KdeGlobalAccelHotkeySource::registerAction(Action action, int key) {
    if (!bus_.isConnected()) return GrabStatus::unavailable;
    const QStringList ids = actionId(action);
    QDBusMessage doRegister = serviceCall("doRegister");
    doRegister << ids;
    if (bus_.call(doRegister).type() == QDBusMessage::ErrorMessage) return GrabStatus::unavailable;
    if (!listenForPresses()) return GrabStatus::unavailable;

    QDBusMessage set = serviceCall("setShortcut");
    set << ids << QVariant::fromValue(QList<int>{key}) << kSetPresent + kNoAutoloading;
    QDBusReply<QList<int>> reply = bus_.call(set);
    if (!reply.isValid()) return GrabStatus::unavailable;
    // The service answers with the keys the action really has: another component's key is
    // refused and left out.
    return reply.value().contains(key) ? GrabStatus::ok : GrabStatus::heldByAnotherProgram;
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
    stopListening();
    if (newOwner.isEmpty()) return;
    const auto grabs = grabbed_;
    for (const auto& [action, grab] : grabs) {
        const GrabStatus status = registerAction(action, grab.key);
        if (status == GrabStatus::unavailable) return; // gone again: the next owner gets them
        if (status == GrabStatus::ok) continue;
        grabbed_.erase(action);
        if (auto handler = changedHandler_) handler(grab.id, std::nullopt);
    }
}

void KdeGlobalAccelHotkeySource::ungrab(std::uint32_t id) {
    actions_.erase(id);
    for (auto it = grabbed_.begin(); it != grabbed_.end(); ++it) {
        if (it->second.id != id) continue;
        // Frees the key, so the other action may take it next; the action itself stays listed.
        QDBusMessage set = serviceCall("setShortcut");
        set << actionId(it->first) << QVariant::fromValue(QList<int>{}) << kSetPresent + kNoAutoloading;
        // Also as the application ends: a desktop that does not answer soon keeps the key.
        const LoggedWait wait("KDE's shortcut service freeing the key of " +
                              actionName(it->first).toStdString());
        bus_.call(set, QDBus::Block, kFreeCallTimeoutMs);
        grabbed_.erase(it);
        return;
    }
}

void KdeGlobalAccelHotkeySource::setPressedHandler(std::function<void(std::uint32_t id)> handler) {
    handler_ = std::move(handler);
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

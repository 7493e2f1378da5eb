/*
 * Registers the program's hotkeys with the desktop portal over D-Bus and hands them to a second
 * hotkey source once the portal lets one down. grab() records what an action wants, and bind()
 * opens the session if needed and sends the wanted actions through request(), which turns the
 * portal's call-then-signal protocol into one blocking call. That wait runs a nested event loop,
 * so other code of this object can run in the middle of a grab; busy_ guards against a second
 * bind. Presses come back through onActivated(), which maps the shortcut's name to the id recorded
 * in portalGrabs_.
 */
#include "Platform/Desktop/Wayland/PortalGlobalShortcutsHotkeySource.h"
#include "Platform/Desktop/Wayland/Portal.h"
#include "Platform/Desktop/Wayland/ShortcutActions.h"

#include "Platform/Desktop/KeyMapping.h"
#include "Platform/Desktop/Wayland/GnomeCustomShortcuts.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// One entry of the portal's shortcut lists: an id and its properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

// Writes the D-Bus structure (sa{sv}), a string followed by a property map. The order of the
// fields is the wire format, so it has to stay the same here and in the reading operator.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace

// Stands outside the namespaces because the macro specialises a Qt template, and ahead of the
// first use of the type in a QVariant.
Q_DECLARE_METATYPE(PortalShortcut)

namespace Platform::Desktop {

namespace {

constexpr const char* kGlobalShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

QString description(HotkeySource::Action action) {
    return action == HotkeySource::Action::toggleDictation
               ? QStringLiteral("Parlandio: Diktat starten/beenden")
               : QStringLiteral("Parlandio: Letztes Diktat korrigieren");
}

void registerTypes() {
    // A local static runs its initialiser once, however many sources are built. The list needs its
    // own registration beside the element's, since bind() sends the list as one argument.
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        return true;
    }();
    (void)registered;
}

// Waits for one Response signal of a request object.
class ResponseWaiter : public QObject {
    Q_OBJECT
public:
    // Empty until the signal arrives, which is how request() tells a timeout from an answer.
    std::optional<std::pair<uint, QVariantMap>> answer;
    QEventLoop loop;
public Q_SLOTS:
    void onResponse(uint response, const QVariantMap& results) {
        // The first answer counts; a second signal must not overwrite results already taken.
        if (answer) return;
        answer = std::make_pair(response, results);
        loop.quit();
    }
};

} // namespace

PortalGlobalShortcutsHotkeySource::PortalGlobalShortcutsHotkeySource(
    std::unique_ptr<HotkeySource> fallback, QDBusConnection bus, std::chrono::milliseconds responseTimeout)
    : fallback_(std::move(fallback)), bus_(std::move(bus)), timeout_(responseTimeout) {
    registerTypes();
}

PortalGlobalShortcutsHotkeySource::~PortalGlobalShortcutsHotkeySource() {
    // Without a session nothing was connected and there is nothing to close.
    if (session_.isEmpty()) return;
    bus_.disconnect(service, Portal::path, kGlobalShortcutsInterface, QStringLiteral("Activated"), this,
                    SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    // The session ends with the program anyway; closing it frees the keys at once.
    bus_.asyncCall(QDBusMessage::createMethodCall(
        service, session_, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close")));
}

bool PortalGlobalShortcutsHotkeySource::isOffered(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return false;
    // Asks the bus only whether the name has an owner, which does not start the service; a failed
    // query yields false as well.
    if (!bus.interface()->isServiceRegistered(QString::fromLatin1(service)).value()) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        service, Portal::path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QString::fromLatin1(kGlobalShortcutsInterface) << QStringLiteral("version");
    // The version number itself is not looked at: a normal reply shows that the interface exists,
    // an error or 2 s of silence counts as not offered.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

// Control and Alt with the space key give "CTRL+ALT+space". The modifiers are passed on as 0 to
// get the bare key name, because the portal writes them differently from GNOME.
QString PortalGlobalShortcutsHotkeySource::trigger(std::uint32_t keysym, std::uint32_t modifierKeys) {
    // The key's name is the keysym's, as in GNOME's notation.
    const std::string name = GnomeCustomShortcuts::accelerator(keysym, 0);
    if (name.empty()) return {};
    QString text;
    if (modifierKeys & modifierControl) text += QStringLiteral("CTRL+");
    if (modifierKeys & modifierAlt) text += QStringLiteral("ALT+");
    if (modifierKeys & modifierShift) text += QStringLiteral("SHIFT+");
    if (modifierKeys & modifierSuper) text += QStringLiteral("LOGO+");
    return text + QString::fromStdString(name);
}

std::optional<QVariantMap> PortalGlobalShortcutsHotkeySource::request(const QString& method,
                                                                      const QList<QVariant>& arguments,
                                                                      std::chrono::milliseconds timeout) {
    // Every way out without results gives nullopt, so callers need not tell a lost bus from a
    // refusal or a timeout; the log does that for failed calls, silence and refusals.
    if (!bus_.isConnected()) return std::nullopt;
    // The answer comes as a signal of a request object whose path follows from the token: listen
    // before calling, so an early answer is not missed.
    const QString token = QStringLiteral("parlandio%1").arg(++tokens_);
    // The portal builds the path from the caller's unique name without its colon and with dots as
    // underscores: ":1.42" and the first token give ".../request/1_42/parlandio1".
    QString sender = bus_.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    ResponseWaiter waiter;
    auto listen = [&](const QString& at) {
        return bus_.connect(service, at, Portal::requestInterface, QStringLiteral("Response"), &waiter,
                            SLOT(onResponse(uint, QVariantMap)));
    };
    if (!listen(path)) return std::nullopt;

    QDBusMessage call =
        QDBusMessage::createMethodCall(service, Portal::path, kGlobalShortcutsInterface, method);
    // `arguments` must not be empty and must end with the options map, since the last entry is
    // taken off, extended and put back.
    QList<QVariant> withToken = arguments;
    // The options are the last argument; the token goes in there.
    QVariantMap options = withToken.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    withToken << options;
    call.setArguments(withToken);
    // The reply carries just the request's handle, the results follow in the signal. The call and
    // the wait below each get the full timeout, so with 20 s a request can take up to 40 s.
    QDBusReply<QDBusObjectPath> handle = bus_.call(call, QDBus::Block, int(timeout.count()));
    if (!handle.isValid()) {
        std::fprintf(stderr, "[Parlandio] Shortcut portal: %s failed: %s\n", qPrintable(method),
                     qPrintable(handle.error().message()));
        bus_.disconnect(service, path, Portal::requestInterface, QStringLiteral("Response"), &waiter,
                        SLOT(onResponse(uint, QVariantMap)));
        return std::nullopt;
    }
    if (handle.value().path() != path) {
        // An older portal names the request its own way.
        bus_.disconnect(service, path, Portal::requestInterface, QStringLiteral("Response"), &waiter,
                        SLOT(onResponse(uint, QVariantMap)));
        path = handle.value().path();
        listen(path);
    }
    // With an answer already in, no further signal would come to end the loop, and it would run
    // until the timeout.
    if (!waiter.answer) {
        // The loop is the timer's receiver, so a timer still pending when the waiter goes out of
        // scope does not fire into a destroyed object.
        QTimer::singleShot(timeout, &waiter.loop, &QEventLoop::quit);
        waiter.loop.exec();
    }
    bus_.disconnect(service, path, Portal::requestInterface, QStringLiteral("Response"), &waiter,
                    SLOT(onResponse(uint, QVariantMap)));
    if (!waiter.answer) {
        std::fprintf(stderr, "[Parlandio] Shortcut portal: no answer to %s\n", qPrintable(method));
        return std::nullopt;
    }
    // In the portal's protocol 0 is success, 1 a cancellation by the user and 2 any other end.
    if (waiter.answer->first != 0) {
        std::fprintf(stderr, "[Parlandio] Shortcut portal: %s refused or cancelled (%u)\n",
                     qPrintable(method), waiter.answer->first);
        return std::nullopt;
    }
    return waiter.answer->second;
}

bool PortalGlobalShortcutsHotkeySource::ensureSession() {
    // One session serves all binds. session_ is set only on success, so after a failure it stays
    // empty and the destructor has nothing to close.
    if (!session_.isEmpty()) return true;
    QVariantMap options{{QStringLiteral("session_handle_token"), QStringLiteral("parlandio")}};
    // No dialog belongs to a session's start: a portal that takes long here does not answer at all.
    auto results = request(QStringLiteral("CreateSession"), {options},
                           std::min(timeout_, std::chrono::milliseconds(5000)));
    if (!results) return false;
    const QString session = Portal::handleText(results->value(QStringLiteral("session_handle")));
    if (session.isEmpty()) return false;
    session_ = session;
    // Reached once per object, because later calls return at the top; a second connection would
    // deliver each press twice.
    bus_.connect(service, Portal::path, kGlobalShortcutsInterface, QStringLiteral("Activated"), this,
                 SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    return true;
}

// nullopt means that no answer was obtained, an empty list that the portal answered without
// binding anything. grab() treats both as a failure.
std::optional<QStringList> PortalGlobalShortcutsHotkeySource::bind() {
    if (!ensureSession()) return std::nullopt;
    QList<PortalShortcut> shortcuts;
    // Sends every action wanted so far, not only the newest: the second grab sends two shortcuts.
    for (const auto& [action, wanted] : wanted_) {
        QVariantMap properties{{QStringLiteral("description"), description(action)}};
        const QString preferred = trigger(wanted.keysym, wanted.modifierKeys);
        // A key without a name is still sent, only without a preference, which leaves the choice
        // of key to the desktop.
        if (!preferred.isEmpty()) properties.insert(QStringLiteral("preferred_trigger"), preferred);
        shortcuts.push_back({actionName(action), properties});
    }
    auto results = request(QStringLiteral("BindShortcuts"),
                           {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts),
                            QString(), QVariantMap()},
                           timeout_);
    if (!results) return std::nullopt;
    QStringList bound;
    const QVariant list = results->value(QStringLiteral("shortcuts"));
    // QtDBus leaves a nested list of structures undecoded in the results map, so it is read here
    // with the operator above. A missing or differently typed entry leaves `bound` empty.
    if (list.canConvert<QDBusArgument>()) {
        QList<PortalShortcut> answered;
        list.value<QDBusArgument>() >> answered;
        for (const auto& shortcut : answered) {
            bound << shortcut.id;
            const QString keys = shortcut.properties.value(QStringLiteral("trigger_description")).toString();
            std::printf("[Parlandio] Shortcut portal bound %s to %s\n", qPrintable(shortcut.id),
                        keys.isEmpty() ? "a key the desktop chooses" : qPrintable(keys));
        }
    }
    return bound;
}

void PortalGlobalShortcutsHotkeySource::setAction(std::uint32_t id, Action action) {
    actions_[id] = action;
    // The fallback hears of the action even while the portal serves, so it knows it if the key
    // comes its way later.
    fallback_->setAction(id, action);
}

HotkeySource::GrabStatus PortalGlobalShortcutsHotkeySource::grab(std::uint32_t id, std::uint32_t keysym,
                                                                 std::uint32_t modifierKeys) {
    // For an id without a setAction() the order decides: if ids 1 and 2 are grabbed in turn, 1
    // gets toggleDictation and 2 finds that taken and gets correctDictation.
    Action action = Action::toggleDictation;
    if (auto it = actions_.find(id); it != actions_.end())
        action = it->second;
    else if (wanted_.count(Action::toggleDictation))
        action = Action::correctDictation;
    // An action belongs to one id at a time, so the former holder is released on both roads before
    // the new one takes over.
    if (auto previous = wanted_.find(action); previous != wanted_.end() && previous->second.id != id)
        ungrab(previous->second.id);
    actions_[id] = action;

    // A grab asked for while an answer is awaited (the wait runs the event loop) takes the other road.
    if (portalServes_ && !busy_) {
        // Has to come before bind(), which builds its request from wanted_.
        wanted_[action] = {id, keysym, modifierKeys};
        busy_ = true;
        auto bound = bind();
        busy_ = false;
        // Only the action asked for decides; a portal that bound other actions but not this one
        // has still failed this grab.
        if (bound && bound->contains(actionName(action))) {
            portalGrabs_[action] = id;
            return GrabStatus::ok;
        }
        // Bound nothing: the portal is not asked again, so a desktop that answers a bind by opening
        // its settings does so once. The actions it did bind keep firing through it.
        std::printf("[Parlandio] Shortcut portal bound no key for %s; the keys go the other way\n",
                    qPrintable(actionName(action)));
        // Cleared before the signal, so a slot that asks portalServes() already gets the new
        // answer. The slots run before the fallback has grabbed this key.
        portalServes_ = false;
        Q_EMIT stoppedServing();
    }
    // Kept for fallback keys too, because the next grab finds the action's former holder here.
    wanted_[action] = {id, keysym, modifierKeys};
    // A leftover entry would let a portal press still fire for an action the fallback now serves.
    portalGrabs_.erase(action);
    return fallback_->grab(id, keysym, modifierKeys);
}

void PortalGlobalShortcutsHotkeySource::ungrab(std::uint32_t id) {
    auto action = actions_.find(id);
    if (action != actions_.end()) {
        // The id is compared because the action may meanwhile belong to another id, whose entries
        // must stay.
        if (auto it = portalGrabs_.find(action->second); it != portalGrabs_.end() && it->second == id)
            portalGrabs_.erase(it);
        if (auto it = wanted_.find(action->second); it != wanted_.end() && it->second.id == id)
            wanted_.erase(it);
        // Erased last, since the lookups above read the action through this iterator.
        actions_.erase(action);
    }
    // Passed on whichever road served the id. The portal is told nothing; a later press of the
    // shortcut finds no entry in portalGrabs_ and is dropped.
    fallback_->ungrab(id);
}

void PortalGlobalShortcutsHotkeySource::setPressedHandler(std::function<void(std::uint32_t id)> handler) {
    // Copied here and moved in the next line, so that both roads report to the same handler.
    handler_ = handler;
    fallback_->setPressedHandler(std::move(handler));
}

void PortalGlobalShortcutsHotkeySource::onActivated(const QDBusObjectPath& session, const QString& shortcut,
                                                    qulonglong, const QVariantMap&) {
    if (session.path() != session_ || !handler_) return;
    for (const auto& [action, id] : portalGrabs_) {
        if (actionName(action) != shortcut) continue;
        // The copy keeps the function alive if the handler sets a new one while it runs. Returning
        // straight after the call matters too: the handler may grab or ungrab, which changes the
        // map being walked.
        auto handler = handler_;
        handler(id);
        return;
    }
}

} // namespace Platform::Desktop

#include "PortalGlobalShortcutsHotkeySource.moc"

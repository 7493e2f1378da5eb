/*
 * Locates the AT-SPI bus and reads or sets the desktop's accessibility switch, through blocking
 * D-Bus and X11 calls. Each query opens its own connection, asks, copies what it needs and closes
 * again, so no state is kept between calls. The address search goes from the session bus to the
 * environment and then to the X root window, stopping at the first non-empty answer. Failures
 * carry no error detail: they come back as an absent optional or false. The status query combines
 * the switch, the search and a ping of the address found.
 */
#include "Platform/Desktop/AccessibilityBus.h"

#include <gio/gio.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace Platform::Desktop {

namespace {

constexpr const char* launcherName = "org.a11y.Bus";
constexpr const char* launcherPath = "/org/a11y/bus";

// Clamps to 1..600000 before narrowing to int, so a huge count cannot overflow. GDBus reads -1 as
// its own default timeout, so zero and negative values become 1: 0 gives 1, 1500 stays 1500,
// 3600000 gives 600000.
int milliseconds(std::chrono::milliseconds timeout) {
    return int(std::max<std::chrono::milliseconds::rep>(1, std::min<std::chrono::milliseconds::rep>(
                                                                timeout.count(), 600000)));
}

// A private connection to the session bus, never a shared one: the session bus may change
// between calls (a test's own bus, a new login), and a shared connection would keep the old one.
// No bus is started just to ask: an address that would autolaunch one counts as none.
GDBusConnection* connectSessionBus() {
    const char* variable = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string address;
    if (variable && *variable) {
        address = variable;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        // With the error_code overload a path that cannot be examined counts as no socket instead
        // of throwing.
        std::error_code error;
        const auto socket = std::filesystem::path(runtime) / "bus";
        if (!std::filesystem::exists(socket, error)) return nullptr;
        address = "unix:path=" + socket.string();
    } else {
        return nullptr;
    }
    // The message bus flag makes GDBus register with the daemon while connecting, which it needs
    // before method calls are routed. The caller owns the result and ends it with
    // closeConnection(); null means the connection failed.
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

void closeConnection(GDBusConnection* connection) {
    if (!connection) return;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

// A method call answering one value of the given type, or null.
GVariant* call(GDBusConnection* connection, const char* interface, const char* method, GVariant* parameters,
               const char* replyType, std::chrono::milliseconds timeout) {
    // A floating parameters variant is consumed here, so callers build it inline and never release
    // it. A reply of another type than replyType counts as a failure and gives null, which lets
    // callers unpack without checking the type. A non-null reply is theirs to unref.
    GVariant* reply = g_dbus_connection_call_sync(connection, launcherName, launcherPath, interface, method,
                                                  parameters, G_VARIANT_TYPE(replyType),
                                                  G_DBUS_CALL_FLAGS_NONE, milliseconds(timeout), nullptr, nullptr);
    return reply;
}

std::optional<std::string> askSessionBus(std::chrono::milliseconds timeout) {
    GDBusConnection* connection = connectSessionBus();
    if (!connection) return std::nullopt;
    std::optional<std::string> address;
    // Asking starts the launcher through the session bus's activation, as a desktop session does.
    if (GVariant* reply = call(connection, "org.a11y.Bus", "GetAddress", nullptr, "(s)", timeout)) {
        const gchar* value = nullptr;
        // "&s" borrows the string from the reply, so it has to be copied into address before the
        // reply is released.
        g_variant_get(reply, "(&s)", &value);
        if (value && *value) address = value;
        g_variant_unref(reply);
    }
    closeConnection(connection);
    return address;
}

std::optional<std::string> rootWindowProperty() {
    // Without a display (a Wayland session without XWayland, a console) there is no root window.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::nullopt;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        // XCB reports a failed connection through an error object that still has to be
        // disconnected.
        if (connection) xcb_disconnect(connection);
        return std::nullopt;
    }
    std::optional<std::string> address;
    const char* name = "AT_SPI_BUS";
    // The 1 asks only for an existing atom: if no client has ever interned the name, the answer is
    // XCB_ATOM_NONE and the property cannot exist either.
    auto atomCookie = xcb_intern_atom(connection, 1, std::uint16_t(std::strlen(name)), name);
    if (auto* atom = xcb_intern_atom_reply(connection, atomCookie, nullptr)) {
        if (atom->atom != XCB_ATOM_NONE) {
            xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
            // The length is counted in 32-bit units, so up to 4096 bytes are read. The 0 after the
            // connection leaves the property in place for other readers.
            auto cookie =
                xcb_get_property(connection, 0, root, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
            if (auto* property = xcb_get_property_reply(connection, cookie, nullptr)) {
                const int length = xcb_get_property_value_length(property);
                if (length > 0) {
                    // X properties need not end in a zero, so the string is built from the
                    // reported length first; its own terminator then bounds strlen. Seven bytes
                    // "unix:x" plus a zero shrink to six characters.
                    std::string value(static_cast<const char*>(xcb_get_property_value(property)),
                                      std::size_t(length));
                    // The property may carry a terminating zero.
                    value.resize(std::strlen(value.c_str()));
                    if (!value.empty()) address = std::move(value);
                }
                std::free(property);
            }
        }
        std::free(atom);
    }
    xcb_disconnect(connection);
    return address;
}

} // namespace

std::optional<AccessibilityBusLocation> findAccessibilityBus(std::chrono::milliseconds timeout) {
    // An address from the session bus wins even when the other two places name a different one. It
    // is returned without checking that a bus answers there.
    if (auto address = askSessionBus(timeout))
        return AccessibilityBusLocation{*address, AccessibilityBusLocation::Source::sessionBus};
    return announcedAccessibilityBus();
}

std::optional<AccessibilityBusLocation> announcedAccessibilityBus() {
    using Source = AccessibilityBusLocation::Source;
    // When the variable is set, the X server is not contacted at all.
    if (const char* variable = std::getenv("AT_SPI_BUS_ADDRESS"); variable && *variable)
        return AccessibilityBusLocation{variable, Source::environment};
    if (auto address = rootWindowProperty()) return AccessibilityBusLocation{*address, Source::rootWindow};
    return std::nullopt;
}

bool accessibilityBusAnswers(const std::string& address, std::chrono::milliseconds timeout) {
    if (address.empty()) return false;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection) return false;
    // Ping is answered by the daemon itself, so a reply shows more than an open socket. Any reply
    // type is accepted, while an error reply or a timeout gives null and counts as no answer.
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, milliseconds(timeout), nullptr, nullptr);
    const bool answers = reply != nullptr;
    if (reply) g_variant_unref(reply);
    closeConnection(connection);
    return answers;
}

std::optional<bool> accessibilityEnabled(std::chrono::milliseconds timeout) {
    GDBusConnection* connection = connectSessionBus();
    if (!connection) return std::nullopt;
    std::optional<bool> enabled;
    if (GVariant* reply = call(connection, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)", timeout)) {
        GVariant* value = nullptr;
        // Unpacking "v" yields a new reference to the inner value, released separately from the
        // reply.
        g_variant_get(reply, "(v)", &value);
        // A property of another type leaves the result absent rather than false.
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(value);
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
    }
    closeConnection(connection);
    return enabled;
}

// The read-back uses a fresh connection. An absent value equals neither true nor false, so
// switching off also fails when the property cannot be read afterwards.
bool setAccessibilityEnabled(bool enabled, std::chrono::milliseconds timeout) {
    GDBusConnection* connection = connectSessionBus();
    if (!connection) return false;
    GVariant* reply =
        call(connection, "org.freedesktop.DBus.Properties", "Set",
             g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)), "()", timeout);
    if (reply) g_variant_unref(reply);
    closeConnection(connection);
    // The launcher may refuse silently; only the value read back counts.
    return reply && accessibilityEnabled(timeout) == enabled;
}

AccessibilityStatus accessibilityStatus(std::chrono::milliseconds timeout) {
    AccessibilityStatus status;
    // An absent answer leaves both fields false, so switchFound tells a switch that is off from
    // one that could not be read.
    if (auto enabled = accessibilityEnabled(timeout)) {
        status.switchFound = true;
        status.enabled = *enabled;
    }
    status.bus = findAccessibilityBus(timeout);
    // The ping is skipped when no bus was found. The timeout applies to each call separately: with
    // 1500 ms, the switch, the address and the ping can together wait 4500 ms.
    status.busAnswers = status.bus && accessibilityBusAnswers(status.bus->address, timeout);
    return status;
}

} // namespace Platform::Desktop

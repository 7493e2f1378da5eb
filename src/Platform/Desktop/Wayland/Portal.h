#pragma once

#include <QDBusObjectPath>
#include <QString>
#include <QVariant>

// What every xdg-desktop-portal interface shares.
namespace Platform::Desktop::Portal {

inline constexpr const char* path = "/org/freedesktop/portal/desktop";
inline constexpr const char* requestInterface = "org.freedesktop.portal.Request";

// A path or a string, as portals of different ages send handles.
inline QString handleText(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

} // namespace Platform::Desktop::Portal

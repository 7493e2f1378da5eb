/*
 * Probes the X server with a throwaway xcb connection.
 */
#include "Platform/Desktop/Display.h"

#include <xcb/xcb.h>

namespace Platform::Desktop {

bool displayReachable() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = connection && !xcb_connection_has_error(connection);
    // A connection in error must still be freed.
    if (connection) xcb_disconnect(connection);
    return reachable;
}

} // namespace Platform::Desktop

// What a test's stand-in for another program's D-Bus service needs first: a connection of its
// own to the session bus, apart from the process's shared one, so that the code under test
// talks to it as to another program, and its object exported there from introspection XML.
#pragma once

#include <gio/gio.h>

#include <cstdlib>

namespace veydra::test {

// Null with `failure` set when the bus cannot be reached.
inline GDBusConnection* own_session_connection(GError** failure) {
    return g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, failure);
}

// Exports the first interface of `xml` at `path`; its registration id, 0 with `failure` set.
inline guint export_object(GDBusConnection* connection, const char* path, const char* xml,
                           const GDBusInterfaceVTable& vtable, gpointer self, GError** failure) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, failure);
    if (node == nullptr) return 0;
    const guint object = g_dbus_connection_register_object(connection, path, node->interfaces[0],
                                                           &vtable, self, nullptr, failure);
    g_dbus_node_info_unref(node);
    return object;
}

}  // namespace veydra::test

// veydra-desktop-services [--notifications] [--tray-host]
//
// What a desktop session offers the program, on the session bus, for the end-to-end tests:
// a notification service that writes each notification it is asked to show as a JSON line
// on standard output ({"app_name", "summary", "body"}), and a tray host (a
// StatusNotifierWatcher with a host registered). Prints "ready" once its names are owned and
// runs until SIGTERM or SIGINT.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/notifications_interface.hpp"

namespace {

// GDBus checks incoming calls against this description before a handler sees them, so the handlers
// below unpack arguments without testing their number or types.
constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// State shared by the callbacks, each of which gets it as an untyped pointer. It lives on main's
// stack and needs no lock, because the callbacks are dispatched by the one main loop.
struct Services {
    GMainLoop* loop = nullptr;
    guint notifications_shown = 0;
    std::vector<std::string> items;
    int names_wanted = 0;
    int names_owned = 0;
};

// Answers the notification interface by method name. Each branch must complete the invocation
// exactly once, or the caller waits until its call times out.
void on_notifications_call(GDBusConnection*, const char*, const char*, const char*,
                           const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data) {
    auto& services = *static_cast<Services*>(data);
    const std::string_view name = method;
    if (name == "Notify") {
        const char* app_name = nullptr;
        const char* summary = nullptr;
        const char* body = nullptr;
        // The & in the format borrows the strings from `parameters`, so they hold only during this
        // call. A null pointer skips its argument: here the second, the third and the last three.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, nullptr, nullptr, &summary,
                      &body, nullptr, nullptr, nullptr);
        const nlohmann::json line{{"app_name", app_name}, {"summary", summary}, {"body", body}};
        // dump() escapes line breaks, so a body of several lines still makes one line of output.
        // The flush is needed because standard output to a pipe is buffered in blocks. Both come
        // before the reply, so a caller that has its answer can count on the line being written.
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
        // Counting before use makes the first id 1; the notification protocol reserves 0 as no
        // valid id.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u)", ++services.notifications_shown));
    } else if (name == "GetCapabilities") {
        const char* capabilities[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "e2e", "veydra tests", "1", "1.2"));
    } else {
        // CloseNotification ends up here; it declares no result, and null stands for an empty
        // reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

// Records and announces tray items. A host's registration changes nothing and just gets the empty
// reply, since a host is always reported as present.
void on_watcher_call(GDBusConnection* connection, const char* sender, const char* path,
                     const char* interface, const char* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer data) {
    auto& services = *static_cast<Services*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item may give its object path alone; its bus name is then the caller's.
        const std::string item = service[0] == '/' ? std::string(sender) + service : service;
        // A caller ":1.42" that passes "/StatusNotifierItem" is kept as
        // ":1.42/StatusNotifierItem", while a plain bus name is kept as given.
        services.items.push_back(item);
        // No destination means a broadcast to every subscriber. Path and interface are taken from
        // the call, so the signal comes from the object that was called.
        g_dbus_connection_emit_signal(connection, nullptr, path, interface,
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", item.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const char*, const char*, const char*,
                              const char* property, GError**, gpointer data) {
    const auto& services = *static_cast<Services*>(data);
    const std::string_view name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // The remaining declared property is the item list, built anew at each read. Giving the
    // builder its type up front lets an empty list still be a valid "as".
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : services.items) g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
}

// Exports the first interface in `xml`, which must parse. The registration keeps its own reference
// to the interface, so the node can be released at once, but it holds only a pointer to
// `services`.
void export_object(GDBusConnection* connection, const char* xml, const char* path,
                   const GDBusInterfaceVTable& table, Services& services) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_dbus_connection_register_object(connection, path, node->interfaces[0], &table, &services,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
}

void own(const char* name, Services& services) {
    ++services.names_wanted;
    // Without queueing, a name that is already taken is reported through the second callback
    // instead of being waited for.
    g_bus_own_name(
        G_BUS_TYPE_SESSION, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
        +[](GDBusConnection*, const char*, gpointer data) {
            auto& owner = *static_cast<Services*>(data);
            // With both options two names are wanted: the first one acquired gives 1 of 2 and
            // prints nothing, the second gives 2 of 2 and prints "ready". No callback runs before
            // the main loop does, so the wanted count is complete by then.
            if (++owner.names_owned == owner.names_wanted) {
                std::printf("ready\n");
                std::fflush(stdout);
            }
        },
        +[](GDBusConnection*, const char* lost, gpointer data) {
            std::fprintf(stderr, "desktop-services: cannot own %s\n", lost);
            g_main_loop_quit(static_cast<Services*>(data)->loop);
        },
        &services, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    Services services;
    services.loop = g_main_loop_new(nullptr, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "desktop-services: %s\n", error->message);
        return 1;
    }
    static const GDBusInterfaceVTable notifications{on_notifications_call, nullptr, nullptr, {}};
    static const GDBusInterfaceVTable watcher{on_watcher_call, on_watcher_property, nullptr, {}};
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--notifications") {
            // The object is exported before its name is requested, so a client that sees the name
            // finds the object there. Both use the process's shared session connection.
            export_object(bus, veydra::test::notifications_interface_xml,
                          veydra::test::notifications_path, notifications, services);
            own(veydra::test::notifications_name, services);
        } else if (option == "--tray-host") {
            export_object(bus, watcher_xml, "/StatusNotifierWatcher", watcher, services);
            own("org.kde.StatusNotifierWatcher", services);
        } else {
            std::fprintf(stderr, "usage: %s [--notifications] [--tray-host]\n", argv[0]);
            return 2;
        }
    }
    for (const int signal : {SIGTERM, SIGINT}) {
        // GLib runs these as ordinary loop callbacks, not inside the signal handler, so quitting
        // the loop from them is allowed.
        g_unix_signal_add(
            signal,
            +[](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            services.loop);
    }
    g_main_loop_run(services.loop);
    return 0;
}

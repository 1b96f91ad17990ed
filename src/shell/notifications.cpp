/*
 * Sends notifications to the desktop's notification service over D-Bus without blocking the
 * caller. The page's operation and the program's own send meet in call_notify, which packs the
 * parameters; call_service then looks up the session bus, on_bus makes the method call and
 * on_replied reports its outcome. Between these steps the state travels as a heap object in GIO's
 * user data pointer, and each callback takes it back into a unique_ptr, so it is freed on success
 * and failure alike.
 */
#include "shell/notifications.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "bridge/contract.hpp"
#include "config.hpp"
#include "log.hpp"
#include "shell/ui_thread.hpp"

namespace veydra::notifications {
namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";
constexpr std::int32_t default_expiry = -1;  // the service decides how long it shows

using VariantPointer = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// One method call on its way: the session bus is looked up first (GIO connects once per
// process), then the method is called; neither step waits on the UI thread.
struct PendingCall {
    // Borrowed, so it must stay valid until on_bus has run; a string literal does.
    const char* method;
    // Holds a full reference that keeps the parameters alive during the bus lookup.
    VariantPointer parameters;
    bridge::OperationResponder respond;
};

// Takes ownership of `error`, which must not be null. The message belongs to it, so the text is
// copied before the error is freed.
bridge::OperationReply error_reply(GError* error) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(std::move(text));
}

void on_replied(GObject* bus, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<bridge::OperationResponder> respond(
        static_cast<bridge::OperationResponder*>(data));
    GError* error = nullptr;
    // Null is returned exactly when `error` is set, so the one check decides between the two
    // replies.
    GVariant* values = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (values == nullptr) {
        (*respond)(error_reply(error));
        return;
    }
    // The service's return values are not passed on; the page gets null for success.
    g_variant_unref(values);
    (*respond)(bridge::Value(nullptr));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (bus == nullptr) {
        call->respond(error_reply(error));
        return;
    }
    // The message takes its own reference to the parameters, so `call` may be freed on return. The
    // responder is moved into a new heap object for on_replied, which leaves the one in `call`
    // unusable. The -1 selects D-Bus's default timeout, and the null before the flags accepts a
    // reply of any type.
    g_dbus_connection_call(bus, service_name, service_path, service_interface, call->method,
                           call->parameters.get(), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_replied, new bridge::OperationResponder(std::move(call->respond)));
    // Gives back the reference from g_bus_get_finish; the call in progress holds its own.
    g_object_unref(bus);
}

// Takes over a floating `parameters`, as g_variant_new returns it, by sinking it into an owned
// reference.
void call_service(const char* method, GVariant* parameters, bridge::OperationResponder respond) {
    auto* call =
        new PendingCall{method, VariantPointer(g_variant_ref_sink(parameters), g_variant_unref),
                        std::move(respond)};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, call);
}

// The text of `args[key]`: `fallback` when the key is missing and a fallback is given.
std::expected<std::string, std::string> text_argument(const nlohmann::json& args,
                                                      const char* operation, const char* key,
                                                      const char* fallback = nullptr) {
    const auto value = args.find(key);  // end() too when `args` is not an object
    if (value == args.end() && fallback != nullptr) return fallback;
    // The fallback covers only a missing key: `{"title": "A", "body": 5}` is refused although the
    // body may be left out.
    if (value == args.end() || !value->is_string()) {
        return std::unexpected(std::string(operation) + " needs the " + key + " as a string");
    }
    return value->get<std::string>();
}

// A new notification of the program, without icon, actions or hints.
void call_notify(const std::string& title, const std::string& body,
                 bridge::OperationResponder respond) {
    const std::string app_name(config::product_name);
    // The `@` formats take ready-made variants, whose floating references the tuple takes over,
    // while the strings are copied, so `title` and `body` need not outlive this call. The 0 is the
    // id of a notification to replace, meaning none.
    call_service(
        "Notify",
        g_variant_new("(susss@as@a{sv}i)", app_name.c_str(), 0U, "", title.c_str(), body.c_str(),
                      g_variant_new_strv(nullptr, 0),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), default_expiry),
        std::move(respond));
}

// When both arguments are wrong, the title's error is the one reported.
void notify(const nlohmann::json& args, bridge::OperationResponder respond) {
    const auto title = text_argument(args, "notifications.notify", "title");
    const auto body = text_argument(args, "notifications.notify", "body", "");
    if (!title || !body) {
        respond(std::unexpected(title ? body.error() : title.error()));
        return;
    }
    call_notify(*title, *body, std::move(respond));
}

}  // namespace

void send(std::string title, std::string body, Sent sent) {
    shell::post_to_ui(
        [title = std::move(title), body = std::move(body), sent = std::move(sent)]() mutable {
            // The title is copied into the callback because the reply arrives after the posted
            // closure may be gone, and the log line still needs it.
            call_notify(title, body, [title, sent = std::move(sent)](bridge::OperationReply reply) {
                if (sent) {
                    sent(reply ? std::expected<void, std::string>()
                               : std::unexpected(std::move(reply.error())));
                } else if (!reply) {
                    log::get(log::app_target)
                        .warn("Notification \"{}\" not shown: {}", title, reply.error());
                }
            });
        });
}

void add_notification_operations(bridge::Registry& registry) {
    registry.add_operation(contract::operation::notifications_notify,
                           contract::error::notification_failed, notify);
}

}  // namespace veydra::notifications

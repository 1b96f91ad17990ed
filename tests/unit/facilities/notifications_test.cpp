// Desktop notifications, sent to a notification service of the test's own on the session bus.
#include "shell/notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_call.hpp"
#include "support/notifications_interface.hpp"
#include "support/stand_in_service.hpp"

namespace veydra {
namespace {

using nlohmann::json;
using test::call;
using test::make_registry;

using test::notifications_interface_xml;
using test::notifications_name;
using test::notifications_path;

// A notification service on a connection of its own to the session bus. It records every
// call with its arguments in D-Bus text form, numbers notifications from 1 and refuses to
// close one it never showed.
class FakeNotificationService {
  public:
    // Connects and takes the service's name; `error` says why not when that fails or another
    // service holds the name already.
    bool start(std::string& error) {
        GError* failure = nullptr;
        connection_ = test::own_session_connection(&failure);
        if (connection_ == nullptr) return fail(failure, error);

        static const GDBusInterfaceVTable vtable = [] {
            GDBusInterfaceVTable table{};
            table.method_call = on_method_call;
            return table;
        }();
        object_ = test::export_object(connection_, notifications_path, notifications_interface_xml,
                                      vtable, this, &failure);
        if (object_ == 0) return fail(failure, error);

        constexpr guint32 do_not_queue = 4;
        constexpr guint32 primary_owner = 1;
        const guint32 answer =
            bus_call("RequestName", g_variant_new("(su)", notifications_name, do_not_queue));
        if (answer != primary_owner) error = "another notification service runs on this bus";
        return answer == primary_owner;
    }

    ~FakeNotificationService() {
        if (connection_ == nullptr) return;
        // Released before the connection goes, so that the bus forgets the name at once.
        bus_call("ReleaseName", g_variant_new("(s)", notifications_name));
        if (object_ != 0) g_dbus_connection_unregister_object(connection_, object_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }

    const std::vector<std::string>& calls() const { return calls_; }

  private:
    static bool fail(GError* failure, std::string& error) {
        error = failure->message;
        g_error_free(failure);
        return false;
    }

    // Calls the bus itself and returns the first number of its answer, 0 on failure.
    guint32 bus_call(const char* method, GVariant* parameters) {
        GVariant* answer = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            method, parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr);
        if (answer == nullptr) return 0;
        guint32 number = 0;
        g_variant_get(answer, "(u)", &number);
        g_variant_unref(answer);
        return number;
    }

    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer data) {
        auto& self = *static_cast<FakeNotificationService*>(data);
        gchar* printed = g_variant_print(parameters, TRUE);
        self.calls_.push_back(std::string(method) + " " + printed);
        g_free(printed);

        if (std::string_view(method) == "Notify") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++self.shown_));
            return;
        }
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        if (id == 0 || id > self.shown_) {
            const std::string text = "No notification " + std::to_string(id);
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.InvalidArgs", text.c_str());
            return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GDBusConnection* connection_ = nullptr;
    guint object_ = 0;
    guint32 shown_ = 0;
    std::vector<std::string> calls_;
};

// These need a session bus of their own: ctest runs them under dbus-run-session.
class Notifications : public testing::Test {
  protected:
    Notifications() { notifications::add_notification_operations(registry); }

    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "no session bus; ctest runs these under dbus-run-session";
        }
        service = std::make_unique<FakeNotificationService>();
        if (std::string error; !service->start(error)) GTEST_SKIP() << error;
    }

    std::unique_ptr<FakeNotificationService> service;
    bridge::Registry registry = make_registry();
};

TEST_F(Notifications, NotifySendsTitleAndBodyToTheService) {
    EXPECT_EQ(call(registry, "notifications.notify",
                   {{"title", "Veydra"}, {"body", "Tor est prêt — 100 %"}}),
              "null");
    EXPECT_EQ(call(registry, "notifications.notify", {{"title", "Box connected"}}), "null");
    EXPECT_EQ(service->calls(),
              (std::vector<std::string>{
                  "Notify ('Veydra', uint32 0, '', 'Veydra', 'Tor est prêt — 100 %', @as [], "
                  "@a{sv} {}, -1)",
                  "Notify ('Veydra', uint32 0, '', 'Box connected', '', @as [], @a{sv} {}, -1)",
              }));
}

TEST_F(Notifications, MalformedArgumentsReachNoService) {
    const std::array cases{json::object(), json{{"title", 3}},
                           json{{"title", "Veydra"}, {"body", nullptr}}};
    for (const auto& args : cases) {
        EXPECT_TRUE(call(registry, "notifications.notify", args)
                        .starts_with("error: notifications.notify needs the "))
            << args;
    }
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(Notifications, WithoutAServiceTheBusErrorIsTheReply) {
    service.reset();
    const std::string reply = call(registry, "notifications.notify", {{"title", "Veydra"}});
    EXPECT_TRUE(reply.starts_with("error: ")) << reply;
    EXPECT_NE(reply.find(notifications_name), std::string::npos) << reply;
}

// The back end's own notification, sent from a thread of its own as the detector's are; the
// main loop turns until the outcome arrives: "sent", or "error: " and the text.
std::string send_from_thread(std::string title, std::string body = {}) {
    std::optional<std::string> outcome;
    std::thread sender([&] {
        notifications::send(std::move(title), std::move(body),
                            [&](std::expected<void, std::string> sent) {
                                outcome = sent ? "sent" : "error: " + sent.error();
                            });
    });
    sender.join();
    if (!test::iterate_until([&] { return outcome.has_value(); })) return "no outcome";
    return *outcome;
}

TEST_F(Notifications, SentByTheBackEndFromAnyThreadWithTheProgramsName) {
    EXPECT_EQ(send_from_thread("Veydra: box disconnected — your traffic is blocked"), "sent");
    EXPECT_EQ(send_from_thread("Veydra", "Tor est prêt"), "sent");
    EXPECT_EQ(service->calls(),
              (std::vector<std::string>{
                  "Notify ('Veydra', uint32 0, '', 'Veydra: box disconnected — your traffic is "
                  "blocked', '', @as [], @a{sv} {}, -1)",
                  "Notify ('Veydra', uint32 0, '', 'Veydra', 'Tor est prêt', @as [], @a{sv} {}, "
                  "-1)",
              }));
}

TEST_F(Notifications, SentByTheBackEndWithoutAServiceTheBusErrorIsTheOutcome) {
    service.reset();
    const std::string outcome = send_from_thread("Veydra");
    EXPECT_TRUE(outcome.starts_with("error: ")) << outcome;
    EXPECT_NE(outcome.find(notifications_name), std::string::npos) << outcome;
}

}  // namespace
}  // namespace veydra

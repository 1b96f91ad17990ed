#include "tray_host_watch.hpp"

#include <string_view>
#include <utility>

namespace veydra::tray {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

}  // namespace

HostWatch::HostWatch(std::chrono::seconds wait, Callbacks callbacks)
    : wait_(wait), callbacks_(std::move(callbacks)) {
    timer_ = g_timeout_add_seconds(static_cast<guint>(wait_.count()), wait_over, this);
    name_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, watcher_name,
                                   G_BUS_NAME_WATCHER_FLAGS_NONE, watcher_appeared,
                                   watcher_vanished, this, nullptr);
}

HostWatch::~HostWatch() {
    g_bus_unwatch_name(name_watch_);
    forget_watcher();
    if (timer_ != 0) g_source_remove(timer_);
}

void HostWatch::watcher_appeared(GDBusConnection* bus, const char*, const char* owner,
                                 gpointer data) {
    auto* self = static_cast<HostWatch*>(data);
    self->forget_watcher();
    self->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    self->owner_ = owner;
    // Watchers differ in what they announce: a host's registration, its going, or the
    // property's change. Any of them is a reason to ask again.
    self->subscription_ = g_dbus_connection_signal_subscribe(
        bus, owner, nullptr, nullptr, watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        watcher_signal, self, nullptr);
    self->ask_for_host();
}

void HostWatch::watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<HostWatch*>(data);
    self->forget_watcher();
    self->set_host(false);
}

void HostWatch::watcher_signal(GDBusConnection*, const char*, const char*, const char*,
                               const char* member, GVariant*, gpointer data) {
    const std::string_view signal = member;
    if (signal == "StatusNotifierHostRegistered" || signal == "StatusNotifierHostUnregistered" ||
        signal == "PropertiesChanged") {
        static_cast<HostWatch*>(data)->ask_for_host();
    }
}

// A newer question replaces one still unanswered, so an old answer never wins.
void HostWatch::ask_for_host() {
    if (question_ != nullptr) {
        g_cancellable_cancel(question_);
        g_object_unref(question_);
    }
    question_ = g_cancellable_new();
    g_dbus_connection_call(
        bus_, owner_.c_str(), watcher_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, question_, host_answer, this);
}

void HostWatch::host_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply == nullptr) {
        // Cancelled, the watch may be gone; a watcher that cannot answer has no host to offer.
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        if (!cancelled) static_cast<HostWatch*>(data)->set_host(false);
        return;
    }
    GVariant* registered = nullptr;
    g_variant_get(reply, "(v)", &registered);
    const bool present = g_variant_is_of_type(registered, G_VARIANT_TYPE_BOOLEAN) &&
                         g_variant_get_boolean(registered);
    g_variant_unref(registered);
    g_variant_unref(reply);
    static_cast<HostWatch*>(data)->set_host(present);
}

void HostWatch::forget_watcher() {
    if (question_ != nullptr) {
        g_cancellable_cancel(question_);
        g_object_unref(std::exchange(question_, nullptr));
    }
    if (bus_ == nullptr) return;
    g_dbus_connection_signal_unsubscribe(bus_, std::exchange(subscription_, 0));
    g_object_unref(std::exchange(bus_, nullptr));
    owner_.clear();
}

// The wait starts when a host goes, and was running from the start until the first one.
void HostWatch::set_host(bool present) {
    if (present == host_) return;
    host_ = present;
    if (present) {
        if (timer_ != 0) g_source_remove(std::exchange(timer_, 0));
        callbacks_.present();
    } else {
        timer_ = g_timeout_add_seconds(static_cast<guint>(wait_.count()), wait_over, this);
    }
}

gboolean HostWatch::wait_over(gpointer data) {
    auto* self = static_cast<HostWatch*>(data);
    self->timer_ = 0;
    // A copy: the callback may end the watch, and with it the callbacks.
    const auto absent = self->callbacks_.absent;
    absent();
    return G_SOURCE_REMOVE;
}

}  // namespace veydra::tray

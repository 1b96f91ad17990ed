// Whether the desktop has a tray to reach the program from, followed as it comes and goes.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>

namespace veydra::tray {

// How long a program hidden in the tray waits for a tray host before showing its window: at
// login the desktop's panel often comes up a few seconds after the program.
inline constexpr std::chrono::seconds host_wait{10};

// Follows the session's tray host, a StatusNotifierWatcher on the session bus with a host
// registered, without which an item in the tray cannot be reached. It runs on the default
// main context: nothing waits, the callbacks come from the loop.
class HostWatch {
  public:
    struct Callbacks {
        // A host is there: at the start, or back after it went away.
        std::function<void()> present;
        // No host for the whole wait, from the start or since the last one went away. Once per
        // absence; it may end the watch.
        std::function<void()> absent;
    };

    HostWatch(std::chrono::seconds wait, Callbacks callbacks);
    ~HostWatch();
    HostWatch(const HostWatch&) = delete;
    HostWatch& operator=(const HostWatch&) = delete;

  private:
    static void watcher_appeared(GDBusConnection* bus, const char* name, const char* owner,
                                 gpointer self);
    static void watcher_vanished(GDBusConnection* bus, const char* name, gpointer self);
    static void watcher_signal(GDBusConnection* bus, const char* sender, const char* path,
                               const char* interface, const char* member, GVariant* parameters,
                               gpointer self);
    static void host_answer(GObject* bus, GAsyncResult* result, gpointer self);
    static gboolean wait_over(gpointer self);

    void ask_for_host();
    void forget_watcher();
    void set_host(bool present);

    std::chrono::seconds wait_;
    Callbacks callbacks_;
    bool host_ = false;
    guint name_watch_ = 0;
    guint timer_ = 0;  // running while no host is there and the wait is not over
    // The watcher present, its signals followed and its answer awaited.
    GDBusConnection* bus_ = nullptr;
    std::string owner_;
    guint subscription_ = 0;
    GCancellable* question_ = nullptr;
};

}  // namespace veydra::tray

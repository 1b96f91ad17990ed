/*
 * Describes the window's libraries, the display session and two desktop services as text ready for
 * the report. The helpers return an optional or an expected, and the public functions turn a
 * missing value or a failure into words, so that one unanswered question leaves the rest of the
 * report intact. Both service probes go through call, which finds the session bus, bounds the wait
 * and tells an unowned name from other failures.
 */
#include "report/desktop_probe.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

namespace veydra::report {
namespace {

// The library the window module links; its file name ends with the library's own version.
constexpr const char* webkit_soname = "libwebkit2gtk-4.1.so.0";

// How long the bus's services get to answer: a report never waits long on the desktop.
constexpr int bus_timeout_ms = 1000;

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, so an empty DISPLAY is not taken for an X11
    // session.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The version WebKit itself reports, when the window module has mapped it.
std::optional<std::string> loaded_webkit() {
    // RTLD_NOLOAD yields a handle only for a library already in the process; null means not loaded
    // here, not missing from the system.
    void* library = dlopen(webkit_soname, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return std::nullopt;
    using Version = unsigned();
    const auto part = [library](const char* symbol) {
        auto* function = reinterpret_cast<Version*>(dlsym(library, symbol));
        // A symbol that is not found counts as 0: major 2, minor 40 and no micro function would
        // give "2.40.0".
        return function ? function() : 0u;
    };
    auto version = fmt::format("{}.{}.{}", part("webkit_get_major_version"),
                               part("webkit_get_minor_version"), part("webkit_get_micro_version"));
    dlclose(library);  // only the reference RTLD_NOLOAD added
    return version;
}

// The file the dynamic linker would load for WebKit: beside GTK's, in the system's library
// directory.
std::expected<std::string, std::string> installed_webkit() {
    Dl_info gtk{};
    // The address of one GTK function is enough for dladdr to name the file it was loaded from.
    if (dladdr(reinterpret_cast<void*>(&gtk_get_major_version), &gtk) == 0 ||
        gtk.dli_fname == nullptr) {
        return std::unexpected("GTK's directory is unknown");
    }
    std::error_code error;
    // Following the link turns the bare soname into the real file's name, such as
    // libwebkit2gtk-4.1.so.0.1.2. A missing file comes back through `error` instead of as an
    // exception.
    const auto file = std::filesystem::canonical(
        std::filesystem::path(gtk.dli_fname).parent_path() / webkit_soname, error);
    if (error) return std::unexpected(fmt::format("no {} beside GTK", webkit_soname));
    return file.filename().string();
}

// unique_ptr skips its deleter for null, so these three only ever release a real object.
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPointer = std::unique_ptr<GError, ErrorFree>;

struct VariantFree {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPointer = std::unique_ptr<GVariant, VariantFree>;

struct ObjectFree {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using BusPointer = std::unique_ptr<GDBusConnection, ObjectFree>;

// The session bus, when this process has one: never one that GIO would start for it.
std::expected<BusPointer, std::string> session_bus() {
    const auto runtime = environment("XDG_RUNTIME_DIR");
    // An address in the environment or a `bus` entry in the runtime directory is enough. With
    // neither, GIO is not asked at all, as it might then try to launch a bus.
    if (!environment("DBUS_SESSION_BUS_ADDRESS") &&
        !(runtime && std::filesystem::exists(std::filesystem::path(*runtime) / "bus"))) {
        return std::unexpected("unknown: no session bus");
    }
    GError* error = nullptr;
    BusPointer bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        // Frees the error on return, after its message has been copied into the text.
        const ErrorPointer owned(error);
        return std::unexpected(fmt::format("unknown: no session bus ({})", error->message));
    }
    return bus;
}

struct CallFailure {
    bool nobody;  // no process owns the name
    std::string message;
};

// One method call to a service that is already running; none is started for a report.
std::expected<VariantPointer, CallFailure> call(const char* name, const char* path,
                                                const char* interface, const char* method,
                                                GVariant* parameters, const GVariantType* reply) {
    auto bus = session_bus();
    if (!bus) {
        // g_variant_new returns a floating reference that the bus call would have consumed.
        // Returning early, it has to be sunk and released here or it leaks.
        if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
        // Without a bus nothing is known about the name's owner, so `nobody` stays false and the
        // message is shown instead.
        return std::unexpected(CallFailure{false, bus.error()});
    }
    GError* error = nullptr;
    // Blocks the calling thread for up to bus_timeout_ms. GIO checks the answer against `reply`
    // and fails on another type, so callers can unpack it with a fixed format.
    VariantPointer answer(g_dbus_connection_call_sync(
        bus->get(), name, path, interface, method, parameters, reply,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, bus_timeout_ms, nullptr, &error));
    if (answer) return answer;
    const ErrorPointer owned(error);
    const bool nobody = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    return std::unexpected(CallFailure{nobody, fmt::format("no answer: {}", error->message)});
}

}  // namespace

std::string gtk_version() {
    // Asked of the library at run time, so this is the version loaded, not the one compiled
    // against.
    return fmt::format("{}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                       gtk_get_micro_version());
}

std::string webkit_version() {
    if (auto loaded = loaded_webkit()) return *loaded + ", mapped by the window";
    const auto installed = installed_webkit();
    return fmt::format("not loaded (no window made in this process); installed: {}",
                       installed ? *installed : installed.error());
}

SessionEnvironment session_environment() {
    return {.wayland_display = environment("WAYLAND_DISPLAY"),
            .display = environment("DISPLAY"),
            .session_type = environment("XDG_SESSION_TYPE")};
}

std::string describe_session(std::string_view display_type, const SessionEnvironment& env) {
    const auto session_type =
        env.session_type ? fmt::format(", XDG_SESSION_TYPE={}", *env.session_type) : "";
    // An opened display outweighs the environment: GdkX11Display is reported as X11 even when
    // WAYLAND_DISPLAY is set.
    if (display_type == "GdkWaylandDisplay") return "Wayland (the display opened)" + session_type;
    if (display_type == "GdkX11Display") return "X11 (the display opened)" + session_type;
    if (!display_type.empty()) {
        return fmt::format("{} (the display opened){}", display_type, session_type);
    }
    const auto said = [&](std::string_view kind) {
        return fmt::format("{} (from the environment; no display opened){}", kind, session_type);
    };
    // Has to come before the single tests, or the Wayland one would match first and the X11
    // display would go unmentioned.
    if (env.wayland_display && env.display) return said("Wayland, X11 beside it");
    if (env.wayland_display) return said("Wayland");
    if (env.display) return said("X11");
    return "none: neither WAYLAND_DISPLAY nor DISPLAY is set" + session_type;
}

std::string session_from_system() {
    GdkDisplay* display = gdk_display_get_default();
    // Without an open display the empty type name makes describe_session fall back to the
    // environment.
    return describe_session(display ? G_OBJECT_TYPE_NAME(display) : "", session_environment());
}

std::string desktop_from_system() {
    return environment("XDG_CURRENT_DESKTOP").value_or("unknown");
}

std::string tray_host_from_system() {
    const auto answer = call(
        "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"));
    if (!answer) {
        // An unowned name is a definite "absent"; a timeout or a missing bus leaves the question
        // open and is reported in its own words.
        return answer.error().nobody ? "absent: no StatusNotifierWatcher on the session bus"
                                     : answer.error().message;
    }
    GVariant* registered = nullptr;
    // Unpacking "(v)" hands over a new reference to the inner value, which `owned` releases.
    g_variant_get(answer->get(), "(v)", &registered);
    const VariantPointer owned(registered);
    // The reply type fixes only the outer variant, so the inner type is checked before it is read;
    // anything but a boolean counts as no host.
    const bool present = g_variant_is_of_type(registered, G_VARIANT_TYPE_BOOLEAN) &&
                         g_variant_get_boolean(registered);
    return present ? "present" : "absent: a StatusNotifierWatcher without a tray host";
}

std::string notification_server_from_system() {
    const auto answer = call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "GetServerInformation", nullptr,
                             G_VARIANT_TYPE("(ssss)"));
    if (!answer) {
        return answer.error().nobody ? "none running (none is started for a report)"
                                     : answer.error().message;
    }
    const gchar* name = nullptr;
    const gchar* vendor = nullptr;
    const gchar* version = nullptr;
    const gchar* protocol = nullptr;
    // The "&s" strings point into `answer`: they must not be freed, and are valid only while it
    // lives.
    g_variant_get(answer->get(), "(&s&s&s&s)", &name, &vendor, &version, &protocol);
    return fmt::format("{} {} ({}), protocol {}", name, version, vendor, protocol);
}

}  // namespace veydra::report

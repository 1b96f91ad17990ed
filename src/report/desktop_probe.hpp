// What a problem report tells of the desktop and of the libraries that draw the window. It
// neither opens a display nor loads WebKit, and starts no service on the session bus: a
// report from the command line works without any of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veydra::report {

// The GTK library in use.
std::string gtk_version();

// The WebKitGTK library in use, read from the library itself when the window module has
// mapped it; else said to be not loaded, with the file the system would load, whose name
// carries the library's own version.
std::string webkit_version();

// Where the session's displays are said to be.
struct SessionEnvironment {
    std::optional<std::string> wayland_display;
    std::optional<std::string> display;
    std::optional<std::string> session_type;  // XDG_SESSION_TYPE
};

SessionEnvironment session_environment();

// Wayland or X11: from the display the program opened (its GDK type name, empty when none is
// open), else from the environment.
std::string describe_session(std::string_view display_type, const SessionEnvironment& env);

// The session as the program sees it now.
std::string session_from_system();

// XDG_CURRENT_DESKTOP, or "unknown".
std::string desktop_from_system();

// Whether the session bus has a StatusNotifierWatcher with a tray host registered.
std::string tray_host_from_system();

// The notification service's own account of itself (GetServerInformation).
std::string notification_server_from_system();

}  // namespace veydra::report

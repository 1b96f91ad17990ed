// How the report names the session: from the display the program opened, else from the
// environment.
#include "report/desktop_probe.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace veydra::report {
namespace {

// The type of the opened display decides when there is one. In the X11 case WAYLAND_DISPLAY is set
// too, yet the answer is X11.
TEST(ReportSession, NamesTheOpenedDisplayElseWhatTheEnvironmentSays) {
    struct Case {
        std::string_view name;
        // Empty when no display was opened; the environment is consulted only then.
        std::string_view display_type;
        SessionEnvironment env;
        std::string_view said;
    };
    // An unknown display type is given by its own name. Without a display, Wayland comes first
    // when both variables are set. XDG_SESSION_TYPE is added at the end if it has a value, but
    // does not choose the answer: "tty" with no display variable still gives "none".
    const std::array cases{
        Case{"Wayland opened",
             "GdkWaylandDisplay",
             {.wayland_display = "wayland-1", .display = ":0", .session_type = "wayland"},
             "Wayland (the display opened), XDG_SESSION_TYPE=wayland"},
        Case{"X11 opened",
             "GdkX11Display",
             {.wayland_display = "wayland-1", .display = ":0", .session_type = {}},
             "X11 (the display opened)"},
        Case{
            "another backend", "GdkBroadwayDisplay", {}, "GdkBroadwayDisplay (the display opened)"},
        Case{"Wayland said",
             "",
             {.wayland_display = "wayland-0", .display = {}, .session_type = {}},
             "Wayland (from the environment; no display opened)"},
        Case{"X11 said",
             "",
             {.wayland_display = {}, .display = ":1", .session_type = "x11"},
             "X11 (from the environment; no display opened), XDG_SESSION_TYPE=x11"},
        Case{"both said",
             "",
             {.wayland_display = "wayland-0", .display = ":1", .session_type = {}},
             "Wayland, X11 beside it (from the environment; no display opened)"},
        Case{"nothing",
             "",
             {.wayland_display = {}, .display = {}, .session_type = "tty"},
             "none: neither WAYLAND_DISPLAY nor DISPLAY is set, XDG_SESSION_TYPE=tty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe_session(c.display_type, c.env), c.said);
    }
}

// A process that made no window has not mapped WebKit, and the report does not map it either.
TEST(ReportWebKit, IsNotLoadedToBeNamed) {
    const auto said = webkit_version();
    // Only the start is compared, because the installed version differs between machines.
    EXPECT_TRUE(said.starts_with("not loaded (no window made in this process); installed: "))
        << said;
    // RTLD_NOLOAD returns a handle only if the library is already in the process and never loads
    // it, so the check does not disturb what it measures. It has to follow the webkit_version()
    // call, and it holds only while nothing else in the test program brings WebKit in.
    EXPECT_EQ(dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace veydra::report

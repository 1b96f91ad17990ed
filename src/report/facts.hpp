// What a problem report says, gathered before it is written: plain values, so that the
// report's text is a pure function of them (report/sections.hpp).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "firewall_report.hpp"
#include "state.hpp"

namespace veydra::report {

using WallClock = std::chrono::system_clock;

struct ProgramFacts {
    std::string version;
    bool self_update = true;      // a build setting
    std::string update_endpoint;  // where the self-update asks
    bool automation = false;      // built with WebDriver's --automation
    std::string program_file;     // the file the program runs from
};

struct SystemFacts {
    std::string os;      // the os-release file's PRETTY_NAME
    std::string kernel;  // uname: system, release, version, machine
    std::string gtk;     // the GTK library in use
    std::string webkit;  // the WebKitGTK library in use, or why none is
};

struct DesktopFacts {
    std::string session;              // Wayland or X11, and how that is known
    std::string desktop;              // XDG_CURRENT_DESKTOP
    std::string tray_host;            // whether a tray host is registered
    std::string notification_server;  // its name, version and vendor, or why none answered
};

struct TimedText {
    WallClock::time_point at;
    std::string text;
};

// The box as the status stream shows it.
struct BoxFacts {
    bool connected = false;
    std::string stream;  // the stream's state, in words
    std::optional<BoxStatus> last_status;
    WallClock::time_point last_status_at{};
    std::vector<TimedText> errors;  // the stream's latest, oldest first
};

// The way to 192.168.100.1, as the kernel's routing table gives it.
struct Route {
    std::string interface;
    std::optional<std::string> gateway;  // none: the box's network is on the interface itself
    std::optional<std::string> source;   // this computer's address on that way
    std::string carrier{};               // "up", "down", or why it is not known
    std::string operstate{};             // the interface's operational state
};

struct KillSwitchFacts {
    // What the firewall holds of the switch's rules, or why it could not be read.
    std::expected<firewall::RulesState, std::string> rules =
        std::unexpected(std::string("not read"));
    std::optional<int> owner;  // the process the lock file names, when it still runs
    bool owner_is_reporter = false;
    bool lock_file = false;
    // The switch as the running program holds it; none in a report from the command line.
    std::optional<std::string> held;
};

struct UpdateFacts {
    std::optional<TimedText> last_check;
    std::string without_check = "none since the program started";  // said when there is none
};

struct Facts {
    WallClock::time_point made_at;
    std::string made_by;  // "the running program (process 123)" or "veydra-app --report ..."
    ProgramFacts program;
    SystemFacts system;
    DesktopFacts desktop;
    BoxFacts box;
    std::expected<Route, std::string> route = std::unexpected(std::string("not looked up"));
    KillSwitchFacts kill_switch;
    UpdateFacts update;
    std::vector<std::string> recent_lines;  // the log's, oldest first
};

}  // namespace veydra::report

// What a problem report tells of the computer: its system, and the way to the box. Reading
// only: nothing here changes the machine or sends a packet.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "process.hpp"
#include "report/facts.hpp"

namespace veydra::report {

// The system's name from an os-release file's text: PRETTY_NAME, else NAME and VERSION,
// else "unknown". Values may be quoted, with backslash escapes.
std::string os_name(std::string_view os_release);

// /etc/os-release, else /usr/lib/os-release.
std::string os_from_system();

// The kernel as uname gives it: system, release, version and machine (not the host's name).
std::string kernel_from_system();

// The route to 192.168.100.1 from the output of `ip -j route get 192.168.100.1`, without its
// link's carrier; fails with why there is none.
std::expected<Route, std::string> read_route(std::string_view ip_output);

// Asks the kernel through `ip` (a lookup of its routing table: nothing is sent), then reads
// the carrier and the operational state of the route's interface under `net` (sysfs).
std::expected<Route, std::string> route_from_system(
    const process::ProcessRunner& runner, const std::filesystem::path& net = "/sys/class/net");

}  // namespace veydra::report

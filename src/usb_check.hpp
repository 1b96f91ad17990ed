// The USB link check: whether the host's routing table has a route to the box's network,
// 192.168.100.0/24. It never talks to the box.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "process.hpp"

namespace veydra::usb_check {

// The reply of `check_usb_interface`. When a route is found the two texts are fixed ("usb0",
// "192.168.100.x"): neither the interface carrying the route nor the host's address on it is
// looked up.
struct UsbCheckResult {
    std::string platform;
    bool interface_found = false;
    std::optional<std::string> interface_name;
    std::optional<std::string> ip_address;
    std::optional<std::string> error;

    bool operator==(const UsbCheckResult&) const = default;
};

// The result as a JSON object, members in declaration order, absent texts as null.
nlohmann::ordered_json to_json(const UsbCheckResult& result);

// Reads the output of `ip route show`: found at the first line that mentions
// "192.168.100.0/24" or "192.168.100.1" anywhere (a plain substring test, so
// 192.168.100.10 counts too).
UsbCheckResult check_routing_table(std::string_view routes);

// Runs `ip route show` and checks its output; its exit status and standard error are not
// looked at. Fails with "Failed to run ip route: {}" when the tool cannot be started.
std::expected<UsbCheckResult, std::string> check_linux(const process::ProcessRunner& runner);

}  // namespace veydra::usb_check

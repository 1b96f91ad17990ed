#include "usb_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ranges>

namespace veydra::usb_check {
namespace {

constexpr std::array<std::string_view, 2> ip_route_show{"route", "show"};
constexpr std::array<std::string_view, 2> box_network_marks{"192.168.100.0/24", "192.168.100.1"};

bool names_box_network(std::string_view line) {
    return std::ranges::any_of(box_network_marks,
                               [line](std::string_view mark) { return line.contains(mark); });
}

UsbCheckResult found() {
    return {.platform = "linux",
            .interface_found = true,
            .interface_name = "usb0",
            .ip_address = "192.168.100.x",
            .error = std::nullopt};
}

UsbCheckResult not_found() {
    return {.platform = "linux",
            .interface_found = false,
            .interface_name = std::nullopt,
            .ip_address = std::nullopt,
            .error = "No route to 192.168.100.0/24 found."};
}

}  // namespace

nlohmann::ordered_json to_json(const UsbCheckResult& result) {
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    return {{"platform", result.platform},
            {"interface_found", result.interface_found},
            {"interface_name", text_or_null(result.interface_name)},
            {"ip_address", text_or_null(result.ip_address)},
            {"error", text_or_null(result.error)}};
}

// The output is searched as bytes. Decoding it as UTF-8 first, with U+FFFD for invalid
// sequences, would not change the answer: such decoding keeps every ASCII byte as it is and
// never folds one into a replacement, and both marks and the line feed are ASCII. A carriage
// return before a line feed cannot take part in a match either.
UsbCheckResult check_routing_table(std::string_view routes) {
    for (const auto line : routes | std::views::split('\n')) {
        if (names_box_network(std::string_view(line.begin(), line.end()))) return found();
    }
    return not_found();
}

std::expected<UsbCheckResult, std::string> check_linux(const process::ProcessRunner& runner) {
    const auto routes = runner.run("ip", ip_route_show);
    if (!routes) return std::unexpected(fmt::format("Failed to run ip route: {}", routes.error()));
    return check_routing_table(routes->output);
}

}  // namespace veydra::usb_check

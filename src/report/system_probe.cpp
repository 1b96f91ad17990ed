/*
 * Finds out the system's name, its kernel and the route to the box, and turns each into text for
 * the report. Parsing is kept apart from reading: os_name and read_route work on text alone, while
 * os_from_system and route_from_system fetch that text and pass it on. For the route, the output
 * of ip is parsed first, because the interface it names decides which sysfs entries are read next.
 * Most failures become a readable reason in place of the value.
 */
#include "report/system_probe.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <array>
#include <fstream>
#include <map>
#include <ranges>
#include <sstream>

#include "json_text.hpp"

namespace veydra::report {
namespace {

constexpr std::string_view box = "192.168.100.1";

// An os-release value: quotes taken off, backslash escapes read.
std::string unquoted(std::string_view value) {
    // Text without a matching pair of quotes is returned as it is, backslashes included; a lone
    // quote character is too short to be a pair.
    if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') ||
        value.back() != value.front()) {
        return std::string(value);
    }
    std::string out;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // The bound keeps the closing quote from being taken as the escaped character. The value
        // "a\"b" has 6 characters: at i = 2 the backslash is skipped, and the quote at 3 is kept,
        // giving a"b.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

// A file that cannot be opened gives an empty string, which os_name turns into "unknown".
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The first line of a sysfs attribute, or why it cannot be read.
std::string attribute(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string value;
    // Opening can succeed and the read still fail: the kernel refuses to read carrier while the
    // interface is administratively down.
    if (!file || !std::getline(file, value)) return "unknown (not readable)";
    return value;
}

std::string carrier_text(std::string_view value) {
    if (value == "1") return "up";
    if (value == "0") return "down";
    return std::string(value);
}

}  // namespace

std::string os_name(std::string_view os_release) {
    std::map<std::string, std::string, std::less<>> values;
    for (const auto part : std::views::split(os_release, '\n')) {
        const std::string_view line(part.begin(), part.end());
        const auto equals = line.find('=');
        if (line.starts_with('#') || equals == std::string_view::npos) continue;
        // The line is cut at its first '=', so a value may hold more of them. emplace keeps the
        // first of two equal keys.
        values.emplace(line.substr(0, equals), unquoted(line.substr(equals + 1)));
    }
    if (const auto pretty = values.find("PRETTY_NAME"); pretty != values.end()) {
        return pretty->second;
    }
    const auto name = values.find("NAME");
    if (name == values.end()) return "unknown";
    const auto version = values.find("VERSION");
    return version == values.end() ? name->second : name->second + " " + version->second;
}

std::string os_from_system() {
    for (const auto* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        // The first file that exists decides, even if it yields only "unknown".
        if (std::filesystem::exists(path)) return os_name(read_file(path));
    }
    return "unknown (no os-release file)";
}

std::string kernel_from_system() {
    utsname names{};
    if (::uname(&names) != 0) return "unknown";
    return fmt::format("{} {} {} {}", names.sysname, names.release, names.version, names.machine);
}

std::expected<Route, std::string> read_route(std::string_view ip_output) {
    nlohmann::json routes;
    // Text that does not parse as JSON is treated as the answer that there is no route.
    try {
        routes = read_json_text(ip_output);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected("none: the kernel has no route to the box's network");
    }
    const auto text = [](const nlohmann::json& route,
                         const char* key) -> std::optional<std::string> {
        const auto found = route.find(key);
        if (found == route.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    // The order matters: routes[0] may be looked at only once the array is known to have an
    // element.
    if (!routes.is_array() || routes.empty() || !routes[0].is_object()) {
        return std::unexpected("none: the kernel has no route to the box's network");
    }
    const auto& route = routes[0];
    // ip leaves the type out for an ordinary unicast route. Others are named, so an "unreachable"
    // route ends below as "none usable", as does a route without a device.
    const auto type = text(route, "type").value_or("unicast");
    const auto device = text(route, "dev");
    if (type != "unicast" || !device) {
        return std::unexpected(fmt::format("none usable: the kernel's route is of type {}", type));
    }
    return Route{.interface = *device,
                 .gateway = text(route, "gateway"),
                 .source = text(route, "prefsrc"),
                 .carrier = {},
                 .operstate = {}};
}

std::expected<Route, std::string> route_from_system(const process::ProcessRunner& runner,
                                                    const std::filesystem::path& net) {
    constexpr std::array<std::string_view, 4> args{"-j", "route", "get", box};
    const auto ran = runner.run("ip", args);
    // "unknown" means that ip could not be asked, unlike the "none" texts of read_route, which are
    // about the route itself.
    if (!ran) return std::unexpected(fmt::format("unknown: cannot run ip: {}", ran.error()));
    auto route = read_route(ran->output);
    if (!route) return route;
    // A name from the kernel, yet kept to one directory entry.
    if (route->interface.contains('/') || route->interface.starts_with('.')) {
        // Only the link's state is given up; the interface, gateway and source from ip are still
        // reported.
        route->carrier = route->operstate = "unknown (unexpected interface name)";
        return route;
    }
    // For eth0 this reads eth0/carrier under net, where "1" becomes "up"; an unreadable attribute
    // keeps its explanation as the value.
    route->carrier = carrier_text(attribute(net / route->interface / "carrier"));
    route->operstate = attribute(net / route->interface / "operstate");
    return route;
}

}  // namespace veydra::report

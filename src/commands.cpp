#include "commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "log.hpp"
#include "usb_check.hpp"

namespace veydra::commands {
namespace {

using bridge::Answered;
using bridge::ArgSpec;
using bridge::ArgType;
using bridge::Arguments;
using bridge::CommandSpec;
using bridge::Reply;
using bridge::Value;
using nlohmann::json;

constexpr std::array<ArgSpec, 0> no_args{};
constexpr std::array wifi_args{ArgSpec{"ssid", ArgType::text}, ArgSpec{"password", ArgType::text}};
constexpr std::array bridges_args{ArgSpec{"bridges", ArgType::text},
                                  ArgSpec{"skip", ArgType::flag}};
constexpr std::array tier_args{ArgSpec{"tier", ArgType::byte},
                               ArgSpec{"account", ArgType::optional_text}};
constexpr std::array language_args{ArgSpec{"locale", ArgType::text}};

constexpr std::array table{
    CommandSpec{"check_usb_interface", no_args, Answered::background},
    CommandSpec{"get_status", no_args, Answered::background},
    CommandSpec{"is_box_connected", no_args, Answered::background},
    CommandSpec{"pause_box", no_args, Answered::background},
    CommandSpec{"resume_box", no_args, Answered::background},
    CommandSpec{"reboot_box", no_args, Answered::background},
    CommandSpec{"tor_new_identity", no_args, Answered::background},
    CommandSpec{"get_logs", no_args, Answered::background},
    CommandSpec{"scan_wifi", no_args, Answered::background},
    CommandSpec{"setup_wifi", wifi_args, Answered::background},
    CommandSpec{"setup_bridges", bridges_args, Answered::background},
    CommandSpec{"setup_tier", tier_args, Answered::background},
    CommandSpec{"pi_update_check", no_args, Answered::background},
    CommandSpec{"pi_update_apply", no_args, Answered::background},
    CommandSpec{"pi_update_status", no_args, Answered::background},
    // Relabels the tray, which lives on the UI thread.
    CommandSpec{"set_language", language_args, Answered::at_once},
    CommandSpec{"check_for_updates", no_args, Answered::background},
    // The helper may wait on a password prompt: never on the UI thread.
    CommandSpec{"enable_kill_switch", no_args, Answered::background},
    CommandSpec{"disable_kill_switch", no_args, Answered::background},
    // The state as last read from the firewall, kept up to date while the switch is on.
    CommandSpec{"is_kill_switch_enabled", no_args, Answered::at_once},
    CommandSpec{"get_kill_switch_state", no_args, Answered::at_once},
};

spdlog::logger& logger() {
    return log::get(log::commands_target);
}

// A reply for the page: the box's JSON as it was read (members sorted by name), or the
// error text unchanged.
template <class T>
Reply relay(std::expected<T, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return Value(*result);
}

Reply post_empty(const api::ApiClient& api, std::string_view path) {
    return relay(api.post(path, json::object()));
}

std::string_view text_member(const json& element, std::string_view key) {
    if (!element.is_object()) return {};
    const auto found = element.find(key);
    return found != element.end() && found->is_string()
               ? std::string_view(found->get_ref<const std::string&>())
               : std::string_view();
}

std::uint8_t signal_member(const json& element) {
    if (!element.is_object()) return 0;
    const auto found = element.find("signal");
    if (found == element.end() || !found->is_number_unsigned()) return 0;
    return static_cast<std::uint8_t>(found->get<std::uint64_t>());
}

Reply scan_wifi(const api::ApiClient& api) {
    logger().info("scan_wifi requested");
    const auto reply = api.get("/api/wifi/scan");
    if (!reply) return std::unexpected(reply.error());
    const auto networks = read_networks(*reply);
    if (!networks) return std::unexpected(networks.error());
    Value list = Value::array();
    for (const auto& network : *networks) list.push_back(to_json(network));
    return list;
}

Reply setup_wifi(const api::ApiClient& api, const Arguments& args) {
    const auto& ssid = args.text("ssid");
    logger().info("setup_wifi: ssid={}", ssid);  // never the password
    return relay(api.post("/api/wifi", {{"ssid", ssid}, {"password", args.text("password")}}));
}

Reply setup_bridges(const api::ApiClient& api, const Arguments& args) {
    const auto& bridges = args.text("bridges");
    const bool skip = args.flag("skip");
    logger().info("setup_bridges: skip={}, bridges_len={}", skip, bridges.size());
    return relay(api.post("/api/bridges", {{"bridges", bridges}, {"skip", skip}}));
}

Reply setup_tier(const api::ApiClient& api, const Arguments& args) {
    const auto tier = args.byte("tier");
    const auto& account = args.optional_text("account");
    logger().info("setup_tier: tier={}, account={}", tier, debug_form(account));
    return relay(
        api.post("/api/setup", {{"tier", tier}, {"account", account ? json(*account) : json()}}));
}

Reply get_status(const SharedDetectorState& state) {
    const auto status = state.read([](const DetectorState& s) { return s.last_status; });
    if (!status) return std::unexpected("Box non connectée");
    return to_json(*status);
}

// The switch's changes answer null, or the firewall's refusal.
Reply as_reply(const std::expected<void, std::string>& changed) {
    if (!changed) return std::unexpected(changed.error());
    return Value();
}

}  // namespace

std::span<const CommandSpec> command_table() {
    return table;
}

std::optional<CommandSpec> find_spec(std::string_view name) {
    const auto found = std::ranges::find(table, name, &CommandSpec::name);
    if (found == table.end()) return std::nullopt;
    return *found;
}

void register_commands(bridge::Registry& registry, Inputs inputs) {
    const auto add = [&](std::string_view name, bridge::CommandHandler handler) {
        registry.add_command(*find_spec(name), std::move(handler));
    };
    const auto& api = inputs.api;
    const auto& state = inputs.state;
    const auto& runner = inputs.runner;

    add("get_status", [state](const Arguments&) { return get_status(*state); });
    add("is_box_connected", [state](const Arguments&) -> Reply {
        return state->read([](const DetectorState& s) { return Value(s.connected); });
    });
    add("pause_box", [api](const Arguments&) {
        logger().info("pause_box requested");
        return post_empty(api, "/api/pause");
    });
    add("resume_box", [api](const Arguments&) {
        logger().info("resume_box requested");
        return post_empty(api, "/api/resume");
    });
    add("reboot_box", [api](const Arguments&) { return post_empty(api, "/api/reboot"); });
    add("tor_new_identity",
        [api](const Arguments&) { return post_empty(api, "/api/tor/new-identity"); });
    add("get_logs", [api](const Arguments&) { return relay(api.get_string_list("/api/logs")); });
    add("scan_wifi", [api](const Arguments&) { return scan_wifi(api); });
    add("setup_wifi", [api](const Arguments& args) { return setup_wifi(api, args); });
    add("setup_bridges", [api](const Arguments& args) { return setup_bridges(api, args); });
    add("setup_tier", [api](const Arguments& args) { return setup_tier(api, args); });
    add("pi_update_check", [api](const Arguments&) {
        logger().info("pi_update_check requested");
        return relay(api.get("/api/update/check"));
    });
    add("pi_update_apply", [api](const Arguments&) {
        logger().info("pi_update_apply requested");
        return post_empty(api, "/api/update/apply");
    });
    add("pi_update_status",
        [api](const Arguments&) { return relay(api.get("/api/update/status")); });
    add("check_usb_interface", [&runner](const Arguments&) -> Reply {
        const auto result = usb_check::check_linux(runner);
        if (!result) return std::unexpected(result.error());
        return usb_check::to_json(*result);
    });
    auto& kill_switch = inputs.kill_switch;
    add("enable_kill_switch",
        [&kill_switch](const Arguments&) { return as_reply(kill_switch.enable()); });
    add("disable_kill_switch",
        [&kill_switch](const Arguments&) { return as_reply(kill_switch.disable()); });
    add("is_kill_switch_enabled",
        [&kill_switch](const Arguments&) -> Reply { return Value(kill_switch.is_enabled()); });
    add("get_kill_switch_state", [&kill_switch](const Arguments&) -> Reply {
        return killswitch::to_json(kill_switch.state());
    });
}

std::expected<std::vector<WifiNetwork>, std::string> read_networks(const json& reply) {
    const auto found = reply.is_object() ? reply.find("networks") : reply.end();
    if (!reply.is_object() || found == reply.end()) {
        return std::unexpected("Missing 'networks' field in response");
    }
    if (!found->is_array()) return std::unexpected("'networks' is not an array");
    std::vector<WifiNetwork> networks;
    networks.reserve(found->size());
    for (const auto& element : *found) {
        networks.push_back({
            .ssid = std::string(text_member(element, "ssid")),
            .signal = signal_member(element),
            .security = std::string(text_member(element, "security")),
        });
    }
    return networks;
}

nlohmann::ordered_json to_json(const WifiNetwork& network) {
    return {{"ssid", network.ssid}, {"signal", network.signal}, {"security", network.security}};
}

std::string debug_form(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string quoted = "Some(\"";
    for (const char c : *text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\0':
                quoted += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + "\")";
}

}  // namespace veydra::commands

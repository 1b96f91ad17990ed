/*
 * Answers the page's commands by connecting each one to the box's HTTP API, the detector's shared
 * state, the USB check or the kill switch. A constant table pairs every command of the contract
 * with its arguments and the way it is answered, and register_commands looks up a row there for
 * each handler it adds. Handlers that talk to the box pass its JSON or the client's failure on
 * through relay, while the Wi-Fi scan is first reduced to known fields. Private values are noted
 * in the shared SeenValues as they pass through.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "log.hpp"
#include "usb_check.hpp"

namespace veydra::commands {
namespace {

using bridge::Answered;
using bridge::Arguments;
using bridge::CommandSpec;
using bridge::Failure;
using bridge::Reply;
using bridge::Value;
using nlohmann::json;

namespace command = contract::command;
namespace error = contract::error;

// A row holds views of the contract's name and argument list, not copies, so it relies on those
// constants lasting as long as the table.
constexpr CommandSpec spec(const contract::Command& command, Answered answered) {
    return {command.name, command.args, answered};
}

// A command new to the contract needs a row here: a lacking, surplus or repeated row fails the
// static_assert below. Choose at_once only for a handler that cannot block, since it runs on the
// UI thread.
constexpr std::array table{
    spec(command::check_usb_interface, Answered::background),
    spec(command::get_status, Answered::background),
    spec(command::is_box_connected, Answered::background),
    spec(command::pause_box, Answered::background),
    spec(command::resume_box, Answered::background),
    spec(command::reboot_box, Answered::background),
    spec(command::tor_new_identity, Answered::background),
    spec(command::get_logs, Answered::background),
    spec(command::scan_wifi, Answered::background),
    spec(command::setup_wifi, Answered::background),
    spec(command::setup_bridges, Answered::background),
    spec(command::setup_tier, Answered::background),
    spec(command::pi_update_check, Answered::background),
    spec(command::pi_update_apply, Answered::background),
    spec(command::pi_update_status, Answered::background),
    // Relabels the tray, which lives on the UI thread.
    spec(command::set_language, Answered::at_once),
    spec(command::check_for_updates, Answered::background),
    // The helper may wait on a password prompt: never on the UI thread.
    spec(command::enable_kill_switch, Answered::background),
    spec(command::disable_kill_switch, Answered::background),
    // The state as last read from the firewall, kept up to date while the switch is on.
    spec(command::is_kill_switch_enabled, Answered::at_once),
    spec(command::get_kill_switch_state, Answered::at_once),
    // Reads the firewall and asks the desktop: never on the UI thread.
    spec(command::get_report, Answered::background),
};
// The page calls every command of the contract and no other.
static_assert(std::ranges::is_permutation(table, contract::commands, {}, &CommandSpec::name,
                                          &contract::Command::name));

spdlog::logger& logger() {
    return log::get(log::commands_target);
}

// A reply for the page: the box's JSON as it was read (members sorted by name), or the
// client's failure unchanged.
template <class T>
Reply relay(std::expected<T, Failure> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    // Converts from sorted JSON, or from a list of strings, to the ordered type; the members keep
    // the sorted order they already have.
    return Value(*result);
}

// For box actions without parameters: the body is an empty JSON object, not an empty body.
Reply post_empty(const api::ApiClient& api, std::string_view path) {
    return relay(api.post(path, json::object()));
}

// The view points into the element's own string, so it is valid only while that JSON lives;
// read_networks copies it at once. A missing key, a value that is no string and an element that is
// no object all give an empty view.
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
    // Parsed JSON integers without a minus sign count as unsigned, so 70 passes, while -60, 72.5
    // and "70" all give 0.
    if (found == element.end() || !found->is_number_unsigned()) return 0;
    return static_cast<std::uint8_t>(found->get<std::uint64_t>());
}

Reply scan_wifi(const api::ApiClient& api, report::SeenValues& seen) {
    logger().info("scan_wifi requested");
    const auto reply = api.get("/api/wifi/scan");
    if (!reply) return std::unexpected(reply.error());
    // A reply that arrived but has no usable list gets its own code, box_reply_invalid; a failed
    // request keeps the client's failure.
    const auto networks = read_networks(*reply);
    if (!networks) {
        return std::unexpected(Failure{.code = error::box_reply_invalid, .text = networks.error()});
    }
    // Starts as an explicit array so that a scan without networks answers [] and not null.
    Value list = Value::array();
    for (const auto& network : *networks) {
        // Names of networks nearby are noted as well, not just the one the person picks.
        seen.ssid(network.ssid);
        list.push_back(to_json(network));
    }
    return list;
}

Reply setup_wifi(const api::ApiClient& api, const Arguments& args, report::SeenValues& seen) {
    const auto& ssid = args.text("ssid");
    // Both values are noted before the request goes out, so they are known to the report even if
    // the box refuses them or cannot be reached.
    seen.ssid(ssid);
    seen.password(args.text("password"));
    // The SSID is the person's own network: below the default level; the password never.
    logger().info("setup_wifi requested");
    logger().debug("setup_wifi: ssid={}", ssid);
    return relay(api.post("/api/wifi", {{"ssid", ssid}, {"password", args.text("password")}}));
}

Reply setup_bridges(const api::ApiClient& api, const Arguments& args, report::SeenValues& seen) {
    const auto& bridges = args.text("bridges");
    const bool skip = args.flag("skip");
    seen.bridges(bridges);
    // Logs the length in bytes in place of the bridge lines themselves.
    logger().info("setup_bridges: skip={}, bridges_len={}", skip, bridges.size());
    return relay(api.post("/api/bridges", {{"bridges", bridges}, {"skip", skip}}));
}

Reply setup_tier(const api::ApiClient& api, const Arguments& args, report::SeenValues& seen) {
    const auto tier = args.byte("tier");
    const auto& account = args.optional_text("account");
    // Without an account there is nothing to note, but the request below still carries the member,
    // as null: tier 1 alone is sent as {"account":null,"tier":1}.
    if (account) seen.account(*account);
    logger().info("setup_tier: tier={}, account={}", tier, debug_form(account));
    return relay(
        api.post("/api/setup", {{"tier", tier}, {"account", account ? json(*account) : json()}}));
}

Reply get_status(const SharedDetectorState& state) {
    // Takes a copy of the last status and goes by that alone, not by the connected flag. Between
    // the stream's opening and its first status event this therefore fails while is_box_connected
    // already answers true.
    const auto status = state.read([](const DetectorState& s) { return s.last_status; });
    if (!status) {
        return std::unexpected(
            Failure{.code = error::box_not_connected, .text = "Box non connectée"});
    }
    return to_json(*status);
}

// The switch's changes answer null, or the firewall's refusal.
Reply as_reply(const std::expected<void, Failure>& changed) {
    if (!changed) return std::unexpected(changed.error());
    return Value();
}

}  // namespace

std::span<const CommandSpec> command_table() {
    return table;
}

CommandSpec spec_of(const contract::Command& command) {
    // Dereferenced without a check: the static_assert on the table guarantees a row for every
    // command in the contract's list. A Command built elsewhere with another name would break
    // this.
    return *find_spec(command.name);
}

std::optional<CommandSpec> find_spec(std::string_view name) {
    const auto found = std::ranges::find(table, name, &CommandSpec::name);
    if (found == table.end()) return std::nullopt;
    return *found;
}

// The handlers outlive this call, and inputs does not. They therefore hold their own copies of the
// API client and of the state and seen pointers, but only references to the runner and the kill
// switch, which the caller must keep alive as long as the registry can dispatch.
void register_commands(bridge::Registry& registry, Inputs inputs) {
    const auto add = [&](const contract::Command& command, bridge::CommandHandler handler) {
        registry.add_command(spec_of(command), std::move(handler));
    };
    const auto& api = inputs.api;
    const auto& state = inputs.state;
    const auto& runner = inputs.runner;
    const auto& seen = inputs.seen;

    add(command::get_status, [state](const Arguments&) { return get_status(*state); });
    add(command::is_box_connected, [state](const Arguments&) -> Reply {
        return state->read([](const DetectorState& s) { return Value(s.connected); });
    });
    add(command::pause_box, [api](const Arguments&) {
        logger().info("pause_box requested");
        return post_empty(api, "/api/pause");
    });
    add(command::resume_box, [api](const Arguments&) {
        logger().info("resume_box requested");
        return post_empty(api, "/api/resume");
    });
    add(command::reboot_box, [api](const Arguments&) { return post_empty(api, "/api/reboot"); });
    add(command::tor_new_identity,
        [api](const Arguments&) { return post_empty(api, "/api/tor/new-identity"); });
    add(command::get_logs,
        [api](const Arguments&) { return relay(api.get_string_list("/api/logs")); });
    add(command::scan_wifi, [api, seen](const Arguments&) { return scan_wifi(api, *seen); });
    add(command::setup_wifi,
        [api, seen](const Arguments& args) { return setup_wifi(api, args, *seen); });
    add(command::setup_bridges,
        [api, seen](const Arguments& args) { return setup_bridges(api, args, *seen); });
    add(command::setup_tier,
        [api, seen](const Arguments& args) { return setup_tier(api, args, *seen); });
    add(command::pi_update_check, [api](const Arguments&) {
        logger().info("pi_update_check requested");
        return relay(api.get("/api/update/check"));
    });
    add(command::pi_update_apply, [api](const Arguments&) {
        logger().info("pi_update_apply requested");
        return post_empty(api, "/api/update/apply");
    });
    add(command::pi_update_status,
        [api](const Arguments&) { return relay(api.get("/api/update/status")); });
    // Captures the runner behind the reference member, not the local inputs, so the reference
    // stays good after this function returns.
    add(command::check_usb_interface, [&runner](const Arguments&) -> Reply {
        const auto result = usb_check::check_linux(runner);
        if (!result) {
            return std::unexpected(
                Failure{.code = error::usb_check_failed, .text = result.error()});
        }
        return usb_check::to_json(*result);
    });
    // Enabling and disabling run as background tasks while the two queries below run on the UI
    // thread, so the switch is reached from more than one thread.
    auto& kill_switch = inputs.kill_switch;
    add(command::enable_kill_switch,
        [&kill_switch](const Arguments&) { return as_reply(kill_switch.enable()); });
    add(command::disable_kill_switch,
        [&kill_switch](const Arguments&) { return as_reply(kill_switch.disable()); });
    add(command::is_kill_switch_enabled,
        [&kill_switch](const Arguments&) -> Reply { return Value(kill_switch.is_enabled()); });
    add(command::get_kill_switch_state, [&kill_switch](const Arguments&) -> Reply {
        return killswitch::to_json(kill_switch.state());
    });
}

std::expected<std::vector<WifiNetwork>, std::string> read_networks(const json& reply) {
    // The iterator is looked up only on an object; for other JSON, such as an array or null, the
    // check below reports the field as missing.
    const auto found = reply.is_object() ? reply.find("networks") : reply.end();
    if (!reply.is_object() || found == reply.end()) {
        return std::unexpected("Missing 'networks' field in response");
    }
    if (!found->is_array()) return std::unexpected("'networks' is not an array");
    std::vector<WifiNetwork> networks;
    networks.reserve(found->size());
    for (const auto& element : *found) {
        // One entry is added per element, even for a malformed one, so the result has as many
        // entries as the box's list: ["x", {"ssid":"home"}] gives an empty entry and then home
        // with signal 0.
        networks.push_back({
            .ssid = std::string(text_member(element, "ssid")),
            .signal = signal_member(element),
            .security = std::string(text_member(element, "security")),
        });
    }
    return networks;
}

nlohmann::ordered_json to_json(const WifiNetwork& network) {
    // The order written here is the order the page receives, and the 8-bit signal is written as a
    // number, not as a character.
    return {{"ssid", network.ssid}, {"signal", network.signal}, {"security", network.security}};
}

// Quotes and backslashes are escaped so that the end of the text stays clear, and line breaks so
// that a value keeps to one log line: a"b becomes Some("a\"b"). An empty text gives Some(""),
// distinct from None.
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
                // The cast keeps bytes from 0x80 up from looking negative where char is signed, so
                // UTF-8 text passes unchanged.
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

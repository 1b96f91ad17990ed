// The command table: every back-end command the page can call, with its arguments, whether
// it answers at once or as a background task, and its handler.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "bridge/contract.hpp"
#include "bridge/registry.hpp"
#include "killswitch/kill_switch.hpp"
#include "process.hpp"
#include "report/seen_values.hpp"
#include "state.hpp"

namespace veydra::commands {

std::span<const bridge::CommandSpec> command_table();

// The row of a command, by exact name.
std::optional<bridge::CommandSpec> find_spec(std::string_view name);
// The row of a command of the contract, which the table always holds.
bridge::CommandSpec spec_of(const contract::Command& command);

// What the commands work with besides their arguments.
struct Inputs {
    api::ApiClient api;
    DetectorStateRef state;
    const process::ProcessRunner& runner;  // ip
    killswitch::KillSwitch& kill_switch;
    // Where the private values the commands carry are noted, for a problem report to hide.
    std::shared_ptr<report::SeenValues> seen = std::make_shared<report::SeenValues>();
};

// Adds every command of the table but `check_for_updates`, which the self-update brings,
// `set_language`, which the language brings (language.hpp), and `get_report`, which the problem
// report brings (report/assembly.hpp).
void register_commands(bridge::Registry& registry, Inputs inputs);

// One network in the reply of `scan_wifi`.
struct WifiNetwork {
    std::string ssid;
    std::uint8_t signal = 0;
    std::string security;

    bool operator==(const WifiNetwork&) const = default;
};

// The networks of the box's scan reply, in its order: elements of the wrong shape become
// entries with empty texts and signal 0; only the list itself can be missing or mistyped.
std::expected<std::vector<WifiNetwork>, std::string> read_networks(const nlohmann::json& reply);

nlohmann::ordered_json to_json(const WifiNetwork& network);

// A text as a debug listing shows an optional one: None, or Some("...") with escapes.
std::string debug_form(const std::optional<std::string>& text);

}  // namespace veydra::commands

// The kill switch's rules: a table of its own in nftables, whose chains hook outgoing and
// forwarded traffic before any iptables table (raw's and mangle's priorities), so that their
// drop is final whatever ufw, docker or an administrator accept further on. Nothing but the
// switch is ever written there, and nothing outside it is ever changed.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firewall_report.hpp"

namespace veydra::firewall {

inline constexpr std::string_view table_name = "veydra_kill_switch";
inline constexpr std::string_view box_address = "192.168.100.1";

// `inet` holds IPv4 and IPv6 at once; `ip`, IPv4 alone, serves a kernel without IPv6.
enum class Family { inet, ip };

std::string_view family_name(Family family);

// One transaction that puts the table in place, replacing a table of the same name: a
// second enable leaves one copy, and the switch never opens in between.
std::string enable_commands(Family family);

// One transaction that deletes the switch's tables in the families given.
std::string disable_commands(std::span<const Family> families);

// The families holding a table of the switch, from the ruleset listed as JSON (`nft -j list
// ruleset`).
std::vector<Family> tables_of_ours(const nlohmann::json& ruleset);

// Whether the switch's rules are in force in a ruleset listed as JSON: a table of ours whose
// two chains are hooked where they were put, hold as many rules, and end with a drop. IPv6
// is covered when that table is of the `inet` family.
RulesState read_rules_state(const nlohmann::json& ruleset);

}  // namespace veydra::firewall

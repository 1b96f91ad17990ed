/*
 * Builds the nftables command text that puts up or deletes the switch's table, and judges from a
 * JSON listing whether that table stands. The chains array drives both sides: enable_commands
 * writes its entries out and chain_whole holds the listing against them, so an edit there changes
 * what is written and what counts as in force together. Nothing here runs nftables; the functions
 * work on their arguments and constants alone.
 */
#include "ruleset.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace veydra::firewall {
namespace {

using nlohmann::json;

struct Chain {
    std::string_view name;
    std::string_view hook;
    int priority;  // raw's for output, mangle's for forward: before every iptables table
    std::string_view rules;
    // Must equal the number of lines in rules: chain_whole compares it with the listed count, so a
    // mismatch would make a freshly written table read as not in force. It must also stay above
    // zero, because chain_whole reads the last rule once the counts agree.
    std::size_t rule_count;
};

// Loopback and the box stay open; the rest is dropped. Forwarded traffic (virtual machines,
// containers) may only reach the box and hear from it.
constexpr std::array chains{
    Chain{.name = "output",
          .hook = "output",
          .priority = -300,
          .rules = "oifname \"lo\" accept\n"
                   "ip daddr 192.168.100.1 accept\n"
                   "drop\n",
          .rule_count = 3},
    Chain{.name = "forward",
          .hook = "forward",
          .priority = -150,
          .rules = "ip daddr 192.168.100.1 accept\n"
                   "ip saddr 192.168.100.1 accept\n"
                   "drop\n",
          .rule_count = 3},
};

std::optional<Family> family_named(const json& value) {
    if (value == "inet") return Family::inet;
    if (value == "ip") return Family::ip;
    return std::nullopt;
}

// The objects of one kind ("table", "chain", "rule") of the switch's table in `family`.
std::vector<json> objects_of_ours(const json& ruleset, std::string_view kind, Family family) {
    std::vector<json> found;
    const auto items = ruleset.find("nftables");
    if (items == ruleset.end() || !items->is_array()) return found;
    for (const json& item : *items) {
        const auto object = item.find(kind);
        if (object == item.end() || !object->is_object()) continue;
        // A table entry has its own name under "name", while chains and rules give their table's
        // under "table". A missing key becomes null, which equals no name or family, so that entry
        // is skipped.
        const json& table = kind == "table" ? object->value("name", json()) : object->value("table", json());
        if (table == table_name && family_named(object->value("family", json())) == family) {
            found.push_back(*object);
        }
    }
    return found;
}

bool is_drop(const json& rule) {
    // The whole expression must be [{"drop": null}]; a drop with a match or counter beside it does
    // not pass.
    return rule.value("expr", json()) == json::array({{{"drop", nullptr}}});
}

bool chain_whole(const json& ruleset, Family family, const Chain& expected) {
    const auto all_chains = objects_of_ours(ruleset, "chain", family);
    const bool hooked = std::ranges::any_of(all_chains, [&](const json& chain) {
        return chain.value("name", json()) == expected.name &&
               chain.value("type", json()) == "filter" &&
               chain.value("hook", json()) == expected.hook &&
               chain.value("prio", json()) == expected.priority &&
               chain.value("policy", json()) == "accept";
    });
    if (!hooked) return false;
    std::vector<json> rules;
    for (const json& rule : objects_of_ours(ruleset, "rule", family)) {
        if (rule.value("chain", json()) == expected.name) rules.push_back(rule);
    }
    // Rules keep the listing's order, so back() is the last one listed. With two rules instead of
    // three the count test already fails, and back() is never called on an empty list.
    return rules.size() == expected.rule_count && is_drop(rules.back());
}

bool table_whole(const json& ruleset, Family family) {
    return std::ranges::all_of(chains, [&](const Chain& chain) {
        return chain_whole(ruleset, family, chain);
    });
}

}  // namespace

std::string_view family_name(Family family) {
    return family == Family::inet ? "inet" : "ip";
}

std::string enable_commands(Family family) {
    const auto table = fmt::format("table {} {}", family_name(family), table_name);
    // Declaring the table first lets the delete find one, whether or not it was there.
    std::string commands = fmt::format("{}\ndelete {}\n{} {{\n", table, table, table);
    // The policy is accept, so the closing drop rule does the blocking; chain_whole expects that
    // same policy.
    for (const Chain& chain : chains) {
        commands += fmt::format(
            "chain {} {{\ntype filter hook {} priority {}; policy accept;\n{}}}\n",
            chain.name, chain.hook, chain.priority, chain.rules);
    }
    return commands + "}\n";
}

std::string disable_commands(std::span<const Family> families) {
    std::string commands;
    for (const Family family : families) {
        commands += fmt::format("delete table {} {}\n", family_name(family), table_name);
    }
    return commands;
}

std::vector<Family> tables_of_ours(const json& ruleset) {
    std::vector<Family> families;
    for (const Family family : {Family::inet, Family::ip}) {
        // A table counts even when its chains or rules are incomplete, so a partial one can be
        // deleted too.
        if (!objects_of_ours(ruleset, "table", family).empty()) families.push_back(family);
    }
    return families;
}

// The inet table is tried first, so IPv6 reads as covered when both tables are whole. ipv6_covered
// is also true when nothing is in force, so it only means something alongside in_force.
RulesState read_rules_state(const json& ruleset) {
    if (table_whole(ruleset, Family::inet)) return {.in_force = true, .ipv6_covered = true, .ipv6_gap = {}};
    if (table_whole(ruleset, Family::ip)) return {.in_force = true, .ipv6_covered = false, .ipv6_gap = {}};
    return {.in_force = false, .ipv6_covered = true, .ipv6_gap = {}};
}

}  // namespace veydra::firewall

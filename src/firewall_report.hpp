// What the kill switch's helper answers, one JSON line on its standard output: the state of
// the switch's rules after the verb, or why the verb failed. Written by the helper, read by
// the program.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace veydra::firewall {

struct RulesState {
    // The switch's rules are there, whole, and hooked where they drop before any other rule.
    bool in_force = false;
    // They hold IPv6 too; false where the kernel has no IPv6 firewall.
    bool ipv6_covered = true;
    // Why IPv6 is not covered, when it is not and the reason is known.
    std::optional<std::string> ipv6_gap;

    bool operator==(const RulesState&) const = default;
};

struct Failure {
    std::string error;   // what failed, such as "Failed to add DROP rule"
    std::string detail;  // what the firewall said, for the log

    bool operator==(const Failure&) const = default;
};

std::string to_line(const RulesState& state);
std::string to_line(const Failure& failure);

// A state or a failure from the helper's output; an output that is neither is a failure
// whose detail quotes it.
std::expected<RulesState, Failure> read_report(std::string_view output);

}  // namespace veydra::firewall

// The kill switch's firewall rules: three in the OUTPUT chain of iptables' filter table that
// drop outgoing IPv4 traffic except towards the box and on loopback, and two in ip6tables'
// that drop outgoing IPv6 traffic except on loopback (the box speaks IPv4 only). Shared by
// the program, when it runs as root, and by the privileged helper that changes the firewall
// for a normal user.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "process.hpp"

namespace veydra::firewall {

// Why IPv6 traffic is left uncovered, when it is: the kernel has no IPv6, or ip6tables is
// missing. The IPv4 switch works without it.
using Ipv6Gap = std::optional<std::string>;

// Adds the box rule and the loopback rule at the head of the IPv4 chain and the drop rule at
// its end, then the IPv6 loopback and drop rules. Does not look at the current state: a
// second call adds a second copy of each rule. When the drop rule cannot be added the accept
// rules are removed again and the error is "Failed to add DROP rule"; when a tool cannot be
// started, the operating system's text.
std::expected<Ipv6Gap, std::string> add_rules(const process::ProcessRunner& runner);

// Removes one copy of each rule; a rule that is not there, or a missing tool, goes unnoticed.
void remove_rules(const process::ProcessRunner& runner);

// Removes every copy of each rule, however many runs added them.
void clear_rules(const process::ProcessRunner& runner);

}  // namespace veydra::firewall

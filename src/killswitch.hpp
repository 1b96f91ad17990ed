// The kill switch: three rules in the OUTPUT chain of the host's iptables filter table that
// drop outgoing IPv4 traffic except towards the box and on loopback, two in ip6tables' that
// drop outgoing IPv6 traffic except on loopback (the box speaks IPv4 only), and a lock file
// that records that the switch is on. The firewall itself is never read back.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "process.hpp"

namespace veydra::killswitch {

// Adds the box rule and the loopback rule at the head of the chain and the drop rule at its
// end, then the IPv6 loopback and drop rules (without IPv6 or ip6tables, a warning line and
// no IPv6 rule), then writes the lock file. Does not look at the current state: a second call adds
// a second copy of each rule. When the drop rule cannot be added the accept rules are removed again
// and the error is "Failed to add DROP rule"; other errors are the operating system's texts.
std::expected<void, std::string> enable_kill_switch(const process::ProcessRunner& runner);

// Removes one copy of each rule and deletes the lock file, whatever the lock file says, so
// that it also clears rules left behind by a run that ended without cleaning up. Failures
// go unnoticed.
void cleanup_orphan_rules(const process::ProcessRunner& runner);

// The start-up's clean-up: clears a switch left by a program that is gone (killed, crashed,
// or in an earlier boot of the machine), and leaves alone one that a running instance holds
// (a second launch, or this very process after it restarted into an update).
void clear_abandoned_switch(const process::ProcessRunner& runner);

// The process that holds the switch, by a lock file's content: its "pid=" when that process
// exists and the "boot=" line names `boot_id`; none for an older file holding only "active".
std::optional<int> running_owner(std::string_view lock_content, std::string_view boot_id);

// True when anything exists at the lock file's path.
bool is_kill_switch_enabled();

// $XDG_CONFIG_HOME (when absolute) or ~/.config, or "." without a home directory, followed
// by "veydra/kill-switch.lock". Computed afresh on every call.
std::filesystem::path get_lock_file_path();

}  // namespace veydra::killswitch

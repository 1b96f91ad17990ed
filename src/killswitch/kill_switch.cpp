/*
 * Keeps three things in step: the firewall's rules, the lock file that names their owner, and the
 * SwitchState that observers see. In enable and disable the firewall comes first, then the lock
 * file, then the state, so a refusal by the firewall leaves the other two alone. clear_abandoned
 * settles what an earlier run left, watch calls check at intervals, and release_at_exit ends the
 * run. The changing_ mutex is held through a whole change, while state_mutex_ guards just the copy
 * of the state, so state() answers even during a password prompt.
 */
#include "killswitch/kill_switch.hpp"

#include <unistd.h>

#include <condition_variable>

#include "killswitch/lock_file.hpp"
#include "log.hpp"

namespace veydra::killswitch {
namespace {

spdlog::logger& logger() {
    return log::get(log::killswitch_target);
}

}  // namespace

nlohmann::ordered_json to_json(const SwitchState& state) {
    return {{"enabled", state.enabled},
            {"ipv6_covered", state.ipv6_covered},
            {"removed", state.removed}};
}

// The firewall is kept by reference, so it must outlive this object.
KillSwitch::KillSwitch(const Firewall& firewall, Observers observers)
    : firewall_(firewall), observers_(std::move(observers)) {}

SwitchState KillSwitch::state() const {
    const std::lock_guard lock(state_mutex_);
    return state_;
}

void KillSwitch::set_state(const SwitchState& next) {
    {
        const std::lock_guard lock(state_mutex_);
        if (state_ == next) return;
        state_ = next;
    }
    // Called with state_mutex_ released, so an observer may call state(). The callers still hold
    // changing_, which is not recursive, so an observer must not call enable() or disable() from
    // here.
    observers_.changed(next);
}

// The rules, then the lock file; without the lock file nobody would own the rules, so they
// go again when it cannot be written.
std::expected<void, bridge::Failure> KillSwitch::put_in_force() {
    // The caller must hold changing_, as enable() and check() do; taking it here as well would
    // lock it twice.
    const auto rules = firewall_.enable();
    if (!rules) return std::unexpected(rules.error());
    if (!rules->ipv6_covered) {
        logger().warn("IPv6 traffic is not covered by the kill switch: {}",
                      rules->ipv6_gap.value_or("no IPv6 firewall"));
    }
    if (auto written = write_lock_file(); !written) {
        const auto off = firewall_.disable();
        if (!off) logger().warn("The kill switch stays on: {}", off.error().text);
        // Whichever way it went, the state says what the firewall now holds.
        set_state({.enabled = !off, .ipv6_covered = rules->ipv6_covered, .removed = false});
        return std::unexpected(
            bridge::Failure{.code = contract::error::firewall_failed, .text = written.error()});
    }
    set_state({.enabled = true, .ipv6_covered = rules->ipv6_covered, .removed = false});
    return {};
}

std::expected<void, bridge::Failure> KillSwitch::enable() {
    const std::lock_guard changing(changing_);
    return put_in_force();
}

std::expected<void, bridge::Failure> KillSwitch::disable() {
    const std::lock_guard changing(changing_);
    // A refusal returns before the lock file goes, so rules still in force keep their owner on
    // record.
    if (auto off = firewall_.disable(); !off) return off;
    remove_lock_file();
    set_state({.enabled = false, .ipv6_covered = state().ipv6_covered, .removed = false});
    return {};
}

void KillSwitch::take_state_from_firewall() {
    const auto rules = firewall_.status();
    if (!rules) {
        logger().warn("The kill switch's rules cannot be read: {}", rules.error().text);
        return;
    }
    set_state({.enabled = rules->in_force, .ipv6_covered = rules->ipv6_covered, .removed = false});
}

// Whether the firewall holds the switch's rules; no when it cannot be read.
bool KillSwitch::rules_in_force() const {
    const auto rules = firewall_.status();
    return rules && rules->in_force;
}

void KillSwitch::clear_abandoned() {
    const std::lock_guard changing(changing_);
    if (const auto owner = current_owner()) {
        logger().info("The kill switch stays on: process {} holds it", *owner);
        take_state_from_firewall();
        return;
    }
    // Nothing to clear only when all three hold. The firewall is read last, and just when removing
    // rules would need a prompt; otherwise disable() runs even without a lock file.
    if (!lock_file_present() && firewall_.asks_for_rights() && !rules_in_force()) return;
    if (const auto off = firewall_.disable(); !off) {
        logger().warn("The kill switch left by an earlier run stays on: {}", off.error().text);
        take_state_from_firewall();
        return;
    }
    remove_lock_file();
}

void KillSwitch::check() {
    // An enable() waiting on a password may hold changing_ for long; this round is then skipped
    // instead of blocking the watching thread.
    const std::unique_lock changing(changing_, std::try_to_lock);
    if (!changing.owns_lock() || !state().enabled) return;
    const auto rules = firewall_.status();
    if (!rules) {
        logger().warn("The kill switch's rules cannot be read: {}", rules.error().text);
        return;
    }
    if (rules->in_force) return;
    logger().warn("The kill switch's rules were removed by another program");
    remove_lock_file();
    // Observers first see the switch off and removed, even if put_in_force() turns it on again a
    // moment later.
    set_state({.enabled = false, .ipv6_covered = state().ipv6_covered, .removed = true});
    observers_.notice(Notice::removed);
    // Through pkexec, putting them back could ask for a password nobody expects: the
    // settings offer it instead.
    if (firewall_.asks_for_rights()) return;
    // When the firewall refuses, the state stays off, and later rounds return at the top of
    // check(): one attempt for each removal.
    if (const auto back = put_in_force(); !back) {
        logger().warn("The kill switch's rules cannot be put back: {}", back.error().text);
        return;
    }
    logger().info("The kill switch's rules are back in force");
    observers_.notice(Notice::restored);
}

void KillSwitch::watch(std::stop_token stop, std::chrono::milliseconds interval) {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
        // The wait ends at the interval or at a stop request, whichever is first; the false
        // predicate keeps a spurious wake-up from ending it early.
        never_notified.wait_for(lock, stop, interval, [] { return false; });
        if (!stop.stop_requested()) check();
    }
}

void KillSwitch::release_at_exit() {
    // No owner compares unequal to any pid, so this also returns when there is no valid lock file.
    if (current_owner() != ::getpid()) return;
    if (const auto off = firewall_.disable(); !off) {
        logger().warn("The kill switch stays on: {}", off.error().text);
        return;
    }
    // Reached only once the rules are gone. After a refusal the file stays, and the next start
    // finds its process ended and tries again.
    remove_lock_file();
}

}  // namespace veydra::killswitch

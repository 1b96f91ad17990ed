// The kill switch as the program holds it: turned on and off through the firewall, its state
// taken from the rules actually in force, and watched while on, so that rules another
// program removed (a firewall reloaded or flushed) are noticed, said, and put back where
// that needs no password.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "killswitch/firewall.hpp"

namespace veydra::killswitch {

struct SwitchState {
    bool enabled = false;      // the rules are in force
    bool ipv6_covered = true;  // they hold IPv6 too (as last put in force)
    bool removed = false;      // another program removed them while the switch was on

    bool operator==(const SwitchState&) const = default;
};

nlohmann::ordered_json to_json(const SwitchState& state);

// What the switch says to the person, besides its state.
enum class Notice {
    removed,   // another program removed the rules; they are not back
    restored,  // another program removed the rules; the switch put them back
};

struct Observers {
    // Each state that differs from the one before. Called from the thread that changed it.
    std::function<void(const SwitchState&)> changed = [](const SwitchState&) {};
    std::function<void(Notice)> notice = [](Notice) {};
};

// How often the rules are looked at while the switch is on.
inline constexpr std::chrono::seconds check_interval{5};

class KillSwitch {
  public:
    KillSwitch(const Firewall& firewall, Observers observers);

    // Puts the rules in force and writes the lock file. Blocks while the helper runs, which
    // may wait on a password prompt: never call it on the UI thread. Changes run one at a
    // time.
    std::expected<void, bridge::Failure> enable();
    // Removes the rules and the lock file. When the firewall refuses, the rules and the
    // state stay as they were, and the refusal is the error.
    std::expected<void, bridge::Failure> disable();

    SwitchState state() const;
    bool is_enabled() const { return state().enabled; }

    // The start-up's clean-up: removes the rules a program that is gone left (killed,
    // crashed, or in an earlier boot of the machine), and leaves alone a switch that a
    // running instance holds (a second launch, or this very process after it restarted into
    // an update), taking its state from the firewall. Without a lock file, through pkexec,
    // it only reads the firewall, and clears what an enable left that ended after its program
    // did (its password prompt answered once the program was gone).
    void clear_abandoned();

    // One look at the firewall while the switch is on; skipped while a change is under way.
    void check();

    // Checks every `interval` while the switch is on, until `stop`.
    void watch(std::stop_token stop, std::chrono::milliseconds interval = check_interval);

    // Turns off a switch this process holds, as the program ends; leaves another instance's.
    void release_at_exit();

  private:
    void set_state(const SwitchState& next);
    std::expected<void, bridge::Failure> put_in_force();
    void take_state_from_firewall();
    bool rules_in_force() const;

    const Firewall& firewall_;
    Observers observers_;
    std::mutex changing_;  // one change of the firewall at a time
    mutable std::mutex state_mutex_;
    SwitchState state_;
};

}  // namespace veydra::killswitch

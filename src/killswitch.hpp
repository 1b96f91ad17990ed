// The kill switch: the firewall rules of firewall_rules.hpp, and a lock file that records
// that the switch is on and who holds it. The firewall itself is never read back. A program
// running as root changes the firewall itself; for a normal user a privileged helper does,
// started through pkexec, which asks the user for the right to.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "process.hpp"

namespace veydra::killswitch {

// Who changes the firewall.
class Firewall {
  public:
    virtual ~Firewall() = default;
    // Adds the rules; a missing IPv6 cover is a warning line, not a failure.
    virtual std::expected<void, std::string> enable() const = 0;
    // Removes one copy of each rule. Fails only when the firewall could not be reached.
    virtual std::expected<void, std::string> disable() const = 0;
    // Removes every copy of each rule. Fails only when the firewall could not be reached.
    virtual std::expected<void, std::string> clean_up() const = 0;
    // True when each change may ask the user for a password first.
    virtual bool asks_for_rights() const = 0;
};

// This process changes the firewall: root's way.
class DirectFirewall final : public Firewall {
  public:
    explicit DirectFirewall(const process::ProcessRunner& runner) : runner_(runner) {}
    std::expected<void, std::string> enable() const override;
    std::expected<void, std::string> disable() const override;
    std::expected<void, std::string> clean_up() const override;
    bool asks_for_rights() const override { return false; }

  private:
    const process::ProcessRunner& runner_;
};

// The privileged helper at `helper` changes the firewall, started as "pkexec <helper> <verb>".
// pkexec's refusals become "Authorization to change the firewall was dismissed" (the user
// closed the prompt) and "Not authorized to change the firewall" (refused, or no
// authentication agent answered).
class HelperFirewall final : public Firewall {
  public:
    HelperFirewall(const process::ProcessRunner& runner, std::string helper)
        : runner_(runner), helper_(std::move(helper)) {}
    std::expected<void, std::string> enable() const override;
    std::expected<void, std::string> disable() const override;
    std::expected<void, std::string> clean_up() const override;
    bool asks_for_rights() const override { return true; }

  private:
    std::expected<void, std::string> run(std::string_view verb) const;

    const process::ProcessRunner& runner_;
    std::string helper_;
};

// Where the helper is installed.
std::string_view helper_path();

// The firewall this process may change: its own as root, else through the helper.
std::unique_ptr<Firewall> host_firewall(const process::ProcessRunner& runner);

// Adds the rules, then writes the lock file. Does not look at the current state: a second
// call adds a second copy of each rule. The firewall's errors are passed on; a lock file
// that cannot be written fails with the operating system's text and leaves the rules.
std::expected<void, std::string> enable_kill_switch(const Firewall& firewall);

// Removes one copy of each rule and deletes the lock file. Changing the firewall directly,
// it does so whatever the lock file says, so that it also clears rules left behind by a run
// that ended without cleaning up, and a failure goes unnoticed. Through the helper it asks
// for nothing when no lock file is there, and when the helper is refused the lock file stays
// and the refusal is the error: the rules are still in force.
std::expected<void, std::string> cleanup_orphan_rules(const Firewall& firewall);

// The start-up's clean-up: clears every copy of the rules a program that is gone left
// (killed, crashed, or in an earlier boot of the machine), and leaves alone a switch that a
// running instance holds (a second launch, or this very process after it restarted into an
// update). Through the helper it asks for nothing unless a lock file is there.
void clear_abandoned_switch(const Firewall& firewall);

// The process that holds the switch, by a lock file's content: its "pid=" when that process
// exists and the "boot=" line names `boot_id`; none for an older file holding only "active".
std::optional<int> running_owner(std::string_view lock_content, std::string_view boot_id);

// True when anything exists at the lock file's path.
bool is_kill_switch_enabled();

// $XDG_CONFIG_HOME (when absolute) or ~/.config, or "." without a home directory, followed
// by "veydra/kill-switch.lock". Computed afresh on every call.
std::filesystem::path get_lock_file_path();

}  // namespace veydra::killswitch

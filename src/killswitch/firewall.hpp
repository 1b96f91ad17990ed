// Who changes the firewall for the kill switch: always its privileged helper, run directly
// when this program runs as root, else started through pkexec, which asks the person for
// the right to.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/failure.hpp"
#include "firewall_report.hpp"
#include "process.hpp"

namespace veydra::killswitch {

using firewall::RulesState;

class Firewall {
  public:
    virtual ~Firewall() = default;
    // Puts the switch's rules in force; answers whether they hold IPv6 too.
    virtual std::expected<RulesState, bridge::Failure> enable() const = 0;
    // Removes the switch's rules, and nothing else.
    virtual std::expected<void, bridge::Failure> disable() const = 0;
    // What the firewall holds of the switch's rules. Never asks for a password.
    virtual std::expected<RulesState, bridge::Failure> status() const = 0;
    // True when a change may ask the person for a password first.
    virtual bool asks_for_rights() const = 0;
};

// The helper at `helper`, started as "<launcher...> <helper> <verb>": with no launcher it
// runs directly. Through pkexec, its refusals become `authorization_dismissed` (the person
// closed the prompt) and `not_authorized` (refused, or no authentication agent answered); any
// other failure is `firewall_failed`.
class HelperFirewall final : public Firewall {
  public:
    HelperFirewall(const process::ProcessRunner& runner, std::vector<std::string> launcher,
                   std::string helper)
        : runner_(runner), launcher_(std::move(launcher)), helper_(std::move(helper)) {}

    std::expected<RulesState, bridge::Failure> enable() const override;
    std::expected<void, bridge::Failure> disable() const override;
    std::expected<RulesState, bridge::Failure> status() const override;
    bool asks_for_rights() const override { return !launcher_.empty(); }

  private:
    std::expected<RulesState, bridge::Failure> run(std::string_view verb) const;

    const process::ProcessRunner& runner_;
    std::vector<std::string> launcher_;
    std::string helper_;
};

// Where pkexec finds the helper: its installed path, the one its polkit actions name.
std::string_view installed_helper_path();

// The firewall this process may change: through the helper beside the program as root (no
// prompt needed), else through pkexec.
std::unique_ptr<Firewall> host_firewall(const process::ProcessRunner& runner);

}  // namespace veydra::killswitch

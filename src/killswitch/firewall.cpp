/*
 * Turns each firewall request into one run of a helper program, and that program's output into a
 * RulesState or a bridge::Failure. host_firewall picks the command prefix and helper path by
 * effective user; enable, disable and status then differ only in the verb they pass to run. No
 * state is kept between calls, so each answer comes from a fresh run. The process runner is held
 * by reference and must outlive the firewall object.
 */
#include "killswitch/firewall.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "log.hpp"

namespace veydra::killswitch {
namespace {

// pkexec's own exit statuses.
constexpr int pkexec_dismissed = 126;
constexpr int pkexec_not_authorized = 127;

namespace error = contract::error;

std::unexpected<bridge::Failure> fail(bridge::ErrorCode code, std::string text) {
    return std::unexpected(bridge::Failure{.code = code, .text = std::move(text)});
}

spdlog::logger& logger() {
    return log::get(log::killswitch_target);
}

// The helper where the build placed it relative to this process's executable: beside the
// installed program, or at the same relative place in the build tree. Never found through
// the environment: as root, the helper runs with root's rights.
std::string helper_beside_program() {
    std::error_code error;
    // The kernel's link names the running binary itself, whatever argv[0] or the working directory
    // says.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::string(installed_helper_path());
    return (program.parent_path() / VEYDRA_FIREWALL_HELPER_FROM_PROGRAM).lexically_normal();
}

}  // namespace

std::expected<RulesState, bridge::Failure> HelperFirewall::enable() const {
    return run("enable");
}

std::expected<void, bridge::Failure> HelperFirewall::disable() const {
    // The reported state is dropped, but a report that cannot be read still makes disable fail.
    if (auto off = run("disable"); !off) return std::unexpected(std::move(off.error()));
    return {};
}

std::expected<RulesState, bridge::Failure> HelperFirewall::status() const {
    return run("status");
}

std::expected<RulesState, bridge::Failure> HelperFirewall::run(std::string_view verb) const {
    // The views borrow from launcher_ and helper_. With launcher {"pkexec"}, the program is pkexec
    // and its arguments are helper and verb; with none, the helper is the program and the verb its
    // only argument.
    std::vector<std::string_view> args(launcher_.begin(), launcher_.end());
    args.push_back(helper_);
    args.push_back(verb);
    const std::string_view program = args.front();
    const auto ran = runner_.run(program, std::span(args).subspan(1));
    if (!ran) {
        return fail(error::firewall_failed,
                    fmt::format("Cannot start the firewall helper ({}): {}", program, ran.error()));
    }
    // Without a launcher, 126 and 127 are not pkexec's answers, so they fall through to the
    // report.
    if (asks_for_rights()) {
        if (ran->exit_code == pkexec_dismissed) {
            return fail(error::authorization_dismissed,
                        "Authorization to change the firewall was dismissed");
        }
        if (ran->exit_code == pkexec_not_authorized) {
            return fail(error::not_authorized, "Not authorized to change the firewall");
        }
    }
    // Any other exit status is not looked at: the report alone decides success.
    auto report = firewall::read_report(ran->text());
    if (!report) {
        logger().warn("The firewall helper failed ({}): {}", verb, report.error().detail);
        return fail(error::firewall_failed, std::move(report.error().error));
    }
    return std::move(*report);
}

std::string_view installed_helper_path() {
    return VEYDRA_FIREWALL_HELPER;
}

std::unique_ptr<Firewall> host_firewall(const process::ProcessRunner& runner) {
    if (::geteuid() == 0) {
        return std::make_unique<HelperFirewall>(runner, std::vector<std::string>{},
                                                helper_beside_program());
    }
    return std::make_unique<HelperFirewall>(runner, std::vector<std::string>{VEYDRA_PKEXEC},
                                            std::string(installed_helper_path()));
}

}  // namespace veydra::killswitch

// veydra-firewall enable|disable|status
//
// The kill switch's privileged helper, started through pkexec by a user's program, or run by
// the program itself when it runs as root. It can do exactly three things: put the switch's
// table in place (enable), delete it (disable), or say whether it is in force (status). It
// touches nothing but that table. Nothing but the verb is taken from its caller: its
// environment is cleared first. It answers one JSON line on standard output: the state of
// the rules after the verb, or, with exit status 1, why the verb failed. Anything but one
// known verb exits with 2.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "firewall_report.hpp"
#include "nftables.hpp"
#include "ruleset.hpp"

namespace {

using namespace veydra::firewall;

int answer(const RulesState& state) {
    std::printf("%s\n", to_line(state).c_str());
    return 0;
}

int fail(std::string error, std::string detail) {
    std::printf("%s\n", to_line(Failure{.error = std::move(error), .detail = std::move(detail)}).c_str());
    return 1;
}

int status() {
    const auto ruleset = list_ruleset();
    if (!ruleset) return fail("Cannot read the firewall", ruleset.error());
    return answer(read_rules_state(*ruleset));
}

// The `inet` table covers IPv4 and IPv6; where the kernel has no such family, an `ip` table
// covers IPv4 and the answer says why IPv6 is not.
int enable() {
    const auto both = run_nft(enable_commands(Family::inet));
    if (!both) {
        if (const auto ipv4 = run_nft(enable_commands(Family::ip)); !ipv4) {
            return fail("Failed to add DROP rule", both.error());
        }
    }
    const auto ruleset = list_ruleset();
    if (!ruleset) return fail("Cannot read the firewall", ruleset.error());
    RulesState state = read_rules_state(*ruleset);
    if (!state.in_force) return fail("Failed to add DROP rule", "the rules are not in force");
    if (!both) state.ipv6_gap = both.error();
    return answer(state);
}

int disable() {
    const auto ruleset = list_ruleset();
    if (!ruleset) return fail("Cannot read the firewall", ruleset.error());
    const auto ours = tables_of_ours(*ruleset);
    if (!ours.empty()) {
        if (const auto deleted = run_nft(disable_commands(ours)); !deleted) {
            return fail("Failed to remove the kill switch's rules", deleted.error());
        }
    }
    return answer(RulesState{.in_force = false, .ipv6_covered = true, .ipv6_gap = {}});
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view verb = argc == 2 ? argv[1] : "";
    if (verb != "enable" && verb != "disable" && verb != "status") {
        std::fprintf(stderr, "usage: veydra-firewall enable|disable|status\n");
        return 2;
    }
    ::clearenv();
    if (verb == "enable") return enable();
    if (verb == "disable") return disable();
    return status();
}

// veydra-firewall enable|disable|cleanup
//
// The kill switch's privileged helper, started through pkexec by a user's program. It can do
// exactly three things to the firewall: add the switch's rules (enable), remove one copy of
// each (disable), or remove every copy (cleanup). Nothing but the verb is taken from its
// caller: its environment is replaced before any tool runs. On success it writes its
// warnings on standard output, one per line; on failure, its error, and exits with 1.
// Anything but one known verb exits with 2.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "firewall_rules.hpp"
#include "process.hpp"

namespace {

using veydra::firewall::add_rules;
using veydra::firewall::clear_rules;
using veydra::firewall::remove_rules;

// The tools come from the system's directories, whatever the caller's search path said.
void clean_environment() {
    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
}

int enable(const veydra::process::ProcessRunner& runner) {
    const auto added = add_rules(runner);
    if (!added) {
        std::printf("%s\n", added.error().c_str());
        return 1;
    }
    if (*added)
        std::printf("IPv6 traffic is not covered by the kill switch: %s\n", (*added)->c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view verb = argc == 2 ? argv[1] : "";
    if (verb != "enable" && verb != "disable" && verb != "cleanup") {
        std::fprintf(stderr, "usage: veydra-firewall enable|disable|cleanup\n");
        return 2;
    }
    clean_environment();
    const veydra::process::SystemProcessRunner runner;
    if (verb == "enable") return enable(runner);
    if (verb == "disable") {
        remove_rules(runner);
    } else {
        clear_rules(runner);
    }
    return 0;
}

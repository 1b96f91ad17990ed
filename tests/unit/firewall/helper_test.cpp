// The kill switch's privileged helper, the real program, over the real nftables of a network
// namespace of the test's own (CTest runs these through tests/support/private-netns;
// anywhere else they skip).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firewall_report.hpp"
#include "killswitch/firewall.hpp"
#include "process.hpp"
#include "ruleset.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace veydra::firewall {

void PrintTo(const RulesState& state, std::ostream* out);  // in report_test.cpp

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Words = std::vector<std::string_view>;

constexpr RulesState on{.in_force = true, .ipv6_covered = true, .ipv6_gap = {}};
constexpr RulesState off{.in_force = false, .ipv6_covered = true, .ipv6_gap = {}};

struct Ran {
    int exit_code = -1;
    std::string output;
};

Ran run(std::string_view program, const Words& args) {
    const auto ran = process::SystemProcessRunner().run(program, args);
    if (!ran) {
        ADD_FAILURE() << program << ": " << ran.error();
        return {};
    }
    return {.exit_code = ran->exit_code.value_or(-1), .output = ran->output};
}

// A tool of this namespace that must succeed; its output.
std::string host(std::string_view tool, const Words& args) {
    const Ran ran = run(tool, args);
    EXPECT_EQ(ran.exit_code, 0) << tool << " " << testing::PrintToString(args);
    return ran.output;
}

Ran helper(const Words& args) {
    return run(VEYDRA_FIREWALL_HELPER_BIN, args);
}

// The helper's answer to `verb`, which must succeed.
RulesState answer(std::string_view verb) {
    const Ran ran = helper({verb});
    EXPECT_EQ(ran.exit_code, 0) << verb << ": " << ran.output;
    const auto report = read_report(ran.output);
    if (!report) {
        ADD_FAILURE() << verb << ": " << ran.output;
        return {};
    }
    return *report;
}

json ruleset() {
    return json::parse(host("nft", {"-j", "list", "ruleset"}));
}

std::size_t tables_named_ours(const json& listed) {
    std::size_t found = 0;
    for (const json& item : listed["nftables"]) {
        if (item.contains("table") && item["table"]["name"] == table_name) ++found;
    }
    return found;
}

// A listing without what changes by itself: comments with dates, and packet counters.
std::string without_counters(const std::string& listing) {
    std::istringstream lines(listing);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with('#')) continue;
        if (line.starts_with(':')) line = line.substr(0, line.rfind(" ["));
        kept += line + "\n";
    }
    return kept;
}

// Everything an administrator may have set besides the switch.
std::string administrators_rules() {
    return without_counters(host("iptables-save", {})) +
           without_counters(host("ip6tables-save", {})) +
           host("nft", {"list", "table", "inet", "admin"});
}

// The handle of the last rule of the switch's `chain`.
std::string last_rule_handle(std::string_view chain) {
    std::string handle;
    const json listed = ruleset();
    for (const json& item : listed["nftables"]) {
        if (item.contains("rule") && item["rule"]["table"] == table_name &&
            item["rule"]["chain"] == chain) {
            handle = std::to_string(item["rule"]["handle"].get<int>());
        }
    }
    return handle;
}

class FirewallHelper : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::in_private_network_namespace()) {
            GTEST_SKIP() << "changes firewall rules: runs only in a private network namespace";
        }
        host("nft", {"flush", "ruleset"});
    }

    void TearDown() override {
        if (!test::in_private_network_namespace()) return;
        host("nft", {"flush", "ruleset"});
        for (const std::string_view link : links_) run("ip", {"link", "delete", link});
    }

    // A veth pair whose both ends stay in this namespace, `link` holding `addresses`.
    void add_link(std::string_view link, std::string_view peer,
                  const std::vector<Words>& addresses) {
        links_.push_back(link);
        host("ip", {"link", "add", link, "type", "veth", "peer", "name", peer});
        host("ip", {"link", "set", link, "up"});
        host("ip", {"link", "set", peer, "up"});
        for (const Words& address : addresses) host("ip", address);
    }

  private:
    std::vector<std::string_view> links_;
};

TEST_F(FirewallHelper, EachVerbAnswersTheStateOfTheRulesAfterIt) {
    EXPECT_EQ(answer("status"), off);
    EXPECT_EQ(answer("enable"), on);
    EXPECT_EQ(answer("status"), on);
    EXPECT_EQ(read_rules_state(ruleset()), on);
    EXPECT_EQ(answer("disable"), off);
    EXPECT_EQ(answer("status"), off);
    EXPECT_EQ(tables_named_ours(ruleset()), 0U);
}

TEST_F(FirewallHelper, EnableTwiceLeavesOneTable) {
    EXPECT_EQ(answer("enable"), on);
    EXPECT_EQ(answer("enable"), on);
    const json listed = ruleset();
    EXPECT_EQ(tables_named_ours(listed), 1U);
    EXPECT_EQ(read_rules_state(listed), on);
    EXPECT_EQ(answer("disable"), off);
    EXPECT_EQ(tables_named_ours(ruleset()), 0U);
}

TEST_F(FirewallHelper, DisableWhenOffSucceedsAndChangesNothing) {
    host("nft", {"add", "table", "inet", "admin"});
    const json before = ruleset();
    EXPECT_EQ(answer("disable"), off);
    EXPECT_EQ(ruleset(), before);
}

// The switch's table is all it touches: an administrator's rules, even the very ones the
// switch once added to iptables' own chains, stay as they were.
TEST_F(FirewallHelper, LeavesAnAdministratorsRulesAsTheyWere) {
    const std::array<Words, 12> rules{{
        {"iptables", "-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"},
        {"iptables", "-A", "OUTPUT", "-d", "192.168.100.1/32", "-j", "ACCEPT"},
        {"iptables", "-A", "OUTPUT", "-j", "DROP"},
        {"iptables", "-N", "ADMIN"},
        {"iptables", "-A", "ADMIN", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"},
        {"iptables", "-A", "INPUT", "-j", "ADMIN"},
        {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "outside9", "-j", "MASQUERADE"},
        {"ip6tables", "-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"},
        {"ip6tables", "-A", "OUTPUT", "-j", "DROP"},
        {"nft", "add", "table", "inet", "admin"},
        {"nft", "add", "chain", "inet", "admin", "out",
         "{ type filter hook output priority 0; policy accept; }"},
        {"nft", "add", "rule", "inet", "admin", "out", "udp", "dport", "53", "accept"},
    }};
    for (const Words& rule : rules) host(rule.front(), Words(rule.begin() + 1, rule.end()));
    const std::string before = administrators_rules();
    ASSERT_NE(before.find("-A OUTPUT -d 192.168.100.1/32 -j ACCEPT"), std::string::npos);

    EXPECT_EQ(answer("enable"), on);
    EXPECT_EQ(administrators_rules(), before);
    EXPECT_EQ(answer("enable"), on);
    EXPECT_EQ(administrators_rules(), before);
    EXPECT_EQ(answer("disable"), off);
    EXPECT_EQ(administrators_rules(), before);
}

// Rules another program removed or changed are read as not in force; an enable puts the
// table back whole.
TEST_F(FirewallHelper, RulesChangedBehindItsBackAreNotInForce) {
    struct Case {
        std::string_view name;
        std::vector<std::string> change;  // "{drop}" stands for the output drop rule's handle
    };
    const std::array<Case, 6> cases{{
        {"the ruleset flushed", {"flush", "ruleset"}},
        {"the table deleted", {"delete", "table", "inet", "veydra_kill_switch"}},
        {"the drop rule deleted",
         {"delete", "rule", "inet", "veydra_kill_switch", "output", "handle", "{drop}"}},
        {"an accept rule added", {"add", "rule", "inet", "veydra_kill_switch", "output", "accept"}},
        {"a chain flushed", {"flush", "chain", "inet", "veydra_kill_switch", "forward"}},
        {"a chain deleted", {"delete", "chain", "inet", "veydra_kill_switch", "forward"}},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(answer("enable"), on);
        const std::string drop = last_rule_handle("output");
        Words change;
        for (const std::string& word : c.change) change.push_back(word == "{drop}" ? drop : word);
        host("nft", change);
        EXPECT_EQ(answer("status"), off);

        EXPECT_EQ(answer("enable"), on);
        EXPECT_EQ(tables_named_ours(ruleset()), 1U);
        EXPECT_EQ(answer("disable"), off);
    }
}

TEST_F(FirewallHelper, RefusesAnythingButOneKnownVerb) {
    const std::array<Words, 8> refused{{
        {},
        {"Enable"},
        {"flush"},
        {"cleanup"},
        {"enable", "now"},
        {"disable", "-F"},
        {"--help"},
        {""},
    }};
    for (const Words& args : refused) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Ran ran = helper(args);
        EXPECT_EQ(ran.exit_code, 2);
        EXPECT_EQ(ran.output, "");
        EXPECT_EQ(tables_named_ours(ruleset()), 0U);
    }
}

// The errno of sending one UDP datagram to `address`; 0 when it left. A datagram the output
// hook drops is refused at once with EPERM, so no answer from anywhere is needed.
int udp_send(std::string_view address) {
    const std::string text(address);
    sockaddr_storage to{};
    socklen_t length = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(9);
        length = sizeof *v4;
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
               ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(9);
        length = sizeof *v6;
    } else {
        ADD_FAILURE() << "not an address: " << address;
        return EINVAL;
    }
    const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), length) == 1;
    const int error = sent ? 0 : errno;
    ::close(fd);
    return error;
}

// An outside network and the box, each on a link of this namespace only (a veth pair, both
// ends here): nothing sent reaches anything real. An administrator accepts everything in
// iptables' output chains, which the switch's earlier hook makes moot.
TEST_F(FirewallHelper, DropsTrafficToTheOutsideWhileOnAndLetsTheBoxAndLoopbackThrough) {
    add_link("outside0", "outside1",
             {{"address", "add", "198.51.100.1/24", "dev", "outside0"},
              {"-6", "address", "add", "2001:db8::1/64", "dev", "outside0", "nodad"}});
    add_link("box0", "box1", {{"address", "add", "192.168.100.2/24", "dev", "box0"}});
    host("iptables", {"-I", "OUTPUT", "-j", "ACCEPT"});
    host("ip6tables", {"-I", "OUTPUT", "-j", "ACCEPT"});
    struct Case {
        std::string_view address;
        bool passes_while_on;
    };
    constexpr std::array<Case, 6> cases{{
        {"198.51.100.2", false},
        {"2001:db8::2", false},
        {"192.168.100.1", true},
        {"127.0.0.1", true},
        {"::1", true},
        {"198.51.100.1", true},  // this host's own address goes through loopback
    }};
    for (const Case& c : cases) EXPECT_EQ(udp_send(c.address), 0) << c.address << ", before";

    ASSERT_EQ(answer("enable"), on);
    for (const Case& c : cases) {
        EXPECT_EQ(udp_send(c.address), c.passes_while_on ? 0 : EPERM) << c.address << ", on";
    }

    ASSERT_EQ(answer("disable"), off);
    for (const Case& c : cases) EXPECT_EQ(udp_send(c.address), 0) << c.address << ", after";
}

// The program's side of the helper, the real one: run directly as root, or through pkexec's
// stand-in, copied where its answer file can be written.
TEST_F(FirewallHelper, TheProgramReadsTheHelpersAnswers) {
    const process::SystemProcessRunner runner;
    const killswitch::HelperFirewall as_root(runner, {}, VEYDRA_FIREWALL_HELPER_BIN);
    EXPECT_EQ(as_root.enable(), on);
    EXPECT_EQ(as_root.status(), on);
    EXPECT_TRUE(as_root.disable());
    EXPECT_EQ(as_root.status(), off);

    struct Case {
        std::string_view answer;
        std::optional<std::string_view> refusal;
    };
    constexpr std::array<Case, 3> cases{{
        {"allow", std::nullopt},
        {"dismiss", "Authorization to change the firewall was dismissed"},
        {"refuse", "Not authorized to change the firewall"},
    }};
    const test::TempDir dir;
    const fs::path pkexec = dir.path() / "pkexec";
    fs::copy_file(VEYDRA_STAND_IN_PKEXEC, pkexec);
    const killswitch::HelperFirewall through_pkexec(runner, {pkexec}, VEYDRA_FIREWALL_HELPER);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        std::ofstream(dir.path() / "answer") << c.answer << "\n";
        const auto enabled = through_pkexec.enable();
        EXPECT_EQ(enabled ? std::nullopt : std::optional<std::string>(enabled.error().text),
                  c.refusal);
        EXPECT_EQ(read_rules_state(ruleset()).in_force, !c.refusal);
        EXPECT_TRUE(as_root.disable());
    }
}

}  // namespace
}  // namespace veydra::firewall

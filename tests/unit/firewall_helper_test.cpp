// The privileged helper as pkexec starts it, with the real iptables of a network namespace of
// the test's own (CTest runs these through tests/support/private-netns; anywhere else they
// skip).

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"
#include "support/firewall_chain.hpp"
#include "support/netns.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace veydra {
namespace {

namespace fs = std::filesystem;
using test::output_chain;
using Chain = std::vector<std::string>;
using Words = std::vector<std::string_view>;

const std::string policy = "-P OUTPUT ACCEPT";
const std::string loopback_rule = "-A OUTPUT -o lo -j ACCEPT";
const std::string box_rule = "-A OUTPUT -d 192.168.100.1/32 -j ACCEPT";
const std::string drop_rule = "-A OUTPUT -j DROP";

class FirewallHelper : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::in_private_network_namespace()) {
            GTEST_SKIP() << "changes firewall rules: runs only in a private network namespace";
        }
        flush();
    }

    void TearDown() override {
        if (test::in_private_network_namespace()) flush();
    }

    static void flush() {
        for (const std::string_view tool : {"iptables", "ip6tables"}) {
            const Words args{"-F", "OUTPUT"};
            ASSERT_TRUE(process::SystemProcessRunner().run(tool, args));
        }
    }

    // The helper's exit code and output.
    static std::pair<int, std::string> helper(const Words& args) {
        const auto ran = process::SystemProcessRunner().run(VEYDRA_FIREWALL_HELPER_BIN, args);
        if (!ran) {
            ADD_FAILURE() << ran.error();
            return {-1, ""};
        }
        return {ran->exit_code.value_or(-1), ran->output};
    }
};

TEST_F(FirewallHelper, EnableDisableAndCleanupChangeTheRulesAsTheSwitchDoes) {
    EXPECT_EQ(helper({"enable"}), std::pair(0, std::string()));
    EXPECT_EQ(output_chain(), (Chain{policy, loopback_rule, box_rule, drop_rule}));
    EXPECT_EQ(output_chain("ip6tables"), (Chain{policy, loopback_rule, drop_rule}));

    EXPECT_EQ(helper({"disable"}).first, 0);
    EXPECT_EQ(output_chain(), Chain{policy});
    EXPECT_EQ(output_chain("ip6tables"), Chain{policy});

    // Two runs' worth of rules, as a program that enabled twice and then crashed leaves.
    EXPECT_EQ(helper({"enable"}).first, 0);
    EXPECT_EQ(helper({"enable"}).first, 0);
    EXPECT_EQ(helper({"disable"}).first, 0);
    EXPECT_EQ(output_chain(), (Chain{policy, loopback_rule, box_rule, drop_rule}));
    EXPECT_EQ(helper({"enable"}).first, 0);
    EXPECT_EQ(helper({"cleanup"}).first, 0);
    EXPECT_EQ(output_chain(), Chain{policy});
    EXPECT_EQ(output_chain("ip6tables"), Chain{policy});
}

TEST_F(FirewallHelper, RefusesAnythingButOneKnownVerb) {
    const std::array<Words, 6> refused{{
        {},
        {"Enable"},
        {"flush"},
        {"enable", "now"},
        {"disable", "-F"},
        {"--help"},
    }};
    for (const Words& args : refused) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(helper(args).first, 2);
        EXPECT_EQ(output_chain(), Chain{policy});
    }
}

// Nothing but the verb comes from the caller: an iptables of the caller's on the search path
// is never the one that runs.
TEST_F(FirewallHelper, RunsTheSystemsToolsWhateverTheCallersPath) {
    const test::TempDir dir;
    const fs::path planted = dir.path() / "iptables";
    std::ofstream(planted) << "#!/bin/sh\ntouch " << (dir.path() / "ran").native() << "\n";
    fs::permissions(planted, fs::perms::owner_all);
    {
        const test::ScopedEnv path("PATH", dir.path().native() + ":" + std::getenv("PATH"));
        EXPECT_EQ(helper({"enable"}).first, 0);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
    EXPECT_EQ(output_chain(), (Chain{policy, loopback_rule, box_rule, drop_rule}));
}

}  // namespace
}  // namespace veydra

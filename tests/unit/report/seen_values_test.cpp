// The private values the program has seen, kept for the report to hide, bounded.
#include "report/seen_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veydra::report {
namespace {

using Values = std::vector<std::string>;

// "Home" comes twice and an empty name once, yet two names remain, in the order first seen.
TEST(SeenValues, KeepsEachValueOnceByKindAndBridgesLineByLine) {
    SeenValues seen;
    seen.ssid("Home");
    seen.ssid("");
    seen.ssid("Home");
    seen.ssid("Work");
    seen.password("secret pass");
    // The text is split at line feeds and each line is trimmed, including its carriage return.
    // Blank lines are dropped and inner spaces stay.
    seen.bridges(
        " obfs4 192.0.2.1:443 AAAA cert=x iat-mode=0 \r\n\n  \t\nwebtunnel e.example:443 url=x");
    seen.account("acct-7");

    const auto known = seen.known();
    EXPECT_EQ(known.ssids, (Values{"Home", "Work"}));
    EXPECT_EQ(known.passwords, Values{"secret pass"});
    EXPECT_EQ(known.bridges, (Values{"obfs4 192.0.2.1:443 AAAA cert=x iat-mode=0",
                                     "webtunnel e.example:443 url=x"}));
    EXPECT_EQ(known.accounts, Values{"acct-7"});
    EXPECT_TRUE(known.user_names.empty());
    EXPECT_TRUE(known.home.empty());
}

TEST(SeenValues, ForgetsTheOldestPastItsBound) {
    SeenValues seen;
    // The `<=` adds one value more than the bound, "net 0" up to "net N" for a bound of N, so
    // exactly "net 0" must go.
    for (std::size_t i = 0; i <= SeenValues::kept_per_kind; ++i)
        seen.ssid("net " + std::to_string(i));
    const auto ssids = seen.known().ssids;
    ASSERT_EQ(ssids.size(), SeenValues::kept_per_kind);
    EXPECT_EQ(ssids.front(), "net 1");
    EXPECT_EQ(ssids.back(), "net " + std::to_string(SeenValues::kept_per_kind));
}

}  // namespace
}  // namespace veydra::report

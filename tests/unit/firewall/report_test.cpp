/*
 * Checks both directions of the one-line JSON report: to_line turns a RulesState or a Failure into
 * text, and read_report turns text back into a state or an unexpected Failure. The first test
 * sends values through both functions and compares the outcome with the input. The second pins the
 * exact text, and the third gives read_report input such as cut, mistyped or foreign text. The
 * printers reuse to_line, so a failed comparison shows values in the report's own form.
 */
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <string_view>

#include "firewall_report.hpp"

namespace veydra::firewall {

// Failures show states and failures as the helper writes them.
void PrintTo(const RulesState& state, std::ostream* out) {
    *out << to_line(state);
}

// gtest finds these printers by argument-dependent lookup, which does not look into the unnamed
// namespace below, so they have to stay outside it.
void PrintTo(const Failure& failure, std::ostream* out) {
    *out << to_line(failure);
}

namespace {

TEST(FirewallReport, StatesAndFailuresComeBackAsTheyWereWritten) {
    // The last state carries line breaks, quotes, a backslash and a non-ASCII letter: it comes
    // back equal only if the reader undoes whatever the writer escapes.
    const std::array<RulesState, 4> states{{
        {.in_force = false, .ipv6_covered = true, .ipv6_gap = std::nullopt},
        {.in_force = true, .ipv6_covered = true, .ipv6_gap = std::nullopt},
        {.in_force = true, .ipv6_covered = false, .ipv6_gap = std::nullopt},
        {.in_force = true,
         .ipv6_covered = false,
         .ipv6_gap = "Error: Could not process rule: Operation not supported\n"
                     "table inet veydra_kill_switch\n^^^^^ \"quoted\" \\ é"},
    }};
    for (const RulesState& state : states) {
        const std::string line = to_line(state);
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(read_report(line), state);
        // One closing line break must not change the result, whereas a second line after it makes
        // the output unreadable (the "two lines" case below).
        EXPECT_EQ(read_report(line + "\n"), state);
    }
    const std::array<Failure, 3> failures{{
        {.error = "Failed to add DROP rule", .detail = "the rules are not in force"},
        {.error = "Cannot read the firewall",
         .detail = "Error: cache initialization failed: Operation not permitted\n\tsecond line"},
        {.error = "Failed to remove the kill switch's rules", .detail = ""},
    }};
    for (const Failure& failure : failures) {
        const std::string line = to_line(failure);
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // std::unexpected puts the value on the error side, so a state can never compare equal
        // here. The failure with an empty detail must come back with it empty.
        EXPECT_EQ(read_report(line), std::unexpected(failure));
    }
}

// The helper installed may be of another version than the program: these lines are what
// both sides agree on.
TEST(FirewallReport, LinesAreOneJsonObjectEach) {
    EXPECT_EQ(to_line(RulesState{.in_force = true, .ipv6_covered = true, .ipv6_gap = {}}),
              R"({"in_force":true,"ipv6_covered":true})");
    // The gap's field is written only when there is a gap: the empty optional above leaves it out
    // instead of writing null.
    EXPECT_EQ(to_line(RulesState{.in_force = true, .ipv6_covered = false, .ipv6_gap = "no inet"}),
              R"({"in_force":true,"ipv6_covered":false,"ipv6_gap":"no inet"})");
    EXPECT_EQ(to_line(Failure{.error = "Failed to add DROP rule", .detail = "busy"}),
              R"({"detail":"busy","error":"Failed to add DROP rule"})");
}

TEST(FirewallReport, AnOutputThatIsNeitherIsAFailureQuotingIt) {
    struct Case {
        std::string_view name;
        std::string output;
        std::expected<RulesState, Failure> report;
    };
    const std::string no_answer = "The firewall helper gave no answer";
    const auto unreadable = [&](std::string quoted) {
        return std::unexpected(Failure{.error = no_answer, .detail = std::move(quoted)});
    };
    // A quotation stops at 200 characters: of these 300, the last 100 do not reach the detail.
    const std::string long_text(300, 'x');
    // An error that is text decides the result, even beside complete state fields. Without one,
    // both booleans must be present and of the right type. The rest is lenient: a mistyped detail
    // becomes empty, a mistyped gap becomes none, and unknown fields are passed over.
    const std::array<Case, 16> cases{{
        {"nothing", "", unreadable("")},
        {"an older helper's text", "Failed to add DROP rule",
         unreadable("Failed to add DROP rule")},
        {"JSON that is not an object", "[true, true]", unreadable("[true, true]")},
        {"a number", "0", unreadable("0")},
        {"an empty object", "{}", unreadable("{}")},
        {"no IPv6 field", R"({"in_force":true})", unreadable(R"({"in_force":true})")},
        {"a field of another type", R"({"in_force":"true","ipv6_covered":true})",
         unreadable(R"({"in_force":"true","ipv6_covered":true})")},
        {"two lines", "{\"in_force\":true,\"ipv6_covered\":true}\n{\"in_force\":false}",
         unreadable("{\"in_force\":true,\"ipv6_covered\":true}\n{\"in_force\":false}")},
        {"a line cut short", R"({"in_force":true,"ipv6_)",
         unreadable(R"({"in_force":true,"ipv6_)")},
        {"a long text, quoted in part", long_text, unreadable(long_text.substr(0, 200))},
        {"an error that is no text", R"({"error":5,"detail":"d"})",
         unreadable(R"({"error":5,"detail":"d"})")},
        {"an error without detail", R"({"error":"Failed to add DROP rule"})",
         std::unexpected(Failure{.error = "Failed to add DROP rule", .detail = ""})},
        {"a detail that is no text", R"({"error":"Failed","detail":["a"]})",
         std::unexpected(Failure{.error = "Failed", .detail = ""})},
        {"an error beside a state", R"({"error":"Failed","in_force":true,"ipv6_covered":true})",
         std::unexpected(Failure{.error = "Failed", .detail = ""})},
        {"a gap that is no text", R"({"in_force":true,"ipv6_covered":false,"ipv6_gap":3})",
         RulesState{.in_force = true, .ipv6_covered = false, .ipv6_gap = std::nullopt}},
        {"fields it does not know", R"({"in_force":false,"ipv6_covered":true,"since":"2026"})",
         RulesState{.in_force = false, .ipv6_covered = true, .ipv6_gap = std::nullopt}},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_report(c.output), c.report);
    }
}

}  // namespace
}  // namespace veydra::firewall

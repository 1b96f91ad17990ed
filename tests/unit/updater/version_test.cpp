/*
 * Checks how version texts are ordered, refused and found inside other texts, with tables of
 * literal rows and no files, network or shared state. compare_versions and parse_version return a
 * value or an error text, so the tests look at the outcome before they read either. Rows go
 * through a loop that first puts the row into a SCOPED_TRACE, so a failure names the texts that
 * caused it.
 */
#include "updater/version.hpp"

#include <gtest/gtest.h>

#include <array>
#include <compare>
#include <string>
#include <string_view>

namespace veydra::updater {
namespace {

// A row states two facts, since the loop also compares the pair swapped. That is why the table
// needs no row with greater.
TEST(UpdaterVersions, FollowSemanticVersioningPrecedence) {
    struct Case {
        std::string_view a;
        std::string_view b;
        std::strong_ordering order;
    };
    constexpr auto less = std::strong_ordering::less;
    constexpr auto equal = std::strong_ordering::equal;
    // The pre-release numbers with more than twenty digits are past 64 bits: read as texts, the
    // one starting with 1 would come first. The last row uses 2^64-2 and 2^64-1, the top of the
    // range for the main numbers.
    constexpr std::array cases{
        Case{"1.0.0", "1.0.0", equal},
        Case{"1.0.0", "2.0.0", less},
        Case{"2.0.0", "2.1.0", less},
        Case{"2.1.0", "2.1.1", less},
        Case{"9.0.0", "10.0.0", less},  // numbers, not texts
        Case{"1.9.9", "1.10.0", less},
        // The chain of the Semantic Versioning document.
        Case{"1.0.0-alpha", "1.0.0-alpha.1", less},
        Case{"1.0.0-alpha.1", "1.0.0-alpha.beta", less},
        Case{"1.0.0-alpha.beta", "1.0.0-beta", less},
        Case{"1.0.0-beta", "1.0.0-beta.2", less},
        Case{"1.0.0-beta.2", "1.0.0-beta.11", less},
        Case{"1.0.0-beta.11", "1.0.0-rc.1", less},
        Case{"1.0.0-rc.1", "1.0.0", less},
        Case{"0.9.9", "1.0.0-alpha", less},
        Case{"1.0.0-Beta", "1.0.0-alpha", less},  // ASCII order: upper case first
        Case{"1.0.0-a.b", "1.0.0-a-b", less},     // "a" < "a-b", before the count
        Case{"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", less},
        Case{"1.0.0-1", "1.0.0-a", less},  // numeric below alphanumeric
        Case{"1.0.0+build.1", "1.0.0+build.2", equal},
        Case{"1.0.0-rc.1+x", "1.0.0-rc.1", equal},
        Case{"18446744073709551614.0.0", "18446744073709551615.0.0", less},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        const auto forward = compare_versions(c.a, c.b);
        const auto backward = compare_versions(c.b, c.a);
        // These must stop the test, as the lines below dereference the results.
        ASSERT_TRUE(forward.has_value()) << forward.error();
        ASSERT_TRUE(backward.has_value()) << backward.error();
        EXPECT_EQ(*forward, c.order);
        // Comparing 0 with an ordering turns it round: for less it gives greater, and equal stays
        // equal.
        EXPECT_EQ(*backward, 0 <=> c.order);
    }
}

TEST(UpdaterVersions, RefuseWhatIsNotASemanticVersion) {
    constexpr std::array invalid{
        "",
        "1",
        "1.0",
        "1.0.0.0",
        "v1.0.0",
        "01.0.0",
        "1.00.0",
        "1.0.0-",
        "1.0.0-01",
        "1.0.0-a..b",
        "1.0.0-a_b",
        "1.0.0+",
        "1.0.0+a..b",
        " 1.0.0",
        "1.0.0 ",
        "1.-1.0",
        "1.0.x",
        "18446744073709551616.0.0",  // past 64 bits
    };
    for (const std::string_view text : invalid) {
        SCOPED_TRACE(text);
        // The bad text stands on either side of a valid version, so neither operand may go
        // unchecked.
        const auto left = compare_versions(text, "1.0.0");
        const auto right = compare_versions("1.0.0", text);
        ASSERT_FALSE(left.has_value());
        ASSERT_FALSE(right.has_value());
        EXPECT_TRUE(
            left.error().starts_with("`" + std::string(text) + "` is not a semantic version"))
            << left.error();
    }
    // Counterpart of the refused `1.0.0-01`. The hyphen in `exp-sha` comes after the `+`, so it is
    // part of the build identifier and starts no pre-release.
    EXPECT_TRUE(parse_version("1.0.0-0.3.7+001.exp-sha.5").has_value());  // zeros fine in build
}

TEST(UpdaterVersions, AreNamedInATextOnlyAsWordsOfTheirOwn) {
    struct Case {
        std::string_view text;
        std::string_view version;
        bool named;
    };
    // Blanks, a comma and the ends of the text bound a mention; a letter, digit, `.`, `-` or `+`
    // next to it does not. A plain search would find an empty version in any text, so the last row
    // pins that to false.
    constexpr std::array cases{
        Case{"Veydra 1.1.0", "1.1.0", true},
        Case{"1.1.0", "1.1.0", true},
        Case{"Veydra 1.1.0 (stable), signed 2026-12-01", "1.1.0", true},
        Case{"release 1.1.0, x86_64", "1.1.0", true},
        Case{"Veydra 1.1.0-beta", "1.1.0-beta", true},
        Case{"Veydra 1.1.0+build.7", "1.1.0+build.7", true},
        Case{"Veydra 1.1.01 and Veydra 1.1.0", "1.1.0", true},  // a later whole mention counts
        Case{"Veydra\t1.1.0\n", "1.1.0", true},
        // Part of another version or of a longer word.
        Case{"Veydra 1.1.01", "1.1.0", false},
        Case{"Veydra 11.1.0", "1.1.0", false},
        Case{"Veydra 1.1.0-beta", "1.1.0", false},
        Case{"Veydra 1.1.0+build.7", "1.1.0", false},
        Case{"Veydra 1.1.0.1", "1.1.0", false},
        Case{"Veydra v1.1.0", "1.1.0", false},
        Case{"timestamp:1765000000\tfile:Veydra-1.1.0.AppImage\thashed", "1.1.0", false},
        Case{"Veydra 1.1.0-beta", "1.1.0-bet", false},
        Case{"Veydra update", "1.1.0", false},
        Case{"", "1.1.0", false},
        Case{"Veydra 1.1.0", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " in \"" + std::string(c.text) + "\"");
        EXPECT_EQ(names_version(c.text, c.version), c.named);
    }
}

}  // namespace
}  // namespace veydra::updater

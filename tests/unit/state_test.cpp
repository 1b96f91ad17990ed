/*
 * Checks how a box's status is read from JSON and written back, how a detector's state starts, and
 * which statuses count as protected. Most reading tests take the complete record from status_json
 * and change or add one member, so that a refusal can come only from that change. The number
 * tables also call the reader of the single member directly. The protection cases come from a JSON
 * file whose path is set at build time.
 */
#include "state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <string_view>

namespace veydra {
namespace {

using nlohmann::json;

// A complete status with every required member; `extra` is spliced in before the closing brace.
std::string status_json(std::string_view bootstrap = "45", std::string_view extra = "") {
    // Doubled braces print as single ones. Both arguments go in as raw JSON: a text for
    // `bootstrap` must bring its own quotes, and `extra` must begin with a comma.
    return fmt::format(
        R"({{"tor_bootstrap":{},"wifi_connected":true,"wifi_ssid":"Maison","bridges_count":2,)"
        R"("noise_active":true,"jitter_active":false,"led_color":"green",)"
        R"("uptime_seconds":3600,"setup_done":true{}}})",
        bootstrap, extra);
}

struct ByteCase {
    std::string_view json;
    // An int, so that -1 lies outside the 0 to 255 that a byte can hold.
    int expected;  // -1: an error is expected
    std::string_view error = {};
};

// Numbers keep only their low 8 bits: 300 - 256 = 44, and the largest 64-bit value gives 255. One
// more than that no longer fits an integer, is parsed as floating point and is refused like 45.0.
// Texts do not wrap, so "256" is an error. They may have one plus sign, leading zeros and trailing
// percent signs, but no spaces.
TEST(BoxStatusReading, BootstrapAcceptsIntegersAndPercentTexts) {
    constexpr std::array cases{
        ByteCase{.json = "45", .expected = 45},
        ByteCase{.json = "0", .expected = 0},
        ByteCase{.json = "255", .expected = 255},
        ByteCase{.json = "300", .expected = 44},
        ByteCase{.json = "18446744073709551615", .expected = 255},
        ByteCase{.json = R"("45%")", .expected = 45},
        ByteCase{.json = R"("45%%")", .expected = 45},
        ByteCase{.json = R"("45")", .expected = 45},
        ByteCase{.json = R"("100")", .expected = 100},
        ByteCase{.json = R"("+7")", .expected = 7},
        ByteCase{.json = R"("007")", .expected = 7},
        ByteCase{.json = R"("-1")", .expected = -1, .error = "invalid bootstrap string"},
        ByteCase{.json = R"("256")", .expected = -1, .error = "invalid bootstrap string"},
        ByteCase{.json = R"("4.5")", .expected = -1, .error = "invalid bootstrap string"},
        ByteCase{.json = R"("%")", .expected = -1, .error = "invalid bootstrap string"},
        ByteCase{.json = R"("")", .expected = -1, .error = "invalid bootstrap string"},
        ByteCase{.json = R"(" 45")", .expected = -1, .error = "invalid bootstrap string"},
        ByteCase{.json = R"("45 %")", .expected = -1, .error = "invalid bootstrap string"},
        ByteCase{.json = R"("++7")", .expected = -1, .error = "invalid bootstrap string"},
        ByteCase{.json = R"("%45")", .expected = -1, .error = "invalid bootstrap string"},
        ByteCase{.json = "45.0", .expected = -1, .error = "invalid number"},
        ByteCase{.json = "1e2", .expected = -1, .error = "invalid number"},
        ByteCase{.json = "-3", .expected = -1, .error = "invalid number"},
        ByteCase{.json = "18446744073709551616", .expected = -1, .error = "invalid number"},
        ByteCase{
            .json = "true", .expected = -1, .error = "expected number or string for tor_bootstrap"},
        ByteCase{
            .json = "null", .expected = -1, .error = "expected number or string for tor_bootstrap"},
        ByteCase{
            .json = "[45]", .expected = -1, .error = "expected number or string for tor_bootstrap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto direct = deserialize_bootstrap(json::parse(c.json));
        // The same value inside a whole record must give the same result, and on failure the very
        // same message with nothing added.
        const auto in_status = read_box_status(status_json(c.json));
        if (c.expected < 0) {
            // ASSERT comes before each use of error() or the value, since reading the one that is
            // not held is undefined or throws.
            ASSERT_FALSE(direct);
            EXPECT_EQ(direct.error(), c.error);
            ASSERT_FALSE(in_status);
            EXPECT_EQ(in_status.error(), c.error);
        } else {
            ASSERT_TRUE(direct);
            EXPECT_EQ(*direct, c.expected);
            ASSERT_TRUE(in_status) << in_status.error();
            EXPECT_EQ(in_status->tor_bootstrap, c.expected);
        }
    }
}

// Wraps like the bootstrap number, so 256 reads as 0, but a text is refused even when it holds
// digits.
TEST(BoxStatusReading, BridgesCountAcceptsNonNegativeIntegersOnly) {
    constexpr std::array cases{
        ByteCase{.json = "2", .expected = 2},
        ByteCase{.json = "256", .expected = 0},
        ByteCase{.json = "2.5", .expected = -1, .error = "invalid number"},
        ByteCase{.json = "-1", .expected = -1, .error = "invalid number"},
        ByteCase{.json = R"("2")", .expected = -1, .error = "expected number for bridges_count"},
        ByteCase{.json = "null", .expected = -1, .error = "expected number for bridges_count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto count = deserialize_count(json::parse(c.json));
        if (c.expected < 0) {
            ASSERT_FALSE(count);
            EXPECT_EQ(count.error(), c.error);
        } else {
            ASSERT_TRUE(count);
            EXPECT_EQ(*count, c.expected);
        }
    }
}

TEST(BoxStatusReading, OptionalMembersTakeTheirDefaultsAndAreWrittenBack) {
    // The record has only the nine required members; the four optional ones are left out.
    const auto status = read_box_status(status_json());
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(status->paused);
    EXPECT_EQ(status->local_ip, "");
    EXPECT_FALSE(status->pi_update_available);
    EXPECT_EQ(status->pi_update_version, std::nullopt);
    // Compares the whole text, which fixes the order of the members and the lack of spaces.
    // Optional members are written even at their defaults, and an absent version becomes null.
    EXPECT_EQ(write_box_status(*status),
              R"({"tor_bootstrap":45,"wifi_connected":true,"wifi_ssid":"Maison",)"
              R"("bridges_count":2,"noise_active":true,"jitter_active":false,)"
              R"("led_color":"green","uptime_seconds":3600,"setup_done":true,"paused":false,)"
              R"("local_ip":"","pi_update_available":false,"pi_update_version":null})");
}

TEST(BoxStatusReading, AllMembersRoundTripInDeclarationOrder) {
    // The optional members come in another order than they are written. The unknown "extra" comes
    // twice and hides a tor_bootstrap of its own, which must not be taken for the real one. A
    // repeated unknown member is accepted, while a repeated "paused" is refused in a later test.
    const auto text = status_json(
        R"("100%")",
        R"(,"pi_update_version":"2.1.0","paused":true,"local_ip":"10.0.0.2",)"
        R"("pi_update_available":true,"extra":{"nested":[1,{"tor_bootstrap":"x"}]},"extra":0)");
    // White space around the record is allowed; other trailing text is not.
    const auto status = read_box_status("  \n" + text + "\t ");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->tor_bootstrap, 100);
    EXPECT_TRUE(status->paused);
    EXPECT_EQ(status->local_ip, "10.0.0.2");
    EXPECT_EQ(status->pi_update_version, "2.1.0");
    const auto written = write_box_status(*status);
    // Unknown members are dropped and do not survive a round trip.
    EXPECT_EQ(written.find("extra"), std::string::npos);
    EXPECT_TRUE(
        written.ends_with(R"("paused":true,"local_ip":"10.0.0.2","pi_update_available":true,)"
                          R"("pi_update_version":"2.1.0"})"));
    // The texts differ, since "100%" was written back as the number 100, but the statuses must be
    // equal.
    EXPECT_EQ(read_box_status(written), status);
}

TEST(BoxStatusReading, NullVersionMeansAbsent) {
    // Null equals leaving the member out, but only for this optional text: a null tor_bootstrap is
    // an error.
    const auto status = read_box_status(status_json("1", R"(,"pi_update_version":null)"));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->pi_update_version, std::nullopt);
}

TEST(BoxStatusReading, WritesTextsWithStandardEscaping) {
    BoxStatus status;
    status.wifi_ssid = "Caf\xc3\xa9 \"du\" coin\\\n";
    const auto written = write_box_status(status);
    EXPECT_NE(written.find(R"("wifi_ssid":"Café \"du\" coin\\\n")"), std::string::npos) << written;
    EXPECT_EQ(read_box_status(written)->wifi_ssid, status.wifi_ssid);
}

struct RefusedCase {
    std::string_view name;
    // An owning string with a length, because some texts are joined at run time and one contains a
    // NUL byte.
    std::string text;
    // Only a part of the message. For a wrong member it is the member's name, so the error must
    // say which one failed.
    std::string_view error_mentions;
};

TEST(BoxStatusReading, RefusesMalformedRecordsNamingTheMember) {
    std::string without_led = status_json();
    // The 20 characters include the comma after the member, so the rest is still valid JSON and
    // only the missing member can cause the refusal.
    without_led.replace(without_led.find(R"("led_color":"green",)"), 20, "");
    // For the uptime cases the position is found in a second, identical text from status_json, so
    // it fits the one being changed. The NUL case passes a length of 2, as a plain literal would
    // end at the NUL and add nothing.
    const std::array cases{
        RefusedCase{"missing required member", without_led, "led_color"},
        RefusedCase{"member given twice", status_json("1", R"(,"paused":true,"paused":false)"),
                    "paused"},
        RefusedCase{"boolean as text", status_json("1", R"(,"paused":"true")"), "paused"},
        RefusedCase{"boolean as number", status_json("1", R"(,"pi_update_available":1)"),
                    "pi_update_available"},
        RefusedCase{"text as number", status_json("1", R"(,"local_ip":4)"), "local_ip"},
        RefusedCase{"optional text as number", status_json("1", R"(,"pi_update_version":2)"),
                    "pi_update_version"},
        RefusedCase{"negative uptime",
                    std::string(status_json()).replace(status_json().find("3600"), 4, "-5"),
                    "uptime_seconds"},
        RefusedCase{"fractional uptime",
                    std::string(status_json()).replace(status_json().find("3600"), 4, "3.5"),
                    "uptime_seconds"},
        RefusedCase{"not an object", "[1,2]", "object"},
        RefusedCase{"two objects", status_json() + status_json(), "parse"},
        RefusedCase{"trailing text", status_json() + " x", "parse"},
        RefusedCase{"text after a NUL byte, which the JSON library took for the end",
                    status_json() + std::string("\0x", 2), "a NUL byte is not JSON"},
        RefusedCase{"empty text", "", "parse"},
        RefusedCase{"invalid UTF-8", status_json("1", ",\"local_ip\":\"\xff\""), "parse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto status = read_box_status(c.text);
        ASSERT_FALSE(status);
        EXPECT_NE(status.error().find(c.error_mentions), std::string::npos) << status.error();
    }
}

TEST(DetectorState, StartsDisconnectedWithoutStatus) {
    const SharedDetectorState state;
    // The state is reached only inside the callback that read() is given, so the checks are made
    // there.
    state.read([](const DetectorState& s) {
        EXPECT_FALSE(s.connected);
        EXPECT_EQ(s.last_status, std::nullopt);
    });
}

// The page reads the same cases (ui/test/dashboard.test.mjs): one rule on both sides.
TEST(Protection, FollowsTheCasesTheDashboardFollows) {
    std::ifstream file(VEYDRA_PROTECTION_CASES);
    // Stops with the path in the message if the file cannot be opened, before the parser throws on
    // an empty stream.
    ASSERT_TRUE(file) << VEYDRA_PROTECTION_CASES;
    const auto cases = json::parse(file);
    // With no cases the loop would check nothing and the test would pass.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        BoxStatus status;
        // at() throws when a case lacks the member, so an incomplete case fails the test and does
        // not run on a default.
        status.tor_bootstrap = c.at("tor_bootstrap").get<std::uint8_t>();
        status.paused = c.at("paused").get<bool>();
        const bool expected = c.at("protected").get<bool>();
        EXPECT_EQ(is_protected(status), expected) << c;
        // Comparing two booleans checks both directions: the tray shows protected_ for a protected
        // status and another state for any other.
        EXPECT_EQ(tray_state_for(status) == TrayState::protected_, expected) << c;
    }
}

}  // namespace
}  // namespace veydra

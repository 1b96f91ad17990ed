// The report's redaction over hostile values: nothing private survives, the same value gets
// the same placeholder, and the box's address stays.
#include "report/redaction.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "log.hpp"

namespace veydra::report {
namespace {

// The text with its placeholders blanked, so that a value that is also a placeholder's word
// ("ssid") is looked for only where it could have survived.
std::string outside_placeholders(const std::string& text) {
    static const std::regex placeholder("<[a-z]+(-[0-9]+)?>");
    return std::regex_replace(text, placeholder, " ");
}

// A value inside a JSON string, as a box's reply quoted by a log line holds it.
std::string json_content(const std::string& value, bool ascii) {
    const auto quoted =
        nlohmann::json(value).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

// Networks whose names try every way to survive: spaces, quotes, other scripts, control
// characters, backslashes, and names that are words of the report itself.
const std::vector<std::string> hostile_ssids{
    "Maison Dupont", "Bob's \"net\"",      "Café 東京 🛰", "Kill",
    "status",        "line\nbreak\x1b[2J", R"(C:\net\)",        "ssid",
    "Box",           " padded ",
};

// Where a network's name shows in a report: the box's last status, and log lines.
std::vector<std::string> places_of(const std::string& ssid) {
    return {
        ssid,
        log::escaped(ssid),
        "  wifi_ssid: \"" + json_content(ssid, false) + "\"",
        "DEBUG veydra_app::commands: setup_wifi: ssid=" + log::escaped(ssid),
        log::escaped("WARN  veydra_app::detector: Failed to parse SSE status: x | data: " +
                     std::string(R"({"wifi_ssid":")") + json_content(ssid, true) + "\"}"),
        "setup_tier: account=" + log::escaped(commands::debug_form(ssid)),
    };
}

TEST(Redaction, NoHostileNetworkNameSurvivesAndEachKeepsOnePlaceholder) {
    std::string text = "== Box status ==\nKill switch: on\nStatus stream: open\n";
    for (std::size_t i = 0; i < hostile_ssids.size(); ++i) {
        for (const auto& place : places_of(hostile_ssids[i])) {
            text += "#" + std::to_string(i) + ": " + place + "\n";
        }
    }
    const auto redacted = redact(text, {.ssids = hostile_ssids});

    const auto outside = outside_placeholders(redacted);
    for (const auto& ssid : hostile_ssids) {
        SCOPED_TRACE(log::escaped(ssid));
        for (const auto& form :
             {ssid, log::escaped(ssid), json_content(ssid, false), json_content(ssid, true)}) {
            EXPECT_EQ(outside.find(form), std::string::npos) << redacted;
        }
    }
    // Each case's lines end with one placeholder (words of the lines may be other cases'), and
    // no two cases the same.
    std::map<std::string, std::set<std::string>> named;
    std::istringstream lines(redacted);
    const std::regex numbered(R"(^#(\d+): .*(<ssid-\d+>)[^<]*$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, numbered)) named[match[1]].insert(match[2]);
    }
    ASSERT_EQ(named.size(), hostile_ssids.size()) << redacted;
    std::set<std::string> all;
    for (const auto& [index, placeholders] : named) {
        EXPECT_EQ(placeholders.size(), 1u) << "case " << index << "\n" << redacted;
        all.insert(placeholders.begin(), placeholders.end());
    }
    EXPECT_EQ(all.size(), hostile_ssids.size());
}

struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view redacted;
};

const KnownValues person{
    .ssids = {},
    .passwords = {"hunter2 with spaces"},
    .bridges =
        {"obfs4 198.51.100.7:9001 FEDCBA9876543210FEDCBA9876543210FEDCBA98 cert=x iat-mode=1"},
    .accounts = {"acct-42"},
    .user_names = {"alice", "Alice Martin"},
    .home = "/home/alice/",
};

TEST(Redaction, ReplacesEveryKindOfPrivateValueAndKeepsTheRest) {
    constexpr std::array cases{
        // The box's address, and what only looks like an address.
        Case{"the box's address stays", "GET http://192.168.100.1:4430/api/status/stream",
             "GET http://192.168.100.1:4430/api/status/stream"},
        Case{"its neighbours do not", "192.168.100.10 192.168.100.2 192.168.1.20.",
             "<ip-1> <ip-2> <ip-3>."},
        Case{"the same address, the same placeholder", "10.0.0.5, 10.0.0.6, 10.0.0.5",
             "<ip-1>, <ip-2>, <ip-1>"},
        Case{"IPv6, compressed or not", "2001:db8::1 = 2001:0db8:0:0:0:0:0:1, not 2001:db8::2",
             "<ip-1> = <ip-1>, not <ip-2>"},
        Case{"IPv6 with a zone", "fe80::1c2b:3aff:fe4d:5e6f%usb0", "<ip-1>%usb0"},
        Case{"IPv6 in brackets with a port", "[2001:db8:1::3]:443", "[<ip-1>]:443"},
        Case{"IPv6 after a label", "addr:fd00:100::2 and ::1", "addr:<ip-1> and <ip-2>"},
        Case{"IPv4 inside IPv6", "::ffff:192.168.1.9", "<ip-1>"},
        Case{"module paths stay", "WARN  veydra_app::detector: SSE stream error",
             "WARN  veydra_app::detector: SSE stream error"},
        Case{"timestamps and versions stay",
             "2026-01-02T03:04:05.123456Z GTK 3.24.38 libwebkit2gtk-4.1.so.0.19.9 Linux 6.1.0-18",
             "2026-01-02T03:04:05.123456Z GTK 3.24.38 libwebkit2gtk-4.1.so.0.19.9 Linux 6.1.0-18"},
        // Hardware addresses.
        Case{"MAC addresses", "link/ether 02:1A:2b:3c:4d:5e brd ff:ff:ff:ff:ff:ff",
             "link/ether <mac-1> brd <mac-2>"},
        Case{"one MAC written two ways", "02-1a-2b-3c-4d-5e is 02:1A:2B:3C:4D:5E",
             "<mac-1> is <mac-1>"},
        Case{"a MAC after a label", "mac:02:1a:2b:3c:4d:5e", "mac:<mac-1>"},
        // Bridges, known and not.
        Case{"a known bridge line",
             "obfs4 198.51.100.7:9001 FEDCBA9876543210FEDCBA9876543210FEDCBA98 cert=x iat-mode=1",
             "<bridge-1>"},
        Case{
            "unknown bridge lines inside a JSON string",
            R"({"bridges":"obfs4 203.0.113.5:443 0123456789ABCDEF0123456789ABCDEF01234567 cert=AbC iat-mode=0\nwebtunnel [2001:db8::3]:443 BBBB url=https://e.example/x","skip":false})",
            R"({"bridges":"<bridge-1>\n<bridge-2>","skip":false})"},
        Case{"the transport's name alone stays", "obfs4 Bridges, snowflake",
             "obfs4 Bridges, snowflake"},
        // Tokens and numbers.
        Case{"a token", "token=Zk3v9QmA7xR2pL8sT4wY end", "token=<token-1> end"},
        Case{"a fingerprint and a boot id",
             "fp 0123456789abcdef0123 boot 1b2c3d4e-5f60-4718-9a0b-c1d2e3f4a5b6",
             "fp <token-1> boot <token-2>"},
        Case{"words stay", "StatusNotifierWatcher PREEMPT_DYNAMIC x86_64-linux-gnu GdkX11Display",
             "StatusNotifierWatcher PREEMPT_DYNAMIC x86_64-linux-gnu GdkX11Display"},
        Case{"long numbers go, short ones stay", "phone 0612345678, pid 12345, 1767225600",
             "phone <number-1>, pid 12345, <number-2>"},
        // The person.
        Case{"home and user",
             "user alice (Alice Martin), /home/alice/.config/veydra/kill-switch.lock",
             "user <user> (<user>), <home>/.config/veydra/kill-switch.lock"},
        Case{"a password and an account",
             R"(password hunter2 with spaces; account=Some("acct-42"))",
             R"(password <password-1>; account=Some("<account-1>"))"},
        Case{"nothing private", "Rules in force: yes", "Rules in force: yes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact(c.text, person), c.redacted);
    }
}

// The log's history cuts a long line short; a known value running into the cut goes too.
TEST(Redaction, AKnownValueCutShortAtTheEndOfALineGoesToo) {
    const KnownValues known{.ssids = {"Maison Dupont"}};
    EXPECT_EQ(redact("data: {\"wifi_ssid\":\"Maison Du…\nMaison Dupont\n", known),
              "data: {\"wifi_ssid\":\"<ssid-1>…\n<ssid-1>\n");
    EXPECT_EQ(redact("Maison Du… and more\nMai…", known), "Maison Du… and more\n<ssid-1>…");
}

TEST(Redaction, TheRootDirectoryAsHomeNamesNobody) {
    EXPECT_EQ(redact("/usr/bin/veydra-app", {.home = "/"}), "/usr/bin/veydra-app");
}

// Numbering runs through the whole text, kinds apart.
TEST(Redaction, NumbersEachKindInTheOrderItsValuesAppear) {
    EXPECT_EQ(redact("10.0.0.2 Home 10.0.0.1 Work 10.0.0.2 Home", {.ssids = {"Work", "Home"}}),
              "<ip-1> <ssid-1> <ip-2> <ssid-2> <ip-1> <ssid-1>");
}

}  // namespace
}  // namespace veydra::report

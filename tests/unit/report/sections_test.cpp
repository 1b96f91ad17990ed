// The report's text from facts: every section, in order, for a box connected or away and a
// kill switch on, off or unreadable.
#include "report/sections.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace veydra::report {
namespace {

using namespace std::chrono_literals;

// 2026-05-01T10:00:00Z
const WallClock::time_point made_at = WallClock::time_point(1777629600s);

// Every member gets a value, so the tests can expect exact lines. The absent pi_update_version,
// for example, appears in the report as "null" and not as a missing line.
BoxStatus ready_status() {
    return {.tor_bootstrap = 100,
            .wifi_connected = true,
            .wifi_ssid = "HomeNet",
            .bridges_count = 2,
            .noise_active = true,
            .jitter_active = false,
            .led_color = "green",
            .uptime_seconds = 3600,
            .setup_done = true,
            .paused = false,
            .local_ip = "192.168.1.20",
            .pi_update_available = false,
            .pi_update_version = std::nullopt};
}

// Holds what the situations share. The box is left at its defaults, and connected() and away()
// each assign it whole. The other situations start from one of those two, so a change here reaches
// every test in this group.
Facts base_facts() {
    Facts facts;
    facts.made_at = made_at;
    facts.made_by = "the running program (process 4242)";
    facts.program = {.version = "1.0.0",
                     .self_update = true,
                     .update_endpoint = "https://updates.veydra.example/api/update.json",
                     .automation = false,
                     .program_file = "/usr/bin/veydra-app"};
    facts.system = {.os = "Debian GNU/Linux 12 (bookworm)",
                    .kernel = "Linux 6.1.0-18-amd64 #1 SMP x86_64",
                    .gtk = "3.24.38",
                    .webkit = "2.50.6, mapped by the window"};
    facts.desktop = {.session = "X11 (the display opened)",
                     .desktop = "XFCE",
                     .tray_host = "present",
                     .notification_server = "xfce4-notifyd 0.8.2 (Xfce), protocol 1.2"};
    // A route without a gateway is not a fault: the report then says that the box's network is on
    // this link. The carrier and operational state share one line, "Carrier: up (operational
    // state: up)".
    facts.route = Route{.interface = "usb0",
                        .gateway = std::nullopt,
                        .source = "192.168.100.2",
                        .carrier = "up",
                        .operstate = "up"};
    // A default RulesState means that the rules were read and are not in force. The connected case
    // relies on its defaults, expecting "Rules in force: no" and "IPv6 covered: yes".
    facts.kill_switch.rules = firewall::RulesState{};
    // Exactly one line, since the section's title carries the count, "(1, oldest first)", and
    // another test expects the report to end with this line.
    facts.recent_lines = {"2026-05-01T09:59:58.000001Z INFO  veydra_app::detector: SSE connected"};
    return facts;
}

// The facts of each situation a supporter meets.
Facts connected() {
    auto facts = base_facts();
    // The status came 3 s before made_at, which gives the 09:59:57Z and "3 s before this report"
    // that the cases expect.
    facts.box = {.connected = true,
                 .stream = "open since 2026-05-01T09:59:58Z",
                 .last_status = ready_status(),
                 .last_status_at = made_at - 3s,
                 .errors = {}};
    return facts;
}

Facts away() {
    auto facts = base_facts();
    // A lost connection keeps the last status it had, so the report can show "Connected: no"
    // together with a status 5 min old. The two errors run from older to newer.
    facts.box = {.connected = false,
                 .stream = "waiting to reconnect since 2026-05-01T09:55:00Z",
                 .last_status = ready_status(),
                 .last_status_at = made_at - 5min,
                 .errors = {{made_at - 5min, "SSE stream error: the route to the box went away"},
                            {made_at - 1min, "SSE connection failed: Couldn't connect to server"}}};
    // The route holds an error in place of a value. Its text follows "Route: " in the report,
    // where a route that was found gives the lines for interface, carrier, gateway and address.
    facts.route =
        std::unexpected(std::string("none: the kernel has no route to the box's network"));
    return facts;
}

Facts switch_on() {
    auto facts = connected();
    // The owner is the process that writes the report, so the expected line is "this program,
    // process 4242". With owner_is_reporter false the number stands alone, as in "process 977".
    facts.kill_switch = {
        .rules = firewall::RulesState{.in_force = true, .ipv6_covered = true, .ipv6_gap = {}},
        .owner = 4242,
        .owner_is_reporter = true,
        .lock_file = true,
        .held = "on"};
    return facts;
}

Facts switch_unreadable() {
    auto facts = away();
    // A lock file without an owner differs from no lock file at all. Here the report says "the
    // lock file names no running process", while the connected case, which leaves the kill
    // switch's other fields at their defaults, expects "no lock file".
    facts.kill_switch = {
        .rules = std::unexpected(std::string("Not authorized to change the firewall")),
        .owner = std::nullopt,
        .owner_is_reporter = false,
        .lock_file = true,
        .held = std::nullopt};
    // Only the status is cleared; last_status_at keeps the time that away() gave it. The report
    // must still say "Last status: none", so the status decides and not its time.
    facts.box.last_status = std::nullopt;
    // Removes the two errors from away(), so that the expected line is "Stream errors: none".
    facts.box.errors.clear();
    return facts;
}

Facts ipv4_only() {
    auto facts = connected();
    // The rules are in force but leave IPv6 out, and ipv6_gap gives the reason written after "IPv6
    // covered: no: ".
    facts.kill_switch = {.rules = firewall::RulesState{.in_force = true,
                                                       .ipv6_covered = false,
                                                       .ipv6_gap = "no ip6 family"},
                         .owner = 977,
                         .owner_is_reporter = false,
                         .lock_file = true,
                         .held = std::nullopt};
    // Two hours before made_at gives 08:00:00Z. The accented letter must come through as it is,
    // since only control characters are expected to be escaped.
    facts.update.last_check = TimedText{made_at - 2h, "failed: Erreur vérification MAJ : timeout"};
    return facts;
}

// Holds the function and not its result, so the facts are built inside the loop, under the trace
// that names the case.
struct Case {
    std::string_view name;
    Facts (*facts)();
    std::vector<std::string_view> lines;  // each a whole line of the report
};

TEST(ReportSections, SaysWhatASupporterNeedsInEachSituation) {
    const std::array cases{
        Case{"a connected box, the switch off",
             connected,
             {"Connected: yes", "Status stream: open since 2026-05-01T09:59:58Z",
              "Last status: 2026-05-01T09:59:57Z, 3 s before this report", "  tor_bootstrap: 100",
              "  wifi_ssid: \"HomeNet\"", "  local_ip: \"192.168.1.20\"",
              "  pi_update_version: null", "Stream errors: none", "Interface: usb0",
              "Carrier: up (operational state: up)",
              "Gateway: none: the box's network is on this link",
              "This computer's address: 192.168.100.2", "Rules in force: no", "IPv6 covered: yes",
              "Owner: nobody: no lock file", "Last check: none since the program started"}},
        Case{"a box away",
             away,
             {"Connected: no", "Status stream: waiting to reconnect since 2026-05-01T09:55:00Z",
              "Last status: 2026-05-01T09:55:00Z, 5 min before this report", "Stream errors:",
              "  2026-05-01T09:55:00Z SSE stream error: the route to the box went away",
              "  2026-05-01T09:59:00Z SSE connection failed: Couldn't connect to server",
              "Route: none: the kernel has no route to the box's network"}},
        Case{"the switch on, held by the program",
             switch_on,
             {"Rules in force: yes", "IPv6 covered: yes", "Owner: this program, process 4242",
              "As the program holds it: on"}},
        Case{"the switch unreadable, no status ever",
             switch_unreadable,
             {"Rules in force: unknown: Not authorized to change the firewall",
              "Owner: nobody: the lock file names no running process", "Last status: none",
              "Stream errors: none"}},
        Case{"IPv4 only, held by another process; a failed update check",
             ipv4_only,
             {"IPv6 covered: no: no ip6 family", "Owner: process 977",
              "Last check: 2026-05-01T08:00:00Z: failed: Erreur vérification MAJ : timeout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = write_report(c.facts());
        // A line feed is put before the text and around the wanted line, so only a whole line
        // matches, even when it is the first. This checks that the lines are present, not their
        // order. EXPECT lets one run show every missing line of a case.
        for (const auto line : c.lines) {
            EXPECT_NE(("\n" + text).find("\n" + std::string(line) + "\n"), std::string::npos)
                << line << "\n"
                << text;
        }
    }
}

TEST(ReportSections, HoldsEverySectionInOrder) {
    const auto text = write_report(connected());
    EXPECT_TRUE(
        text.starts_with("Veydra Desktop problem report\n"
                         "Made: 2026-05-01T10:00:00Z by the running program (process 4242)\n"))
        << text;
    constexpr std::array titles{"== Program ==",
                                "== System ==",
                                "== Desktop ==",
                                "== Box ==",
                                "== Route to 192.168.100.1 ==",
                                "== Kill switch ==",
                                "== Application update ==",
                                "== Recent log lines (1, oldest first) =="};
    // Each search starts after the beginning of the title found before, so titles that are all
    // present but in another order still fail.
    std::size_t at = 0;
    for (const auto* title : titles) {
        const auto found = text.find(std::string("\n") + title + "\n", at);
        // Must stop the test here: npos + 1 wraps to 0, and the next search would start again from
        // the top.
        ASSERT_NE(found, std::string::npos) << title << "\n" << text;
        // `found` is the line feed before the title, so this steps onto the title itself. The line
        // feed that ends the title is still ahead and can begin the next match.
        at = found + 1;
    }
    EXPECT_TRUE(
        text.ends_with("\n2026-05-01T09:59:58.000001Z INFO  veydra_app::detector: SSE connected\n"))
        << text;
    // Whole lines again, in any order. None of them opens the report, so the text needs no line
    // feed put before it here.
    for (const auto line :
         {"Version: 1.0.0", "Self-update: on, from https://updates.veydra.example/api/update.json",
          "WebDriver automation: left out", "OS: Debian GNU/Linux 12 (bookworm)", "GTK: 3.24.38",
          "WebKitGTK: 2.50.6, mapped by the window", "Session: X11 (the display opened)",
          "Tray host: present", "Notification server: xfce4-notifyd 0.8.2 (Xfce), protocol 1.2"}) {
        EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    }
}

// A value from outside cannot start a line of its own nor drive a terminal.
TEST(ReportSections, WritesOutsideValuesWithTheirControlsEscaped) {
    auto facts = connected();
    // The line feed tries to forge a second "Made:" line, and ESC [2J is the terminal sequence
    // that clears the screen.
    facts.system.os = "Evil\nMade: forged\x1b[2J";
    facts.box.last_status->wifi_ssid = "a\nb";
    facts.box.errors = {{made_at, "SSE stream error: x\ny"}};
    const auto text = write_report(facts);
    // The doubled backslashes stand for text that the report really contains: a backslash and an
    // "n" where the line feed was. The forged words therefore stay inside the OS line.
    EXPECT_NE(text.find("\nOS: Evil\\nMade: forged\\x1b[2J\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  wifi_ssid: \"a\\nb\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  2026-05-01T10:00:00Z SSE stream error: x\\ny\n"), std::string::npos);
    // Looks through the whole report, so an ESC byte that got through in another section would
    // fail too.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// The cases sit on both sides of each change of unit. Seconds run up to 119, then minutes up to
// 119, then hours, rounded down: 7199 s is 119 min, and 7200 s is 2 h.
TEST(ReportSections, SaysHowOldAThingIs) {
    struct Age {
        // A negative value puts the status after made_at, as when it arrives while the facts are
        // being gathered.
        std::chrono::seconds before;
        std::string_view said;
    };
    constexpr std::array ages{
        Age{0s, "0 s before this report"},     Age{119s, "119 s before this report"},
        Age{120s, "2 min before this report"}, Age{7199s, "119 min before this report"},
        Age{7200s, "2 h before this report"},  Age{-5s, "while this report was made"}};
    for (const auto& age : ages) {
        auto facts = connected();
        facts.box.last_status_at = made_at - age.before;
        const auto text = write_report(facts);
        EXPECT_NE(text.find(std::string(age.said)), std::string::npos) << age.said << "\n" << text;
    }
}

}  // namespace
}  // namespace veydra::report

/*
 * Turns gathered facts into the plain text of a problem report, before redaction. write_report
 * passes one Writer through the section functions in a fixed order, and each appends its title and
 * lines to the same string. A failed route lookup or a missing last status is written as text in
 * its place, so such a gap does not stop the report. Nothing here gathers facts: even the time
 * that ages are counted from comes in with them.
 */
#include "report/sections.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <iterator>

#include "json_text.hpp"
#include "log.hpp"

namespace veydra::report {
namespace {

using std::chrono::duration_cast;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Writes report lines: a section's title, then "name: value" lines.
class Writer {
  public:
    void section(std::string_view title) { fmt::format_to(out(), "\n== {} ==\n", title); }

    // The value is escaped here, so callers pass it raw; the name is written as it stands.
    void line(std::string_view name, std::string_view value) {
        fmt::format_to(out(), "{}: {}\n", name, log::escaped(value));
    }

    // Writes the text unescaped, so a caller with text from outside must escape it first, as is
    // done for the stream errors and log lines.
    void plain(std::string_view text) { fmt::format_to(out(), "{}\n", text); }

    // Gives the text away instead of copying it, so it can be called only on a Writer given up
    // with std::move.
    std::string text() && { return std::move(text_); }

  private:
    std::back_insert_iterator<std::string> out() { return std::back_inserter(text_); }
    std::string text_;
};

std::string_view yes_no(bool value) {
    return value ? "yes" : "no";
}

// How long before the report something happened: "12 s", "5 min", "3 h".
std::string age(WallClock::time_point at, WallClock::time_point now) {
    // Without this case the difference would be negative and, being below two minutes, would print
    // as something like "-3 s".
    if (at > now) return "while this report was made";
    const auto elapsed = duration_cast<seconds>(now - at);
    // Minutes and hours start at two, and figures are rounded down: 119 s stays in seconds, 120 s
    // becomes "2 min", 7199 s is "119 min" and 7200 s is "2 h".
    if (elapsed < minutes(2)) return fmt::format("{} s before this report", elapsed.count());
    if (elapsed < hours(2)) {
        return fmt::format("{} min before this report", duration_cast<minutes>(elapsed).count());
    }
    return fmt::format("{} h before this report", duration_cast<hours>(elapsed).count());
}

void program_section(Writer& w, const ProgramFacts& program) {
    w.section("Program");
    w.line("Version", program.version);
    w.line("Self-update", program.self_update ? "on, from " + program.update_endpoint
                                              : std::string("off (a package manager updates it)"));
    w.line("WebDriver automation", program.automation ? "built in" : "left out");
    w.line("Program file", program.program_file);
}

void system_section(Writer& w, const SystemFacts& system) {
    w.section("System");
    w.line("OS", system.os);
    w.line("Kernel", system.kernel);
    w.line("GTK", system.gtk);
    w.line("WebKitGTK", system.webkit);
}

void desktop_section(Writer& w, const DesktopFacts& desktop) {
    w.section("Desktop");
    w.line("Session", desktop.session);
    w.line("Desktop", desktop.desktop);
    w.line("Tray host", desktop.tray_host);
    w.line("Notification server", desktop.notification_server);
}

void box_section(Writer& w, const BoxFacts& box, WallClock::time_point now) {
    w.section("Box");
    w.line("Connected", yes_no(box.connected));
    w.line("Status stream", box.stream);
    if (!box.last_status) {
        w.line("Last status", "none");
    } else {
        w.line("Last status",
               fmt::format("{}, {}", utc_text(box.last_status_at), age(box.last_status_at, now)));
        // Held in a named variable because items() only refers to the JSON, which must outlive the
        // loop.
        const auto members = to_json(*box.last_status);
        for (const auto& [name, value] : members.items()) {
            w.line("  " + name, compact_json(value));
        }
    }
    if (box.errors.empty()) {
        w.line("Stream errors", "none");
        return;
    }
    w.plain("Stream errors:");
    for (const auto& error : box.errors) {
        w.plain(fmt::format("  {} {}", utc_text(error.at), log::escaped(error.text)));
    }
}

void route_section(Writer& w, const std::expected<Route, std::string>& route) {
    w.section("Route to 192.168.100.1");
    if (!route) {
        // The error text already tells a missing route from a lookup that could not be made, so it
        // stands as the value and the lines about the link are left out.
        w.line("Route", route.error());
        return;
    }
    w.line("Interface", route->interface);
    w.line("Carrier", fmt::format("{} (operational state: {})", route->carrier, route->operstate));
    w.line("Gateway", route->gateway ? *route->gateway + ": the box is not on a link of its own"
                                     : std::string("none: the box's network is on this link"));
    w.line("This computer's address", route->source.value_or("none given"));
}

// An owner of 4242 with owner_is_reporter set gives "this program, process 4242". The lock file
// counts only when there is no owner.
std::string owner_text(const KillSwitchFacts& facts) {
    if (facts.owner) {
        return fmt::format("{}process {}", facts.owner_is_reporter ? "this program, " : "",
                           *facts.owner);
    }
    return facts.lock_file ? "nobody: the lock file names no running process"
                           : "nobody: no lock file";
}

void kill_switch_section(Writer& w, const KillSwitchFacts& facts) {
    w.section("Kill switch");
    // Rules that could not be read are reported as "unknown" with the reason, so that nobody takes
    // them for rules that are off.
    if (!facts.rules) {
        w.line("Rules in force", "unknown: " + facts.rules.error());
    } else {
        w.line("Rules in force", yes_no(facts.rules->in_force));
        w.line("IPv6 covered", facts.rules->ipv6_covered
                                   ? std::string("yes")
                                   : "no: " + facts.rules->ipv6_gap.value_or("no IPv6 firewall"));
    }
    w.line("Owner", owner_text(facts));
    if (facts.held) w.line("As the program holds it", *facts.held);
}

void update_section(Writer& w, const UpdateFacts& update) {
    w.section("Application update");
    w.line("Last check", update.last_check ? fmt::format("{}: {}", utc_text(update.last_check->at),
                                                         update.last_check->text)
                                           : update.without_check);
}

void lines_section(Writer& w, const std::vector<std::string>& lines) {
    w.section(fmt::format("Recent log lines ({}, oldest first)", lines.size()));
    // Escaped here because plain() does not do it; a control character inside a log line could
    // otherwise break the report's layout.
    for (const auto& line : lines) w.plain(log::escaped(line));
}

}  // namespace

std::string utc_text(WallClock::time_point at) {
    const std::time_t time = WallClock::to_time_t(at);
    // gmtime_r fills this local value rather than a buffer shared between threads. Its result is
    // in UTC, which the literal Z in the format relies on.
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

// The result still holds private values, although its opening lines already speak of placeholders:
// redaction has to follow before the text is shown as a finished report.
std::string write_report(const Facts& facts) {
    Writer w;
    w.plain("Veydra Desktop problem report");
    w.line("Made", fmt::format("{} by {}", utc_text(facts.made_at), facts.made_by));
    w.plain("Private values are replaced by placeholders such as <ssid-1> or <ip-2>: the same");
    w.plain("value always gets the same placeholder. 192.168.100.1 is the box's own address.");
    program_section(w, facts.program);
    system_section(w, facts.system);
    desktop_section(w, facts.desktop);
    // The report's own time serves as "now", so the ages agree with the "Made" line.
    box_section(w, facts.box, facts.made_at);
    route_section(w, facts.route);
    kill_switch_section(w, facts.kill_switch);
    update_section(w, facts.update);
    lines_section(w, facts.recent_lines);
    return std::move(w).text();
}

}  // namespace veydra::report

/*
 * Builds the problem report in two ways: from the live records of the running program, or from a
 * single read of the box for the command line. Both start with common_facts, fill in what differs,
 * and end in finished, which sets the time, collects the log's lines, writes the text and redacts
 * it. Beside the facts, each path collects the private values it has seen, since redaction needs
 * them to recognise names that follow no pattern.
 */
#include "report/assembly.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <future>

#include "bridge/contract.hpp"
#include "commands.hpp"
#include "detector.hpp"
#include "killswitch/lock_file.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "report/desktop_probe.hpp"
#include "report/redaction.hpp"
#include "report/sections.hpp"
#include "report/system_probe.hpp"

namespace veydra::report {
namespace {

spdlog::logger& logger() {
    return log::get(log::app_target);
}

// What every report says alike, whoever makes it.
Facts common_facts(ProgramFacts program, std::string made_by, const killswitch::Firewall& firewall,
                   const process::ProcessRunner& runner) {
    Facts facts;
    facts.made_by = std::move(made_by);
    facts.program = std::move(program);
    facts.system = {.os = os_from_system(),
                    .kernel = kernel_from_system(),
                    .gtk = gtk_version(),
                    .webkit = webkit_version()};
    facts.desktop = {.session = session_from_system(),
                     .desktop = desktop_from_system(),
                     .tray_host = tray_host_from_system(),
                     .notification_server = notification_server_from_system()};
    facts.route = route_from_system(runner);
    auto rules = firewall.status();
    // A firewall that could not be read does not stop the report: the error's text takes the place
    // of the rules.
    facts.kill_switch.rules = rules ? std::expected<firewall::RulesState, std::string>(*rules)
                                    : std::unexpected(rules.error().text);
    facts.kill_switch.owner = killswitch::current_owner();
    // An empty owner equals no process id, so without an owner this is false.
    facts.kill_switch.owner_is_reporter = facts.kill_switch.owner == ::getpid();
    facts.kill_switch.lock_file = killswitch::lock_file_present();
    return facts;
}

// The person's names and home directory, beside the values the program has seen.
KnownValues with_person(KnownValues known) {
    known.user_names.emplace_back(g_get_user_name());
    // GLib's word for a real name it could not find.
    if (const std::string real = g_get_real_name(); real != "Unknown") {
        known.user_names.push_back(real);
    }
    // Without a home directory `home` is left as it was; redaction skips an empty one.
    if (const auto home = paths::home_directory()) known.home = home->string();
    return known;
}

// Written once everything is gathered: what came meanwhile came before the report.
std::string finished(Facts facts, const KnownValues& known) {
    facts.made_at = WallClock::now();
    // The lines of the gathering itself belong in the report too.
    facts.recent_lines = log::recent_lines();
    // Redaction runs over the whole written text, so log lines and error messages pass through it
    // as well as the gathered facts.
    return redact(write_report(facts), with_person(known));
}

std::string held_text(const killswitch::SwitchState& state) {
    // Tested before `enabled`, so that rules removed by another program are named as the cause
    // whatever `enabled` says.
    if (state.removed) return "off: another program removed its rules";
    if (!state.enabled) return "off";
    return state.ipv6_covered ? "on" : "on, IPv4 only";
}

BoxFacts box_facts(const detector::StreamRecord::Snapshot& stream, bool connected) {
    BoxFacts box{.connected = connected,
                 .stream = std::string(detector::phase_name(stream.phase)),
                 .last_status = stream.last_status,
                 .last_status_at = stream.last_status_at,
                 .errors = {}};
    // A stream that was never started is named without a time.
    if (stream.phase != detector::StreamRecord::Phase::not_started) {
        box.stream += " since " + utc_text(stream.since);
    }
    for (const auto& error : stream.errors) box.errors.push_back({error.at, error.text});
    return box;
}

}  // namespace

std::string program_report(const ProgramSources& sources) {
    logger().info("Problem report requested");
    auto facts =
        common_facts(sources.program, fmt::format("the running program (process {})", ::getpid()),
                     sources.firewall, sources.runner);
    // One snapshot gives both the box's facts and, further down, the SSIDs to redact, so the two
    // belong to the same moment.
    const auto stream = sources.stream->snapshot();
    const bool connected = sources.state.read([](const DetectorState& s) { return s.connected; });
    facts.box = box_facts(stream, connected);
    facts.kill_switch.held = held_text(sources.kill_switch.state());
    // With no check on record, the default wording of UpdateFacts stands.
    if (const auto last = sources.updates->last()) {
        facts.update.last_check = TimedText{last->at, last->text};
    }
    auto known = sources.seen->known();
    known.ssids.insert(known.ssids.end(), stream.ssids.begin(), stream.ssids.end());
    return finished(std::move(facts), known);
}

void add_report_command(bridge::Registry& registry, ProgramSources sources) {
    // The handler keeps its own copy of `sources`. That shares ownership of the pointers but not
    // of the reference members, so the state, firewall, kill switch and runner must outlive the
    // registry's use of it.
    registry.add_command(commands::spec_of(contract::command::get_report),
                         [sources](const bridge::Arguments&) -> bridge::Reply {
                             return bridge::Value(program_report(sources));
                         });
}

std::string command_line_report(const CommandLineSources& sources) {
    logger().info("Problem report requested from the command line");
    // The box gets its few seconds while the rest is gathered.
    auto status = std::async(std::launch::async, [&sources] {
        // The reference to `sources` stays valid in this thread: a future from std::async waits
        // for its task when destroyed, even if the gathering below throws.
        return detector::read_first_status(sources.http, status_wait);
    });
    auto facts =
        common_facts(sources.program, fmt::format("veydra-app --report (process {})", ::getpid()),
                     sources.firewall, sources.runner);
    // Blocks only for what is left of the read, so the two jobs take about as long as the slower
    // one, not their sum.
    const auto read = status.get();
    const auto read_at = WallClock::now();
    facts.box.connected = read.has_value();
    facts.box.stream = read ? "read once for this report: a status came"
                            : "read once for this report: no status came";
    KnownValues known;
    if (read) {
        facts.box.last_status = *read;
        facts.box.last_status_at = read_at;
        // The network's name is the one value learnt from the box here; finished adds the person's
        // names and home.
        known.ssids.push_back(read->wifi_ssid);
    } else {
        // Logged before finished collects the recent lines, so that the report can include it.
        logger().info("No status from the box: {}", read.error());
        facts.box.errors.push_back({read_at, read.error()});
    }
    // Replaces the default wording, which speaks of the time since the program started.
    facts.update.without_check = "none: a report from the command line asks no server";
    return finished(std::move(facts), known);
}

}  // namespace veydra::report

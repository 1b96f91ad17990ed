// The problem report put together: facts gathered from the running program or, for
// `veydra-app --report`, from one look at the box, written as text and redacted.
#pragma once

#include <memory>
#include <string>

#include "bridge/registry.hpp"
#include "http.hpp"
#include "killswitch/firewall.hpp"
#include "killswitch/kill_switch.hpp"
#include "process.hpp"
#include "report/facts.hpp"
#include "report/seen_values.hpp"
#include "state.hpp"
#include "stream_record.hpp"
#include "updater/facility.hpp"

namespace veydra::report {

// What the running program holds that its report reads. All of it lives as long as the
// program.
struct ProgramSources {
    ProgramFacts program;
    const SharedDetectorState& state;
    std::shared_ptr<const detector::StreamRecord> stream;
    std::shared_ptr<const SeenValues> seen;
    const killswitch::Firewall& firewall;
    const killswitch::KillSwitch& kill_switch;
    std::shared_ptr<const updater::CheckRecord> updates;
    const process::ProcessRunner& runner;
};

// The running program's report, redacted. Reads the firewall through its helper and asks the
// session bus: run it off the UI thread.
std::string program_report(const ProgramSources& sources);

// Adds `get_report`, which answers the running program's report as a JSON string.
void add_report_command(bridge::Registry& registry, ProgramSources sources);

struct CommandLineSources {
    ProgramFacts program;
    const http::Client& http;
    const killswitch::Firewall& firewall;
    const process::ProcessRunner& runner;
};

// How long `veydra-app --report` waits for the box's first status.
inline constexpr std::chrono::seconds status_wait{3};

// The report of `veydra-app --report`, redacted: the box's first status read from its stream
// within `status_wait`, the firewall as its helper reads it, and the rest as the program's.
// Changes nothing, neither the firewall nor the box.
std::string command_line_report(const CommandLineSources& sources);

}  // namespace veydra::report

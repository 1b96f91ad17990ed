// A problem report's text: its sections, in the order a supporter reads them, written from
// facts gathered beforehand. Plain text in English, the supporters' language; every value from
// outside is written with its control characters escaped, as log lines write them.
#pragma once

#include <string>

#include "report/facts.hpp"

namespace veydra::report {

// The report before redaction.
std::string write_report(const Facts& facts);

// "2026-05-01T10:00:00Z".
std::string utc_text(WallClock::time_point at);

}  // namespace veydra::report

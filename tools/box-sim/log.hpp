// Process-wide log of the simulated box: one timestamped line per call on standard error.
#pragma once

#include <string>
#include <string_view>

namespace veydra::boxsim {

// The current UTC time as 2024-05-01T12:00:00.123Z.
std::string utc_timestamp();

// Writes the text as one line; lines from several threads never interleave.
void log_line(std::string_view text);

}  // namespace veydra::boxsim

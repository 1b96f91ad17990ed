/*
 * Runs a firewall tool's own listing command and splits its output into lines for tests to
 * inspect.
 */
#include "support/firewall_chain.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "process.hpp"

namespace veydra::test {

std::vector<std::string> output_chain(std::string_view tool) {
    constexpr std::array<std::string_view, 2> args{"-S", "OUTPUT"};
    const auto listed = process::SystemProcessRunner().run(tool, args);
    std::vector<std::string> lines;
    if (!listed || !listed->succeeded()) {
        // Without a result the runner's error is shown; a tool that ran but failed is quoted by
        // its output.
        ADD_FAILURE() << tool << " -S OUTPUT: " << (listed ? listed->output : listed.error());
        return lines;
    }
    std::istringstream stream(listed->output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

}  // namespace veydra::test

// Running host tools (`ip`, the kill switch's helper) as child processes, behind an
// interface so that the callers' argument lists can be checked without starting anything.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veydra::process {

struct ProcessResult {
    // The tool's exit code; empty when a signal ended it.
    std::optional<int> exit_code;
    // Everything the tool wrote to its standard output.
    std::string output;

    bool succeeded() const { return exit_code == 0; }

    // The output without the line ends and spaces that close it.
    std::string_view text() const {
        const auto end = output.find_last_not_of("\n ");
        return std::string_view(output).substr(0, end == std::string::npos ? 0 : end + 1);
    }
};

class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;

    // Runs `program` with `args` as separate words (no shell) and waits for it to end. The
    // error is the operating system's description of why the process could not be started,
    // such as "No such file or directory" for a program not on the search path.
    virtual std::expected<ProcessResult, std::string> run(
        std::string_view program, std::span<const std::string_view> args) const = 0;
};

// Starts real processes: the program is looked up through PATH, standard input is
// /dev/null, standard output is captured and standard error is discarded. Safe to use from
// several threads at once.
class SystemProcessRunner final : public ProcessRunner {
  public:
    std::expected<ProcessResult, std::string> run(
        std::string_view program, std::span<const std::string_view> args) const override;
};

}  // namespace veydra::process

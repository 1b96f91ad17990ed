/*
 * Runs real command-line tools through SystemProcessRunner and checks what comes back. A run has
 * two levels of result: an error when the tool could not start, otherwise its exit code and
 * captured standard output, even if the tool itself failed. The table covers ordinary runs, and
 * the other tests cover large output, inherited signal settings, start failures and use from
 * several threads. The tests need a Linux system with the usual tools and /proc.
 */
#include "process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veydra::process {
namespace {

using Words = std::vector<std::string_view>;

struct RunCase {
    std::string_view name;
    std::string_view program;
    Words args;
    // No value when a signal ended the tool, since there is no exit code then.
    std::optional<int> exit_code;
    std::string_view output;
};

// In the second case printf reuses its format for each argument, so every word ends with a bar.
// The empty last word still gives one, which shows that it was passed on.
const std::array<RunCase, 5> run_cases{{
    {.name = "exit code and output",
     .program = "sh",
     .args = {"-c", "printf 'a b\\n'; exit 3"},
     .exit_code = 3,
     .output = "a b\n"},
    {.name = "arguments are words, not shell text",
     .program = "printf",
     .args = {"%s|", "a b", "$HOME", "*", ""},
     .exit_code = 0,
     .output = "a b|$HOME|*||"},
    {.name = "standard input is empty", .program = "cat", .args = {}, .exit_code = 0, .output = ""},
    {.name = "standard error is not part of the output",
     .program = "sh",
     .args = {"-c", "echo out; echo err >&2; exit 1"},
     .exit_code = 1,
     .output = "out\n"},
    {.name = "ended by a signal",
     .program = "sh",
     .args = {"-c", "echo before; kill -TERM $$"},
     .exit_code = std::nullopt,
     .output = "before\n"},
}};

TEST(SystemProcessRunner, RunsToolsAndCapturesTheirOutput) {
    const SystemProcessRunner runner;
    for (const RunCase& c : run_cases) {
        SCOPED_TRACE(c.name);
        const auto result = runner.run(c.program, c.args);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->exit_code, c.exit_code);
        // For a tool ended by a signal the right side compares an empty optional with 0, which is
        // false, so such a run must not count as a success.
        EXPECT_EQ(result->succeeded(), c.exit_code == 0);
        EXPECT_EQ(result->output, c.output);
    }
}

TEST(SystemProcessRunner, ReadsOutputLargerThanThePipeHolds) {
    // A Linux pipe holds 64 KiB by default, so head blocks until someone reads. A runner that
    // waited for the exit before reading would hang here. The output is all zero bytes, so it must
    // not be handled as a C string either.
    const Words args{"-c", "1000000", "/dev/zero"};
    const auto result = SystemProcessRunner().run("head", args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->output, std::string(1000000, '\0'));
}

// A tool must not inherit an ignored SIGPIPE from this program.
TEST(SystemProcessRunner, ToolStartsWithDefaultSignalHandling) {
    // An ignored signal stays ignored across exec, whereas a handler is reset to the default.
    // Ignoring it here creates the very state the tool must not receive.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    // /proc/self is the process that reads it, so grep reports its own signal mask.
    const Words args{"^SigIgn:", "/proc/self/status"};
    const auto result = SystemProcessRunner().run("grep", args);
    // Restored before the first ASSERT, which could leave the test early and keep the signal
    // ignored for later tests.
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(result) << result.error();
    // The text after the tab is a hexadecimal mask in which signal n is bit n - 1. SIGPIPE is 13
    // on Linux, so an inherited setting would show as bit 12, 0x1000.
    const unsigned long ignored =
        std::stoul(result->output.substr(result->output.find('\t')), nullptr, 16);
    EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0u) << result->output;
}

TEST(SystemProcessRunner, ReportsWhyAToolCannotStart) {
    const auto missing = SystemProcessRunner().run("veydra-no-such-tool", Words{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");

    // The process id keeps test runs at the same time from sharing the file. The path contains
    // slashes, so no search along PATH takes place.
    const std::filesystem::path not_executable =
        std::filesystem::path(testing::TempDir()) /
        ("veydra-not-executable-" + std::to_string(::getpid()));
    // A new file gets no execute permission, which alone stops this otherwise valid script. Even
    // root needs one execute bit to run a file.
    std::ofstream(not_executable) << "#!/bin/sh\necho ran\n";
    const auto refused = SystemProcessRunner().run(not_executable.native(), Words{});
    std::filesystem::remove(not_executable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Permission denied");
}

TEST(SystemProcessRunner, ThreadsEachGetTheirOwnToolsOutput) {
    const SystemProcessRunner runner;
    std::vector<std::string> outputs(8);
    {
        // The inner block ends the life of the threads: each jthread joins when destroyed, so all
        // writes are finished before outputs is read below.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            // The index is captured by value because the loop goes on changing it. Each thread
            // writes only its own element and the vector keeps its size, so no lock is needed.
            threads.emplace_back([&runner, &outputs, i] {
                const std::string word = std::to_string(i);
                for (int round = 0; round < 10; ++round) {
                    const Words args{"%s", word};
                    const auto result = runner.run("printf", args);
                    // An error text goes into the output as well, so a failed run shows up in the
                    // comparison. Thread 3 should end with "3333333333".
                    outputs[i] += result ? result->output : result.error();
                }
            });
        }
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        std::string expected;
        for (int round = 0; round < 10; ++round) expected += std::to_string(i);
        EXPECT_EQ(outputs[i], expected);
    }
}

}  // namespace
}  // namespace veydra::process

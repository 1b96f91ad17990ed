/*
 * Checks how the kill switch drives its firewall helper, without changing any firewall: a
 * RecordingRunner stands in for the process runner, keeps the command line and returns a prepared
 * result. The main test feeds a table of exit codes and outputs through HelperFirewall and
 * compares the answer, the exact command and the logged warnings. The last two tests take the
 * firewall that host_firewall picks for the current user, as root and as an ordinary user. They
 * depend on the effective user ID, so one is skipped without root and the other gives root up in a
 * child process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "killswitch/firewall.hpp"
#include "log.hpp"
#include "process.hpp"
#include "support/failure_printer.hpp"
#include "support/log_capture.hpp"

namespace veydra::killswitch {
namespace {

namespace fs = std::filesystem;
using Call = std::vector<std::string>;
using Launcher = std::vector<std::string>;

constexpr std::string_view helper = "/usr/libexec/veydra/veydra-firewall";
constexpr std::string_view pkexec = "/usr/bin/pkexec";
// The launcher is the start of the command line. Empty, it makes the helper itself the program
// that runs; with pkexec in it, the helper becomes pkexec's first argument.
const Launcher direct{};
const Launcher through_pkexec{std::string(pkexec)};

constexpr std::string_view cannot_start = "No such file or directory";

// Returns the unexpected wrapper rather than a whole Answer, so a table entry can name the failure
// directly and let it convert to the expected type.
std::unexpected<bridge::Failure> failed(bridge::ErrorCode code, std::string text) {
    return std::unexpected(bridge::Failure{.code = code, .text = std::move(text)});
}

std::unexpected<bridge::Failure> firewall_failed(std::string text) {
    return failed(contract::error::firewall_failed, std::move(text));
}

// Records every command and gives each the same answer.
class RecordingRunner final : public process::ProcessRunner {
  public:
    explicit RecordingRunner(std::expected<process::ProcessResult, std::string> answer)
        : answer_(std::move(answer)) {}

    std::expected<process::ProcessResult, std::string> run(
        std::string_view program, std::span<const std::string_view> args) const override {
        // Program and arguments arrive as views, so they are copied into strings that can still be
        // compared after the call has returned.
        Call call{std::string(program)};
        call.insert(call.end(), args.begin(), args.end());
        calls_.push_back(std::move(call));
        // The answer is copied out, not moved, so that every further call gets the same one.
        return answer_;
    }

    const std::vector<Call>& calls() const { return calls_; }

  private:
    std::expected<process::ProcessResult, std::string> answer_;
    // Mutable because run is const in the interface but has to record the call.
    mutable std::vector<Call> calls_;
};

// No exit code at all stands for a process that did not exit by itself, as in the case of the
// killed helper.
process::ProcessResult exits(std::optional<int> code, std::string output = {}) {
    return {.exit_code = code, .output = std::move(output)};
}

enum class Verb { enable, disable, status };

std::string_view verb_name(Verb verb) {
    constexpr std::array names{"enable", "disable", "status"};
    // The enum value is the index, so the names must keep the order of Verb: disable is 1 and
    // picks the second entry.
    return names[static_cast<std::size_t>(verb)];
}

// What a verb answered: the rules' state (none for disable), or the error.
using Answer = std::expected<std::optional<RulesState>, bridge::Failure>;

// Brings the three calls to one result type so that a single table can cover them. A successful
// disable has no state to report and gives an empty optional, which is still distinct from an
// error.
Answer ask(const Firewall& firewall, Verb verb) {
    if (verb == Verb::disable) {
        const auto off = firewall.disable();
        if (!off) return std::unexpected(off.error());
        return std::nullopt;
    }
    const auto rules = verb == Verb::enable ? firewall.enable() : firewall.status();
    if (!rules) return std::unexpected(rules.error());
    return *rules;
}

std::vector<std::string> warnings(const test::LogCapture& capture) {
    std::vector<std::string> found;
    for (const auto& line : capture.lines()) {
        // Other levels and other log targets are passed over, so unrelated lines cannot upset the
        // comparison.
        if (line.level == spdlog::level::warn && line.target == log::killswitch_target) {
            found.push_back(line.message);
        }
    }
    return found;
}

// The same state twice, once as the helper prints it and once as the caller should see it. A
// change to one needs the matching change to the other.
const std::string in_force_line = R"({"in_force":true,"ipv6_covered":true})";
const RulesState in_force{.in_force = true, .ipv6_covered = true, .ipv6_gap = std::nullopt};

TEST(HelperFirewall, RunsTheHelperWithTheVerbAndReadsItsAnswer) {
    struct Case {
        std::string_view name;
        Launcher launcher;
        Verb verb;
        std::expected<process::ProcessResult, std::string> answer;
        Answer expected;
        // Empty by default, and compared all the same: a case that names no warnings demands that
        // none were logged.
        std::vector<std::string> warnings{};
    };
    // What the caller is told when the output holds no usable answer; the raw output then goes to
    // the log instead.
    const std::string no_answer = "The firewall helper gave no answer";
    // With exit 0 the output must be a full state: {"in_force":true} lacks ipv6_covered and counts
    // as a failure. On other codes, "error" becomes the caller's text and "detail" the warning.
    // Output that is not such an object is logged with its final newline removed, as with the
    // usage text after exit 2. Codes 126 and 127 mean a refusal only when pkexec is the launcher,
    // and a refusal logs no warning, nor does a program that cannot be started.
    const std::array<Case, 17> cases{{
        {.name = "enable, as root",
         .launcher = direct,
         .verb = Verb::enable,
         .answer = exits(0, in_force_line + "\n"),
         .expected = in_force},
        {.name = "enable, through pkexec",
         .launcher = through_pkexec,
         .verb = Verb::enable,
         .answer = exits(0, in_force_line + "\n"),
         .expected = in_force},
        {.name = "enable without IPv6",
         .launcher = through_pkexec,
         .verb = Verb::enable,
         .answer = exits(0, R"({"in_force":true,"ipv6_covered":false,"ipv6_gap":"no inet"})"),
         .expected = RulesState{.in_force = true, .ipv6_covered = false, .ipv6_gap = "no inet"}},
        {.name = "status, off",
         .launcher = direct,
         .verb = Verb::status,
         .answer = exits(0, R"({"in_force":false,"ipv6_covered":true})"),
         .expected = RulesState{}},
        {.name = "status, through pkexec",
         .launcher = through_pkexec,
         .verb = Verb::status,
         .answer = exits(0, in_force_line),
         .expected = in_force},
        {.name = "disable",
         .launcher = through_pkexec,
         .verb = Verb::disable,
         .answer = exits(0, R"({"in_force":false,"ipv6_covered":true})"),
         .expected = std::nullopt},
        {.name = "the prompt dismissed",
         .launcher = through_pkexec,
         .verb = Verb::enable,
         .answer = exits(126),
         .expected = failed(contract::error::authorization_dismissed,
                            "Authorization to change the firewall was dismissed")},
        {.name = "refused, or no authentication agent",
         .launcher = through_pkexec,
         .verb = Verb::disable,
         .answer = exits(127),
         .expected =
             failed(contract::error::not_authorized, "Not authorized to change the firewall")},
        // Only pkexec's own exit statuses mean a refusal.
        {.name = "the helper itself exits 126",
         .launcher = direct,
         .verb = Verb::enable,
         .answer = exits(126),
         .expected = firewall_failed(no_answer),
         .warnings = {"The firewall helper failed (enable): "}},
        {.name = "the helper's own failure",
         .launcher = through_pkexec,
         .verb = Verb::enable,
         .answer = exits(1, R"({"detail":"Error: Could not process rule: Operation not permitted",)"
                            R"("error":"Failed to add DROP rule"})"
                            "\n"),
         .expected = firewall_failed("Failed to add DROP rule"),
         .warnings = {"The firewall helper failed (enable): "
                      "Error: Could not process rule: Operation not permitted"}},
        {.name = "the helper's failure to remove the rules",
         .launcher = direct,
         .verb = Verb::disable,
         .answer = exits(1, R"({"detail":"Error: busy","error":"Failed to remove the kill )"
                            R"(switch's rules"})"),
         .expected = firewall_failed("Failed to remove the kill switch's rules"),
         .warnings = {"The firewall helper failed (disable): Error: busy"}},
        {.name = "the helper's failure to read the firewall",
         .launcher = direct,
         .verb = Verb::status,
         .answer = exits(1, R"({"detail":"netlink: Operation not permitted",)"
                            R"("error":"Cannot read the firewall"})"),
         .expected = firewall_failed("Cannot read the firewall"),
         .warnings = {"The firewall helper failed (status): netlink: Operation not permitted"}},
        {.name = "the helper killed",
         .launcher = direct,
         .verb = Verb::status,
         .answer = exits(std::nullopt),
         .expected = firewall_failed(no_answer),
         .warnings = {"The firewall helper failed (status): "}},
        {.name = "the helper's usage",
         .launcher = through_pkexec,
         .verb = Verb::disable,
         .answer = exits(2, "usage: veydra-firewall enable|disable|status\n"),
         .expected = firewall_failed(no_answer),
         .warnings = {"The firewall helper failed (disable): "
                      "usage: veydra-firewall enable|disable|status"}},
        {.name = "a state that says nothing",
         .launcher = direct,
         .verb = Verb::enable,
         .answer = exits(0, R"({"in_force":true})"),
         .expected = firewall_failed(no_answer),
         .warnings = {R"(The firewall helper failed (enable): {"in_force":true})"}},
        {.name = "no helper",
         .launcher = direct,
         .verb = Verb::enable,
         .answer = std::unexpected(std::string(cannot_start)),
         .expected = firewall_failed("Cannot start the firewall helper "
                                     "(/usr/libexec/veydra/veydra-firewall): "
                                     "No such file or directory")},
        {.name = "no pkexec",
         .launcher = through_pkexec,
         .verb = Verb::disable,
         .answer = std::unexpected(std::string(cannot_start)),
         .expected = firewall_failed("Cannot start the firewall helper (/usr/bin/pkexec): "
                                     "No such file or directory")},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set up before the firewall is asked, and anew for each case, so it holds the lines of
        // this case alone.
        const test::LogCapture capture("info");
        const RecordingRunner runner(c.answer);
        const HelperFirewall firewall(runner, c.launcher, std::string(helper));
        EXPECT_EQ(ask(firewall, c.verb), c.expected);
        // Builds the expected command: with pkexec and enable it is pkexec, the helper's path,
        // "enable"; with the empty launcher just the path and "enable".
        Call call = c.launcher;
        call.insert(call.end(), {std::string(helper), std::string(verb_name(c.verb))});
        // Comparing the whole list of calls also shows that the helper ran exactly once, with no
        // retry and no probe beforehand.
        EXPECT_EQ(runner.calls(), std::vector<Call>{call});
        EXPECT_EQ(warnings(capture), c.warnings);
    }
}

TEST(HelperFirewall, AsksForRightsOnlyThroughALauncher) {
    // The prepared answer plays no part here, as only the launcher given to the constructor
    // differs between the two checks.
    const RecordingRunner runner(exits(0));
    EXPECT_FALSE(HelperFirewall(runner, direct, std::string(helper)).asks_for_rights());
    EXPECT_TRUE(HelperFirewall(runner, through_pkexec, std::string(helper)).asks_for_rights());
}

// The helper the firewall of this process runs, and through what.
Call status_call(const Firewall& firewall, const RecordingRunner& runner) {
    // Asking for the status is what makes the runner record a command, so the runner must hold an
    // answer that reads as a valid state.
    EXPECT_TRUE(firewall.status());
    // Without a recorded call this gives an empty command, so the caller's comparison fails with a
    // readable message instead of reading past an empty list.
    return runner.calls().empty() ? Call{} : runner.calls().back();
}

// As root, the helper runs directly, found beside the program as installed (never through
// the environment), so that it never asks for a password.
TEST(HostFirewall, AsRootRunsTheHelperBesideTheProgram) {
    // The choice under test follows from the user ID, and a test cannot raise its own rights, so
    // it can only be skipped for an ordinary user.
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
    const RecordingRunner runner(exits(0, in_force_line));
    const auto firewall = host_firewall(runner);
    EXPECT_FALSE(firewall->asks_for_rights());
    // The link names the binary that is running, here the test program, so the expected path
    // starts from the directory of that binary.
    const fs::path beside =
        fs::read_symlink("/proc/self/exe").parent_path() / VEYDRA_FIREWALL_HELPER_FROM_PROGRAM;
    // Normalising removes steps such as "..", turning "/a/bin/../x" into "/a/x", so the comparison
    // is with the tidy form of the path.
    EXPECT_EQ(status_call(*firewall, runner), (Call{beside.lexically_normal(), "status"}));
}

// A user's program asks pkexec to run the installed helper, the one its polkit action names.
// Run as root, the test drops to an unprivileged user in a child process of its own.
TEST(HostFirewall, AsAUserRunsTheInstalledHelperThroughPkexec) {
    // Kept in a lambda because the same checks run either right here or inside the child process.
    const auto check = [] {
        const RecordingRunner runner(exits(0, in_force_line));
        const auto firewall = host_firewall(runner);
        EXPECT_TRUE(firewall->asks_for_rights());
        EXPECT_EQ(installed_helper_path(), VEYDRA_FIREWALL_HELPER);
        EXPECT_EQ(status_call(*firewall, runner),
                  (Call{VEYDRA_PKEXEC, VEYDRA_FIREWALL_HELPER, "status"}));
    };
    // An ordinary user already has the rights the test is about, so no child is needed.
    if (::geteuid() != 0) return check();
    // In this style the child starts the test program afresh and runs this test up to the
    // statement below, instead of going on from a bare fork, which is unreliable once other
    // threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The group IDs are dropped first, because without root they could no longer be changed. Real,
    // effective and saved IDs are all set, so root cannot be taken back. Failed expectations in
    // the child do not reach the parent by themselves, so they are turned into the exit status: 0
    // passes and 1 is a failed check.
    EXPECT_EXIT(
        {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
                // A status of its own for rights that could not be dropped, so this is not
                // mistaken for a failed check, and the checks never run as root.
                std::_Exit(2);
            }
            check();
            std::_Exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veydra::killswitch

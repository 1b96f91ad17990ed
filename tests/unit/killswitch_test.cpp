/*
 * Checks the kill switch from its firewall commands to its effect on real traffic. Most tests put
 * a fake process runner behind a DirectFirewall or HelperFirewall, call enable_kill_switch,
 * cleanup_orphan_rules or clear_abandoned_switch, and then compare the recorded commands, the lock
 * file and the log messages. The KillSwitchFirewall tests run the real iptables tools instead and
 * compare the resulting OUTPUT chain, so they skip outside a private network namespace. The lock
 * file links the steps: enabling writes it after the rules, is_kill_switch_enabled looks for it,
 * and the clean-up functions remove it. Its place follows XDG_CONFIG_HOME, which the fixture
 * points at a temporary directory.
 */
#include "killswitch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "log.hpp"
#include "support/firewall_chain.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace veydra::killswitch {
namespace {

namespace fs = std::filesystem;
using test::in_private_network_namespace;
using test::output_chain;
using test::ScopedEnv;
using test::TempDir;
using Call = std::vector<std::string>;
using Words = std::vector<std::string_view>;

// The accept rules use -I, which puts a rule at the top of the chain, so they take effect ahead of
// rules that were already there.
const Call box_add{"iptables", "-I", "OUTPUT", "-d", "192.168.100.1", "-j", "ACCEPT"};
// A removal repeats the rule's full specification. With -D, iptables deletes the first rule that
// matches it, so one call takes away one copy.
const Call box_remove{"iptables", "-D", "OUTPUT", "-d", "192.168.100.1", "-j", "ACCEPT"};
const Call loopback_add{"iptables", "-I", "OUTPUT", "-o", "lo", "-j", "ACCEPT"};
const Call loopback_remove{"iptables", "-D", "OUTPUT", "-o", "lo", "-j", "ACCEPT"};
// The drop rule is appended with -A, so it comes after the accept rules. At the top it would block
// the traffic they let through.
const Call drop_add{"iptables", "-A", "OUTPUT", "-j", "DROP"};
const Call drop_remove{"iptables", "-D", "OUTPUT", "-j", "DROP"};
const Call loopback6_add{"ip6tables", "-I", "OUTPUT", "-o", "lo", "-j", "ACCEPT"};
const Call loopback6_remove{"ip6tables", "-D", "OUTPUT", "-o", "lo", "-j", "ACCEPT"};
const Call drop6_add{"ip6tables", "-A", "OUTPUT", "-j", "DROP"};
const Call drop6_remove{"ip6tables", "-D", "OUTPUT", "-j", "DROP"};

// The system's text for ENOENT, which a fake runner returns as its error when a program is to
// count as missing.
constexpr std::string_view cannot_start = "No such file or directory";

// Separates the ways a command can end: with an exit code, without one because a signal ended it,
// or with an error because it never ran.
enum class Outcome { exits_0, exits_1, killed, not_started };

// Records every command and answers the n-th with the n-th outcome; later ones exit 0.
class RecordingRunner final : public process::ProcessRunner {
  public:
    explicit RecordingRunner(std::vector<Outcome> outcomes = {}) : outcomes_(std::move(outcomes)) {}

    // Stores the program and its arguments as one list, so a test can compare the whole sequence
    // with the constants above. The strings are copied, because the views passed in need not
    // outlive the call.
    std::expected<process::ProcessResult, std::string> run(
        std::string_view program, std::span<const std::string_view> args) const override {
        Call call{std::string(program)};
        call.insert(call.end(), args.begin(), args.end());
        calls_.push_back(std::move(call));
        // The call has already been stored, so the size is this call's number counted from 1. With
        // two outcomes, call 2 takes outcomes_[1] and call 3 falls back to exits_0.
        switch (calls_.size() <= outcomes_.size() ? outcomes_[calls_.size() - 1]
                                                  : Outcome::exits_0) {
            case Outcome::exits_0:
                return process::ProcessResult{.exit_code = 0, .output = {}};
            case Outcome::exits_1:
                return process::ProcessResult{.exit_code = 1, .output = {}};
            case Outcome::killed:
                // A killed program has no exit code. This must count as a failure where success is
                // required, as the case "drop rule killed" checks.
                return process::ProcessResult{.exit_code = {}, .output = {}};
            case Outcome::not_started:
                break;
        }
        return std::unexpected(std::string(cannot_start));
    }

    const std::vector<Call>& calls() const { return calls_; }

  private:
    std::vector<Outcome> outcomes_;
    // Mutable because the interface declares run const, yet the call has to be recorded.
    mutable std::vector<Call> calls_;
};

// Yields an empty string for a file that is missing or cannot be opened, so a comparison with
// expected text fails rather than throws.
std::string read_file(const fs::path& path) {
    std::ostringstream content;
    content << std::ifstream(path).rdbuf();
    return content.str();
}

std::string boot_id() {
    std::string id;
    // Reads the line without its newline. If the file cannot be read, the result stays empty.
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), id);
    return id;
}

// What this process writes into the lock file.
std::string own_lock_content() {
    // Three lines, each ended by a newline: the word "active", the process number and the boot id.
    // The boot id is needed because a process number alone may belong to some other program after
    // a restart.
    return "active\npid=" + std::to_string(::getpid()) + "\nboot=" + boot_id() + "\n";
}

// Each test gets its own configuration directory, so the lock file lands in a fresh place.
class KillSwitch : public testing::Test {
  protected:
    fs::path lock_file() const { return config() / "veydra" / "kill-switch.lock"; }
    const fs::path& config() const { return config_.path(); }

  private:
    TempDir config_;
    // Declared after config_ because its initializer reads that path. Destruction runs in reverse,
    // so the variable is restored before the directory goes away.
    ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().native()};
};

struct EnableCase {
    std::string_view name;
    // Answers for the commands in the order they are run. A list shorter than the number of calls
    // leaves the rest to succeed.
    std::vector<Outcome> outcomes;
    std::vector<Call> calls;
    // No value means that enabling must succeed and write the lock file.
    std::optional<std::string_view> error;
};

// The outcomes line up with the calls. In "drop rule cannot start", call 3 (drop_add) does not
// start, so box_remove and loopback_remove follow as calls 4 and 5; they get not_started and
// exits_1, and the reported error is still the drop rule's. An accept rule that runs and fails is
// tolerated, but one that cannot start ends the attempt at once, without an undo.
const std::array<EnableCase, 7> enable_cases{{
    {.name = "all rules added",
     .outcomes = {},
     .calls = {box_add, loopback_add, drop_add, loopback6_add, drop6_add},
     .error = std::nullopt},
    {.name = "accept rules' exit status is not looked at",
     .outcomes = {Outcome::exits_1, Outcome::killed},
     .calls = {box_add, loopback_add, drop_add, loopback6_add, drop6_add},
     .error = std::nullopt},
    {.name = "box rule cannot start",
     .outcomes = {Outcome::not_started},
     .calls = {box_add},
     .error = cannot_start},
    {.name = "loopback rule cannot start; the box rule stays",
     .outcomes = {Outcome::exits_0, Outcome::not_started},
     .calls = {box_add, loopback_add},
     .error = cannot_start},
    {.name = "drop rule cannot start; the undo's own failures are ignored",
     .outcomes = {Outcome::exits_0, Outcome::exits_0, Outcome::not_started, Outcome::not_started,
                  Outcome::exits_1},
     .calls = {box_add, loopback_add, drop_add, box_remove, loopback_remove},
     .error = "Failed to add DROP rule"},
    {.name = "drop rule exits 1",
     .outcomes = {Outcome::exits_0, Outcome::exits_0, Outcome::exits_1},
     .calls = {box_add, loopback_add, drop_add, box_remove, loopback_remove},
     .error = "Failed to add DROP rule"},
    {.name = "drop rule killed",
     .outcomes = {Outcome::exits_0, Outcome::exits_0, Outcome::killed},
     .calls = {box_add, loopback_add, drop_add, box_remove, loopback_remove},
     .error = "Failed to add DROP rule"},
}};

TEST_F(KillSwitch, EnableRunsTheRulesInOrderAndWritesTheLockFileOnlyOnSuccess) {
    for (const EnableCase& c : enable_cases) {
        SCOPED_TRACE(c.name);
        const RecordingRunner runner(c.outcomes);
        // The firewall is a temporary that works through the runner declared above, so the
        // recorded calls can still be read after it is gone.
        const auto enabled = enable_kill_switch(DirectFirewall(runner));
        EXPECT_EQ(runner.calls(), c.calls);
        if (c.error) {
            ASSERT_FALSE(enabled);
            EXPECT_EQ(enabled.error(), *c.error);
            // The lock file must not appear when the rules failed, or the switch would read as on
            // without blocking anything.
            EXPECT_FALSE(fs::exists(lock_file()));
        } else {
            ASSERT_TRUE(enabled) << enabled.error();
            EXPECT_EQ(read_file(lock_file()), own_lock_content());
        }
        // Without this, the file from a successful case would still be there when a failing case
        // checks that none exists.
        fs::remove(lock_file());
    }
}

// Without IPv6 the switch still blocks IPv4, and says once that IPv6 is left open.
TEST_F(KillSwitch, EnableWithoutIpv6KeepsTheIpv4SwitchAndWarnsOnce) {
    struct Case {
        std::string_view name;
        std::vector<Outcome> outcomes;
        std::vector<Call> calls;
        std::string_view warning;
    };
    // The first three commands succeed, so the outcomes that matter start at the fourth. With four
    // outcomes ending in not_started, loopback6_add fails to start, drop6_add is skipped and
    // loopback6_remove still runs. With five, drop6_add is the one that fails, and the loopback
    // rule is taken back the same way. The IPv4 rules are never undone.
    const std::array<Case, 3> cases{{
        {.name = "no ip6tables",
         .outcomes = {Outcome::exits_0, Outcome::exits_0, Outcome::exits_0, Outcome::not_started},
         .calls = {box_add, loopback_add, drop_add, loopback6_add, loopback6_remove},
         .warning = "IPv6 traffic is not covered by the kill switch: No such file or directory"},
        {.name = "drop rule refused",
         .outcomes = {Outcome::exits_0, Outcome::exits_0, Outcome::exits_0, Outcome::exits_0,
                      Outcome::exits_1},
         .calls = {box_add, loopback_add, drop_add, loopback6_add, drop6_add, loopback6_remove},
         .warning = "IPv6 traffic is not covered by the kill switch: ip6tables failed"},
        {.name = "drop rule cannot start",
         .outcomes = {Outcome::exits_0, Outcome::exits_0, Outcome::exits_0, Outcome::exits_0,
                      Outcome::not_started},
         .calls = {box_add, loopback_add, drop_add, loopback6_add, drop6_add, loopback6_remove},
         .warning = "IPv6 traffic is not covered by the kill switch: No such file or directory"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for every case keeps one case's warning out of the next, so comparing with
        // a one-element list proves that the warning appears exactly once per call.
        const test::LogCapture capture("info");
        const RecordingRunner runner(c.outcomes);
        const auto enabled = enable_kill_switch(DirectFirewall(runner));
        ASSERT_TRUE(enabled) << enabled.error();
        EXPECT_EQ(runner.calls(), c.calls);
        EXPECT_EQ(capture.messages(log::killswitch_target),
                  std::vector<std::string>{std::string(c.warning)});
        // Partial cover still counts as on, since the IPv4 rules are in force and have to be
        // removed later.
        EXPECT_TRUE(is_kill_switch_enabled());
        fs::remove(lock_file());
    }
}

TEST_F(KillSwitch, EnableReplacesTheLockFilesContent) {
    // An output stream creates a file but not its directory, and nothing has been enabled yet that
    // would have made it.
    fs::create_directories(lock_file().parent_path());
    std::ofstream(lock_file()) << "left over from an earlier run\n";
    ASSERT_TRUE(enable_kill_switch(DirectFirewall(RecordingRunner())));
    EXPECT_EQ(read_file(lock_file()), own_lock_content());
}

// When the lock file cannot be written the rules stay: the switch blocks traffic while it
// reads as off, until the next cleanup.
TEST_F(KillSwitch, LockFileFailuresAreTheSystemsTextAndKeepTheRules) {
    struct Case {
        std::string_view name;
        std::string_view obstacle;  // under the configuration directory
        bool obstacle_is_directory;
        // An errno value, turned into the expected message by the same system category on any
        // machine, so no message text is fixed here.
        int error;
    };
    constexpr std::array<Case, 2> cases{{
        {.name = "a file where the directory goes",
         .obstacle = "veydra",
         .obstacle_is_directory = false,
         .error = ENOTDIR},
        {.name = "a directory where the file goes",
         .obstacle = "veydra/kill-switch.lock",
         .obstacle_is_directory = true,
         .error = EISDIR},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path obstacle = config() / c.obstacle;
        if (c.obstacle_is_directory) {
            fs::create_directories(obstacle);
        } else {
            // Braces are needed: with parentheses this would declare a new variable named obstacle
            // inside the block, and no file would be created.
            std::ofstream{obstacle};
        }
        const RecordingRunner runner;
        const auto enabled = enable_kill_switch(DirectFirewall(runner));
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error(), std::system_category().message(c.error));
        // Lists five additions and no removals, which shows that the lock file is written after
        // the rules and that a failure there does not undo them.
        EXPECT_EQ(runner.calls(),
                  (std::vector<Call>{box_add, loopback_add, drop_add, loopback6_add, drop6_add}));
        // Clears both kinds of obstacle, the plain file as well as the directory holding another
        // directory.
        fs::remove_all(config() / "veydra");
    }
}

TEST_F(KillSwitch, LockFileIsPrivateAndNeverWrittenThroughALink) {
    ASSERT_TRUE(enable_kill_switch(DirectFirewall(RecordingRunner())));
    EXPECT_EQ(fs::status(lock_file()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(lock_file().parent_path()).permissions(), fs::perms::owner_all);

    // An older lock file readable by everyone is made private when written again.
    fs::permissions(lock_file(), fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read);
    // A second enable while the file exists takes the path that reuses it, where the mode has to
    // be corrected rather than set at creation.
    ASSERT_TRUE(enable_kill_switch(DirectFirewall(RecordingRunner())));
    EXPECT_EQ(fs::status(lock_file()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // A symbolic link cannot be created where a file already exists.
    fs::remove(lock_file());

    const fs::path target = config() / "precious";
    std::ofstream(target) << "keep me";
    fs::create_symlink(target, lock_file());
    const auto enabled = enable_kill_switch(DirectFirewall(RecordingRunner()));
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), lock_file().string() + " is a symbolic link: not written");
    EXPECT_EQ(read_file(target), "keep me");
    // Looks at the link itself; fs::status would follow it and report the regular file. The
    // refusal must leave the link in place and not swap it for a file.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(lock_file())));
}

TEST_F(KillSwitch, LockFileOfAnotherUserIsRefusedAsItIs) {
    // Root is needed for chown. It also means that plain file permissions would not stop the
    // write, so the ownership check is what is being tested.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    fs::create_directories(lock_file().parent_path());
    std::ofstream(lock_file()) << "theirs";
    ASSERT_EQ(::chown(lock_file().c_str(), 65534, 65534), 0);
    const auto enabled = enable_kill_switch(DirectFirewall(RecordingRunner()));
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), lock_file().string() + " belongs to another user: not written");
    // The refusal must come before the file is truncated, otherwise the owner's text would be lost
    // even though an error is returned.
    EXPECT_EQ(read_file(lock_file()), "theirs");
}

// A process that has ended, whose number is not in use for a while.
int ended_pid() {
    const pid_t child = ::fork();
    // Skips exit handlers and buffered output inherited from the parent, so nothing is printed
    // twice.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // The child has been collected by now, so not even a zombie is left under this number.
    return child;
}

TEST(KillSwitchOwner, IsTheLockFilesProcessWhenItRunsInThisBoot) {
    const std::string boot = boot_id();
    ASSERT_FALSE(boot.empty());
    const std::string me = std::to_string(::getpid());
    const std::string gone = std::to_string(ended_pid());
    struct Case {
        std::string name;
        std::string content;
        std::optional<int> owner;
    };
    // The first two cases name live processes and the others fail one condition each. "pid=12x"
    // gives no owner instead of process 12, and "active" alone, with neither number nor boot,
    // gives none either.
    const std::array<Case, 7> cases{{
        {"this process, this boot", "active\npid=" + me + "\nboot=" + boot + "\n", ::getpid()},
        {"PID 1, this boot", "active\npid=1\nboot=" + boot + "\n", 1},
        {"an ended process", "active\npid=" + gone + "\nboot=" + boot + "\n", std::nullopt},
        {"an earlier boot", "active\npid=" + me + "\nboot=another-boot\n", std::nullopt},
        {"an older file without owner", "active", std::nullopt},
        {"a number that is not one", "active\npid=12x\nboot=" + boot + "\n", std::nullopt},
        {"no number at all", "active\npid=\nboot=" + boot + "\n", std::nullopt},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(running_owner(c.content, boot), c.owner);
    }
    // Both boot ids are empty and so equal, and the process is alive. A plain comparison would
    // accept it, so an unknown boot has to be ruled out separately.
    EXPECT_EQ(running_owner("active\npid=" + me + "\nboot=\n", ""), std::nullopt);

    // A killed program its parent has not collected yet holds nothing either.
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    ASSERT_GT(zombie, 0);
    const std::string stat_path = "/proc/" + std::to_string(zombie) + "/stat";
    // Waits until the child has really ended, shown by the state letter Z after its name in
    // parentheses. Checking sooner could find it still running and make the result depend on
    // timing.
    while (read_file(stat_path).find(") Z ") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(
        running_owner("active\npid=" + std::to_string(zombie) + "\nboot=" + boot + "\n", boot),
        std::nullopt);
    ::waitpid(zombie, nullptr, 0);
}

TEST_F(KillSwitch, StartUpLeavesARunningInstancesSwitchAndClearsAnAbandonedOne) {
    // Held by this very process: a second launch, or this one after an update's restart.
    ASSERT_TRUE(enable_kill_switch(DirectFirewall(RecordingRunner())));
    // A separate runner, so the commands of the enable above are not counted against the start-up
    // check.
    const RecordingRunner held;
    {
        const test::LogCapture capture("info");
        clear_abandoned_switch(DirectFirewall(held));
        EXPECT_EQ(capture.messages(log::killswitch_target),
                  std::vector<std::string>{"The kill switch stays on: process " +
                                           std::to_string(::getpid()) + " holds it"});
    }
    // With a live owner no command may be run at all, not even a removal that would fail.
    EXPECT_TRUE(held.calls().empty());
    EXPECT_TRUE(is_kill_switch_enabled());

    for (const std::string& left :
         {"active\npid=" + std::to_string(ended_pid()) + "\nboot=" + boot_id() + "\n",
          std::string("active")}) {
        SCOPED_TRACE(left);
        // Replaces the lock file with one that names no live owner: first an ended process of this
        // boot, then a file without any owner.
        std::ofstream(lock_file()) << left;
        // Every copy goes: each rule is removed until its removal fails.
        const RecordingRunner abandoned({Outcome::exits_0, Outcome::exits_0, Outcome::exits_1,
                                         Outcome::exits_1, Outcome::exits_0, Outcome::exits_1,
                                         Outcome::not_started, Outcome::exits_1});
        // The eight outcomes are used up in order. The box rule goes twice and fails on the third
        // try, the loopback rule fails at once, the drop rule goes once and then fails. For IPv6,
        // a tool that cannot start ends the first loop, and the second still gets its one try. A
        // runner that always succeeded would never end such a loop.
        clear_abandoned_switch(DirectFirewall(abandoned));
        EXPECT_EQ(abandoned.calls(),
                  (std::vector<Call>{box_remove, box_remove, box_remove, loopback_remove,
                                     drop_remove, drop_remove, loopback6_remove, drop6_remove}));
        EXPECT_FALSE(is_kill_switch_enabled());
    }
}

TEST_F(KillSwitch, CleanupRemovesEachRuleAndTheLockFileWhateverTheToolDoes) {
    for (const Outcome outcome : {Outcome::exits_0, Outcome::exits_1, Outcome::not_started}) {
        SCOPED_TRACE(static_cast<int>(outcome));
        // Lays down a new lock file for each round, because the previous round's clean-up removed
        // it.
        ASSERT_TRUE(enable_kill_switch(DirectFirewall(RecordingRunner())));
        const RecordingRunner runner({outcome, outcome, outcome});
        cleanup_orphan_rules(DirectFirewall(runner));
        // One removal per rule, even when it succeeds, unlike clear_abandoned_switch, which
        // repeats. The runner has three outcomes for five calls, so the IPv6 removals exit 0 in
        // every round.
        EXPECT_EQ(runner.calls(), (std::vector<Call>{box_remove, loopback_remove, drop_remove,
                                                     loopback6_remove, drop6_remove}));
        EXPECT_FALSE(fs::exists(lock_file()));
        EXPECT_FALSE(is_kill_switch_enabled());
    }
}

// pkexec as the helper's caller sees it: one fixed answer to every run.
class PkexecRunner final : public process::ProcessRunner {
  public:
    explicit PkexecRunner(std::expected<process::ProcessResult, std::string> answer)
        : answer_(std::move(answer)) {}

    std::expected<process::ProcessResult, std::string> run(
        std::string_view program, std::span<const std::string_view> args) const override {
        Call call{std::string(program)};
        call.insert(call.end(), args.begin(), args.end());
        calls_.push_back(std::move(call));
        // Returns the same answer however often it is called, so one runner can serve a whole
        // sequence of changes, while calls_ shows how many were really asked for.
        return answer_;
    }

    const std::vector<Call>& calls() const { return calls_; }

  private:
    std::expected<process::ProcessResult, std::string> answer_;
    mutable std::vector<Call> calls_;
};

// Handed to pkexec as an argument and compared with the recorded call. The fake runner starts
// nothing, so the program need not be installed.
constexpr std::string_view helper = "/usr/libexec/veydra/veydra-firewall";

// Shortens the tables below: exits(1, "text\n") is a program that printed that text and exited
// with 1.
process::ProcessResult exits(int code, std::string output = {}) {
    return {.exit_code = code, .output = std::move(output)};
}

TEST_F(KillSwitch, TheHelpersAnswersBecomeTheSwitchsOwn) {
    struct Case {
        std::string_view name;
        std::expected<process::ProcessResult, std::string> answer;
        std::optional<std::string> error;
        // Defaults to an empty list, so a case that leaves it out demands that nothing is logged.
        std::vector<std::string> warnings{};
    };
    // The codes 126 and 127 are pkexec's own, for a dismissed prompt and for missing
    // authorization, so they get fixed messages. For any other failure here the helper's output is
    // the error. On success its output becomes a warning. In both cases the trailing newline is
    // dropped.
    const std::array<Case, 6> cases{{
        {.name = "done", .answer = exits(0), .error = std::nullopt},
        {.name = "done, with a warning",
         .answer = exits(0, "IPv6 traffic is not covered by the kill switch: no IPv6\n"),
         .error = std::nullopt,
         .warnings = {"IPv6 traffic is not covered by the kill switch: no IPv6"}},
        {.name = "the prompt dismissed",
         .answer = exits(126),
         .error = "Authorization to change the firewall was dismissed"},
        {.name = "refused, or no authentication agent",
         .answer = exits(127),
         .error = "Not authorized to change the firewall"},
        {.name = "the helper's own failure",
         .answer = exits(1, "Failed to add DROP rule\n"),
         .error = "Failed to add DROP rule"},
        {.name = "no pkexec",
         .answer = std::unexpected(std::string(cannot_start)),
         .error = "Cannot ask for the right to change the firewall: No such file or directory"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::LogCapture capture("info");
        const PkexecRunner pkexec(c.answer);
        const auto enabled = enable_kill_switch(HelperFirewall(pkexec, std::string(helper)));
        // One run of pkexec for the whole change, so the user is prompted once and not once per
        // rule.
        EXPECT_EQ(pkexec.calls(), (std::vector<Call>{{"pkexec", std::string(helper), "enable"}}));
        EXPECT_EQ(enabled ? std::nullopt : std::optional(enabled.error()), c.error);
        // The fake helper touches no files, so a lock file found here was written by the calling
        // process. It must exist exactly when enabling succeeded.
        EXPECT_EQ(is_kill_switch_enabled(), !c.error);
        EXPECT_EQ(capture.messages(log::killswitch_target), c.warnings);
        fs::remove(lock_file());
    }
}

// Through the helper, every change may prompt for a password: nothing is asked while no lock
// file says the switch is on, and a refused disable leaves the switch reading on, since its
// rules are still in force.
TEST_F(KillSwitch, TheHelperIsAskedOnlyWhenASwitchIsThere) {
    const Call disable{"pkexec", std::string(helper), "disable"};
    const Call cleanup{"pkexec", std::string(helper), "cleanup"};
    const PkexecRunner allowed(exits(0));
    const HelperFirewall firewall(allowed, std::string(helper));
    // Reports success without running anything, since there is no lock file and so nothing to
    // switch off.
    ASSERT_TRUE(cleanup_orphan_rules(firewall));
    clear_abandoned_switch(firewall);
    // Covers both calls above: neither may reach pkexec while the switch is off.
    EXPECT_TRUE(allowed.calls().empty());

    ASSERT_TRUE(enable_kill_switch(firewall));
    // A second runner that answers with a dismissed prompt, set against the same lock file that
    // the permitted one created.
    const PkexecRunner refused(exits(126));
    const auto disabled = cleanup_orphan_rules(HelperFirewall(refused, std::string(helper)));
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error(), "Authorization to change the firewall was dismissed");
    EXPECT_EQ(refused.calls(), std::vector<Call>{disable});
    EXPECT_TRUE(is_kill_switch_enabled());

    // After the refusal the lock file is still there, so trying again asks once more and this time
    // turns the switch off.
    ASSERT_TRUE(cleanup_orphan_rules(firewall));
    EXPECT_FALSE(is_kill_switch_enabled());

    // Without a process number the file has no running owner, so the start-up check treats the
    // switch as abandoned. The directory remains from the earlier enable.
    std::ofstream(lock_file()) << "active";  // left by a run that ended without cleaning up
    clear_abandoned_switch(firewall);
    EXPECT_FALSE(is_kill_switch_enabled());
    // The two ways of switching off use different words: cleanup_orphan_rules asks the helper for
    // "disable", clear_abandoned_switch for "cleanup".
    EXPECT_EQ(allowed.calls().back(), cleanup);
}

TEST_F(KillSwitch, EnabledWhenTheLockPathCanBeStatted) {
    enum class Entry { none, file, empty_file, directory, link_to_file, dangling_link };
    struct Case {
        std::string_view name;
        Entry entry;
        bool enabled;
    };
    // Only what the path leads to matters, not what it holds. An empty file reads as on, as does a
    // directory, while a dangling link reads as off because following it finds nothing.
    constexpr std::array<Case, 6> cases{{
        {.name = "nothing", .entry = Entry::none, .enabled = false},
        {.name = "the lock file", .entry = Entry::file, .enabled = true},
        {.name = "an empty file", .entry = Entry::empty_file, .enabled = true},
        {.name = "a directory", .entry = Entry::directory, .enabled = true},
        {.name = "a link to a file", .entry = Entry::link_to_file, .enabled = true},
        {.name = "a dangling link", .entry = Entry::dangling_link, .enabled = false},
    }};
    fs::create_directories(lock_file().parent_path());
    const fs::path target = config() / "target";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        switch (c.entry) {
            case Entry::none:
                break;
            case Entry::file:
                std::ofstream(lock_file()) << "active";
                break;
            case Entry::empty_file:
                // Braces again, because with parentheses this line would declare a function and
                // create no file.
                std::ofstream{lock_file()};
                break;
            case Entry::directory:
                fs::create_directory(lock_file());
                break;
            case Entry::link_to_file:
                std::ofstream{target};
                fs::create_symlink(target, lock_file());
                break;
            case Entry::dangling_link:
                fs::create_symlink(config() / "missing", lock_file());
                break;
        }
        EXPECT_EQ(is_kill_switch_enabled(), c.enabled);
        // Removes whatever the case left, including an empty directory, and for a link just the
        // link itself. The target is therefore removed separately.
        fs::remove(lock_file());
        fs::remove(target);
    }
}

// The home directory from the password database, for the cases where $HOME gives none.
std::string password_database_home() {
    const passwd* entry = ::getpwuid(::getuid());
    // Falls back to an empty string when the user has no entry, since a string must not be built
    // from a null pointer.
    return entry != nullptr ? entry->pw_dir : "";
}

TEST(KillSwitchLockFilePath, FollowsTheXdgConventionWithTheHomeDirectoryAsFallBack) {
    struct Case {
        std::string_view name;
        std::optional<std::string_view> xdg_config_home;
        std::optional<std::string_view> home;
        std::string_view expected;  // "~" stands for the password database's home directory
    };
    // An absolute XDG_CONFIG_HOME wins. A relative or empty one is passed over for ".config" under
    // HOME, and an absent or empty HOME gives way to the password database. In the last case both
    // fall through: "conf" is relative and HOME is "".
    constexpr std::array<Case, 6> cases{{
        {.name = "absolute XDG_CONFIG_HOME",
         .xdg_config_home = "/srv/conf",
         .home = "/home/ada",
         .expected = "/srv/conf/veydra/kill-switch.lock"},
        {.name = "relative XDG_CONFIG_HOME is ignored",
         .xdg_config_home = "conf",
         .home = "/home/ada",
         .expected = "/home/ada/.config/veydra/kill-switch.lock"},
        {.name = "empty XDG_CONFIG_HOME is ignored",
         .xdg_config_home = "",
         .home = "/home/ada",
         .expected = "/home/ada/.config/veydra/kill-switch.lock"},
        {.name = "no XDG_CONFIG_HOME",
         .xdg_config_home = std::nullopt,
         .home = "/home/ada",
         .expected = "/home/ada/.config/veydra/kill-switch.lock"},
        {.name = "no HOME",
         .xdg_config_home = std::nullopt,
         .home = std::nullopt,
         .expected = "~/.config/veydra/kill-switch.lock"},
        {.name = "empty HOME",
         .xdg_config_home = "conf",
         .home = "",
         .expected = "~/.config/veydra/kill-switch.lock"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns the table's views into owned strings and keeps the difference between an empty
        // value and none, which the cases "empty HOME" and "no HOME" depend on.
        const auto text = [](std::optional<std::string_view> value) {
            return value ? std::optional<std::string>(*value) : std::nullopt;
        };
        const ScopedEnv xdg("XDG_CONFIG_HOME", text(c.xdg_config_home));
        const ScopedEnv home("HOME", text(c.home));
        std::string expected(c.expected);
        // Replaces just the first character: with a home of "/root",
        // "~/.config/veydra/kill-switch.lock" becomes "/root/.config/veydra/kill-switch.lock".
        if (expected.starts_with('~')) expected.replace(0, 1, password_database_home());
        EXPECT_EQ(get_lock_file_path(), fs::path(expected));
    }
}

// The real iptables, run only where changing its rules cannot affect the machine: in a
// network namespace of the test's own. CTest runs these through tests/support/private-netns;
// anywhere else they skip.
class KillSwitchFirewall : public KillSwitch {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so no body needs a check of its own.
        if (!in_private_network_namespace()) {
            GTEST_SKIP() << "changes firewall rules: runs only in a private network namespace";
        }
        // The tests compare the whole chain, so rules left by the namespace's set-up or by an
        // earlier test would break them.
        host("iptables", {"-F", "OUTPUT"});
        host("ip6tables", {"-F", "OUTPUT"});
    }

    void TearDown() override {
        // Checked again because googletest calls TearDown even after SetUp has skipped. Without
        // it, a skipped test would flush the machine's own rules.
        if (in_private_network_namespace()) {
            host("iptables", {"-F", "OUTPUT"});
            host("ip6tables", {"-F", "OUTPUT"});
        }
        KillSwitch::TearDown();
    }

    // Runs a host tool of this namespace, which must succeed.
    void host(std::string_view tool, const Words& args) {
        const auto done = runner_.run(tool, args);
        // Shows the tool's output if it ran, or the reason why it could not be started.
        ASSERT_TRUE(done && done->succeeded()) << (done ? done->output : done.error());
    }

    const process::SystemProcessRunner& runner() const { return runner_; }

  private:
    process::SystemProcessRunner runner_;
};

using Chain = std::vector<std::string>;
// The chain's default policy, listed first. It stays ACCEPT throughout, so the blocking is done by
// the drop rule alone.
const std::string policy = "-P OUTPUT ACCEPT";
const std::string loopback_rule = "-A OUTPUT -o lo -j ACCEPT";
// The rule as iptables lists it, which differs from how it is added: a single address gets the
// suffix /32.
const std::string box_rule = "-A OUTPUT -d 192.168.100.1/32 -j ACCEPT";
const std::string drop_rule = "-A OUTPUT -j DROP";

// The box rule is inserted at the top, then the loopback rule above it, and the drop rule goes to
// the end. One earlier rule thus ends up between them, in the order loopback, box, earlier, drop,
// and keeps working while the switch is on.
TEST_F(KillSwitchFirewall, EnableSurroundsTheChainsEarlierRules) {
    const std::string earlier_rule = "-A OUTPUT -d 127.0.0.2/32 -j ACCEPT";
    host("iptables", {"-A", "OUTPUT", "-d", "127.0.0.2", "-j", "ACCEPT"});

    const auto enabled = enable_kill_switch(DirectFirewall(runner()));
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(output_chain(), (Chain{policy, loopback_rule, box_rule, earlier_rule, drop_rule}));
    // The IPv6 chain has no box rule, as the box is reached by an IPv4 address.
    EXPECT_EQ(output_chain("ip6tables"), (Chain{policy, loopback_rule, drop_rule}));
    EXPECT_TRUE(is_kill_switch_enabled());
    EXPECT_EQ(read_file(lock_file()), own_lock_content());

    cleanup_orphan_rules(DirectFirewall(runner()));
    // Clean-up matches rules by their full text, so the earlier accept rule survives even though
    // it looks similar.
    EXPECT_EQ(output_chain(), (Chain{policy, earlier_rule}));
    EXPECT_EQ(output_chain("ip6tables"), Chain{policy});
    EXPECT_FALSE(is_kill_switch_enabled());
}

// Whether a UDP datagram to `address` leaves this host: the OUTPUT chain refuses a dropped
// one at once (EPERM).
bool udp_leaves(const char* address) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    ::inet_pton(AF_INET6, address, &to.sin6_addr);
    // UDP needs no listener: the call returns 1, the number of bytes sent, once the datagram is
    // accepted for sending. A result of -1 therefore points to this host and not to the far end.
    const bool sent =
        ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
    ::close(fd);
    return sent;
}

TEST_F(KillSwitchFirewall, DropsIpv6TrafficToTheOutsideWhileOn) {
    // An outside network on a link of this namespace only (a veth pair, both ends here).
    host("ip", {"link", "add", "outside0", "type", "veth", "peer", "name", "outside1"});
    host("ip", {"link", "set", "outside0", "up"});
    host("ip", {"link", "set", "outside1", "up"});
    // An address in the prefix reserved for documentation. With "nodad" it can be used at once,
    // without waiting for duplicate address detection.
    host("ip", {"-6", "address", "add", "2001:db8::1/64", "dev", "outside0", "nodad"});
    // Confirms that the datagram gets out before the switch is on. Otherwise the failure expected
    // below could just mean that there is no route.
    ASSERT_TRUE(udp_leaves("2001:db8::2"));

    ASSERT_TRUE(enable_kill_switch(DirectFirewall(runner())));
    EXPECT_FALSE(udp_leaves("2001:db8::2"));
    // Loopback has to keep working, because local programs talk to each other over it. The accept
    // rule above the drop rule sees to that.
    EXPECT_TRUE(udp_leaves("::1"));

    cleanup_orphan_rules(DirectFirewall(runner()));
    EXPECT_TRUE(udp_leaves("2001:db8::2"));
    // Deleting one end of a veth pair removes the other too, so the link does not stay behind in
    // the namespace.
    host("ip", {"link", "delete", "outside0"});
}

// Enabling does not look for existing copies, so two runs give loopback, box, loopback, box, drop,
// drop. The clean-up deletes the first match of each rule once, which leaves loopback, box, drop.
// The lock file is gone after that one clean-up, so the switch reads as off while these rules
// remain.
TEST_F(KillSwitchFirewall, EnableTwiceThenDisableOnceLeavesOneCopyOfEachRule) {
    ASSERT_TRUE(enable_kill_switch(DirectFirewall(runner())));
    ASSERT_TRUE(enable_kill_switch(DirectFirewall(runner())));
    cleanup_orphan_rules(DirectFirewall(runner()));
    EXPECT_EQ(output_chain(), (Chain{policy, loopback_rule, box_rule, drop_rule}));
    EXPECT_EQ(output_chain("ip6tables"), (Chain{policy, loopback_rule, drop_rule}));
    EXPECT_FALSE(is_kill_switch_enabled());
}

// The removals fail because there is nothing to match, and those failures must neither alter the
// chain nor create a lock file.
TEST_F(KillSwitchFirewall, DisableWhenOffChangesNothing) {
    cleanup_orphan_rules(DirectFirewall(runner()));
    EXPECT_EQ(output_chain(), Chain{policy});
    EXPECT_FALSE(is_kill_switch_enabled());
}

TEST_F(KillSwitchFirewall, EnableWithoutIptablesOnThePathFailsWithTheSystemsText) {
    {
        // The directory holds no iptables, so the lookup fails. The inner scope restores PATH
        // before output_chain is called, which needs the real tool.
        const ScopedEnv path("PATH", config().native());
        const auto enabled = enable_kill_switch(DirectFirewall(runner()));
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error(), "No such file or directory");
    }
    EXPECT_EQ(output_chain(), Chain{policy});
    EXPECT_FALSE(fs::exists(lock_file()));
}

// Run as an unprivileged user, iptables refuses every change: the accept rules fail quietly
// and the drop rule's failure undoes them.
TEST_F(KillSwitchFirewall, EnableWithoutTheRightToChangeTheFirewallFails) {
    const Words find{"-c", "command -v iptables"};
    // Looks up the real tool before PATH is changed. The wrapper calls it by this path, since the
    // bare name would lead back to the wrapper.
    const auto real = runner().run("sh", find);
    ASSERT_TRUE(real && real->succeeded());
    const fs::path wrapper = config() / "iptables";
    // The path is cut at the first newline of the shell's output, which would otherwise split the
    // command line. The stream closes at the end of the statement, which matters because Linux
    // refuses to run a file that is still open for writing.
    std::ofstream(wrapper) << "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups "
                           << real->output.substr(0, real->output.find('\n')) << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    {
        // The wrapper's directory comes first and so hides the real iptables, while the old
        // entries stay for the shell and setpriv. The old value is read before the new one is set.
        const ScopedEnv path("PATH", config().native() + ":" + std::getenv("PATH"));
        const auto enabled = enable_kill_switch(DirectFirewall(runner()));
        ASSERT_FALSE(enabled);
        // The accept rules fail as well, but their exit status is ignored, so the drop rule is the
        // first failure reported. The undo then fails too, with nothing to remove.
        EXPECT_EQ(enabled.error(), "Failed to add DROP rule");
    }
    // Read after PATH is restored, so the real tool lists the chain with full rights and shows
    // that no rule got in.
    EXPECT_EQ(output_chain(), Chain{policy});
    EXPECT_FALSE(fs::exists(lock_file()));
}

}  // namespace
}  // namespace veydra::killswitch

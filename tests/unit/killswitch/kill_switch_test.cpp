/*
 * Drives a KillSwitch over a firewall held in memory and a real lock file in a configuration
 * directory made for the test. The usual path is to set up the fake firewall, build the switch
 * over it with a recorder as its observers, call one operation, and compare the firewall calls,
 * the state, the lock file, the observers' records and the log with what is expected. The switch
 * works on the fake and the recorder it was given, not on copies, so both are declared before it
 * and outlive it. Both guard their data with a mutex, because some tests run the switch on a
 * second thread. Table-driven tests share one directory among their cases, so each case clears
 * away the lock file it leaves.
 */
#include "killswitch/kill_switch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "killswitch/lock_file.hpp"
#include "lock_directory.hpp"
#include "log.hpp"
#include "support/failure_printer.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace veydra::killswitch {

// Failures show states as the page gets them.
void PrintTo(const SwitchState& state, std::ostream* out) {
    *out << to_json(state).dump();
}

// Whatever is not `removed` prints as "restored", so a further Notice value would need a branch of
// its own here.
void PrintTo(Notice notice, std::ostream* out) {
    *out << (notice == Notice::removed ? "removed" : "restored");
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::lock_content;
using test::own_lock_content;
using test::read_file;
using Calls = std::vector<std::string>;

// Handed to the fake as the reason for a refusal and then looked for in the switch's error or log
// line, which shows that the firewall's own words get through.
constexpr std::string_view dismissed = "Authorization to change the firewall was dismissed";

// The answer the fake gives from asks_for_rights(). In the case names below, `yes` goes with
// pkexec, where a change may ask for a password, and `no` with root.
enum class Asks { no, yes };

// The firewall as the switch sees it, held in memory: its rules are in force or not, another
// program may remove them, and the person may refuse a change. Safe to use from the
// switch's watching thread.
class FakeFirewall final : public Firewall {
  public:
    // Each refusal of the fake carries the same code, so only the text tells one from another;
    // that is why the tests compare texts.
    static std::unexpected<bridge::Failure> refused(std::string why) {
        return std::unexpected(
            bridge::Failure{.code = contract::error::firewall_failed, .text = std::move(why)});
    }

    explicit FakeFirewall(Asks asks = Asks::no) : asks_(asks == Asks::yes) {}

    // The call is recorded before the refusal is looked at, so a refused attempt still shows in
    // calls(). A refusal leaves in_force_ as it was: rules already in force stay so.
    std::expected<RulesState, bridge::Failure> enable() const override {
        const std::lock_guard lock(mutex_);
        calls_.emplace_back("enable");
        if (refusal_) return refused(*refusal_);
        in_force_ = true;
        return rules();
    }

    // Takes the mutex twice, with the hook run in between. The call is recorded first, then the
    // hook runs, and only then is the refusal read, so a hook can make the very call it runs in
    // fail.
    std::expected<void, bridge::Failure> disable() const override {
        std::function<void()> before_disable;
        {
            const std::lock_guard lock(mutex_);
            calls_.emplace_back("disable");
            // Copied out so that it can run without the mutex. std::mutex is not recursive: a hook
            // calling refuse_changes() under the lock would deadlock, and one that waits would
            // block all other use of the fake.
            before_disable = before_disable_;
        }
        if (before_disable) before_disable();
        const std::lock_guard lock(mutex_);
        if (refusal_) return refused(*refusal_);
        in_force_ = false;
        return {};
    }

    // Looks at unreadable_ and not at refusal_: a firewall that refuses changes can still be read.
    // The refused removals at start-up depend on this, as a "status" follows the failed "disable"
    // and succeeds.
    std::expected<RulesState, bridge::Failure> status() const override {
        const std::lock_guard lock(mutex_);
        calls_.emplace_back("status");
        if (unreadable_) return refused(*unreadable_);
        return rules();
    }

    bool asks_for_rights() const override { return asks_; }

    // Rules put in force by someone else: a run that is gone.
    void put_in_force() {
        with_lock([this] { in_force_ = true; });
    }
    // Another program flushed the firewall.
    void lose_rules() {
        with_lock([this] { in_force_ = false; });
    }
    // Every change from now on is refused with `why`; none when empty.
    void refuse_changes(std::optional<std::string> why) {
        // Capturing by reference is sound because with_lock runs the change before it returns. The
        // refusal holds for enable and disable alike, so tests that need a working enable first
        // must call this after it.
        with_lock([&] { refusal_ = std::move(why); });
    }
    void fail_reading(std::string why) {
        with_lock([&] { unreadable_ = std::move(why); });
    }
    // Rules that hold IPv4 only, for the reason given if any.
    void without_ipv6(std::optional<std::string> gap) {
        // Both fields change under one lock, so a status from the watching thread cannot see the
        // missing coverage without its reason.
        with_lock([&] {
            ipv6_covered_ = false;
            ipv6_gap_ = std::move(gap);
        });
    }
    // Runs `hook` inside every disable, before it takes effect.
    void before_disable(std::function<void()> hook) {
        with_lock([&] { before_disable_ = std::move(hook); });
    }

    bool in_force() const {
        const std::lock_guard lock(mutex_);
        return in_force_;
    }
    // Returns a copy, so that a test can compare the calls while a watcher goes on adding to them.
    Calls calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    // Takes the mutex through calls(), so it must not be called with the mutex already held.
    // Counts exact matches of the whole verb.
    std::size_t count(std::string_view verb) const {
        const Calls all = calls();
        return static_cast<std::size_t>(std::ranges::count(all, verb));
    }

  private:
    // The caller must hold mutex_. The IPv6 fields are reported whether or not the rules are in
    // force.
    RulesState rules() const {
        return {.in_force = in_force_, .ipv6_covered = ipv6_covered_, .ipv6_gap = ipv6_gap_};
    }
    void with_lock(const std::function<void()>& change) {
        const std::lock_guard lock(mutex_);
        change();
    }

    // Const from construction, which is why asks_for_rights() may read it without the mutex.
    const bool asks_;
    mutable std::mutex mutex_;
    // Mutable, like the mutex and calls_, because enable, disable and status are const in the
    // Firewall interface while the fake has to record them and change its rules.
    mutable bool in_force_ = false;
    bool ipv6_covered_ = true;
    std::optional<std::string> ipv6_gap_;
    std::optional<std::string> refusal_;
    std::optional<std::string> unreadable_;
    std::function<void()> before_disable_;
    mutable Calls calls_;
};

// What the switch told its observers, from whichever thread.
class Seen {
  public:
    // The callbacks hold `this`, so the recorder must outlive each switch it observes. States and
    // notices go into separate lists: the order within each is kept, the order between them is
    // not.
    Observers observers() {
        return {.changed =
                    [this](const SwitchState& state) {
                        const std::lock_guard lock(mutex_);
                        states_.push_back(state);
                    },
                .notice =
                    [this](Notice notice) {
                        const std::lock_guard lock(mutex_);
                        notices_.push_back(notice);
                    }};
    }
    std::vector<SwitchState> states() const {
        const std::lock_guard lock(mutex_);
        return states_;
    }
    std::vector<Notice> notices() const {
        const std::lock_guard lock(mutex_);
        return notices_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<SwitchState> states_;
    std::vector<Notice> notices_;
};

constexpr SwitchState off{.enabled = false, .ipv6_covered = true, .removed = false};
constexpr SwitchState on{.enabled = true, .ipv6_covered = true, .removed = false};
// Differs from `off` only in its last flag: the switch is off in both, but here because the rules
// vanished and not because someone turned it off.
constexpr SwitchState removed{.enabled = false, .ipv6_covered = true, .removed = true};

// Keeps only the lines logged under the kill switch's own target, so that exact comparison with
// the expected list is not upset by lines from elsewhere.
std::vector<std::string> killswitch_lines(const veydra::test::LogCapture& capture) {
    return capture.messages(log::killswitch_target);
}

// Polls until `condition` holds; false if it never does within a bound far beyond any
// machine's slowness, so that a fault fails the test instead of hanging it.
bool eventually(const std::function<bool()>& condition) {
    // The steady clock is used because a change of the system's time would stretch or cut short
    // the bound. The condition is tested before the clock, so one that already holds returns
    // without a sleep.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// GoogleTest builds a new fixture for each test, so the directory and `seen` start fresh per test
// but not per case of a table. Loops that compare what observers were told therefore use a
// recorder of their own.
class KillSwitchTest : public test::WithLockDirectory {
  protected:
    // A switch over `firewall`, observed by `seen`.
    KillSwitch make(const FakeFirewall& firewall) { return KillSwitch(firewall, seen.observers()); }

    Seen seen;
};

// The case's coverage must appear in the switch's state and in what observers hear. The log names
// the gap only when IPv6 is not covered, with "no IPv6 firewall" standing in where the firewall
// gave no reason.
TEST_F(KillSwitchTest, EnablePutsTheRulesInForceAndWritesTheLockFile) {
    struct Case {
        std::string_view name;
        bool ipv6;
        std::optional<std::string> ipv6_gap;
        SwitchState state;
        std::vector<std::string> log;
    };
    const std::array<Case, 3> cases{{
        {.name = "IPv4 and IPv6", .ipv6 = true, .ipv6_gap = std::nullopt, .state = on, .log = {}},
        {.name = "IPv4 only, the reason known",
         .ipv6 = false,
         .ipv6_gap = "Error: Could not process rule: Operation not supported",
         .state = {.enabled = true, .ipv6_covered = false, .removed = false},
         .log = {"IPv6 traffic is not covered by the kill switch: "
                 "Error: Could not process rule: Operation not supported"}},
        {.name = "IPv4 only",
         .ipv6 = false,
         .ipv6_gap = std::nullopt,
         .state = {.enabled = true, .ipv6_covered = false, .removed = false},
         .log = {"IPv6 traffic is not covered by the kill switch: no IPv6 firewall"}},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen_here;
        FakeFirewall firewall;
        if (!c.ipv6) firewall.without_ipv6(c.ipv6_gap);
        KillSwitch kill_switch(firewall, seen_here.observers());
        const veydra::test::LogCapture capture("info");
        const auto enabled = kill_switch.enable();
        ASSERT_TRUE(enabled) << enabled.error();
        EXPECT_EQ(kill_switch.state(), c.state);
        EXPECT_TRUE(kill_switch.is_enabled());
        EXPECT_TRUE(firewall.in_force());
        EXPECT_EQ(read_file(lock_file()), own_lock_content());
        EXPECT_EQ(seen_here.states(), std::vector{c.state});
        EXPECT_EQ(killswitch_lines(capture), c.log);

        // Again while on: the rules are put in force anew, and nothing changed to say.
        ASSERT_TRUE(kill_switch.enable());
        // The second enable reaches the firewall although the switch is already on: it does not
        // trust its own state, so rules lost in the meantime would come back. The observers' list
        // stays at one entry because they hear of changes only.
        EXPECT_EQ(firewall.calls(), (Calls{"enable", "enable"}));
        EXPECT_EQ(seen_here.states(), std::vector{c.state});
        remove_lock_file();
    }
}

// With the firewall refusing, the switch must stop before the lock file: a lock file without rules
// would claim a switch that is not on. Observers hear nothing, since the state was off and stays
// off.
TEST_F(KillSwitchTest, EnableRefusedLeavesTheSwitchOffWithoutALockFile) {
    FakeFirewall firewall(Asks::yes);
    firewall.refuse_changes(std::string(dismissed));
    KillSwitch kill_switch = make(firewall);
    const auto enabled = kill_switch.enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().text, dismissed);
    EXPECT_EQ(kill_switch.state(), off);
    EXPECT_FALSE(fs::exists(lock_file()));
    EXPECT_TRUE(seen.states().empty());
}

// Without its lock file, nobody would own the rules: they are taken back at once.
TEST_F(KillSwitchTest, ALockFileThatCannotBeWrittenTakesTheRulesBack) {
    enum class Obstacle { configuration_is_a_file, file_for_directory, directory_for_file, link };
    struct Case {
        std::string_view name;
        Obstacle obstacle;
        std::string error;
    };
    // Each obstacle fails at another point of the path. A plain file in place of a directory gives
    // ENOTDIR, whether it is the configuration directory or the one below it; a directory in place
    // of the file gives EISDIR; the link is turned down by the switch with a text of its own.
    const std::array<Case, 4> cases{{
        {.name = "the configuration directory is a file",
         .obstacle = Obstacle::configuration_is_a_file,
         .error = std::system_category().message(ENOTDIR)},
        {.name = "a file where the lock file's directory goes",
         .obstacle = Obstacle::file_for_directory,
         .error = std::system_category().message(ENOTDIR)},
        {.name = "a directory where the lock file goes",
         .obstacle = Obstacle::directory_for_file,
         .error = std::system_category().message(EISDIR)},
        {.name = "a symbolic link where the lock file goes",
         .obstacle = Obstacle::link,
         .error = lock_file().string() + " is a symbolic link: not written"},
    }};
    const fs::path configuration_file = config() / "configuration";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled by one case only, and destroyed at the end of each pass of the loop, so the
        // redirected variable lasts no longer than its case.
        std::optional<veydra::test::ScopedEnv> xdg;
        switch (c.obstacle) {
            case Obstacle::configuration_is_a_file:
                // Opening the temporary stream creates an empty file, and its end closes it. The
                // braces matter: with parentheses the line would declare a variable named
                // configuration_file instead.
                std::ofstream{configuration_file};
                xdg.emplace("XDG_CONFIG_HOME", configuration_file.native());
                break;
            case Obstacle::file_for_directory:
                std::ofstream{lock_file().parent_path()};
                break;
            case Obstacle::directory_for_file:
                // Makes the lock file's own path a directory, along with its parents.
                fs::create_directories(lock_file());
                break;
            case Obstacle::link:
                fs::create_directories(lock_file().parent_path());
                // The link's target is never created, so the link dangles. The expected error
                // names the link's path and not the target.
                fs::create_symlink(config() / "elsewhere", lock_file());
                break;
        }
        Seen seen_here;
        FakeFirewall firewall;
        KillSwitch kill_switch(firewall, seen_here.observers());
        const auto enabled = kill_switch.enable();
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error().text, c.error);
        // Shows the order inside enable: the rules go in force first, the lock file is tried next,
        // and its failure leads to one disable. The error the caller gets is that of the lock
        // file.
        EXPECT_EQ(firewall.calls(), (Calls{"enable", "disable"}));
        EXPECT_FALSE(firewall.in_force());
        EXPECT_EQ(kill_switch.state(), off);
        EXPECT_TRUE(seen_here.states().empty());
        // Serves all the obstacles: remove_all takes a plain file or a tree and removes a link
        // without following it. Neither call fails when there is nothing at the path.
        fs::remove_all(lock_file().parent_path());
        fs::remove(configuration_file);
    }
}

// When the rules cannot be taken back either, or were already on before, the state says
// what the firewall holds in the end, so that the switch still reads as on when it is.
TEST_F(KillSwitchTest, ALockFileThatCannotBeWrittenLeavesTheStateAsTheFirewallIs) {
    struct Case {
        std::string_view name;
        bool on_before;
        bool take_back_refused;
        SwitchState state;
    };
    // The third case ends off although it began on: the repeated enable fails at the lock file and
    // takes back the rules that were already there. In the second the take-back fails, so the
    // rules stay and the state must read on despite the failed enable.
    const std::array<Case, 3> cases{{
        {.name = "off before, taken back",
         .on_before = false,
         .take_back_refused = false,
         .state = off},
        {.name = "off before, take-back refused",
         .on_before = false,
         .take_back_refused = true,
         .state = on},
        {.name = "on before, taken back",
         .on_before = true,
         .take_back_refused = false,
         .state = off},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFirewall firewall(Asks::yes);
        KillSwitch kill_switch = make(firewall);
        if (c.on_before) {
            ASSERT_TRUE(kill_switch.enable());
        }
        // In the case that was on before, the first enable has left a real lock file here, which
        // must go before a directory can take its path.
        remove_lock_file();
        fs::create_directories(lock_file());  // a directory where the lock file goes
        if (c.take_back_refused) {
            // The refusal is set from inside disable because one set earlier would stop enable at
            // its first step, and the lock file would never be tried.
            firewall.before_disable([&firewall] { firewall.refuse_changes("dismissed"); });
        }
        ASSERT_FALSE(kill_switch.enable());
        EXPECT_EQ(firewall.in_force(), c.state.enabled);
        EXPECT_EQ(kill_switch.state(), c.state);
        fs::remove_all(lock_file());
    }
}

TEST_F(KillSwitchTest, DisableRemovesTheRulesAndTheLockFile) {
    FakeFirewall firewall;
    firewall.without_ipv6(std::nullopt);
    KillSwitch kill_switch = make(firewall);
    ASSERT_TRUE(kill_switch.enable());
    const auto disabled = kill_switch.disable();
    ASSERT_TRUE(disabled) << disabled.error();
    // Coverage stays false after the switch is off: disable brings back no RulesState, so the
    // value learned from enable stands.
    const SwitchState off_without_ipv6{.enabled = false, .ipv6_covered = false, .removed = false};
    EXPECT_EQ(kill_switch.state(), off_without_ipv6);
    EXPECT_FALSE(firewall.in_force());
    EXPECT_FALSE(fs::exists(lock_file()));
    EXPECT_EQ(seen.states(),
              (std::vector<SwitchState>{{.enabled = true, .ipv6_covered = false, .removed = false},
                                        off_without_ipv6}));
    EXPECT_EQ(firewall.calls(), (Calls{"enable", "disable"}));
}

// A refused removal must leave everything as it was, lock file included: the rules are still in
// force and still need an owner. Observers have heard only of the earlier enable.
TEST_F(KillSwitchTest, DisableRefusedLeavesTheSwitchOn) {
    FakeFirewall firewall(Asks::yes);
    KillSwitch kill_switch = make(firewall);
    ASSERT_TRUE(kill_switch.enable());
    firewall.refuse_changes(std::string(dismissed));
    const auto disabled = kill_switch.disable();
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().text, dismissed);
    EXPECT_EQ(kill_switch.state(), on);
    EXPECT_TRUE(firewall.in_force());
    EXPECT_EQ(read_file(lock_file()), own_lock_content());
    EXPECT_EQ(seen.states(), std::vector{on});
}

// Rules another program removed (a firewall reloaded or flushed) are said; they are put back
// only where that asks for no password.
TEST_F(KillSwitchTest, CheckNoticesRulesAnotherProgramRemoved) {
    struct Case {
        std::string_view name;
        Asks asks;
        bool put_back_refused;
        Calls calls;
        std::vector<SwitchState> states;
        std::vector<Notice> notices;
        std::vector<std::string> log;
    };
    // In each case one "status" finds the rules gone, and `removed` is told before anything is put
    // back. As root an "enable" follows: if it succeeds the states run on, removed, on with a
    // second notice; if it is refused they stop at removed.
    const std::array<Case, 3> cases{{
        {.name = "through pkexec: nothing put back",
         .asks = Asks::yes,
         .put_back_refused = false,
         .calls = {"enable", "status"},
         .states = {on, removed},
         .notices = {Notice::removed},
         .log = {"The kill switch's rules were removed by another program"}},
        {.name = "as root: put back",
         .asks = Asks::no,
         .put_back_refused = false,
         .calls = {"enable", "status", "enable"},
         .states = {on, removed, on},
         .notices = {Notice::removed, Notice::restored},
         .log = {"The kill switch's rules were removed by another program",
                 "The kill switch's rules are back in force"}},
        {.name = "as root, the firewall refusing",
         .asks = Asks::no,
         .put_back_refused = true,
         .calls = {"enable", "status", "enable"},
         .states = {on, removed},
         .notices = {Notice::removed},
         .log = {"The kill switch's rules were removed by another program",
                 "The kill switch's rules cannot be put back: nftables refused the rules"}},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen_here;
        FakeFirewall firewall(c.asks);
        KillSwitch kill_switch(firewall, seen_here.observers());
        ASSERT_TRUE(kill_switch.enable());
        firewall.lose_rules();
        // Set only after the first enable, which has to succeed for there to be rules to lose.
        if (c.put_back_refused) firewall.refuse_changes("nftables refused the rules");
        const veydra::test::LogCapture capture("info");
        kill_switch.check();
        EXPECT_EQ(firewall.calls(), c.calls);
        EXPECT_EQ(seen_here.states(), c.states);
        // The state the switch reports must be the last one it told its observers.
        EXPECT_EQ(kill_switch.state(), c.states.back());
        EXPECT_EQ(seen_here.notices(), c.notices);
        EXPECT_EQ(killswitch_lines(capture), c.log);
        const bool back = c.states.back().enabled;
        EXPECT_EQ(firewall.in_force(), back);
        // The lock file follows the rules: gone when they stay removed, written again when they
        // are put back.
        EXPECT_EQ(fs::exists(lock_file()), back);
    }
}

TEST_F(KillSwitchTest, CheckWhileTheRulesHoldChangesNothing) {
    FakeFirewall firewall;
    KillSwitch kill_switch = make(firewall);
    ASSERT_TRUE(kill_switch.enable());
    kill_switch.check();
    EXPECT_EQ(firewall.calls(), (Calls{"enable", "status"}));
    EXPECT_EQ(kill_switch.state(), on);
    EXPECT_EQ(seen.states(), std::vector{on});
    EXPECT_TRUE(seen.notices().empty());
    EXPECT_TRUE(fs::exists(lock_file()));
}

// A failed reading is not taken as lost rules. If it were, one missing answer from the helper
// would drop the lock file and report the switch off while its rules still held.
TEST_F(KillSwitchTest, CheckThatCannotReadTheFirewallChangesNothing) {
    FakeFirewall firewall;
    KillSwitch kill_switch = make(firewall);
    ASSERT_TRUE(kill_switch.enable());
    firewall.fail_reading("The firewall helper gave no answer");
    const veydra::test::LogCapture capture("info");
    kill_switch.check();
    EXPECT_EQ(kill_switch.state(), on);
    EXPECT_TRUE(seen.notices().empty());
    EXPECT_TRUE(fs::exists(lock_file()));
    EXPECT_EQ(killswitch_lines(capture),
              std::vector<std::string>{
                  "The kill switch's rules cannot be read: The firewall helper gave no answer"});
}

// While the switch is off, check returns before any call to the firewall, whichever way the rights
// are got.
TEST_F(KillSwitchTest, CheckAsksNothingWhileOff) {
    for (const Asks asks : {Asks::no, Asks::yes}) {
        FakeFirewall firewall(asks);
        KillSwitch kill_switch = make(firewall);
        kill_switch.check();
        EXPECT_TRUE(firewall.calls().empty());
    }
}

// A look at the firewall while a change is under way would read it half changed.
TEST_F(KillSwitchTest, CheckIsSkippedWhileAChangeIsUnderWay) {
    FakeFirewall firewall;
    KillSwitch kill_switch = make(firewall);
    ASSERT_TRUE(kill_switch.enable());
    // Two signals order the threads: `inside` says that disable has reached the hook, `go_on` lets
    // it finish. Between them the change is surely under way.
    std::promise<void> inside;
    std::promise<void> go_on;
    // std::function needs a callable that can be copied, and disable does copy the hook. A
    // std::future cannot be copied, hence share(). The hook may run only once, as a second
    // set_value would throw.
    firewall.before_disable([&inside, gate = go_on.get_future().share()] {
        inside.set_value();
        gate.wait();
    });
    // The async policy forces a thread of its own. A deferred call would not start until get(),
    // and the wait for `inside` would never end.
    std::future<std::expected<void, bridge::Failure>> disabled =
        std::async(std::launch::async, [&kill_switch] { return kill_switch.disable(); });
    inside.get_future().wait();
    // Must return without waiting for the change: this same thread opens the gate on the next
    // line, so a check that waited for disable would hang the test.
    kill_switch.check();
    go_on.set_value();
    ASSERT_TRUE(disabled.get());
    EXPECT_EQ(firewall.calls(), (Calls{"enable", "disable"}));
    EXPECT_EQ(kill_switch.state(), off);
}

// The start-up's clean-up, with the lock file as a run left it (none when empty).
TEST_F(KillSwitchTest, StartUpLeavesARunningInstancesSwitchAndClearsAnAbandonedOne) {
    const std::string boot = test::boot_id();
    ASSERT_FALSE(boot.empty());
    // The expected line names this process's number, which is also the one own_lock_content()
    // writes.
    const std::string held_here =
        "The kill switch stays on: process " + std::to_string(::getpid()) + " holds it";
    // The two defaults let a case name them only where it differs. Designated initializers must
    // follow the order of these fields.
    struct Case {
        std::string_view name;
        std::optional<std::string> lock;
        Asks asks;
        bool refused;
        bool unreadable = false;
        bool in_force = true;
        Calls calls;
        SwitchState state;
        bool lock_stays;
        std::vector<std::string> log;
    };
    // Every case runs with IPv6 uncovered, so this value shows that the state was read from the
    // firewall. Cases that end off expect full coverage instead, as nothing from a reading is
    // taken over there.
    const SwitchState held{.enabled = true, .ipv6_covered = false, .removed = false};
    // A lock naming a running process of this boot leads to a reading only; process 1 serves as
    // one that always runs. An ended process, another boot or a lock without a process leads to
    // "disable". With no lock file, root removes at once, while the pkexec way reads first, so
    // that no password is asked for when nothing is in force. A refused removal is followed by
    // "status", so the state tells what still holds.
    const std::array<Case, 11> cases{{
        {.name = "held by this process, restarted into an update",
         .lock = own_lock_content(),
         .asks = Asks::yes,
         .refused = false,
         .calls = {"status"},
         .state = held,
         .lock_stays = true,
         .log = {held_here}},
        {.name = "held by another running instance",
         .lock = lock_content(1),
         .asks = Asks::no,
         .refused = false,
         .calls = {"status"},
         .state = held,
         .lock_stays = true,
         .log = {"The kill switch stays on: process 1 holds it"}},
        {.name = "left by a program that ended",
         .lock = lock_content(test::ended_pid()),
         .asks = Asks::yes,
         .refused = false,
         .calls = {"disable"},
         .state = off,
         .lock_stays = false,
         .log = {}},
        {.name = "left before a reboot",
         .lock = lock_content(::getpid(), "an-earlier-boot"),
         .asks = Asks::yes,
         .refused = false,
         .calls = {"disable"},
         .state = off,
         .lock_stays = false,
         .log = {}},
        {.name = "left by an older version",
         .lock = "active",
         .asks = Asks::no,
         .refused = false,
         .calls = {"disable"},
         .state = off,
         .lock_stays = false,
         .log = {}},
        {.name = "no lock file, as root: rules without an owner go",
         .lock = std::nullopt,
         .asks = Asks::no,
         .refused = false,
         .calls = {"disable"},
         .state = off,
         .lock_stays = false,
         .log = {}},
        {.name = "no lock file, through pkexec, nothing in force: only read",
         .lock = std::nullopt,
         .asks = Asks::yes,
         .refused = false,
         .in_force = false,
         .calls = {"status"},
         .state = off,
         .lock_stays = false,
         .log = {}},
        {.name = "no lock file, through pkexec, rules of an enable that ended after its program",
         .lock = std::nullopt,
         .asks = Asks::yes,
         .refused = false,
         .calls = {"status", "disable"},
         .state = off,
         .lock_stays = false,
         .log = {}},
        {.name = "abandoned, the removal refused",
         .lock = lock_content(test::ended_pid()),
         .asks = Asks::yes,
         .refused = true,
         .calls = {"disable", "status"},
         .state = held,
         .lock_stays = true,
         .log = {"The kill switch left by an earlier run stays on: " + std::string(dismissed)}},
        {.name = "no lock file, as root, the removal refused",
         .lock = std::nullopt,
         .asks = Asks::no,
         .refused = true,
         .calls = {"disable", "status"},
         .state = held,
         .lock_stays = false,
         .log = {"The kill switch left by an earlier run stays on: " + std::string(dismissed)}},
        {.name = "held by this process, the firewall unreadable",
         .lock = own_lock_content(),
         .asks = Asks::no,
         .refused = false,
         .unreadable = true,
         .calls = {"status"},
         .state = off,
         .lock_stays = true,
         .log = {held_here, "The kill switch's rules cannot be read: no answer"}},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lock) leave_lock_file(*c.lock);
        FakeFirewall firewall(c.asks);
        // The rules are put in force straight in the fake, not through a switch, so the switch
        // built below knows nothing of them until it looks.
        if (c.in_force) firewall.put_in_force();
        firewall.without_ipv6(std::nullopt);
        if (c.refused) firewall.refuse_changes(std::string(dismissed));
        if (c.unreadable) firewall.fail_reading("no answer");
        KillSwitch kill_switch = make(firewall);
        const veydra::test::LogCapture capture("info");
        kill_switch.clear_abandoned();
        EXPECT_EQ(firewall.calls(), c.calls);
        EXPECT_EQ(kill_switch.state(), c.state);
        EXPECT_EQ(lock_file_present(), c.lock_stays);
        EXPECT_EQ(killswitch_lines(capture), c.log);
        if (c.lock_stays) {
            // The owner's lock file must also keep its content: clean-up may not rewrite it in
            // this process's name. Each case whose lock stays has set `lock`, so it can be
            // dereferenced.
            EXPECT_EQ(read_file(lock_file()), *c.lock);
        }
        remove_lock_file();
    }
}

TEST_F(KillSwitchTest, ReleaseAtExitTurnsOffOnlyTheSwitchThisProcessHolds) {
    struct Case {
        std::string_view name;
        std::optional<std::string> lock;
        bool refused;
        Calls calls;
        bool lock_stays;
    };
    // Only a lock file naming this process leads to a "disable". Unlike the start-up's clean-up,
    // the exit leaves an abandoned lock and its rules alone, and a refused removal keeps the lock
    // file.
    const std::array<Case, 5> cases{{
        {.name = "held here",
         .lock = own_lock_content(),
         .refused = false,
         .calls = {"disable"},
         .lock_stays = false},
        {.name = "held here, the removal refused",
         .lock = own_lock_content(),
         .refused = true,
         .calls = {"disable"},
         .lock_stays = true},
        {.name = "held by another instance",
         .lock = lock_content(1),
         .refused = false,
         .calls = {},
         .lock_stays = true},
        {.name = "left by a program that ended",
         .lock = lock_content(test::ended_pid()),
         .refused = false,
         .calls = {},
         .lock_stays = true},
        {.name = "no switch",
         .lock = std::nullopt,
         .refused = false,
         .calls = {},
         .lock_stays = false},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lock) leave_lock_file(*c.lock);
        FakeFirewall firewall;
        firewall.put_in_force();
        if (c.refused) firewall.refuse_changes(std::string(dismissed));
        KillSwitch kill_switch = make(firewall);
        // This switch was never enabled, so its own state is off: what decides is the lock file,
        // not the object's memory.
        kill_switch.release_at_exit();
        EXPECT_EQ(firewall.calls(), c.calls);
        EXPECT_EQ(lock_file_present(), c.lock_stays);
        // The rules go only when a disable was made and not refused. For "held here" both sides
        // are false; for the refused case and those without calls both are true.
        EXPECT_EQ(firewall.in_force(), c.refused || c.calls.empty());
        remove_lock_file();
    }
}

TEST_F(KillSwitchTest, WatchLooksAtTheFirewallWhileOnUntilStopped) {
    FakeFirewall firewall(Asks::yes);
    KillSwitch kill_switch = make(firewall);
    ASSERT_TRUE(kill_switch.enable());
    {
        // The thread uses the switch by reference, so the inner block ends it while the switch
        // still exists: the destructor of std::jthread requests the stop and then joins.
        std::jthread watcher(
            [&kill_switch](std::stop_token stop) { kill_switch.watch(std::move(stop), 1ms); });
        // Two readings prove that the watch repeats its look, and they come before the rules are
        // lost.
        EXPECT_TRUE(eventually([&] { return firewall.count("status") >= 2; }));

        firewall.lose_rules();
        EXPECT_TRUE(eventually([&] { return !seen.notices().empty(); }));
        // Read as soon as the notice has been seen, so the switch must have changed its state
        // before it gives the notice.
        EXPECT_EQ(kill_switch.state(), removed);
        // Stays at one notice however many intervals pass, because the switch is off after the
        // loss and check then asks nothing.
        EXPECT_EQ(seen.notices(), std::vector{Notice::removed});
    }                                        // stops and joins
    EXPECT_EQ(firewall.count("enable"), 1);  // nothing put back through pkexec
}

// A stop while waiting ends the watch at once, whatever the interval: the program's exit
// does not wait for the next look.
TEST_F(KillSwitchTest, WatchStopsWhileWaiting) {
    FakeFirewall firewall;
    KillSwitch kill_switch = make(firewall);
    ASSERT_TRUE(kill_switch.enable());
    std::jthread watcher([&kill_switch](std::stop_token stop) {
        kill_switch.watch(std::move(stop), std::chrono::hours(24));
    });
    // May arrive before the watch has begun to wait; it must end the watch either way. With an
    // interval of a day, a wait deaf to the stop would hold up the join below.
    watcher.request_stop();
    watcher.join();
    // No "status" appears, so the watch waits before its first look, and a stop during the wait is
    // not followed by one last look.
    EXPECT_EQ(firewall.calls(), Calls{"enable"});
}

// Compares the text and not parsed values, so the names and the order of the fields are both
// fixed.
TEST(SwitchStateJson, NamesEachFieldInOrder) {
    EXPECT_EQ(to_json({.enabled = true, .ipv6_covered = false, .removed = false}).dump(),
              R"({"enabled":true,"ipv6_covered":false,"removed":false})");
    EXPECT_EQ(to_json(removed).dump(), R"({"enabled":false,"ipv6_covered":true,"removed":true})");
}

}  // namespace
}  // namespace veydra::killswitch

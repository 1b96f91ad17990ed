/*
 * Runs the window shell's commands through their registry against an HTTP server on loopback and
 * checks the reply, the request sent and the lines logged. The fixture builds the registry over a
 * task pool, a shared detector state, a kill switch and a scripted box. A test scripts the box's
 * answer first, then dispatches a command and waits for its reply, and only then takes the
 * recorded requests, since the server fills them from its own threads. Most tests are tables of
 * cases run in one fixture, so what one case leaves in the box, the state or the kill switch is
 * still there for the next.
 */
#include "commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "support/failure_printer.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace veydra::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::Reply;
using nlohmann::json;
using test::LogCapture;
using test::LoopbackServer;
using test::ScopedEnv;
using test::TempDir;

// What the box received.
struct Recorded {
    std::string method;
    std::string path;
    // Empty when the request carries no such header, which is what the relay test expects of a
    // GET.
    std::string content_type;
    std::string body;
};

// Status 200 with an empty body unless a test says otherwise. It is returned by value, so a
// handler sends its own copy even if the script changes meanwhile.
struct Answer {
    int status = 200;
    std::string body;
};

// A box on loopback that records every request and answers each path as the test scripted
// it; an unscripted path gets a 404 with a JSON body.
class ScriptedBox {
  public:
    // The handler keeps `this`, so the box has to stay at one address while the server runs. Both
    // routes are registered before start(), so the first request already finds them.
    ScriptedBox() {
        const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            const Answer answer = record(req);
            res.status = answer.status;
            res.set_content(answer.body, "application/json");
        };
        // The pattern takes whatever path is asked for, so a command that calls the wrong one is
        // still recorded and shows up in the test instead of being turned away by the server.
        server_.http().Get(".*", handler);
        server_.http().Post(".*", handler);
        server_.start();
    }

    std::string base_url() const { return server_.base_url(); }

    // A later answer for the same path replaces the earlier one. Tests rely on this to make one
    // command succeed and then fail.
    void answer(const std::string& path, Answer answer) {
        const std::scoped_lock lock(mutex_);
        answers_.insert_or_assign(path, std::move(answer));
    }

    // The requests received since the last call.
    std::vector<Recorded> take_requests() {
        // Emptying the list in the same locked step as reading it lets each case of a table expect
        // exactly one request, whatever the cases before it sent.
        const std::scoped_lock lock(mutex_);
        return std::exchange(requests_, {});
    }

  private:
    // Runs on a server thread. The request is noted before the answer is looked up, so an
    // unscripted path is recorded too, and one lock covers both steps against answer() and
    // take_requests() on the test's thread.
    Answer record(const httplib::Request& req) {
        const std::scoped_lock lock(mutex_);
        requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
        const auto found = answers_.find(req.path);
        return found != answers_.end() ? found->second : Answer{404, R"({"error":"unscripted"})"};
    }

    LoopbackServer server_;
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<Recorded> requests_;
};

// The reply in one line: the value as compact JSON, or "[code] text" and the details when the
// failure has any.
std::string text(const Reply& reply) {
    // dump() without an indent writes no spaces or line breaks, so an expected reply can be
    // compared as one exact string.
    if (reply) return reply->dump();
    const auto& failure = reply.error();
    // The details bring their own leading space, so a failure without details ends right after its
    // text and the expected strings need no trailing blank for it.
    const auto details = failure.details.empty() ? "" : " " + failure.details.dump();
    return fmt::format("[{}] {}{}", failure.code.name(), failure.text, details);
}

// `expected` may hold one '*', standing for the wording of the HTTP client, the JSON reader
// or the argument decoder.
bool matches(std::string_view text, std::string_view expected) {
    // Only the first '*' is a wildcard; a second one would be compared as an ordinary character of
    // the tail. Without a star the two texts must be equal.
    const auto star = expected.find('*');
    if (star == std::string_view::npos) return text == expected;
    const auto head = expected.substr(0, star);
    const auto tail = expected.substr(star + 1);
    // The length check keeps head and tail from sharing characters. With "ab*ba", the text "aba"
    // starts with "ab" and ends with "ba", but its 3 characters are fewer than the 4 needed, so it
    // does not match.
    return text.size() >= head.size() + tail.size() && text.starts_with(head) &&
           text.ends_with(tail);
}

// Whether a directory of PATH holds `program`. An empty entry stands for the working
// directory.
bool on_search_path(std::string_view program) {
    // getenv returns null for an unset variable, and a string_view must not be built from null,
    // hence the empty text.
    const std::string_view path = ::getenv("PATH") ? ::getenv("PATH") : "";
    // Two colons in a row, as in "/a::/b", give an empty entry between them, which the next lines
    // turn into ".".
    for (const auto entry : std::views::split(path, ':')) {
        const std::string_view dir(entry.begin(), entry.end());
        if (fs::exists(fs::path(dir.empty() ? "." : dir) / program)) return true;
    }
    return false;
}

// The command table as the window shell holds it: background commands run on a task pool,
// the ApiClient talks to a scripted box on loopback.
class CommandsTest : public testing::Test {
  protected:
    // Each call makes a separate registry over the same pool, state, kill switch and seen values;
    // only the box's address differs. The spawning lambda keeps `this`, so a registry made here
    // must not outlive the fixture.
    bridge::Registry commands_for(std::string base_url) {
        bridge::Registry registry(
            [this](std::function<void()> task) { pool.spawn(std::move(task)); });
        register_commands(registry, {.api = {.base_url = std::move(base_url),
                                             .http_client = *http::Client::create()},
                                     .state = state,
                                     .runner = runner,
                                     .kill_switch = kill_switch,
                                     .seen = seen});
        return registry;
    }

    // Dispatches as the page does and waits for the one reply.
    static Reply call(const bridge::Registry& registry, std::string_view name,
                      const json& args = json::object()) {
        // The promise is shared with the callback, not left on this stack: if the wait below gives
        // up, a late reply still has a live promise to set.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto reply = promise->get_future();
        registry.dispatch(name, args, [promise](Reply r) { promise->set_value(std::move(r)); });
        if (reply.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << name << " was never answered";
            return std::unexpected(
                bridge::Failure{.code = contract::error::internal, .text = "no reply"});
        }
        return reply.get();
    }

    // The usual form, with the fixture's own registry. Tests that need a box that cannot be
    // reached pass another registry to the static one.
    Reply call(std::string_view name, const json& args = json::object()) {
        return call(registry, name, args);
    }

    // Members go in reverse: the registry and its clients first, then the pool's tasks, and
    // the box last.
    ScriptedBox box;
    runtime::TaskPool pool;
    // Shared with the commands, so a test can write a connection or a status here and read it back
    // through a command.
    DetectorStateRef state = std::make_shared<SharedDetectorState>();
    process::SystemProcessRunner runner;
    // A helper that is not there: nothing touches this machine's firewall.
    killswitch::HelperFirewall firewall{runner, {}, "/nonexistent/veydra-firewall"};
    killswitch::KillSwitch kill_switch{firewall, {}};
    std::shared_ptr<report::SeenValues> seen = std::make_shared<report::SeenValues>();
    // Has to stay the last member: its initializer calls commands_for(), which uses the pool,
    // state, runner, kill switch and seen values, and asks the box for its address, so they must
    // all be constructed by then.
    bridge::Registry registry = commands_for(box.base_url());
};

// The two texts hold the same values in a different order. nlohmann::json keeps an object's keys
// sorted, so "status" before "detail" and "z" before "a" come back the other way round, while the
// null and the accented letter are kept.
constexpr std::string_view box_object = R"({"status":"ok","detail":{"z":null,"a":"é"}})";
constexpr std::string_view relayed_object = R"({"detail":{"a":"é","z":null},"status":"ok"})";

TEST_F(CommandsTest, RelaysOneRequestAndTheBoxReplyUnchanged) {
    // The defaults describe the common command, a POST without arguments whose reply is the object
    // above, so a row names only what differs. Designated initializers must follow the order of
    // these members.
    struct Case {
        std::string_view command;
        std::string_view args = "{}";
        std::string_view method = "POST";
        std::string_view path;
        std::string_view body = {};    // the request body; empty for GET
        std::string_view logged = {};  // the info line on the commands target; empty for none
        std::string_view answer = box_object;
        std::string_view reply = relayed_object;
    };
    // Expected bodies have their keys sorted as well, so "account" comes before "tier" whatever
    // order the arguments had. An account left out and an account given as null both reach the box
    // as null and are logged as None.
    constexpr std::array cases{
        Case{.command = "pause_box",
             .path = "/api/pause",
             .body = "{}",
             .logged = "pause_box requested"},
        Case{.command = "resume_box",
             .path = "/api/resume",
             .body = "{}",
             .logged = "resume_box requested"},
        Case{.command = "reboot_box", .path = "/api/reboot", .body = "{}"},
        Case{.command = "tor_new_identity", .path = "/api/tor/new-identity", .body = "{}"},
        Case{.command = "setup_wifi",
             .args = R"({"ssid":"s","password":"p"})",
             .path = "/api/wifi",
             .body = R"({"password":"p","ssid":"s"})",
             .logged = "setup_wifi requested"},
        Case{.command = "setup_bridges",
             .args = R"({"bridges":"","skip":true})",
             .path = "/api/bridges",
             .body = R"({"bridges":"","skip":true})",
             .logged = "setup_bridges: skip=true, bridges_len=0"},
        Case{.command = "setup_tier",
             .args = R"({"tier":1})",
             .path = "/api/setup",
             .body = R"({"account":null,"tier":1})",
             .logged = "setup_tier: tier=1, account=None"},
        Case{.command = "setup_tier",
             .args = R"({"tier":1,"account":null})",
             .path = "/api/setup",
             .body = R"({"account":null,"tier":1})",
             .logged = "setup_tier: tier=1, account=None"},
        Case{.command = "setup_tier",
             .args = R"({"account":"alice","tier":7})",
             .path = "/api/setup",
             .body = R"({"account":"alice","tier":7})",
             .logged = R"(setup_tier: tier=7, account=Some("alice"))"},
        Case{.command = "pi_update_check",
             .method = "GET",
             .path = "/api/update/check",
             .logged = "pi_update_check requested"},
        Case{.command = "pi_update_apply",
             .path = "/api/update/apply",
             .body = "{}",
             .logged = "pi_update_apply requested"},
        Case{.command = "pi_update_status", .method = "GET", .path = "/api/update/status"},
        Case{.command = "get_logs",
             .method = "GET",
             .path = "/api/logs",
             .answer = R"(["second","first"])",
             .reply = R"(["second","first"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
        box.answer(std::string(c.path), {.status = 200, .body = std::string(c.answer)});
        // At info, the debug line in which setup_wifi names the network is left out, so that row
        // expects one line only. A new capture for each case keeps the lines of different commands
        // apart.
        const LogCapture log("info");

        const Reply reply = call(c.command, json::parse(c.args));

        EXPECT_TRUE(reply.has_value());
        EXPECT_EQ(text(reply), c.reply);
        const auto requests = box.take_requests();
        // Stops the test here if the count is wrong, because the checks below index the first
        // request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, c.method);
        EXPECT_EQ(requests[0].path, c.path);
        EXPECT_EQ(requests[0].content_type, c.method == "POST" ? "application/json" : "");
        EXPECT_EQ(requests[0].body, c.body);
        const auto expected_lines =
            c.logged.empty() ? std::vector<std::string>{} : std::vector{std::string(c.logged)};
        // Compares the whole list, so the rows with no `logged` text, such as reboot_box and
        // get_logs, also prove that those commands write nothing at info on this target.
        EXPECT_EQ(log.messages(log::commands_target), expected_lines);
    }
}

TEST_F(CommandsTest, RelaysTheClientFailuresUnchanged) {
    // `ok` is given apart from the text because a success can look like an error: the body with
    // "already paused" is a refusal under status 409 and a plain reply under 200.
    struct Case {
        std::string_view name;
        std::string_view command;
        std::string_view path;
        Answer answer = {};
        bool dead_box = false;
        bool ok = false;
        std::string_view reply;  // '*' stands for the client's own wording
    };
    // The status does not count for every command: pause_box turns a 409 into box_refused, with
    // the status and the box's error in the details, while pi_update_check passes on the body of a
    // 500 as a success. For get_logs, the body must be an array of strings, which may be empty.
    const std::array cases{
        Case{.name = "refusal with JSON body",
             .command = "pause_box",
             .path = "/api/pause",
             .answer = {409, R"({"error":"already paused"})"},
             .reply = R"([box_refused] POST /api/pause HTTP 409: {"error":"already paused"} )"
                      R"({"status":409,"box_error":"already paused"})"},
        Case{.name = "same body with success status",
             .command = "pause_box",
             .path = "/api/pause",
             .answer = {200, R"({"error":"already paused"})"},
             .ok = true,
             .reply = R"({"error":"already paused"})"},
        Case{.name = "empty body",
             .command = "reboot_box",
             .path = "/api/reboot",
             .answer = {200, ""},
             .reply = "[box_reply_invalid] POST /api/reboot parse error: * | body: "},
        Case{.name = "no box",
             .command = "pause_box",
             .path = "/api/pause",
             .dead_box = true,
             .reply = "[box_unreachable] POST /api/pause connection error: *"},
        Case{.name = "no log lines",
             .command = "get_logs",
             .path = "/api/logs",
             .answer = {200, "[]"},
             .ok = true,
             .reply = "[]"},
        Case{.name = "logs as an object",
             .command = "get_logs",
             .path = "/api/logs",
             .answer = {200, R"({"lines":["a"]})"},
             .reply = "[box_reply_invalid] error decoding response body*"},
        Case{.name = "a number among the logs",
             .command = "get_logs",
             .path = "/api/logs",
             .answer = {200, "[1]"},
             .reply = "[box_reply_invalid] error decoding response body*"},
        Case{.name = "update check ignores the status",
             .command = "pi_update_check",
             .path = "/api/update/check",
             .answer = {500, R"({"available":false})"},
             .ok = true,
             .reply = R"({"available":false})"},
        Case{.name = "update status null",
             .command = "pi_update_status",
             .path = "/api/update/status",
             .answer = {200, "null"},
             .ok = true,
             .reply = "null"},
        Case{.name = "update check not JSON",
             .command = "pi_update_check",
             .path = "/api/update/check",
             .answer = {200, "<html>busy</html>"},
             .reply = "[box_reply_invalid] error decoding response body*"},
    };
    const test::RefusingPort refusing;
    // Differs from the fixture's registry only in its address, where connections fail, so the "no
    // box" row takes the same path through the command as the others.
    const bridge::Registry no_box = commands_for(refusing.base_url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows use the same path, so the answer is set anew for each. In the row with the
        // dead box it goes unused, as the request never gets to this server.
        box.answer(std::string(c.path), c.answer);

        const Reply reply = call(c.dead_box ? no_box : registry, c.command);

        EXPECT_EQ(reply.has_value(), c.ok);
        EXPECT_TRUE(matches(text(reply), c.reply)) << text(reply);
    }
}

TEST_F(CommandsTest, SetupBridgesLogsTheLengthInBytes) {
    box.answer("/api/bridges", {.status = 200, .body = "{}"});
    const LogCapture log("trace");

    // The text has 10 characters, but é and è take two bytes each in UTF-8, which makes 12.
    EXPECT_TRUE(call("setup_bridges", {{"bridges", "café crème"}, {"skip", false}}));

    EXPECT_EQ(log.messages(log::commands_target),
              std::vector<std::string>{"setup_bridges: skip=false, bridges_len=12"});
    const auto requests = box.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The log carries only the length, while the box gets the text itself, accents included.
    EXPECT_EQ(requests[0].body, R"({"bridges":"café crème","skip":false})");
}

// One call for each way the command can end: accepted, refused by the box with a 400, and no box
// to answer. An error path that logged its arguments would show up here.
TEST_F(CommandsTest, NeverLogsTheWifiPassword) {
    constexpr std::string_view password = "Zq9-wifi-secret-7Kx";
    const json args = {{"ssid", "Maison"}, {"password", password}};
    const test::RefusingPort refusing;
    const bridge::Registry no_box = commands_for(refusing.base_url());
    // Trace is the lowest level, so lines that are normally filtered out are searched as well.
    const LogCapture log("trace");

    box.answer("/api/wifi", {.status = 200, .body = R"({"joining":true})"});
    EXPECT_TRUE(call("setup_wifi", args));
    box.answer("/api/wifi", {.status = 400, .body = R"({"error":"wrong key"})"});
    EXPECT_FALSE(call("setup_wifi", args));
    EXPECT_FALSE(call(no_box, "setup_wifi", args));

    const auto lines = log.lines();
    // Both lines are the same for the three outcomes, so the network's name is logged whether or
    // not the box accepts it.
    const std::vector<std::string> each_call{"setup_wifi requested", "setup_wifi: ssid=Maison"};
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), each_call.begin(), each_call.end());
    EXPECT_EQ(log.messages(log::commands_target), expected);
    // Goes through the lines of each captured target, not just the commands' own, because the HTTP
    // client logs its requests and replies too.
    for (const auto& line : lines) {
        EXPECT_EQ(line.message.find(password), std::string::npos)
            << line.target << ": " << line.message;
    }
}

// The lines written to the terminal while `run` runs, with the filter `filter`, each without
// its timestamp.
std::vector<std::string> terminal_lines(std::string_view filter, const std::function<void()>& run) {
    // The sink keeps a reference to this stream, so the stream must live until logging has been
    // set up again without it.
    std::ostringstream out;
    log::init({.filter = log::parse_filter(filter),
               .style = log::Style::never,
               .sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
    // `run` must have finished its logging when it returns, since lines written later would miss
    // the stream. A test that goes through call() meets this by waiting for the reply.
    run();
    log::init({.filter = log::parse_filter("info")});
    std::vector<std::string> lines;
    std::istringstream written(out.str());
    // Splits at real line breaks, so a break that got through unescaped from a logged value would
    // appear as one more entry in the result.
    for (std::string line; std::getline(written, line);) {
        // Drops everything up to the first space. On a line without a space, find() gives npos,
        // npos + 1 wraps to 0, and the line is kept whole.
        lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
}

// An SSID that would forge a line of its own, clear the screen and carry a stray byte, and a
// box that repeats it in its reply: one line each, escaped, and nothing of it at info.
TEST_F(CommandsTest, AnSsidReachesTheTerminalEscapedOnOneLineAndOnlyAtDebug) {
    // Four things to escape: a line break, the escape character that opens a terminal sequence,
    // the byte 0xFF, which UTF-8 never uses, and the bytes C2 9B, which are valid UTF-8 for the
    // control character U+009B.
    const std::string ssid =
        "Home\n2026-01-01T00:00:00.000000Z INFO  veydra_app: forged\x1b[2J\xff\xc2\x9b";
    // A raw string, so \n and \x1b are here the visible characters expected in the output. Only
    // the escape character is replaced; the "[2J" after it is printable and stays.
    const std::string forged =
        R"(Home\n2026-01-01T00:00:00.000000Z INFO  veydra_app: forged\x1b[2J)";
    const std::string shown = forged + R"(\xff\u{9b})";
    // A reply is read as text before it is logged: its stray byte is U+FFFD by then.
    const std::string shown_in_reply = forged + "\uFFFD" + R"(\u{9b})";
    // The SSID goes into the body as it is, and a raw line break is not allowed inside a JSON
    // string. The outcome of the command is therefore not looked at, only what was logged on the
    // way.
    box.answer("/api/wifi", {.status = 200, .body = R"({"joined":")" + ssid + R"("})"});
    const auto set_up = [&] { call("setup_wifi", {{"ssid", ssid}, {"password", "p"}}); };

    EXPECT_EQ(terminal_lines("debug", set_up),
              (std::vector<std::string>{
                  "INFO  veydra_app::commands: setup_wifi requested",
                  "DEBUG veydra_app::commands: setup_wifi: ssid=" + shown,
                  "INFO  veydra_app::api: POST /api/wifi -> 200",
                  R"(DEBUG veydra_app::api: POST /api/wifi reply: {"joined":")" + shown_in_reply +
                      R"("})",
              }));
    // The same call at info keeps the two lines that name only the command and the request, so
    // neither the SSID nor the box's reply is among them.
    EXPECT_EQ(terminal_lines("info", set_up),
              (std::vector<std::string>{"INFO  veydra_app::commands: setup_wifi requested",
                                        "INFO  veydra_app::api: POST /api/wifi -> 200"}));
}

// 256 is the first number that does not fit in 8 bits. A tier that large is refused, not cut to
// its low byte as the signal of a scanned network is.
TEST_F(CommandsTest, RefusedArgumentsSendAndLogNothing) {
    struct Case {
        std::string_view command;
        std::string_view args;
        std::string_view error;  // '*' stands for the decoder's explanation
    };
    constexpr std::array cases{
        Case{"setup_tier", R"({"tier":256})", "invalid args `tier` for command `setup_tier`: *"},
        Case{"setup_wifi", R"({"ssid":"s"})",
             "invalid args `password` for command `setup_wifi`: command setup_wifi missing "
             "required key password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const LogCapture log("trace");

        const Reply reply = call(c.command, json::parse(c.args));

        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().code.name(), "invalid_arguments");
        EXPECT_TRUE(matches(reply.error().text, c.error)) << reply.error().text;
        // The box would have recorded even an unscripted path, so an empty list means that no
        // request was made.
        EXPECT_TRUE(box.take_requests().empty());
        // The capture is at trace, so this also fixes the order inside a command: its arguments
        // are decoded before it writes its first line.
        EXPECT_TRUE(log.messages(log::commands_target).empty());
    }
}

// The status plays no part: a 500 with an error object is reported as a missing field, just like
// an array or a string with status 200.
TEST_F(CommandsTest, ScanWifiReshapesTheBoxReply) {
    struct Case {
        std::string_view name;
        Answer answer;
        bool ok;
        std::string_view reply;
    };
    // Once "networks" is an array, no element makes the command fail. A missing or mistyped member
    // becomes "" or 0, and an element that is not an object becomes a network with both, so the
    // count and order stay the box's. A signal of 300 becomes 300 - 256 = 44, while 255 still
    // fits; -3, 2.5, "50" and true become 0.
    const std::array cases{
        Case{"no networks", {200, R"({"networks":[]})"}, true, "[]"},
        Case{"error object",
             {500, R"({"error":"scan failed"})"},
             false,
             "[box_reply_invalid] Missing 'networks' field in response"},
        Case{"array",
             {200, R"([{"ssid":"a"}])"},
             false,
             "[box_reply_invalid] Missing 'networks' field in response"},
        Case{"string",
             {200, R"("networks")"},
             false,
             "[box_reply_invalid] Missing 'networks' field in response"},
        Case{"networks an object",
             {200, R"({"networks":{}})"},
             false,
             "[box_reply_invalid] 'networks' is not an array"},
        Case{"networks null",
             {200, R"({"networks":null})"},
             false,
             "[box_reply_invalid] 'networks' is not an array"},
        Case{"not JSON",
             {200, "scanning"},
             false,
             "[box_reply_invalid] error decoding response body*"},
        Case{
            "duplicates kept in order, extra members ignored",
            {200, R"({"networks":[{"security":"WPA2","signal":80,"ssid":"B","band":"5GHz"},)"
                  R"({"security":"","signal":10,"ssid":"A"},)"
                  R"({"security":"WPA2","signal":80,"ssid":"B"}]})"},
            true,
            R"([{"ssid":"B","signal":80,"security":"WPA2"},{"ssid":"A","signal":10,"security":""},)"
            R"({"ssid":"B","signal":80,"security":"WPA2"}])"},
        Case{"missing or mistyped members",
             {200, R"({"networks":[{"signal":30},{"ssid":5,"security":null,"signal":255}]})"},
             true,
             R"([{"ssid":"","signal":30,"security":""},{"ssid":"","signal":255,"security":""}])"},
        Case{"signal kept to its low byte",
             {200, R"({"networks":[{"ssid":"x","signal":300}]})"},
             true,
             R"([{"ssid":"x","signal":44,"security":""}])"},
        Case{"signal not a non-negative integer",
             {200, R"({"networks":[{"ssid":"f","signal":2.5},{"ssid":"n","signal":-3},)"
                   R"({"ssid":"s","signal":"50"},{"ssid":"b","signal":true}]})"},
             true,
             R"([{"ssid":"f","signal":0,"security":""},{"ssid":"n","signal":0,"security":""},)"
             R"({"ssid":"s","signal":0,"security":""},{"ssid":"b","signal":0,"security":""}])"},
        Case{"elements that are not objects",
             {200, R"({"networks":[7,null,"x",[]]})"},
             true,
             R"([{"ssid":"","signal":0,"security":""},{"ssid":"","signal":0,"security":""},)"
             R"({"ssid":"","signal":0,"security":""},{"ssid":"","signal":0,"security":""}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box.answer("/api/wifi/scan", c.answer);
        const LogCapture log("trace");

        const Reply reply = call("scan_wifi");

        EXPECT_EQ(reply.has_value(), c.ok);
        EXPECT_TRUE(matches(text(reply), c.reply)) << text(reply);
        const auto requests = box.take_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, "/api/wifi/scan");
        // The line is expected in the failing cases too, and at trace it is the only one on this
        // target.
        EXPECT_EQ(log.messages(log::commands_target),
                  std::vector<std::string>{"scan_wifi requested"});
    }
}

TEST_F(CommandsTest, ReadsTheDetectorStateWithoutTheBox) {
    const BoxStatus status{.tor_bootstrap = 100,
                           .wifi_connected = true,
                           .wifi_ssid = "Maison",
                           .bridges_count = 2,
                           .noise_active = true,
                           .jitter_active = false,
                           .led_color = "green",
                           .uptime_seconds = 3600,
                           .setup_done = true,
                           .paused = false,
                           .local_ip = "192.168.100.1",
                           .pi_update_available = true,
                           .pi_update_version = "1.4.0"};
    struct Case {
        std::string_view name;
        bool connected;
        bool has_status;
    };
    // Being connected and having a status are separate: in the second row is_box_connected answers
    // true while get_status still fails.
    constexpr std::array cases{
        Case{"before the first connection", false, false},
        Case{"connected, no status yet", true, false},
        Case{"connected with a status", true, true},
        Case{"after a disconnect", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both fields are written for each row, since the state is shared by the whole table and a
        // status left from the row before would change the result.
        state->write([&](DetectorState& s) {
            s.connected = c.connected;
            s.last_status = c.has_status ? std::optional(status) : std::nullopt;
        });
        // Keys the commands do not take are ignored.
        for (const json& args : {json::object(), json{{"extra", 1}, {"tier", "x"}}}) {
            // The second set of arguments holds a "tier" of the wrong type, which setup_tier would
            // refuse; these commands do not look at it. The expected text comes from
            // write_box_status, so the reply must match its member order as well.
            const Reply got = call("get_status", args);
            EXPECT_EQ(text(got), c.has_status ? write_box_status(status)
                                              : "[box_not_connected] Box non connectée");
            EXPECT_EQ(got.has_value(), c.has_status);
            EXPECT_EQ(text(call("is_box_connected", args)), c.connected ? "true" : "false");
        }
    }
    // Checked once, after the loop: the list is emptied only here, so it covers the calls of all
    // four rows.
    EXPECT_TRUE(box.take_requests().empty());
}

// An absent text and an empty one must stay distinct, None against Some(""). Quotes, backslashes
// and line breaks are escaped, while é is left as it is.
TEST(CommandsDebugForm, WritesAnOptionalTextAsADebugListingDoes) {
    struct Case {
        std::optional<std::string_view> text;
        std::string_view form;
    };
    constexpr std::array cases{
        Case{std::nullopt, "None"},
        Case{"alice", R"(Some("alice"))"},
        Case{"", R"(Some(""))"},
        Case{"café", R"(Some("café"))"},
        Case{"a\"b\\c\nd", R"(Some("a\"b\\c\nd"))"},
    };
    for (const auto& c : cases) {
        // The table holds views so that it can be constexpr; debug_form is given an optional
        // std::string, built here.
        const auto value = c.text ? std::optional<std::string>(*c.text) : std::nullopt;
        EXPECT_EQ(debug_form(value), c.form);
    }
}

// The switch's changes run as tasks, since the helper may wait on a password prompt; its
// state is answered at once, from what the switch last read.
TEST_F(CommandsTest, KillSwitchChangesRunOffTheCallingThreadAndItsStateAnswersAtOnce) {
    const TempDir dir;
    // Declared after the directory, so the environment is put back before the directory it points
    // to is removed.
    const ScopedEnv env({{"XDG_CONFIG_HOME", (dir.path() / "config").native()}});
    struct Case {
        std::string_view command;
        bool at_once;
        bool ok;
        std::string_view reply;
    };
    // The order matters: the two queries come after the failed enable, so they also show that a
    // change that did not go through leaves the switch reported as off.
    constexpr std::array cases{
        Case{"enable_kill_switch", false, false,
             "[firewall_failed] Cannot start the firewall helper "
             "(/nonexistent/veydra-firewall): No such file or directory"},
        Case{"is_kill_switch_enabled", true, true, "false"},
        Case{"get_kill_switch_state", true, true,
             R"({"enabled":false,"ipv6_covered":true,"removed":false})"},
        Case{"disable_kill_switch", false, false,
             "[firewall_failed] Cannot start the firewall helper "
             "(/nonexistent/veydra-firewall): No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto caller = std::this_thread::get_id();
        auto answered_on = std::make_shared<std::promise<std::thread::id>>();
        auto thread = answered_on->get_future();
        // Each command runs twice: here for its reply, then once more to learn which thread
        // answers, which call() does not tell.
        Reply reply = call(c.command);
        registry.dispatch(c.command, json::object(), [answered_on](Reply) {
            answered_on->set_value(std::this_thread::get_id());
        });
        // Stops the test on a timeout, since the get() below would otherwise wait without end.
        ASSERT_EQ(thread.wait_for(60s), std::future_status::ready);
        // An immediate command answers on the thread that dispatched it, before dispatch()
        // returns; a change must answer on another thread.
        EXPECT_EQ(thread.get() == caller, c.at_once);
        EXPECT_EQ(reply.has_value(), c.ok);
        EXPECT_EQ(text(reply), c.reply);
    }
    // Enabling was tried twice and failed both times, and neither attempt may leave a lock file
    // behind.
    EXPECT_FALSE(fs::exists(dir.path() / "config" / "veydra" / "kill-switch.lock"));
}

// What a problem report must hide, from the commands' arguments and the box's scan.
TEST_F(CommandsTest, NotesThePrivateValuesTheyCarry) {
    // Without these answers the box would reply 404 and the ASSERT_TRUE calls below would stop the
    // test.
    for (const auto* path : {"/api/wifi", "/api/bridges", "/api/setup"})
        box.answer(path, {200, "{}"});
    box.answer("/api/wifi/scan",
               {200, R"({"networks":[{"ssid":"Voisin","signal":40,"security":"WPA2"},)"
                     R"({"ssid":"Maison","signal":90,"security":"WPA2"}]})"});
    ASSERT_TRUE(call("scan_wifi"));
    // This network was already in the scan, yet the list below holds it once, after "Voisin":
    // values keep the order in which they were first seen, and a repeat adds nothing.
    ASSERT_TRUE(call("setup_wifi", {{"ssid", "Maison"}, {"password", "secret pass"}}));
    // The text is noted line by line, so each bridge is an entry of its own, and the blank line
    // between the two gives none.
    ASSERT_TRUE(call("setup_bridges",
                     {{"bridges", "obfs4 192.0.2.1:443 AAAA\n\nwebtunnel e.example:443 url=x"},
                      {"skip", false}}));
    ASSERT_TRUE(call("setup_tier", json::parse(R"({"tier":1,"account":"acct-7"})")));
    // A null account is accepted but leaves nothing to hide, so the list of accounts still holds
    // only the one from the call before.
    ASSERT_TRUE(call("setup_tier", json::parse(R"({"tier":1,"account":null})")));

    const auto known = seen->known();
    EXPECT_EQ(known.ssids, (std::vector<std::string>{"Voisin", "Maison"}));
    EXPECT_EQ(known.passwords, std::vector<std::string>{"secret pass"});
    EXPECT_EQ(known.bridges, (std::vector<std::string>{"obfs4 192.0.2.1:443 AAAA",
                                                       "webtunnel e.example:443 url=x"}));
    EXPECT_EQ(known.accounts, std::vector<std::string>{"acct-7"});
}

// `ip` is tests/support/fake-ip, printing a routing table with the box's network.
TEST_F(CommandsTest, CheckUsbInterfaceRepliesTheResultInItsMemberOrder) {
    const fs::path fake_ip = VEYDRA_FAKE_IP;
    // A wrong path would leave the symlink below dangling, and the command would then fail for a
    // reason that is hard to see; this names the path instead.
    ASSERT_TRUE(fs::exists(fake_ip)) << fake_ip;
    const TempDir dir;
    fs::create_directory(dir.path() / "bin");
    // The link gives the script the name `ip`, and its directory comes first in PATH, so it is
    // found before a real `ip` in the system directories.
    fs::create_symlink(fake_ip, dir.path() / "bin" / "ip");
    // The stream is a temporary, closed at the end of this statement, so the routes are on disk
    // before the script reads them.
    std::ofstream(dir.path() / "routes")
        << "default via 10.0.2.2 dev eth0\n"
           "192.168.100.0/24 dev usb0 proto kernel scope link src 192.168.100.2\n";
    // fake-ip needs cat; the system directories searched hold no iptables.
    const ScopedEnv env({{"PATH", (dir.path() / "bin").native() + ":/usr/bin:/bin"},
                         {"FAKE_IP_ROUTES", (dir.path() / "routes").native()},
                         {"FAKE_IP_STATUS", std::nullopt}});
    // Has to follow the change of environment, as on_search_path() reads PATH at the time of the
    // call. On a machine with iptables in those directories the test stops here.
    ASSERT_FALSE(on_search_path("iptables"));

    const Reply reply = call("check_usb_interface");

    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // reply that holds a value.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(text(reply), R"({"platform":"linux","interface_found":true,"interface_name":"usb0",)"
                           R"("ip_address":"192.168.100.x","error":null})");
}

}  // namespace
}  // namespace veydra::commands

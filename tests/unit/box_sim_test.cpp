// The simulated box, run as the real program on loopback and driven over HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Not linked with the program's test support, whose headers it shares.
#include "../support/poll.hpp"

namespace veydra {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 5s;  // generous bound for anything that should happen soon

// Timings short enough for tests; a test may add options, later ones win.
const std::vector<std::string> kQuickArgs{
    "--listen",       "127.0.0.1:0", "--control",      "127.0.0.1:0", "--interval-ms", "20",
    "--bootstrap-ms", "200",         "--wifi-join-ms", "100",         "--scan-ms",     "10",
    "--reboot-ms",    "500"};

// Both members stay -1 when the pipe or the fork fails. Otherwise the caller owns them: it must
// close `out` and reap `pid`, which end_child does.
struct Spawned {
    pid_t pid = -1;
    int out = -1;  // the child's standard output
};

// Starts the simulator with its standard output on a pipe. It is told to stop when this
// process ends, so that a crashed test leaves no simulator behind.
Spawned spawn_sim(const std::vector<std::string>& args) {
    // The argument list is built before the fork, because allocating memory in the child could
    // hang on a lock that another thread held. The pointers refer to the strings in `args`, which
    // outlive the call.
    std::vector<char*> argv{const_cast<char*>(VEYDRA_BOX_SIM)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    // Taken before the fork, so that the child has a value to compare its parent with.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may end after the fork but before prctl takes effect, and then no signal
        // would ever come. By that time the child has another parent, so it leaves on its own.
        if (getppid() != parent) _exit(127);
        // The write end must become standard output before the original descriptors are closed,
        // since the copy keeps the pipe open for the new program.
        dup2(pipe_fds[1], STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        close(null_fd);
        execv(VEYDRA_BOX_SIM, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output
        // inherited from the test process, which must not run twice.
        _exit(127);
    }
    // The parent gives up its copy of the write end. While it stayed open, the pipe would not
    // report its end, and read_output with an empty `until` would wait out its whole patience.
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        return {};
    }
    return {pid, pipe_fds[0]};
}

// The exit status of the child, or -1 when it does not end within `patience`.
int wait_exit(pid_t pid, std::chrono::milliseconds patience) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 as long as the child runs, so any other result ends the wait.
    if (!test::eventually([&] { return waitpid(pid, &status, WNOHANG) != 0; }, patience)) {
        return -1;
    }
    // A normal end gives the program's own status, a death by signal 128 plus its number, as
    // shells do: SIGTERM, 15, becomes 143. A test that expects 0 therefore also shows that the
    // program handled the signal itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sends `signal` unless it is 0, then reaps the child; a child that hangs is killed and -1
// returned.
int end_child(pid_t pid, int signal) {
    // The guard matters for more than tidiness: kill with pid -1 signals every process the user
    // may signal, and with 0 the whole process group. A Sim that never started, or was already
    // stopped, arrives here with -1.
    if (pid <= 0) return -1;
    if (signal != 0) kill(pid, signal);
    const int status = wait_exit(pid, kPatience);
    if (status < 0) {
        kill(pid, SIGKILL);
        // Waits again after SIGKILL so that the killed child is reaped and does not stay behind as
        // a zombie. The caller still gets -1.
        wait_exit(pid, kPatience);
    }
    return status;
}

// What the child writes on standard output until `until` appears (with an empty `until`, until
// it closes it), or `patience` passes.
std::string read_output(int fd, std::string_view until, std::chrono::milliseconds patience) {
    std::string text;
    const auto deadline = Clock::now() + patience;
    // The search covers all the text so far, not just the newest piece, because the wanted words
    // may be split between two reads.
    while ((until.empty() || text.find(until) == std::string::npos) && Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop look at the deadline even when the child stays
        // silent.
        if (poll(&ready, 1, 50) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // 0 means that the child has closed its output, less than 0 a failed read. In both cases
        // the text so far is returned.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

int port_after(const std::string& output, std::string_view label) {
    const std::size_t line = output.find(label);
    if (line == std::string::npos) return -1;
    const std::size_t colon = output.find(':', line);
    return std::stoi(output.substr(colon + 1));
}

// The JSON in `text`, or null when there is none (a discarded value cannot be printed).
Json parsed(const std::string& text) {
    Json json = Json::parse(text, nullptr, false);
    return json.is_discarded() ? Json() : json;
}

// One running simulator on loopback; stopped by its PID with SIGTERM.
class Sim {
  public:
    // Port 0 in the quick arguments lets the system pick free ports, so simulators can run side by
    // side. The real ports are read from the child's output. A failed start does not throw but
    // leaves the ports at -1, which is why tests assert started() first.
    explicit Sim(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = kQuickArgs;
        args.insert(args.end(), extra.begin(), extra.end());
        const Spawned child = spawn_sim(args);
        pid_ = child.pid;
        if (child.out < 0) return;
        // Reading stops once the control label is there, so the box's line has to be printed
        // before it: both ports are taken from this one text.
        const std::string output = read_output(child.out, "control 127.0.0.1:", kPatience);
        close(child.out);
        box_port_ = port_after(output, "box 127.0.0.1:");
        control_port_ = port_after(output, "control 127.0.0.1:");
    }
    ~Sim() { stop(); }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    bool started() const { return box_port_ > 0 && control_port_ > 0; }
    int box_port() const { return box_port_; }

    // Each call makes a new client with a connection of its own, so a request is not affected by
    // one that an earlier fault or restart broke.
    httplib::Client box() const { return client(box_port_); }

    // SIGTERM, then the exit status (-1 when it hangs; it is then killed).
    int stop() { return end_child(std::exchange(pid_, -1), SIGTERM); }

    // A POST to the control interface; its JSON answer, or null when it failed.
    Json control(const std::string& path, const std::string& body = "{}") const {
        // The result is false only when no response came at all. A refusal with an error status
        // still has a body, and its JSON is returned, so tests can read the "error" member from
        // it.
        auto result = client(control_port_).Post(path, body, "application/json");
        return result ? parsed(result->body) : Json();
    }

    Json describe() const {
        auto result = client(control_port_).Get("/control");
        return result ? parsed(result->body) : Json();
    }

    httplib::Result post(const std::string& path, const std::string& body = "{}") const {
        return box().Post(path, body, "application/json");
    }

    // Waits until the box counts `count` open status streams.
    bool wait_streams(std::size_t count) const {
        // Asks the control interface again and again, because a reader's connection is counted
        // only when the box has taken it up. A missing member counts as 0.
        return test::eventually(
            [&] { return describe().value("streams", std::size_t{0}) == count; }, kPatience);
    }

  private:
    static httplib::Client client(int port) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(2);
        client.set_read_timeout(5);
        return client;
    }

    pid_t pid_ = -1;
    int box_port_ = -1;
    int control_port_ = -1;
};

// The "status" events in a stream's text, each as its JSON; other events are skipped.
std::vector<Json> status_events(const std::string& text) {
    std::vector<Json> statuses;
    // Only events with exactly this head are taken, so a comment or an event of another type is
    // passed over.
    constexpr std::string_view kHead = "event: status\ndata: ";
    // An event counts once its closing blank line has arrived, so a half-received one at the end
    // is left for a later call. For "event: status\ndata: {}\n\nevent: st" the result is one empty
    // object, and the rest is ignored.
    for (std::size_t start = 0, end; (end = text.find("\n\n", start)) != std::string::npos;
         start = end + 2) {
        const std::string_view event = std::string_view(text).substr(start, end - start);
        if (event.starts_with(kHead)) {
            statuses.push_back(parsed(std::string(event.substr(kHead.size()))));
        }
    }
    return statuses;
}

// Reads one status stream on a thread of its own and keeps every piece as it arrived.
class StreamReader {
  public:
    // The thread starts in the constructor's body, when the mutex, the condition and the buffers
    // it uses have all been constructed, and after the timeout has been set on the client.
    explicit StreamReader(int port) : client_("127.0.0.1", port) {
        client_.set_read_timeout(5);
        thread_ = std::thread([this] { read(); });
    }
    ~StreamReader() {
        // A single stop() could come before the request has opened its socket and would then have
        // no effect. It is repeated until the thread reports its end, so the join below cannot
        // block on an open stream.
        while (!ended()) {
            client_.stop();
            std::this_thread::sleep_for(5ms);
        }
        // A std::thread that is destroyed while still joinable ends the whole program, so the join
        // is required.
        thread_.join();
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // The first status from the current position on that has the members of `expected`.
    std::optional<Json> wait_status(const Json& expected = Json::object()) {
        std::unique_lock lock(mutex_);
        std::optional<Json> found;
        // The position `checked_` is kept between calls, so each status is looked at once. A match
        // at index 2 leaves it at 3, and the next call starts there. That is why a test can wait
        // for paused true and then false without being answered by an older status.
        changed_.wait_for(lock, kPatience, [&] {
            const std::vector<Json> statuses = status_events(text_);
            for (; checked_ < statuses.size() && !found; ++checked_) {
                if (has_members(statuses[checked_], expected)) found = statuses[checked_];
            }
            // The end of the stream also ends the wait, so a reader whose connection was refused
            // returns nothing at once rather than after the full patience.
            return found.has_value() || ended_;
        });
        return found;
    }

    // Waits until the server ends the stream; its error, Success for a clean end.
    std::optional<httplib::Error> wait_end() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return ended_; });
        // No value means that the stream was still open when the patience ran out, which differs
        // from a stream that ended with an error.
        return ended_ ? std::optional(error_) : std::nullopt;
    }

    // Waits until `count` pieces have arrived.
    std::vector<std::string> wait_pieces(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The wait also stops at the stream's end or when the patience runs out, so the result can
        // hold fewer pieces than asked for. Callers compare the whole list.
        changed_.wait_for(lock, kPatience, [&] { return pieces_.size() >= count || ended_; });
        return pieces_;
    }

    int status() {
        const std::lock_guard lock(mutex_);
        return status_;
    }
    std::string content_type() {
        const std::lock_guard lock(mutex_);
        return content_type_;
    }
    std::string text() {
        const std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    static bool has_members(const Json& status, const Json& expected) {
        // Checks only the members named in `expected` and ignores the rest. With an empty object
        // nothing is compared, so whatever status comes next is accepted.
        for (const auto& [name, value] : expected.items()) {
            if (!status.contains(name) || status[name] != value) return false;
        }
        return true;
    }

    bool ended() {
        const std::lock_guard lock(mutex_);
        return ended_;
    }

    void read() {
        const httplib::Headers headers{{"Accept", "text/event-stream"},
                                       {"Cache-Control", "no-cache"}};
        // Blocks the reader's thread until the stream ends. The first callback runs when the
        // headers are in, the second for each piece of the body; both return true to go on, and
        // both take the mutex because the test's thread reads the same members.
        auto result = client_.Get(
            "/api/status/stream", headers,
            [this](const httplib::Response& response) {
                const std::lock_guard lock(mutex_);
                status_ = response.status;
                content_type_ = response.get_header_value("Content-Type");
                return true;
            },
            [this](const char* data, std::size_t length) {
                const std::lock_guard lock(mutex_);
                // Pieces are kept apart as well as joined, because one test checks where the
                // writes were divided, which the joined text no longer shows.
                pieces_.emplace_back(data, length);
                text_.append(data, length);
                changed_.notify_all();
                return true;
            });
        // The lock is taken only after Get has returned. Holding it during the call would block
        // the callbacks, which need the same mutex.
        const std::lock_guard lock(mutex_);
        if (result && status_ < 0) status_ = result->status;
        error_ = result.error();
        // Set under the same lock as the error, so a waiter that sees the end also sees the error
        // that belongs to it.
        ended_ = true;
        changed_.notify_all();
    }

    httplib::Client client_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> pieces_;
    std::string text_;
    std::size_t checked_ = 0;
    int status_ = -1;
    std::string content_type_;
    httplib::Error error_ = httplib::Error::Success;
    bool ended_ = false;
};

// Sends a request on a plain socket and returns every byte the box sends until it closes.
std::string raw_exchange(int port, std::string_view request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without a limit on receiving, a box that answered but kept the connection open would hang
    // the test for good.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string received;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n;
        // A close, a reset and the time limit all end the loop, and the bytes received so far are
        // kept. The tests for cut replies need those bytes, broken or not.
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return received;
}

TEST(BoxSimTest, StreamStartsWithAStatusEventAtOnce) {
    // With a long interval only the first event can arrive while the test waits.
    Sim sim({"--interval-ms", "60000"});
    ASSERT_TRUE(sim.started());
    StreamReader reader(sim.box_port());
    ASSERT_TRUE(reader.wait_status());

    EXPECT_EQ(reader.status(), 200);
    EXPECT_EQ(reader.content_type(), "text/event-stream");
    const std::string text = reader.text();
    ASSERT_TRUE(text.starts_with("event: status\ndata: {")) << text;
    ASSERT_TRUE(text.ends_with("}\n\n")) << text;
    // The first line end after "data: " must be the first of the two that close the event, two
    // places before the end, so the JSON itself contains no line break.
    EXPECT_EQ(text.find('\n', text.find("data: ")), text.size() - 2) << "one data line";

    const Json status = status_events(text).front();
    const std::vector<std::string> expected{
        "tor_bootstrap", "wifi_connected",      "wifi_ssid",        "bridges_count", "noise_active",
        "jitter_active", "led_color",           "uptime_seconds",   "setup_done",    "paused",
        "local_ip",      "pi_update_available", "pi_update_version"};
    // The parsed object sorts its members, so the written order is checked on the text.
    std::size_t previous = 0;
    // Each name is searched for with its quotes and colon, and has to stand further on than the
    // one before. Together with the size check below, this fixes the set of members and the order
    // they are written in.
    for (const std::string& name : expected) {
        const std::size_t at = text.find("\"" + name + "\":");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, previous) << name;
        previous = at;
    }
    EXPECT_EQ(status.size(), expected.size());
    EXPECT_EQ(status["setup_done"], false);
    EXPECT_EQ(status["wifi_connected"], false);
}

TEST(BoxSimTest, StartsAsASetUpBoxWithBootstrapClimbingToReady) {
    // The bootstrap takes 400 ms here, twice the quick value, so that the stream has time to open
    // while the climb is still going on.
    Sim sim({"--state", "ready", "--bootstrap-ms", "400"});
    ASSERT_TRUE(sim.started());
    StreamReader reader(sim.box_port());
    const auto first = reader.wait_status();
    ASSERT_TRUE(first);
    EXPECT_LT((*first)["tor_bootstrap"], 100);
    EXPECT_EQ((*first)["setup_done"], true);
    EXPECT_EQ((*first)["wifi_connected"], true);
    EXPECT_TRUE(reader.wait_status({{"tor_bootstrap", 100}}));
}

// A request and the effect it must have. `status_after` is compared member by member, so a row
// names only what its request changes.
struct EffectCase {
    std::string_view path;
    std::string_view body;
    std::string_view status_after;  // members the next statuses must reach
};

// The rows share one box and run in order: resume undoes the pause, and the skipped bridges clear
// the two set before them. The first bridge text has an empty line and a leading blank between its
// entries, and still counts 2. The last row expects no visible change, so "{}" accepts the next
// status.
constexpr std::array kEffects{
    EffectCase{.path = "/api/pause", .body = "{}", .status_after = R"({"paused":true})"},
    EffectCase{.path = "/api/resume", .body = "{}", .status_after = R"({"paused":false})"},
    EffectCase{.path = "/api/bridges",
               .body = R"({"bridges":"obfs4 192.0.2.1:443 AAAA cert=x\n\n )"
                       R"(webtunnel [2001:db8::1]:443 BBBB url=https://x","skip":false})",
               .status_after = R"({"bridges_count":2})"},
    EffectCase{.path = "/api/bridges",
               .body = R"({"bridges":"","skip":true})",
               .status_after = R"({"bridges_count":0})"},
    EffectCase{.path = "/api/setup",
               .body = R"({"account":null,"tier":1})",
               .status_after = R"({"setup_done":true})"},
    EffectCase{.path = "/api/wifi",
               .body = R"({"password":"secret","ssid":"Café"})",
               .status_after = R"({"wifi_connected":true,"wifi_ssid":"Café"})"},
    EffectCase{.path = "/api/tor/new-identity", .body = "{}", .status_after = "{}"},
};

TEST(BoxSimTest, EndpointsAnswerAndChangeTheNextStatus) {
    Sim sim;
    ASSERT_TRUE(sim.started());
    StreamReader reader(sim.box_port());
    ASSERT_TRUE(reader.wait_status());
    for (const EffectCase& c : kEffects) {
        SCOPED_TRACE(std::string(c.path) + " " + std::string(c.body));
        const auto result = sim.post(std::string(c.path), std::string(c.body));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(parsed(result->body).value("ok", false), true);
        EXPECT_TRUE(reader.wait_status(Json::parse(c.status_after)));
    }
}

TEST(BoxSimTest, WifiWithTheFailingPasswordNeverJoins) {
    Sim sim({"--state", "ready"});
    ASSERT_TRUE(sim.started());
    // The box accepts the request with 200 before it has tried to join, so the answer says nothing
    // about success. The attempt takes the 100 ms given in the quick arguments.
    const auto result = sim.post("/api/wifi", R"({"password":"wrong-password","ssid":"Other"})");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);

    // The box's log tells when the attempt is over; the uplink stays where it was.
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto logs = sim.box().Get("/api/logs");
            return logs && logs->body.find("could not join") != std::string::npos;
        },
        kPatience));
    EXPECT_EQ(sim.describe()["status"]["wifi_ssid"], "HomeNet");
}

struct RefusalCase {
    std::string_view method;
    std::string_view path;
    std::string_view content_type;
    std::string_view body;
    int status;
    std::string_view error;
};

constexpr std::string_view kJson = "application/json";

// The set-up box answers 400 to a bad setup body, and 409 only to a well-formed one, so the body
// is judged before the state. Empty bridges are refused with "skip" false, whereas the effects
// table has them accepted with "skip" true. An unknown path gives 404, a known one with the wrong
// method 405.
constexpr std::array kRefusals{
    RefusalCase{"POST", "/api/pause", "text/plain", "{}", 415, "unsupported_media_type"},
    RefusalCase{"POST", "/api/pause", kJson, "{", 400, "invalid_json"},
    RefusalCase{"POST", "/api/resume", kJson, "[]", 400, "invalid_request"},
    RefusalCase{"POST", "/api/wifi", kJson, R"({"ssid":"x"})", 400, "invalid_request"},
    RefusalCase{"POST", "/api/wifi", kJson, R"({"password":"","ssid":5})", 400, "invalid_request"},
    RefusalCase{"POST", "/api/wifi", kJson, R"({"password":"","ssid":""})", 400, "invalid_request"},
    RefusalCase{"POST", "/api/bridges", kJson, R"({"bridges":"obfs4 nothing","skip":false})", 400,
                "bridges_invalid"},
    RefusalCase{"POST", "/api/bridges", kJson, R"({"bridges":"","skip":false})", 400,
                "bridges_invalid"},
    RefusalCase{"POST", "/api/bridges", kJson, R"({"bridges":"","skip":"yes"})", 400,
                "invalid_request"},
    RefusalCase{"POST", "/api/setup", kJson, R"({"account":null,"tier":256})", 400,
                "invalid_request"},
    RefusalCase{"POST", "/api/setup", kJson, R"({"account":null,"tier":1.5})", 400,
                "invalid_request"},
    RefusalCase{"POST", "/api/setup", kJson, R"({"account":7,"tier":1})", 400, "invalid_request"},
    // The box below is already set up.
    RefusalCase{"POST", "/api/setup", kJson, R"({"tier":1})", 409, "already_configured"},
    RefusalCase{"POST", "/api/update/apply", kJson, "{}", 409, "no_update"},
    RefusalCase{"GET", "/api/nothing", "", "", 404, "not_found"},
    RefusalCase{"GET", "/api/pause", "", "", 405, "method_not_allowed"},
    RefusalCase{"POST", "/api/logs", kJson, "{}", 405, "method_not_allowed"},
};

TEST(BoxSimTest, RefusesMalformedRequestsWithAnErrorObject) {
    Sim sim({"--state", "ready"});
    ASSERT_TRUE(sim.started());
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path) + " " + std::string(c.body));
        // Rows for GET leave the content type and the body empty, as neither is sent.
        const auto result = c.method == "GET"
                                ? sim.box().Get(std::string(c.path))
                                : sim.box().Post(std::string(c.path), std::string(c.body),
                                                 std::string(c.content_type));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        const Json body = parsed(result->body);
        EXPECT_EQ(body.value("error", ""), c.error);
        EXPECT_TRUE(body.contains("message") && body["message"].is_string());
    }
    EXPECT_EQ(sim.describe()["status"]["paused"], false) << "a refused request changes nothing";
}

TEST(BoxSimTest, ReadEndpointsAnswerTheShapesTheProgramReads) {
    Sim sim({"--update-version", "2.0.0"});
    ASSERT_TRUE(sim.started());
    httplib::Client box = sim.box();

    const auto scan = box.Get("/api/wifi/scan");
    ASSERT_TRUE(scan);
    const Json networks = Json::parse(scan->body)["networks"];
    ASSERT_TRUE(networks.is_array());
    ASSERT_FALSE(networks.empty());
    for (const Json& network : networks) {
        EXPECT_TRUE(network["ssid"].is_string());
        EXPECT_TRUE(network["signal"].is_number_unsigned());
        EXPECT_TRUE(network["security"].is_string());
    }

    // Something has to happen first, so that the log has a newest line with known content. The
    // check below expects it at the back of the list.
    ASSERT_TRUE(sim.post("/api/pause"));
    const auto logs = box.Get("/api/logs");
    ASSERT_TRUE(logs);
    const Json lines = Json::parse(logs->body);
    ASSERT_TRUE(lines.is_array());
    ASSERT_FALSE(lines.empty());
    for (const Json& line : lines) EXPECT_TRUE(line.is_string());
    EXPECT_NE(lines.back().get<std::string>().find("paused"), std::string::npos);

    const auto check = box.Get("/api/update/check");
    ASSERT_TRUE(check);
    const Json update = Json::parse(check->body);
    EXPECT_EQ(update["available"], true);
    EXPECT_EQ(update["version"], "2.0.0");
    EXPECT_TRUE(update["changelog"].is_string());

    const auto state = box.Get("/api/update/status");
    ASSERT_TRUE(state);
    // Only checks that the body is JSON, whatever its shape.
    EXPECT_TRUE(Json::accept(state->body));
}

struct RestartCase {
    std::string_view path;
    std::string_view status_after;  // members of the first status once the box is back
};

// A reboot leaves the offered update in place, while applying it uses the offer up: the flag turns
// false and the version null.
constexpr std::array kRestarts{
    RestartCase{.path = "/api/reboot", .status_after = R"({"pi_update_available":true})"},
    RestartCase{.path = "/api/update/apply",
                .status_after = R"({"pi_update_available":false,"pi_update_version":null})"},
};

TEST(BoxSimTest, RebootAndUpdateDropTheStreamAndComeBackBootstrapping) {
    for (const RestartCase& c : kRestarts) {
        SCOPED_TRACE(c.path);
        // Each row needs a new box, because applying the update changes what is on offer. The 400
        // ms restart leaves time to see the box gone, and the 600 ms bootstrap leaves time to
        // reconnect before it reaches 100.
        Sim sim({"--update-version", "2.0.0", "--reboot-ms", "400", "--bootstrap-ms", "600"});
        ASSERT_TRUE(sim.started());
        {
            StreamReader reader(sim.box_port());
            ASSERT_TRUE(reader.wait_status());
            const auto answer = sim.post(std::string(c.path));
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 200);
            const auto end = reader.wait_end();
            ASSERT_TRUE(end);
            // A broken stream must look different from one the server closed in good order, which
            // reports Success in the test of "close_after".
            EXPECT_NE(*end, httplib::Error::Success) << "the stream breaks, it does not end";
        }
        // Has to run right after the break, since the box is away for only 400 ms.
        EXPECT_FALSE(sim.box().Get("/api/logs")) << "no answer while the box restarts";

        std::optional<Json> first;
        ASSERT_TRUE(test::eventually(
            [&] {
                // Each try uses a reader of its own, which lives only for this statement. While
                // the box is down the connection fails, the reader ends without a status, and the
                // next try follows 50 ms later.
                first = StreamReader(sim.box_port()).wait_status();
                return first.has_value();
            },
            kPatience, 50ms));
        EXPECT_LT((*first)["tor_bootstrap"], 100);
        const Json after = Json::parse(c.status_after);
        for (const auto& [name, value] : after.items()) {
            EXPECT_EQ((*first)[name], value) << name;
        }
        StreamReader reader(sim.box_port());
        EXPECT_TRUE(reader.wait_status({{"tor_bootstrap", 100}}));
    }
}

struct ReplyFaultCase {
    std::string_view fault;
    std::string_view method;
    std::string_view path;
    int status;
    std::string_view body;
    std::string_view content_type;
};

// A fault without a status answers 200, and one without a content type answers application/json.
// The body can be given as text, hex or base64. The hex row needs its form, because the lone byte
// E9 is not valid UTF-8 and could not stand in the JSON of the fault itself.
constexpr std::array kReplyFaults{
    ReplyFaultCase{R"({"path":"/api/pause","status":409,"body":"{\"error\":\"busy\"}"})", "POST",
                   "/api/pause", 409, R"({"error":"busy"})", "application/json"},
    ReplyFaultCase{R"({"path":"/api/logs","body_hex":"5b22e9225d",)"
                   R"("content_type":"application/json; charset=windows-1252"})",
                   "GET", "/api/logs", 200, "[\"\xe9\"]", "application/json; charset=windows-1252"},
    ReplyFaultCase{R"({"path":"/api/update/check","status":500,"body_base64":"eyJhIjoxfQ=="})",
                   "GET", "/api/update/check", 500, R"({"a":1})", "application/json"},
    ReplyFaultCase{R"({"path":"/api/reboot","body":"","content_type":"text/plain"})", "POST",
                   "/api/reboot", 200, "", "text/plain"},
    ReplyFaultCase{R"({"path":"/api/status/stream","status":503,"body":"{}"})", "GET",
                   "/api/status/stream", 503, "{}", "application/json"},
};

TEST(BoxSimTest, ReplyFaultsReplaceTheAnswerAndItsEffect) {
    Sim sim;
    ASSERT_TRUE(sim.started());
    for (const ReplyFaultCase& c : kReplyFaults) {
        SCOPED_TRACE(c.fault);
        // These faults have no "times", so each stays in force. The rows do not disturb one
        // another because each names another path.
        ASSERT_EQ(sim.control("/control/faults", std::string(c.fault)).value("ok", false), true);
        const auto result =
            c.method == "GET" ? sim.box().Get(std::string(c.path)) : sim.post(std::string(c.path));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
        EXPECT_EQ(result->get_header_value("Content-Type"), c.content_type);
    }
    // Pause and reboot were both answered by a fault, so neither may have taken effect: the box is
    // not paused and not down.
    const Json state = sim.describe();
    EXPECT_EQ(state["status"]["paused"], false);
    EXPECT_EQ(state["down"], false);
}

struct CutCase {
    std::string_view fault;
    std::string_view request;
    std::string_view head;  // start of what arrives; empty: nothing at all
    std::string_view body;  // what follows the head
};

// The requests are written out in full because they go over a plain socket. None asks for the
// connection to be closed, so the end of the received bytes is the box's own doing.
constexpr std::array kCuts{
    CutCase{R"({"path":"/api/pause","cut":"no-reply"})",
            "POST /api/pause HTTP/1.1\r\nHost: box\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}",
            "", ""},
    CutCase{R"({"path":"/api/status/stream","cut":"no-reply"})",
            "GET /api/status/stream HTTP/1.1\r\nHost: box\r\n\r\n", "", ""},
    CutCase{R"({"path":"/api/logs","cut":"short-body","body":"[\"a\""})",
            "GET /api/logs HTTP/1.1\r\nHost: box\r\n\r\n", "HTTP/1.1 200 OK\r\n", "[\"a\""},
};

TEST(BoxSimTest, CutFaultsCloseTheConnection) {
    Sim sim;
    ASSERT_TRUE(sim.started());
    for (const CutCase& c : kCuts) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(sim.control("/control/faults", std::string(c.fault)).value("ok", false), true);
        const std::string received = raw_exchange(sim.box_port(), c.request);
        if (c.head.empty()) {
            EXPECT_EQ(received, "");
            continue;
        }
        EXPECT_TRUE(received.starts_with(c.head)) << received;
        const std::size_t body_at = received.find("\r\n\r\n") + 4;
        EXPECT_EQ(received.substr(body_at), c.body);
        // The header promises 64 bytes more than are sent. The body ["a" has 4 bytes, so the box
        // must announce 68 and then close.
        const std::string announced =
            "Content-Length: " + std::to_string(c.body.size() + 64) + "\r\n";
        EXPECT_NE(received.find(announced), std::string::npos) << received;
    }
    EXPECT_EQ(sim.describe()["status"]["paused"], false);
}

TEST(BoxSimTest, DelayHoldsTheAnswerThenTheBoxAnswersAsUsual) {
    Sim sim;
    ASSERT_TRUE(sim.started());
    sim.control("/control/faults", R"({"path":"/api/pause","delay_ms":300})");
    const auto start = Clock::now();
    const auto result = sim.post("/api/pause");
    ASSERT_TRUE(result);
    // Only the lower bound is checked, since a busy machine may add to the delay. The status and
    // the paused flag below show that the request was then handled normally, not replaced.
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(sim.describe()["status"]["paused"], true);
}

TEST(BoxSimTest, FaultsLastTheirTimesOrUntilCleared) {
    Sim sim;
    ASSERT_TRUE(sim.started());
    // This fault is used up after two answers, so the third pause gets the usual 200. The one for
    // resume has no count and lasts until /control/clear.
    sim.control("/control/faults", R"({"path":"/api/pause","status":500,"times":2})");
    sim.control("/control/faults", R"({"path":"/api/resume","status":502})");
    const auto status_of = [&](const std::string& path) {
        const auto result = sim.post(path);
        return result ? result->status : -1;
    };
    EXPECT_EQ(status_of("/api/pause"), 500);
    EXPECT_EQ(status_of("/api/pause"), 500);
    EXPECT_EQ(status_of("/api/pause"), 200);
    EXPECT_EQ(status_of("/api/resume"), 502);
    EXPECT_EQ(status_of("/api/resume"), 502);
    EXPECT_EQ(sim.control("/control/clear").value("ok", false), true);
    EXPECT_EQ(status_of("/api/resume"), 200);
    // The list is empty although only one fault was still active when it was cleared, so the
    // used-up one does not linger either.
    EXPECT_EQ(sim.describe()["faults"], Json::array());
}

TEST(BoxSimTest, ControlRejectsMalformedFaults) {
    Sim sim;
    ASSERT_TRUE(sim.started());
    // In order: no path, an unknown kind of cut, two bodies at once, an odd number of hex digits,
    // a misspelt member name and no JSON at all. The misspelling is intended: an unknown name must
    // be refused, or a typing error in a test would quietly install a fault that does something
    // else.
    constexpr std::array kBad{
        std::string_view{R"({"status":500})"},
        std::string_view{R"({"path":"/api/pause","cut":"sometimes"})"},
        std::string_view{R"({"path":"/api/pause","body":"a","body_hex":"62"})"},
        std::string_view{R"({"path":"/api/pause","body_hex":"6"})"},
        std::string_view{R"({"path":"/api/pause","stauts":500})"},
        std::string_view{"not json"},
    };
    for (const std::string_view fault : kBad) {
        EXPECT_EQ(sim.control("/control/faults", std::string(fault)).value("error", ""),
                  "invalid_request")
            << fault;
    }
    EXPECT_EQ(sim.describe()["faults"], Json::array());
}

TEST(BoxSimTest, StreamClosesCleanlyAfterTheGivenNumberOfEvents) {
    Sim sim;
    ASSERT_TRUE(sim.started());
    // Set before the reader connects, so the count covers the stream from its first event.
    sim.control("/control/stream", R"({"close_after":3})");
    StreamReader reader(sim.box_port());
    const auto end = reader.wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, httplib::Error::Success);
    EXPECT_EQ(status_events(reader.text()).size(), 3u);
}

TEST(BoxSimTest, StampedStatusesCarryTheirSendTime) {
    Sim sim;
    ASSERT_TRUE(sim.started());
    sim.control("/control/stream", R"({"stamp":true,"close_after":2})");
    EXPECT_EQ(sim.describe()["stamp"], true);
    // Uses the system clock, because the simulator is another process and its stamps can only be
    // compared with time counted from the same epoch.
    const auto micros = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Taken before the stream opens, and `after` once it has ended, so both send times must lie
    // between the two.
    const auto before = micros();
    StreamReader reader(sim.box_port());
    ASSERT_TRUE(reader.wait_end());
    const auto after = micros();
    const auto events = status_events(reader.text());
    ASSERT_EQ(events.size(), 2u);
    for (const Json& event : events) {
        const auto ssid = event.at("wifi_ssid").get<std::string>();
        ASSERT_TRUE(ssid.starts_with("t")) << ssid;
        // The stamp replaces the network name: the letter t followed by microseconds since the
        // epoch. For "t1700000000000000" this reads 1700000000000000.
        const auto sent = std::stoll(ssid.substr(1));
        EXPECT_GE(sent, before);
        EXPECT_LE(sent, after);
    }
}

TEST(BoxSimTest, RawChunksArriveAsSentOneWriteEach) {
    Sim sim;
    ASSERT_TRUE(sim.started());
    // With the regular statuses turned off, only the chunks sent below arrive, so the list of
    // pieces can be compared exactly.
    sim.control("/control/stream", R"({"statuses":false})");
    StreamReader reader(sim.box_port());
    // Chunks go to the streams open at that moment. Without this wait they could be sent before
    // the box has the reader on its list, and be lost.
    ASSERT_TRUE(sim.wait_streams(1));
    // A comment, CRLF line ends, another event type, data over two lines, and a two-byte
    // UTF-8 character cut between two writes.
    const Json sent = sim.control("/control/stream/send", R"({"gap_ms":30,"chunks":[
        ": keep-alive\r\n\r\n",
        "event: heartbeat\r\ndata: {}\r\n\r\n",
        "event: status\ndata: {\"tor_bootstrap\":\ndata: 45}\n\n",
        {"hex":"c3"},
        {"base64":"qQ=="}
    ]})");
    EXPECT_EQ(sent.value("streams", 0), 1);
    const std::vector<std::string> expected{
        ": keep-alive\r\n\r\n", "event: heartbeat\r\ndata: {}\r\n\r\n",
        "event: status\ndata: {\"tor_bootstrap\":\ndata: 45}\n\n", "\xc3", "\xa9"};
    // The 30 ms gap between writes keeps them from arriving joined together. The two halves of the
    // character must stay separate pieces.
    EXPECT_EQ(reader.wait_pieces(expected.size()), expected);
}

TEST(BoxSimTest, DropBreaksEveryOpenStream) {
    Sim sim;
    ASSERT_TRUE(sim.started());
    StreamReader first(sim.box_port());
    StreamReader second(sim.box_port());
    // Both readers must have received something before the drop, which proves that both streams
    // are open and explains the count of 2.
    ASSERT_TRUE(first.wait_status());
    ASSERT_TRUE(second.wait_status());
    EXPECT_EQ(sim.control("/control/stream/drop").value("streams", 0), 2);
    for (StreamReader* reader : {&first, &second}) {
        const auto end = reader->wait_end();
        ASSERT_TRUE(end);
        EXPECT_NE(*end, httplib::Error::Success);
    }
}

struct PatchCase {
    std::string_view patch;
    bool accepted;
};

// Null is accepted for the update version but not for the network name. Refused patches cover a
// number too large for its field, a wrong type and an unknown name. The 42 set in the first row is
// used again after the loop.
constexpr std::array kPatches{
    PatchCase{R"({"paused":true,"tor_bootstrap":42,"led_color":"orange"})", true},
    PatchCase{R"({"setup_done":true,"pi_update_available":true,"pi_update_version":"9.9"})", true},
    PatchCase{R"({"pi_update_version":null,"uptime_seconds":86400})", true},
    PatchCase{R"({"tor_bootstrap":300})", false},
    PatchCase{R"({"paused":"yes"})", false},
    PatchCase{R"({"wifi_ssid":null})", false},
    PatchCase{R"({"no_such_field":1})", false},
};

TEST(BoxSimTest, ControlSetsStatusFieldsThatTheStreamThenCarries) {
    Sim sim;
    ASSERT_TRUE(sim.started());
    StreamReader reader(sim.box_port());
    for (const PatchCase& c : kPatches) {
        SCOPED_TRACE(c.patch);
        const Json answer = sim.control("/control/status", std::string(c.patch));
        EXPECT_EQ(answer.value("ok", false), c.accepted);
        if (c.accepted) {
            // The status has to carry all the members of the patch at once. The reader's position
            // only moves forward, so each patch needs a status not yet looked at.
            EXPECT_TRUE(reader.wait_status(Json::parse(c.patch)));
        }
    }
    // A bootstrap set by hand is not climbed over.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(reader.wait_status({{"tor_bootstrap", 42}}));
}

TEST(BoxSimTest, StopsCleanlyOnSigtermWithAStreamOpen) {
    Sim sim;
    ASSERT_TRUE(sim.started());
    StreamReader reader(sim.box_port());
    ASSERT_TRUE(reader.wait_status());
    // An open stream must not hold up the shutdown. 0 means that the program ended by itself; a
    // death by the signal would give 143 and a hang -1. The destructor's later stop() finds no pid
    // and does nothing.
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_TRUE(reader.wait_end());
}

struct CommandLineCase {
    std::vector<std::string> args;
    int exit_status;
};

TEST(BoxSimTest, CommandLineErrorsEndTheProgram) {
    // A port this test holds, so that the simulator cannot listen on it.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    // The holder was bound to port 0, so the system chose the port. This reads it back, in network
    // byte order, for the row that needs a taken port.
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // Help ends with 0, a value that cannot be used with 2, such as port 70000, which is above
    // 65535. Valid arguments that fail only when the program tries to listen give 1.
    const std::array cases{
        CommandLineCase{{"--help"}, 0},
        CommandLineCase{{"--interval-ms", "soon"}, 2},
        CommandLineCase{{"--listen", "127.0.0.1:70000"}, 2},
        CommandLineCase{{"--state", "broken"}, 2},
        CommandLineCase{{"--listen", "127.0.0.1:0", "--control", taken}, 1},
    };
    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const Spawned child = spawn_sim(c.args);
        ASSERT_GT(child.pid, 0);
        // With an empty `until` this reads until the child closes its output, so a long help text
        // cannot fill the pipe and block the child.
        read_output(child.out, "", kPatience);
        close(child.out);
        // Signal 0 sends nothing: the program must end on its own, and one that keeps running is
        // killed after the patience and reported as -1.
        EXPECT_EQ(end_child(child.pid, 0), c.exit_status);
    }
    close(holder);
}

}  // namespace
}  // namespace veydra

/*
 * Runs the detector against loopback servers and compares what it told the app, which waits it
 * asked for, what it logged and what it stored. StreamServer plays scripted replies and RawServer
 * sends bytes by hand; DetectorRun drives start_detector on its own thread while RecordingApp
 * lists the effects in order. Waits cost no time and a chosen one stops the run, so many tests let
 * the run finish and then compare whole lists. App, state and server are declared before the run,
 * so that it is destroyed first and joins its thread while they still exist. The pure functions,
 * StreamRecord and LinkSignals are also tested directly.
 */
#include "detector.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"

namespace veydra::detector {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using testing::ElementsAreArray;
using testing::Matcher;
using testing::StartsWith;

constexpr auto patience = 10s;  // how long a test waits for something that should happen
constexpr std::string_view stream_path = "/api/status/stream";

// A status as the box writes it: every member, in declaration order, compact. The detector
// writes a status it read back exactly like this.
std::string status_data(int bootstrap, bool paused = false) {
    // Just the bootstrap and the paused flag vary. Tests compare the whole text, so changing a
    // member here changes both what the box sends and what the page is expected to get.
    return R"({"tor_bootstrap":)" + std::to_string(bootstrap) +
           R"(,"wifi_connected":true,"wifi_ssid":"Maison","bridges_count":2,)"
           R"("noise_active":true,"jitter_active":false,"led_color":"green",)"
           R"("uptime_seconds":3600,"setup_done":true,"paused":)" +
           (paused ? "true" : "false") +
           R"(,"local_ip":"192.168.100.2","pi_update_available":false,"pi_update_version":null})";
}

// The second line feed makes the blank line that completes an event. Without it the detector would
// still be collecting data lines for the same event.
std::string status_event(int bootstrap, bool paused = false) {
    return "event: status\ndata: " + status_data(bootstrap, paused) + "\n\n";
}

// The exact entry RecordingApp makes for such an event: the name, one space, the payload's dump.
// It has to stay in step with emit().
std::string updated(int bootstrap, bool paused = false) {
    return "status-updated " + status_data(bootstrap, paused);
}

// What the detector tells the page and the tray, in one list in the order it happened:
// "box-connected null", "status-updated {...}", "tray 2".
class RecordingApp final : public AppHandle {
  public:
    // Called on the detector's thread while the test's thread reads the list, hence the lock in
    // add(). A null payload dumps as "null", which is where entries such as "box-connected null"
    // come from.
    void emit(std::string_view event, const bridge::Value& payload) override {
        add(std::string(event) + " " + payload.dump());
    }
    // The entry holds the enumerator's number. The expectations below read 1 as starting, 2 as
    // protected_ and 3 as paused, with 0 following a disconnection, so reordering TrayState would
    // change them.
    void update_tray(TrayState state) override {
        add("tray " + std::to_string(static_cast<int>(state)));
    }

    // Returns a copy, so the caller can compare it while the detector keeps adding entries.
    std::vector<std::string> effects() const {
        const std::scoped_lock lock(mutex_);
        return effects_;
    }

    // The predicate runs with the mutex held and gets the list as its argument; it must not call
    // effects(), which would lock the same mutex again. The result is the predicate's last answer,
    // so false means that patience ran out with the condition still unmet.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& holds) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return holds(effects_); });
    }

    // Looks through the whole list on each wake-up, so an effect that came before the call counts
    // too and cannot be missed.
    bool wait_for_effect_starting(std::string_view prefix) const {
        return wait_until([&](const std::vector<std::string>& effects) {
            return std::ranges::any_of(effects,
                                       [&](const auto& e) { return e.starts_with(prefix); });
        });
    }

  private:
    void add(std::string effect) {
        {
            // The lock covers just the push. It is released before the notification, so that a
            // woken waiter does not run straight into a mutex that is still held.
            const std::scoped_lock lock(mutex_);
            effects_.push_back(std::move(effect));
        }
        changed_.notify_all();
    }

    // Mutable because the const readers lock the mutex and wait on the condition.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> effects_;
};

// Runs the detector on its own thread. Every wait it asks for is recorded and over at once;
// the wait numbered `stop_at_wait` stops the run, so that each run is short and ends by itself.
class DetectorRun {
  public:
    // Starts the detector at once. The app and the state are captured by reference and must
    // outlive this object; the URL, link and record are held by the thread's own closure. With
    // stop_at_wait 1 the first wait ends the run, while a number the run will not reach leaves
    // stopping to the test.
    DetectorRun(AppHandle& app, SharedDetectorState& state, std::string url,
                std::size_t stop_at_wait, std::shared_ptr<LinkSignals> link = nullptr,
                std::chrono::milliseconds idle_limit = stream_idle_limit,
                std::shared_ptr<StreamRecord> record = nullptr)
        : stop_at_wait_(stop_at_wait),
          client_(*http::Client::create()),
          thread_([this, &app, &state, url = std::move(url), link, idle_limit, record] {
              // Blocks until the detector returns, with its sleep replaced by the recording one
              // below and its stop token taken from stop_, not from the jthread's own source.
              start_detector(app, client_, state,
                             {.url = url,
                              .link = link,
                              .sleep = [this](std::chrono::seconds d) { return sleep(d); },
                              .stop = stop_.get_token(),
                              .idle_limit = idle_limit,
                              .record = record});
              // Reached when start_detector has returned, so a finished run adds no more waits or
              // effects and the lists can be compared without racing it.
              finished_.set_value();
          }) {}

    // Requests the stop before the members go. The jthread is then destroyed first and joins;
    // without this request a test that returned early on a failed ASSERT would join a detector
    // nobody had told to stop.
    ~DetectorRun() { stop(); }

    void stop() { stop_.request_stop(); }

    // False when the detector is still running after the test's patience ran out.
    bool wait_finished() { return ended_.wait_for(patience) == std::future_status::ready; }

    std::vector<long> waits() const {
        const std::scoped_lock lock(mutex_);
        return waits_;
    }

  private:
    // Stands in for the real sleep and returns at once: true when the wait ran its course, false
    // when a stop ended it. The duration is recorded before the check, so the stopping wait is in
    // the list as well. With stop_at_wait_ 2, the first call leaves size 1 and returns true; the
    // second makes it 2, requests the stop and returns false.
    bool sleep(std::chrono::seconds duration) {
        const std::scoped_lock lock(mutex_);
        waits_.push_back(duration.count());
        if (waits_.size() < stop_at_wait_) return true;
        stop_.request_stop();
        return false;
    }

    const std::size_t stop_at_wait_;
    std::stop_source stop_;
    mutable std::mutex mutex_;
    std::vector<long> waits_;
    std::promise<void> finished_;
    // Taken from the promise above it, so finished_ has to be declared first.
    std::future<void> ended_ = finished_.get_future();
    http::Client client_;
    std::jthread thread_;  // last: it uses everything above
};

// Holds streams open until the test, or the end of the test, lets them go.
class Gate {
  public:
    // One-way: once released, the gate stays open, and a handler that reaches it later passes
    // straight through. Every waiter is woken, since several requests may be held at the same
    // time.
    void release() {
        {
            const std::scoped_lock lock(mutex_);
            released_ = true;
        }
        opened_.notify_all();
    }
    // Checks the flag under the lock, so a release that came before the wait is seen and a
    // spurious wake-up does not let the stream go.
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return released_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool released_ = false;
};

enum class Ending {
    close,  // the terminating chunk: a clean end of stream
    cut,    // the connection closes with the chunked body unfinished
    hold,   // nothing more until the gate opens, then a clean end
};

// What one request to the stream gets: a status, then (on 200) the chunks, a short pause
// between two, then the ending.
struct Reply {
    // A default Reply is a 200 with an empty body that ends cleanly; each test names just what
    // differs.
    int status = 200;
    std::vector<std::string> chunks{};
    Ending ending = Ending::close;
};

// The parts of a request that tests check. A header the detector did not send is an empty string
// here.
struct SeenRequest {
    std::string method;
    std::string path;
    std::string accept;
    std::string cache_control;
};

// The box's status stream on loopback. Request n gets reply n; the last reply repeats.
class StreamServer {
  public:
    // The handler captures this and is registered in the body, once every member exists. Serving
    // starts last, so no request can arrive before the replies are in place.
    explicit StreamServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
        server_.http().Get(
            std::string(stream_path),
            [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        server_.start();
    }
    ~StreamServer() { gate_.release(); }  // before the server waits for its handlers

    std::string url() const { return server_.base_url() + std::string(stream_path); }
    void release() { gate_.release(); }

    // Copied under the lock, because the handlers add to the list from the server's threads.
    std::vector<SeenRequest> requests() const {
        const std::scoped_lock lock(mutex_);
        return requests_;
    }

  private:
    // Picks the reply and notes the request in one locked step, so two requests cannot get the
    // same number. The body is produced later by the provider, outside the lock, since a held
    // stream may stay there for a long time.
    void serve(const httplib::Request& req, httplib::Response& res) {
        Reply reply;
        {
            const std::scoped_lock lock(mutex_);
            // The request is not yet counted, so the size is its index from 0. With two replies
            // the first request gets 0, the second 1 and the third min(2, 1) = 1 again. The list
            // must not be empty: size() - 1 would wrap round and at() would throw.
            reply = replies_.at(std::min(requests_.size(), replies_.size() - 1));
            requests_.push_back({req.method, req.path, req.get_header_value("Accept"),
                                 req.get_header_value("Cache-Control")});
        }
        res.status = reply.status;
        if (reply.status != 200) {
            res.set_content("not now", "text/plain");
            return;
        }
        // The provider runs after serve() has returned, so it captures the reply by value; a
        // reference to the local would be dangling by then.
        res.set_chunked_content_provider(
            "text/event-stream", [this, reply](size_t, httplib::DataSink& sink) {
                for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
                    if (i > 0) server_.stall(10ms);  // so that chunks tend to arrive apart
                    // The write fails once the detector has dropped the connection, and the
                    // remaining chunks are then pointless.
                    if (!sink.write(reply.chunks[i].data(), reply.chunks[i].size())) return false;
                }
                // Returning false without done() makes httplib close the connection without the
                // terminating chunk, which is how the client tells a break from a clean end.
                if (reply.ending == Ending::cut) return false;
                // Occupies this server thread until the gate opens, so the gate must be released
                // before the server shuts down.
                if (reply.ending == Ending::hold) gate_.wait();
                sink.done();
                return true;
            });
    }

    LoopbackServer server_;  // first: destroyed last, after the gate is open
    Gate gate_;
    const std::vector<Reply> replies_;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
};

// A loopback listener that the test drives by hand: it accepts when asked, reads the request
// head and then says only what the test writes, for answers httplib will not give.
class RawServer {
  public:
    RawServer()
        : listener_(::socket(AF_INET, SOCK_STREAM, 0)), port_(test::bind_loopback(listener_)) {
        // A negative port is the helper's sign of failure. After listen() the kernel completes
        // connections by itself, so the detector can connect and send before the test calls
        // accept_request().
        if (port_ < 0 || ::listen(listener_, 64) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
    }
    ~RawServer() {
        // Closes what the test left open, including connections whose request head never came in
        // full. Those the test cut are no longer in the list.
        for (const int fd : connections_) ::close(fd);
        ::close(listener_);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(stream_path);
    }

    // Accepts the next connection and reads its request head. The connection stays open,
    // silent, until written to or cut; nullopt when no request came in time.
    std::optional<int> accept_request() {
        // Waits with a limit before accept(), which would otherwise block the test for good if the
        // detector never connected.
        if (!readable(listener_)) return std::nullopt;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return std::nullopt;
        // Registered before anything is read, so that the early returns below still leave the
        // descriptor to the destructor.
        connections_.push_back(fd);
        std::string head;
        std::array<char, 4096> buffer{};
        // The head may arrive in several pieces, so reading goes on until the blank line that ends
        // it. A GET has no body, so nothing stays unread; closing a socket with unread input could
        // reset the connection and lose bytes just written to it.
        while (!head.contains("\r\n\r\n")) {
            if (!readable(fd)) return std::nullopt;
            const auto n = ::read(fd, buffer.data(), buffer.size());
            // 0 means that the client closed before finishing its head, a negative value is an
            // error; neither gives a request to answer.
            if (n <= 0) return std::nullopt;
            head.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return fd;
    }

    // send() may take just part of the text, so the loop drops what was sent and goes on with the
    // rest. MSG_NOSIGNAL turns writing to a closed connection into an error return; without it
    // SIGPIPE would end the whole test program.
    static bool write_all(int fd, std::string_view text) {
        while (!text.empty()) {
            const auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void cut(int fd) {
        // Forgotten before it is closed, so that the destructor does not close the number a second
        // time, when it might already belong to another descriptor.
        std::erase(connections_, fd);
        ::close(fd);
    }

  private:
    static bool readable(int fd) {
        // poll() takes milliseconds, so 10 s becomes 10000. It also reports a hang-up or an error
        // as 1; the accept() or read() that follows then finds out which it was. The limit applies
        // to each call, not to a whole request.
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        return ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) ==
               1;
    }

    // Declared before port_, because the port comes from binding this socket and members are
    // initialised in declaration order.
    int listener_;
    int port_ = 0;
    std::vector<int> connections_;
};

// The detector's log lines as "level message".
std::vector<std::string> detector_log(const test::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
        // Lines from other targets are left out, so whole-list comparisons do not depend on what
        // the rest of the program logs.
        if (line.target != log::detector_target) continue;
        const auto level = spdlog::level::to_string_view(line.level);
        out.push_back(std::string(level.data(), level.size()) + " " + line.message);
    }
    return out;
}

std::vector<std::string> warnings(const test::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : detector_log(capture)) {
        // 8 is the length of "warning " with its space, which leaves the bare message.
        if (line.starts_with("warning ")) out.push_back(line.substr(8));
    }
    return out;
}

// The effects of one stream that opens, delivers statuses below 100 and then ends.
std::vector<std::string> one_stream(const std::vector<int>& bootstraps) {
    // For {50} the list is box-connected, tray 1, tray 1, the status, box-disconnected, tray 0.
    // The first tray 1 belongs to the connection, the second to the status, and the tray is
    // updated before the page gets the status.
    std::vector<std::string> effects{"box-connected null", "tray 1"};
    for (const int bootstrap : bootstraps) {
        effects.push_back("tray 1");
        effects.push_back(updated(bootstrap));
    }
    effects.push_back("box-disconnected null");
    effects.push_back("tray 0");
    return effects;
}

TEST(DetectorBackoff, DoublesUpToThirtySeconds) {
    struct Case {
        unsigned backoff;
        unsigned next;
    };
    // 16 doubles to 32 and 29 to 58, both cut to 30; 30 stays where it is, so the wait stops
    // growing there.
    constexpr std::array cases{Case{1, 2},   Case{2, 4},   Case{8, 16},
                               Case{16, 30}, Case{29, 30}, Case{30, 30}};
    for (const auto& c : cases) EXPECT_EQ(next_backoff(c.backoff), c.next) << c.backoff;
}

TEST(DetectorTrayState, PausedFirstThenProtectedFromOneHundred) {
    struct Case {
        std::uint8_t bootstrap;
        bool paused;
        TrayState state;
    };
    // 99 and 100 sit on either side of the limit, and 255 is the most the type can hold. The
    // paused cases cover both sides of 100, to show that a pause wins over either state.
    constexpr std::array cases{
        Case{0, false, TrayState::starting},     Case{99, false, TrayState::starting},
        Case{100, false, TrayState::protected_}, Case{255, false, TrayState::protected_},
        Case{30, true, TrayState::paused},       Case{100, true, TrayState::paused},
    };
    for (const auto& c : cases) {
        BoxStatus status;
        status.tor_bootstrap = c.bootstrap;
        status.paused = c.paused;
        EXPECT_EQ(tray_state_for(status), c.state) << int(c.bootstrap) << " " << c.paused;
        EXPECT_EQ(tray_state_for(std::optional(status)), c.state);
    }
    // Without any status the tray shows starting, the same as for a bootstrap below 100.
    EXPECT_EQ(tray_state_for(std::optional<BoxStatus>()), TrayState::starting);
}

TEST(DetectorAbsentBox, RetriesAfterGrowingWaitsWithoutTellingAnyone) {
    const test::LogCapture capture("trace");
    const test::RefusingPort refusing;
    const std::string url = refusing.base_url() + std::string(stream_path);
    RecordingApp app;
    SharedDetectorState state;
    // Seven waits are enough to reach the 30 s ceiling and then show it repeating.
    DetectorRun run(app, state, url, 7);
    ASSERT_TRUE(run.wait_finished());

    EXPECT_EQ(run.waits(), (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
    EXPECT_TRUE(app.effects().empty());
    // No attempt got as far as an open stream, so nothing was announced and there is no
    // disconnection to report either.
    EXPECT_FALSE(state.read([](const DetectorState& s) { return s.connected; }));
    std::vector<Matcher<std::string>> expected;
    // Three lines for each attempt, 21 in all. The text after "failed: " comes from the HTTP
    // layer, so just its start is matched. The retry line is logged before the wait, so the one
    // that stops the run has it too.
    for (const long wait : run.waits()) {
        expected.push_back("info Connecting to SSE: " + url);
        expected.push_back(StartsWith("debug SSE connection failed: "));
        expected.push_back("info Retrying SSE connection in " + std::to_string(wait) + "s");
    }
    EXPECT_THAT(detector_log(capture), ElementsAreArray(expected));
}

TEST(DetectorRefusedStream, WarnsAndRetriesWithoutDisconnecting) {
    const test::LogCapture capture("trace");
    StreamServer box({Reply{.status = 503}});
    RecordingApp app;
    SharedDetectorState state;
    // Two attempts show that a refusal does not reset the wait: 1 s, then 2 s. The server answered
    // both times, yet no open stream means no effects.
    DetectorRun run(app, state, box.url(), 2);
    ASSERT_TRUE(run.wait_finished());

    EXPECT_EQ(run.waits(), (std::vector<long>{1, 2}));
    EXPECT_TRUE(app.effects().empty());
    EXPECT_EQ(detector_log(capture),
              (std::vector<std::string>{
                  "info Connecting to SSE: " + box.url(),
                  "warning SSE connection returned status: 503 Service Unavailable",
                  "info Retrying SSE connection in 1s",
                  "info Connecting to SSE: " + box.url(),
                  "warning SSE connection returned status: 503 Service Unavailable",
                  "info Retrying SSE connection in 2s",
              }));
}

TEST(StreamRecord, KeepsThePhaseTheLastStatusTheLatestErrorsAndEachNetworkName) {
    // The record reads its clock through the lambda, so moving now by hand fixes every timestamp
    // checked below.
    auto now = WallClock::time_point(1000s);
    StreamRecord record([&now] { return now; });
    EXPECT_EQ(record.snapshot().phase, StreamRecord::Phase::not_started);

    record.enter(StreamRecord::Phase::connecting);
    now += 1s;
    record.enter(StreamRecord::Phase::connecting);  // still the same phase, since its start
    record.enter(StreamRecord::Phase::open);
    BoxStatus status;
    // The clock moves before each of the four statuses, putting them at 1002 to 1005 s. The empty
    // name is not kept and the second "Maison" is not added again, yet it is still the last
    // status.
    for (const auto* ssid : {"Maison", "", "Bureau", "Maison"}) {
        status.wifi_ssid = ssid;
        now += 1s;
        record.status(status);
    }
    // Seven errors against five kept: the oldest two fall out and the order stays oldest first.
    for (int i = 1; i <= 7; ++i) record.error("error " + std::to_string(i));

    const auto seen = record.snapshot();
    EXPECT_EQ(seen.phase, StreamRecord::Phase::open);
    // The open phase was entered at 1001 s, and neither the statuses nor the errors move its
    // start.
    EXPECT_EQ(seen.since, WallClock::time_point(1001s));
    EXPECT_EQ(seen.last_status, status);
    EXPECT_EQ(seen.last_status_at, WallClock::time_point(1005s));
    EXPECT_EQ(seen.ssids, (std::vector<std::string>{"Maison", "Bureau"}));
    std::vector<std::string> errors;
    for (const auto& error : seen.errors) errors.push_back(error.text);
    EXPECT_EQ(errors,
              (std::vector<std::string>{"error 3", "error 4", "error 5", "error 6", "error 7"}));
}

// A refused stream, then one that sends a status and breaks: the record keeps the status
// past the disconnection, and why each attempt ended.
TEST(DetectorStream, NotesForAReportWhatTheStreamDid) {
    StreamServer box(
        {Reply{.status = 503}, Reply{.chunks = {status_event(100)}, .ending = Ending::cut}});
    RecordingApp app;
    SharedDetectorState state;
    auto record = std::make_shared<StreamRecord>();
    // Stops in the second wait, after one refusal and one broken stream. The record still says
    // waiting afterwards, as the stop does not change the phase.
    DetectorRun run(app, state, box.url(), 2, nullptr, stream_idle_limit, record);
    ASSERT_TRUE(run.wait_finished());

    const auto seen = record->snapshot();
    EXPECT_EQ(seen.phase, StreamRecord::Phase::waiting);
    ASSERT_TRUE(seen.last_status.has_value());
    EXPECT_EQ(seen.last_status->wifi_ssid, "Maison");
    EXPECT_EQ(seen.ssids, std::vector<std::string>{"Maison"});
    ASSERT_EQ(seen.errors.size(), 2u);
    EXPECT_EQ(seen.errors[0].text, "SSE connection returned status: 503 Service Unavailable");
    EXPECT_THAT(seen.errors[1].text, StartsWith("SSE stream error: "));
    // The shared state drops its status at the disconnection, while the record above still has it.
    EXPECT_FALSE(state.read([](const DetectorState& s) { return s.last_status.has_value(); }));
}

TEST(DetectorFirstStatus, TakesTheFirstStatusOrSaysWhyNoneCame) {
    struct Case {
        std::string_view name;
        Reply reply;
        std::string_view bootstrap_or_error;  // the first status's bootstrap, or the error's start
    };
    // The first case holds its stream open after the second status, so getting 40 also shows that
    // the reader returns on the first status without waiting for the end. The other three each
    // fail in a different place: the answer, the parsing, and the stream ending with just a
    // comment in it.
    const std::array cases{
        Case{"two statuses",
             Reply{.chunks = {status_event(40), status_event(100)}, .ending = Ending::hold}, "40"},
        Case{"refused", Reply{.status = 503},
             "SSE connection returned status: 503 Service Unavailable"},
        Case{"unreadable", Reply{.chunks = {"event: status\ndata: {\"tor_bootstrap\":\"x\"}\n\n"}},
             "bootstrap"},
        Case{"ended before any status", Reply{.chunks = {": ping\n\n"}},
             "the stream ended before a status"},
    };
    const auto client = *http::Client::create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamServer box({c.reply});
        const auto read = read_first_status(client, 5s, box.url());
        // Lets a held stream end; for the other replies it does nothing.
        box.release();
        // Both branches compare with the same text, so a status where an error was expected fails
        // the case, and so does the reverse. An error just has to contain the text.
        if (read) {
            EXPECT_EQ(std::to_string(read->tor_bootstrap), c.bootstrap_or_error);
        } else {
            EXPECT_THAT(read.error(), testing::HasSubstr(std::string(c.bootstrap_or_error)));
        }
    }
}

TEST(DetectorFirstStatus, GivesUpAtItsLimit) {
    // Answers 200 and then sends no event, so the 300 ms limit is the only thing that can end the
    // read while the gate is closed.
    StreamServer silent({Reply{.ending = Ending::hold}});
    const auto client = *http::Client::create();
    const auto read = read_first_status(client, 300ms, silent.url());
    silent.release();
    ASSERT_FALSE(read.has_value());
    // A refused connection comes back as an error as well, not as an exception or an empty status.
    const test::RefusingPort refusing;
    EXPECT_FALSE(
        read_first_status(client, 5s, refusing.base_url() + std::string(stream_path)).has_value());
}

TEST(DetectorRequest, AsksForAnEventStreamWithoutCaching) {
    StreamServer box({Reply{.status = 503}});
    RecordingApp app;
    SharedDetectorState state;
    // Stopping at the first wait leaves exactly one request to look at.
    DetectorRun run(app, state, box.url(), 1);
    ASSERT_TRUE(run.wait_finished());

    const auto requests = box.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, stream_path);
    EXPECT_EQ(requests[0].accept, "text/event-stream");
    EXPECT_EQ(requests[0].cache_control, "no-cache");
}

TEST(DetectorStream, FirstReadyStatusConnectsCompletesBootstrapAndIsStored) {
    // Members out of order, optional ones partly missing, one unknown: the page gets all
    // thirteen in declaration order.
    const std::string sent =
        R"({"setup_done":true,"wifi_ssid":"Café","tor_bootstrap":100,"wifi_connected":true,)"
        R"("bridges_count":2,"noise_active":true,"jitter_active":false,"led_color":"green",)"
        R"("uptime_seconds":3600,"pi_update_version":"2.1.0","extra":[1]})";
    // Ten known members were sent. The missing paused and pi_update_available become false, the
    // missing local_ip becomes empty, and the unknown "extra" is not passed on.
    const std::string written =
        R"({"tor_bootstrap":100,"wifi_connected":true,"wifi_ssid":"Café","bridges_count":2,)"
        R"("noise_active":true,"jitter_active":false,"led_color":"green","uptime_seconds":3600,)"
        R"("setup_done":true,"paused":false,"local_ip":"","pi_update_available":false,)"
        R"("pi_update_version":"2.1.0"})";
    const BoxStatus expected{.tor_bootstrap = 100,
                             .wifi_connected = true,
                             .wifi_ssid = "Café",
                             .bridges_count = 2,
                             .noise_active = true,
                             .jitter_active = false,
                             .led_color = "green",
                             .uptime_seconds = 3600,
                             .setup_done = true,
                             .paused = false,
                             .local_ip = "",
                             .pi_update_available = false,
                             .pi_update_version = "2.1.0"};
    // Held open, so that the state can be looked at while the detector is connected.
    StreamServer box(
        {Reply{.chunks = {"event: status\ndata: " + sent + "\n\n"}, .ending = Ending::hold}});
    RecordingApp app;
    SharedDetectorState state;
    DetectorRun run(app, state, box.url(), 1);

    // The status comes last among the effects of a first status, so once it is in the list the
    // four before it are there too.
    ASSERT_TRUE(app.wait_for_effect_starting("status-updated"));
    EXPECT_EQ(app.effects(), (std::vector<std::string>{"box-connected null", "tray 1",
                                                       "tor-bootstrap-complete null", "tray 2",
                                                       "status-updated " + written}));
    // Nothing waits here, so this holds only if the detector stores the status before it emits
    // status-updated.
    state.read([&](const DetectorState& s) {
        EXPECT_TRUE(s.connected);
        EXPECT_EQ(s.last_status, expected);
    });

    // Opening the gate ends the stream cleanly; the detector then disconnects and asks for the one
    // wait that stops it.
    box.release();
    ASSERT_TRUE(run.wait_finished());
    EXPECT_EQ(app.effects(),
              (std::vector<std::string>{
                  "box-connected null", "tray 1", "tor-bootstrap-complete null", "tray 2",
                  "status-updated " + written, "box-disconnected null", "tray 0"}));
}

TEST(DetectorStream, BootstrapCompletesEachTimeItReachesOneHundredAndTheTrayFollows) {
    // 40 to 100 and 60 to 100 each complete the bootstrap, while the second 100 in a row does not:
    // what counts is the crossing, not the value. The last status is paused, so the tray shows 3
    // although its bootstrap is just 30.
    StreamServer box(
        {Reply{.chunks = {status_event(40), status_event(100), status_event(100), status_event(60),
                          status_event(100), status_event(30, true)}}});
    RecordingApp app;
    SharedDetectorState state;
    DetectorRun run(app, state, box.url(), 1);
    ASSERT_TRUE(run.wait_finished());

    EXPECT_EQ(app.effects(), (std::vector<std::string>{
                                 "box-connected null", "tray 1",                         //
                                 "tray 1", updated(40),                                  //
                                 "tor-bootstrap-complete null", "tray 2", updated(100),  //
                                 "tray 2", updated(100),                                 //
                                 "tray 1", updated(60),                                  //
                                 "tor-bootstrap-complete null", "tray 2", updated(100),  //
                                 "tray 3", updated(30, true),                            //
                                 "box-disconnected null", "tray 0",                      //
                             }));
}

// Refused twice, then two streams that end cleanly, then refused: after each stream the
// detector waits 1 s again, and each new stream starts the bootstrap afresh.
TEST(DetectorStream, CleanEndDisconnectsAndReconnectsAfterOneSecond) {
    const test::LogCapture capture("info");
    const Reply refused{.status = 503};
    const Reply ready_then_end{.chunks = {status_event(100)}};
    StreamServer box({refused, refused, ready_then_end, ready_then_end, refused});
    RecordingApp app;
    SharedDetectorState state;
    DetectorRun run(app, state, box.url(), 5);
    ASSERT_TRUE(run.wait_finished());

    // The refusals wait 1 and 2 s. Each opened stream brings the wait back to 1, and the refusal
    // after the second stream continues from there with 2.
    EXPECT_EQ(run.waits(), (std::vector<long>{1, 2, 1, 1, 2}));
    // The second stream gives the same list, completion included, so the last bootstrap of 100 was
    // forgotten at the disconnection. Had it been kept, there would be no second completion.
    const std::vector<std::string> cycle{
        "box-connected null",    "tray 1", "tor-bootstrap-complete null", "tray 2", updated(100),
        "box-disconnected null", "tray 0"};
    std::vector<std::string> expected = cycle;
    expected.insert(expected.end(), cycle.begin(), cycle.end());
    EXPECT_EQ(app.effects(), expected);
    // A disconnection clears both members together, so no status is left over from a box that is
    // gone.
    state.read([](const DetectorState& s) {
        EXPECT_FALSE(s.connected);
        EXPECT_FALSE(s.last_status.has_value());
    });
    const std::vector<std::string> log = detector_log(capture);
    const std::vector<std::string> first_stream{"info Connecting to SSE: " + box.url(),
                                                "info SSE connected", "info SSE stream ended (EOF)",
                                                "info Retrying SSE connection in 1s"};
    // The two refusals come first, three lines each.
    ASSERT_GE(log.size(), 10u);
    EXPECT_EQ(std::vector(log.begin() + 6, log.begin() + 10), first_stream);
}

TEST(DetectorStream, ConnectionCutMidChunkIsAStreamError) {
    const test::LogCapture capture("info");
    RawServer box;
    RecordingApp app;
    SharedDetectorState state;
    DetectorRun run(app, state, box.url(), 1);

    const auto connection = box.accept_request();
    ASSERT_TRUE(connection.has_value());
    const std::string event = status_event(100);
    // Chunk sizes are in hexadecimal. The first chunk is complete and carries a whole event; the
    // second announces 80, that is 128 bytes, but gives 30 before the connection closes. The
    // complete event must still get through, and the half one must leave no trace.
    ASSERT_TRUE(RawServer::write_all(*connection,
                                     "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n" +
                                         fmt::format("{:x}\r\n", event.size()) + event + "\r\n" +
                                         "80\r\nevent: status\ndata: {\"tor_boot"));
    box.cut(*connection);
    ASSERT_TRUE(run.wait_finished());

    EXPECT_EQ(app.effects(), (std::vector<std::string>{
                                 "box-connected null", "tray 1", "tor-bootstrap-complete null",
                                 "tray 2", updated(100), "box-disconnected null", "tray 0"}));
    EXPECT_EQ(run.waits(), (std::vector<long>{1}));
    EXPECT_THAT(warnings(capture), ElementsAreArray({StartsWith("SSE stream error: ")}));
    // A broken stream must not also be logged as a clean end.
    EXPECT_THAT(detector_log(capture),
                testing::Not(testing::Contains("info SSE stream ended (EOF)")));
}

TEST(DetectorStream, OversizedLineIsAStreamError) {
    const test::LogCapture capture("info");
    std::vector<std::string> chunks{"event: status\ndata: "};
    // 17 pieces of 64 KiB make 1088 KiB, against the limit of 1024 KiB. Since the stream is held
    // open, it is the detector that breaks off, not the server.
    chunks.insert(chunks.end(), 17, std::string(64 * 1024, 'x'));  // past 1 MiB, no line feed
    StreamServer box({Reply{.chunks = chunks, .ending = Ending::hold}});
    RecordingApp app;
    SharedDetectorState state;
    DetectorRun run(app, state, box.url(), 2);
    ASSERT_TRUE(run.wait_finished());

    const std::vector<std::string> once = one_stream({});
    std::vector<std::string> expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(app.effects(), expected);
    // Both streams opened before they broke, so the wait starts from 1 s each time instead of
    // doubling.
    EXPECT_EQ(run.waits(), (std::vector<long>{1, 1}));
    EXPECT_THAT(warnings(capture), ElementsAreArray({StartsWith("SSE stream error: "),
                                                     StartsWith("SSE stream error: ")}));
}

// One stream per case; the statuses all stay below 100, so each that gets through gives
// "tray 1" and its "status-updated".
TEST(DetectorStream, ReadsEventsByTheStreamRules) {
    const std::string s41 = status_data(41);
    // One past the comma, so the cut falls between two members. Data lines are joined with a line
    // feed, which JSON allows there but not inside a string.
    const auto member_split = s41.find(R"(,"wifi_ssid")") + 1;
    // Cuts the first member with its comma and puts the opening brace back, leaving valid JSON
    // that lacks just this one member.
    const std::string without_bootstrap = "{" + s41.substr(s41.find(',') + 1);
    const std::string parse_failed = "Failed to parse SSE status: ";

    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::vector<int> statuses;  // tor_bootstrap of each status that gets through
        std::vector<std::string> warnings{};
    };
    // The "leak" cases put a good status after an event that must be dropped: if its data were
    // kept, it would join the next event's data and spoil it. The cases with a bad status end with
    // a good one, to show that a parse failure costs one event and not the stream. For the event
    // without data, the expected message is taken from read_box_status itself, so a change of the
    // parser's wording does not break the case.
    const std::array cases{
        Case{.name = "CRLF line ends, split between chunks",
             .chunks = {"event: status\r\ndata: " + s41 + "\r\n\r", "\n"},
             .statuses = {41}},
        Case{.name = "data over two lines, cut between two members, and between chunks",
             .chunks = {"event: status\ndata: " + s41.substr(0, member_split) + "\ndata: ",
                        s41.substr(member_split) + "\n\n"},
             .statuses = {41}},
        Case{.name = "comments before, inside and between events",
             .chunks = {": hello\n" + status_event(42) +
                        ":\nevent: status\n: x\ndata: " + status_data(43) + "\n\n"},
             .statuses = {42, 43}},
        Case{.name = "another type's data does not leak into the next event",
             .chunks = {"event: heartbeat\ndata: {\"tor_bootstrap\":1}\n\n" + status_event(44)},
             .statuses = {44}},
        Case{.name = "untyped data is dropped and does not leak",
             .chunks = {"data: " + status_data(45) + "\n\n" + status_event(46)},
             .statuses = {46}},
        Case{.name = "event type in another case or without colon is ignored",
             .chunks = {"Event: status\ndata: " + status_data(47) +
                        "\n\nevent status\ndata: " + status_data(48) + "\n\n" + status_event(49)},
             .statuses = {49}},
        Case{.name = "event type surrounded by spaces",
             .chunks = {"event:   status  \ndata:" + status_data(50) + "\n\n"},
             .statuses = {50}},
        Case{.name = "status without tor_bootstrap is dropped, the stream goes on",
             .chunks = {"event: status\ndata: " + without_bootstrap + "\n\n", status_event(51)},
             .statuses = {51},
             .warnings = {parse_failed +
                          "missing field `tor_bootstrap` | data: " + without_bootstrap}},
        Case{.name = "status event without data",
             .chunks = {"event: status\n\n" + status_event(52)},
             .statuses = {52},
             .warnings = {parse_failed + read_box_status("").error() + " | data: "}},
        Case{.name = "identical statuses each count",
             .chunks = {status_event(53) + status_event(53)},
             .statuses = {53, 53}},
    };
    // Each case gets its own log capture, server and state, so nothing carries over. Cases without
    // listed warnings must log none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::LogCapture capture("info");
        StreamServer box({Reply{.chunks = c.chunks}});
        RecordingApp app;
        SharedDetectorState state;
        DetectorRun run(app, state, box.url(), 1);
        ASSERT_TRUE(run.wait_finished());
        EXPECT_EQ(app.effects(), one_stream(c.statuses));
        EXPECT_EQ(warnings(capture), c.warnings);
    }
}

// The route to the box going away ends an open stream at once: the box is disconnected and
// the detector goes on trying as after any broken stream.
TEST(DetectorLink, ALostRouteEndsTheStreamAtOnce) {
    const test::LogCapture capture("info");
    StreamServer box({Reply{.chunks = {status_event(50)}, .ending = Ending::hold}});
    RecordingApp app;
    SharedDetectorState state;
    const auto link = std::make_shared<LinkSignals>();
    DetectorRun run(app, state, box.url(), 1, link);
    // The stream has to be open and the status delivered before the route goes; a signal sent
    // earlier would test a connection attempt instead.
    ASSERT_TRUE(app.wait_for_effect_starting("status-updated"));

    link->route_lost();
    ASSERT_TRUE(run.wait_finished());
    EXPECT_EQ(app.effects(), one_stream({50}));
    // The wait is recorded although a link was given, so the sleep passed in is the one the
    // detector uses.
    EXPECT_EQ(run.waits(), (std::vector<long>{1}));
    EXPECT_THAT(warnings(capture),
                ElementsAreArray({"SSE stream error: the route to the box went away"}));
}

// A box that hangs keeps its connection open and sends nothing: the silence itself breaks
// the stream.
TEST(DetectorStream, ASilentStreamIsBroken) {
    const test::LogCapture capture("info");
    StreamServer box({Reply{.chunks = {status_event(50)}, .ending = Ending::hold}});
    RecordingApp app;
    SharedDetectorState state;
    // The short limit replaces the default, so the break comes 300 ms after the status. The gate
    // stays closed all the while, so nothing but the silence can end the stream.
    DetectorRun run(app, state, box.url(), 1, nullptr, 300ms);
    ASSERT_TRUE(run.wait_finished());

    EXPECT_EQ(app.effects(), one_stream({50}));
    EXPECT_EQ(run.waits(), (std::vector<long>{1}));
    EXPECT_THAT(warnings(capture),
                ElementsAreArray({"SSE stream error: the server sent nothing for 300 ms"}));
}

// A box that takes the connection and never answers must not keep a stop from ending the
// detector; neither must a stream that has gone quiet.
TEST(DetectorStop, EndsPromptlyWhileWaitingForTheBox) {
    RawServer box;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        RecordingApp app;
        SharedDetectorState state;
        // 100 waits are out of reach here, so the only thing that ends the run is the stop below.
        DetectorRun run(app, state, box.url(), 100);
        // Once the request head is in, the detector has connected and is waiting for an answer
        // that will not come, which is the moment to stop it.
        ASSERT_TRUE(box.accept_request().has_value());
        run.stop();
        ASSERT_TRUE(run.wait_finished());
        // A stop is not a failure: it announces nothing and asks for no wait before the next
        // attempt.
        EXPECT_TRUE(app.effects().empty());
        EXPECT_TRUE(run.waits().empty());
    }
    // Each wait_finished() alone would allow 10 s, so this limit on all 20 rounds together, half a
    // second each on average, is what checks the promptness.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(DetectorStop, EndsPromptlyWhileTheStreamIsQuiet) {
    StreamServer box({Reply{.chunks = {status_event(100)}, .ending = Ending::hold}});
    RecordingApp app;
    SharedDetectorState state;
    DetectorRun run(app, state, box.url(), 100);
    ASSERT_TRUE(app.wait_for_effect_starting("status-updated"));

    run.stop();
    ASSERT_TRUE(run.wait_finished());
    // The list ends with the status: unlike a broken stream, a stop gives no box-disconnected and
    // no tray 0.
    EXPECT_EQ(app.effects(),
              (std::vector<std::string>{"box-connected null", "tray 1",
                                        "tor-bootstrap-complete null", "tray 2", updated(100)}));
    EXPECT_TRUE(run.waits().empty());
}

}  // namespace
}  // namespace veydra::detector

namespace veydra::detector {
namespace {

// A wait ends early when the route to the box comes back, whether that happens during the
// wait or during the connection attempt before it; a stop ends it too, reported as such.
TEST(LinkSignalsWait, EndsWhenTheRouteReturnsOrOnStop) {
    // Runs the wait on another thread so that the test can limit it. The 3600 s are far beyond
    // patience, so a wait that ends in time was ended by a signal and not by its duration. A wait
    // that does not gives nullopt, which equals neither true nor false.
    const auto ends_with = [](LinkSignals& link, std::stop_token stop) {
        auto waited = std::async(std::launch::async, [&] { return link.wait(3600s, stop); });
        return waited.wait_for(patience) == std::future_status::ready
                   ? std::optional<bool>(waited.get())
                   : std::nullopt;
    };
    LinkSignals link;
    std::stop_source stop;

    // The route is found before the wait begins, so the signal has to be remembered and the wait
    // must return at once.
    link.begin_attempt(std::stop_source());
    link.route_found();
    EXPECT_EQ(ends_with(link, stop.get_token()), true) << "found during the attempt";

    link.begin_attempt(std::stop_source());
    // The pause makes it likely that the wait has begun. If the signal comes earlier, the result
    // is the same as in the first round, so the test does not depend on the timing.
    std::jthread finder([&] {
        std::this_thread::sleep_for(20ms);
        link.route_found();
    });
    EXPECT_EQ(ends_with(link, stop.get_token()), true) << "found during the wait";

    link.begin_attempt(std::stop_source());
    // This round comes last because a stop source, once asked to stop, stays that way. Expecting
    // false also shows that the route found in an earlier round does not carry over into this
    // attempt.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_EQ(ends_with(link, stop.get_token()), false) << "stopped";
}

}  // namespace
}  // namespace veydra::detector

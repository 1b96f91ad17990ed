// The status stream detector: the back end's only watcher of the box. One long-lived task
// keeps the box's status stream open, stores what it reports, tells the page and the tray,
// and reconnects after 1, 2, 4, 8, 16 and then every 30 seconds while the box is away. A
// stream the box leaves silent for 15 seconds counts as broken: a healthy box sends its
// status every second or two.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "http.hpp"
#include "state.hpp"
#include "stream_record.hpp"

namespace veydra::detector {

inline constexpr std::string_view stream_url = "http://192.168.100.1:4430/api/status/stream";

inline constexpr std::chrono::seconds stream_idle_limit{15};

// Waits the given time; false when the detector is asked to stop meanwhile.
using Sleep = std::function<bool(std::chrono::seconds)>;

// What the kernel's routing table tells the detector, from the thread that watches it: the
// route to the box went away (the box was unplugged) or came back.
class LinkSignals {
  public:
    // Ends the open stream, or the connection attempt, at once.
    void route_lost();
    // Ends the wait before the next connection attempt at once.
    void route_found();

    // For the detector: `attempt` is the stop source of the attempt about to start.
    void begin_attempt(std::stop_source attempt);
    // For the detector: waits `duration`, less when the route comes back (true) or a stop
    // is requested (false).
    bool wait(std::chrono::seconds duration, std::stop_token stop);

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::stop_source attempt_{std::nostopstate};
    bool found_ = false;
};

struct Options {
    std::string url = std::string(stream_url);
    // Where the link watcher reaches the detector; the detector's own when empty.
    std::shared_ptr<LinkSignals> link{};
    Sleep sleep{};           // link->wait(…, stop) when empty
    std::stop_token stop{};  // the program never stops its detector; tests do
    std::chrono::milliseconds idle_limit = stream_idle_limit;
    // Where the detector notes what the stream does, for a problem report; its own when empty.
    std::shared_ptr<StreamRecord> record{};
};

// Follows the stream until `options.stop` is requested (in the program: until it exits).
void start_detector(AppHandle& app, const http::Client& http, SharedDetectorState& state,
                    Options options = {});

// Declares the box disconnected if it was connected: resets the shared state and
// `previous_bootstrap`, then tells the page and the tray.
void handle_disconnect(AppHandle& app, SharedDetectorState& state,
                       std::uint8_t& previous_bootstrap);

// One look at the box outside the running program (a report from the command line): opens the
// stream, takes the first status the box sends and closes it, all within `limit`. Touches no
// shared state. The error says why no status came: the client's account, the box's refusal,
// an unreadable status, or none in time.
std::expected<BoxStatus, std::string> read_first_status(
    const http::Client& http, std::chrono::milliseconds limit,
    const std::string& url = std::string(stream_url));

// The delay after `backoff` seconds: doubled, at most 30.
unsigned next_backoff(unsigned backoff);

// Logs the wait, waits `backoff` seconds and returns the next delay; nullopt when the wait
// was cut short by a stop request.
std::optional<unsigned> apply_backoff(unsigned backoff, const Sleep& sleep);

}  // namespace veydra::detector

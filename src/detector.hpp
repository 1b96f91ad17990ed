// The status stream detector: the back end's only watcher of the box. One long-lived task
// keeps the box's status stream open, stores what it reports, tells the page and the tray,
// and reconnects after 1, 2, 4, 8, 16 and then every 30 seconds while the box is away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "http.hpp"
#include "state.hpp"

namespace veydra::detector {

inline constexpr std::string_view stream_url = "http://192.168.100.1:4430/api/status/stream";

// Waits the given time; false when the detector is asked to stop meanwhile.
using Sleep = std::function<bool(std::chrono::seconds)>;

// A Sleep on the steady clock that a stop request cuts short.
Sleep interruptible_sleep(std::stop_token stop);

struct Options {
    std::string url = std::string(stream_url);
    Sleep sleep;             // interruptible_sleep(stop) when empty
    std::stop_token stop{};  // the program never stops its detector; tests do
};

// Follows the stream until `options.stop` is requested (in the program: until it exits).
void start_detector(AppHandle& app, const http::Client& http, SharedDetectorState& state,
                    Options options = {});

// Declares the box disconnected if it was connected: resets the shared state and
// `previous_bootstrap`, then tells the page and the tray.
void handle_disconnect(AppHandle& app, SharedDetectorState& state,
                       std::uint8_t& previous_bootstrap);

// The delay after `backoff` seconds: doubled, at most 30.
unsigned next_backoff(unsigned backoff);

// Logs the wait, waits `backoff` seconds and returns the next delay; nullopt when the wait
// was cut short by a stop request.
std::optional<unsigned> apply_backoff(unsigned backoff, const Sleep& sleep);

}  // namespace veydra::detector

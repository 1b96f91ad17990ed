/*
 * Keeps a connection open to the box's event stream and turns what arrives into shared state, tray
 * updates and events for the page. start_detector loops on the calling thread until its stop token
 * fires: connect, handle status events, mark the box disconnected, wait, try again with a growing
 * delay. LinkSignals lets other threads cut the current attempt when the route goes away, or end
 * the wait early when it returns. read_first_status is a separate one-shot read that touches
 * neither the state nor the page.
 */
#include "detector.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "bridge/contract.hpp"
#include "log.hpp"
#include "sse.hpp"

namespace veydra::detector {
namespace {

spdlog::logger& logger() {
    return log::get(log::detector_target);
}

void emit(AppHandle& app, std::string_view event) {
    app.emit(event, nullptr);
}

// Opens the box as connected: called once the stream answered with a success status.
void mark_connected(AppHandle& app, SharedDetectorState& state) {
    // The event is sent only on the change from disconnected to connected. The tray is refreshed
    // either way, from a last status that handle_disconnect has emptied if there was an earlier
    // connection.
    state.write([&](DetectorState& s) {
        if (!s.connected) {
            s.connected = true;
            emit(app, contract::event::box_connected);
        }
        app.update_tray(tray_state_for(s.last_status));
    });
}

// The request that opens the box's status stream.
http::Request stream_request(const std::string& url) {
    // Sets no limit itself: the detector adds an idle limit for a stream meant to stay open, and
    // read_first_status a time limit.
    return {
        .method = http::Method::get,
        .url = url,
        .headers = {{"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}},
    };
}

void handle_status(AppHandle& app, SharedDetectorState& state, StreamRecord& record,
                   std::uint8_t& previous_bootstrap, const std::string& data) {
    auto status = read_box_status(data);
    // A status that cannot be read is skipped: the stream stays open, and the last good status and
    // bootstrap value stand.
    if (!status) {
        logger().warn("Failed to parse SSE status: {} | data: {}", status.error(), data);
        record.error(fmt::format("Failed to parse SSE status: {}", status.error()));
        return;
    }
    record.status(*status);
    // Fires on the crossing, not on the level: 80 then 100 sends the event, a further 100 does
    // not. The previous value starts at 0, so a box already at 100 sends it with its first status.
    if (previous_bootstrap < 100 && status->tor_bootstrap >= 100) {
        emit(app, contract::event::tor_bootstrap_complete);
    }
    previous_bootstrap = status->tor_bootstrap;
    app.update_tray(tray_state_for(*status));
    // Stored before status_updated goes out, so a get_status made in answer to that event finds
    // this status or a newer one.
    state.write([&](DetectorState& s) { s.last_status = *status; });
    app.emit(contract::event::status_updated, to_json(*status));
}

// One connection attempt: the response head decides whether the box counts as connected,
// then every complete "status" event is handled as it arrives.
class Attempt {
  public:
    Attempt(AppHandle& app, SharedDetectorState& state, StreamRecord& record,
            std::uint8_t& previous_bootstrap)
        : app_(app), state_(state), record_(record), previous_bootstrap_(previous_bootstrap) {}

    // The callbacks capture this, so the attempt must stay in place until the stream call returns.
    http::StreamHandler handler(std::stop_token stop) {
        return {
            .on_head = [this](const http::Head& head) { return on_head(head); },
            .on_chunk = [this](std::string_view chunk) { return on_chunk(chunk); },
            .stop = std::move(stop),
        };
    }

    bool opened() const { return opened_; }
    int status() const { return status_; }
    // Set when the stream itself was unusable (an oversized line or event).
    const std::optional<std::string>& stream_error() const { return stream_error_; }

  private:
    http::Flow on_head(const http::Head& head) {
        // Kept even for a refused response, because log_failed_attempt reports it.
        status_ = head.status;
        if (head.status < 200 || head.status > 299) return http::Flow::stop;
        opened_ = true;
        logger().info("SSE connected");
        record_.enter(StreamRecord::Phase::open);
        mark_connected(app_, state_);
        return http::Flow::proceed;
    }

    http::Flow on_chunk(std::string_view chunk) {
        // The parser is a member so that an event split over several chunks is put together; one
        // chunk may also complete several events.
        auto fed = parser_.feed(chunk, [this](const sse::Event& event) {
            if (event.type == "status")
                handle_status(app_, state_, record_, previous_bootstrap_, event.data);
        });
        if (fed) return http::Flow::proceed;
        stream_error_ = std::move(fed.error());
        return http::Flow::stop;
    }

    AppHandle& app_;
    SharedDetectorState& state_;
    StreamRecord& record_;
    std::uint8_t& previous_bootstrap_;
    sse::Parser parser_;
    bool opened_ = false;
    int status_ = 0;
    std::optional<std::string> stream_error_;
};

// Logs how a stream that had opened came to an end, and notes a failure.
void log_stream_end(const Attempt& attempt, const std::expected<http::StreamEnd, http::Error>& end,
                    bool route_lost, StreamRecord& record) {
    std::string error;
    // The lost route is checked first, since cutting the attempt is what ended the stream,
    // whatever end the HTTP client reports for it.
    if (route_lost) {
        error = "the route to the box went away";
    } else if (attempt.stream_error()) {
        error = *attempt.stream_error();
    } else if (!end) {
        error = end.error().message;
    } else {
        logger().info("SSE stream ended (EOF)");
        return;
    }
    logger().warn("SSE stream error: {}", error);
    record.error(fmt::format("SSE stream error: {}", error));
}

// Logs and notes why an attempt did not open the stream.
void log_failed_attempt(const Attempt& attempt,
                        const std::expected<http::StreamEnd, http::Error>& end, bool route_lost,
                        StreamRecord& record) {
    std::string error;
    if (route_lost) {
        error = "SSE connection failed: the route to the box went away";
        // Failures to connect repeat with every retry while the box is away, so they stay at debug
        // level; a box that answers with a refusal is a warning.
        logger().debug("{}", error);
    } else if (!end) {
        error = fmt::format("SSE connection failed: {}", end.error().message);
        logger().debug("{}", error);
    } else {
        error =
            fmt::format("SSE connection returned status: {}", http::status_text(attempt.status()));
        logger().warn("{}", error);
    }
    record.error(std::move(error));
}

}  // namespace

void LinkSignals::route_lost() {
    const std::scoped_lock lock(mutex_);
    // Callbacks registered on the attempt's token run here with the mutex held, so they must not
    // call back into LinkSignals. During a wait this reaches only the finished attempt and leaves
    // the next one alone.
    attempt_.request_stop();
}

void LinkSignals::route_found() {
    {
        const std::scoped_lock lock(mutex_);
        // Stays set until the next attempt begins, so a route found while an attempt is still
        // failing makes the following wait return at once.
        found_ = true;
    }
    changed_.notify_all();
}

void LinkSignals::begin_attempt(std::stop_source attempt) {
    const std::scoped_lock lock(mutex_);
    // Copies of a stop_source share one stop state, so stopping this one also stops the token the
    // caller gave to its stream.
    attempt_ = std::move(attempt);
    found_ = false;
}

bool LinkSignals::wait(std::chrono::seconds duration, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, stop, duration, [this] { return found_; });
    // True both when the time has run out and when a route was found: either way it is time to try
    // again. Only a stop gives false.
    return !stop.stop_requested();
}

unsigned next_backoff(unsigned backoff) {
    // From 1 the delays run 2, 4, 8, 16, 30 and stay at 30; the minimum turns 32 into 30.
    return backoff < 30 ? std::min(backoff * 2, 30u) : backoff;
}

std::optional<unsigned> apply_backoff(unsigned backoff, const Sleep& sleep) {
    logger().info("Retrying SSE connection in {}s", backoff);
    // Sleeps for the current delay and returns the one to use next time; an empty result means
    // that the detector is to stop.
    if (!sleep(std::chrono::seconds(backoff))) return std::nullopt;
    return next_backoff(backoff);
}

void handle_disconnect(AppHandle& app, SharedDetectorState& state,
                       std::uint8_t& previous_bootstrap) {
    // Clearing the flag and reporting its old value in one write makes a repeated call harmless:
    // the event goes out once per connection.
    const bool was_connected = state.write([&](DetectorState& s) {
        if (!s.connected) return false;
        s.connected = false;
        s.last_status.reset();
        return true;
    });
    if (!was_connected) return;
    // Lets the bootstrap event fire again after a reconnection.
    previous_bootstrap = 0;
    emit(app, contract::event::box_disconnected);
    app.update_tray(TrayState::disconnected);
}

void start_detector(AppHandle& app, const http::Client& http, SharedDetectorState& state,
                    Options options) {
    if (!options.link) options.link = std::make_shared<LinkSignals>();
    if (!options.record) options.record = std::make_shared<StreamRecord>();
    auto& record = *options.record;
    if (!options.sleep) {
        // With a sleep of the caller's own this is not installed, and route_found no longer
        // shortens the wait.
        options.sleep = [link = options.link, stop = options.stop](std::chrono::seconds wait) {
            return link->wait(wait, stop);
        };
    }
    auto request = stream_request(options.url);
    request.idle_limit = options.idle_limit;
    unsigned backoff = 1;
    std::uint8_t previous_bootstrap = 0;

    while (!options.stop.stop_requested()) {
        logger().info("Connecting to SSE: {}", options.url);
        record.enter(StreamRecord::Phase::connecting);
        Attempt attempt(app, state, record, previous_bootstrap);
        std::stop_source cut;
        // If the stop was already requested, the callback runs right here, so a stop arriving
        // after the loop's check still cuts the attempt. Declared after cut, it is unregistered
        // before cut is destroyed.
        const std::stop_callback forward(options.stop, [&cut] { cut.request_stop(); });
        options.link->begin_attempt(cut);
        const auto end = http.stream(request, attempt.handler(cut.get_token()));
        // Must come before cut is read: a stop of the detector sets cut too and would pass for a
        // lost route.
        if (options.stop.stop_requested()) return;
        const bool route_lost = cut.stop_requested();

        if (attempt.opened()) {
            // A stream that opened proves the box was there, so the next retry comes after 1
            // second, however long the delay had grown.
            backoff = 1;
            log_stream_end(attempt, end, route_lost, record);
            handle_disconnect(app, state, previous_bootstrap);
        } else {
            log_failed_attempt(attempt, end, route_lost, record);
            if (state.read([](const DetectorState& s) { return s.connected; })) {
                handle_disconnect(app, state, previous_bootstrap);
            }
        }
        record.enter(StreamRecord::Phase::waiting);
        const auto next = apply_backoff(backoff, options.sleep);
        if (!next) return;
        backoff = *next;
    }
}

std::expected<BoxStatus, std::string> read_first_status(const http::Client& http,
                                                        std::chrono::milliseconds limit,
                                                        const std::string& url) {
    auto request = stream_request(url);
    request.time_limit = limit;
    // Empty means undecided; once set, it holds either the status or the reason it could not be
    // read.
    std::optional<std::expected<BoxStatus, std::string>> found;
    int status = 0;
    sse::Parser parser;
    const http::StreamHandler handler{
        .on_head =
            [&](const http::Head& head) {
                status = head.status;
                return head.status >= 200 && head.status <= 299 ? http::Flow::proceed
                                                                : http::Flow::stop;
            },
        .on_chunk =
            [&](std::string_view chunk) {
                auto fed = parser.feed(chunk, [&](const sse::Event& event) {
                    // One chunk can hold several events, and only the first status counts, even if
                    // it cannot be read.
                    if (event.type == "status" && !found) found = read_box_status(event.data);
                });
                if (!fed) found = std::unexpected(std::move(fed.error()));
                return found ? http::Flow::stop : http::Flow::proceed;
            },
    };
    const auto end = http.stream(request, handler);
    // Checked before the stream's end, because the handler stops the stream itself once it has a
    // result.
    if (found) return std::move(*found);
    if (!end) return std::unexpected(end.error().message);
    if (status < 200 || status > 299) {
        return std::unexpected(
            fmt::format("SSE connection returned status: {}", http::status_text(status)));
    }
    return std::unexpected("the stream ended before a status");
}

}  // namespace veydra::detector

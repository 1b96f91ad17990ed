// What the status stream has been doing, for a problem report: its phase and since when, the
// last status the box sent and when, the latest errors, and the network names the box
// reported. Kept apart from DetectorState, whose status goes with the connection, so that a
// report made while the box is away still shows what it last said and why the stream broke.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state.hpp"

namespace veydra::detector {

using WallClock = std::chrono::system_clock;

class StreamRecord {
  public:
    enum class Phase {
        not_started,  // no attempt yet
        connecting,   // an attempt is under way
        open,         // the box answered and the stream is read
        waiting,      // between attempts
    };

    struct Error {
        WallClock::time_point at;
        std::string text;

        bool operator==(const Error&) const = default;
    };

    struct Snapshot {
        Phase phase = Phase::not_started;
        WallClock::time_point since{};
        std::optional<BoxStatus> last_status;
        WallClock::time_point last_status_at{};
        std::vector<Error> errors;       // oldest first
        std::vector<std::string> ssids;  // each network name once, in the order first seen
    };

    static constexpr std::size_t kept_errors = 5;
    static constexpr std::size_t kept_ssids = 16;

    explicit StreamRecord(std::function<WallClock::time_point()> now = WallClock::now)
        : now_(std::move(now)) {}

    void enter(Phase phase);
    void status(const BoxStatus& status);
    void error(std::string text);

    Snapshot snapshot() const;

  private:
    std::function<WallClock::time_point()> now_;
    mutable std::mutex mutex_;
    Snapshot state_;
    std::deque<Error> errors_;
    std::deque<std::string> ssids_;
};

std::string_view phase_name(StreamRecord::Phase phase);

}  // namespace veydra::detector

/*
 * Keeps a short, bounded history of the status stream that several threads may write and read.
 * Writers update the phase, the last status, the errors and the network names under one mutex, and
 * snapshot() copies all of it under the same mutex, so a reader sees one consistent moment.
 * Writers read the clock before taking the lock, so a clock passed to the constructor never runs
 * while it is held.
 */
#include "stream_record.hpp"

#include <algorithm>

namespace veydra::detector {

void StreamRecord::enter(Phase phase) {
    const auto now = now_();
    const std::scoped_lock lock(mutex_);
    // Entering the current phase again keeps `since`, which marks when the phase began.
    if (state_.phase == phase) return;
    state_.phase = phase;
    state_.since = now;
}

void StreamRecord::status(const BoxStatus& status) {
    const auto now = now_();
    const std::scoped_lock lock(mutex_);
    state_.last_status = status;
    state_.last_status_at = now;
    // A known name keeps its place. One dropped as the oldest of 16 counts as new if it returns.
    if (status.wifi_ssid.empty() || std::ranges::find(ssids_, status.wifi_ssid) != ssids_.end()) {
        return;
    }
    if (ssids_.size() == kept_ssids) ssids_.pop_front();
    ssids_.push_back(status.wifi_ssid);
}

void StreamRecord::error(std::string text) {
    const auto now = now_();
    const std::scoped_lock lock(mutex_);
    // A sixth error pushes out the first.
    if (errors_.size() == kept_errors) errors_.pop_front();
    errors_.push_back({now, std::move(text)});
}

StreamRecord::Snapshot StreamRecord::snapshot() const {
    const std::scoped_lock lock(mutex_);
    auto copy = state_;
    // The lists inside `state_` stay empty; they are filled only in the copy.
    copy.errors.assign(errors_.begin(), errors_.end());
    copy.ssids.assign(ssids_.begin(), ssids_.end());
    return copy;
}

std::string_view phase_name(StreamRecord::Phase phase) {
    switch (phase) {
        case StreamRecord::Phase::not_started:
            return "not started";
        case StreamRecord::Phase::connecting:
            return "connecting";
        case StreamRecord::Phase::open:
            return "open";
        case StreamRecord::Phase::waiting:
            return "waiting to reconnect";
    }
    // Reached only by a value outside the enumeration.
    return "unknown";
}

}  // namespace veydra::detector

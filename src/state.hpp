// The box's status record and the one shared record of the link to the box.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace veydra {

// What the box reports in every "status" event. Members are written in this order.
struct BoxStatus {
    std::uint8_t tor_bootstrap = 0;
    bool wifi_connected = false;
    std::string wifi_ssid;
    std::uint8_t bridges_count = 0;
    bool noise_active = false;
    bool jitter_active = false;
    std::string led_color;
    std::uint64_t uptime_seconds = 0;
    bool setup_done = false;
    bool paused = false;
    std::string local_ip;
    bool pi_update_available = false;
    std::optional<std::string> pi_update_version;

    bool operator==(const BoxStatus&) const = default;
};

// Reads one JSON object holding a status; the error names the offending member.
std::expected<BoxStatus, std::string> read_box_status(std::string_view json_text);

// The status as a JSON object, members in declaration order.
nlohmann::ordered_json to_json(const BoxStatus& status);
// The same, written compactly.
std::string write_box_status(const BoxStatus& status);

// `tor_bootstrap`: a non-negative integer (low eight bits kept) or a text such as "45%".
std::expected<std::uint8_t, std::string> deserialize_bootstrap(const nlohmann::json& value);
// `bridges_count`: a non-negative integer (low eight bits kept).
std::expected<std::uint8_t, std::string> deserialize_count(const nlohmann::json& value);

// Whether the box protects the traffic: not paused, and Tor bootstrapped (100 or more, as the
// box may count past it). The tray, the dashboard's badge and its new-identity button all say
// this one thing; the page's copy is ui/src/protection.ts, both held to the cases in
// tests/unit/protection-cases.json.
bool is_protected(const BoxStatus& status);

// What the tray shows of the box; the numbers are the codes the tray takes.
enum class TrayState : std::uint8_t { disconnected = 0, starting = 1, protected_ = 2, paused = 3 };

// The tray's state for a status: paused first, then protected or starting.
TrayState tray_state_for(const BoxStatus& status);
// The same, starting while no status is known.
TrayState tray_state_for(const std::optional<BoxStatus>& status);

struct DetectorState {
    std::optional<BoxStatus> last_status;
    bool connected = false;
};

// The process's one DetectorState behind a reader-writer lock. The lock is held only for
// the duration of the function given to read() or write(); never wait on the network there.
class SharedDetectorState {
  public:
    template <class F>
    auto read(F&& f) const {
        const std::shared_lock lock(mutex_);
        return std::forward<F>(f)(static_cast<const DetectorState&>(state_));
    }

    template <class F>
    auto write(F&& f) {
        const std::unique_lock lock(mutex_);
        return std::forward<F>(f)(state_);
    }

  private:
    mutable std::shared_mutex mutex_;
    DetectorState state_;
};

using DetectorStateRef = std::shared_ptr<SharedDetectorState>;

}  // namespace veydra

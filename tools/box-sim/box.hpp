// The simulated box: its live status, what its endpoints change, the faults it was told to
// show and the status streams it serves. Thread-safe; every member takes the box's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "faults.hpp"
#include "json_fields.hpp"

namespace veydra::boxsim {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Timings {
    milliseconds interval{1000};   // between two status events on a stream
    milliseconds bootstrap{5000};  // Tor's climb from 0 to 100 %
    milliseconds wifi_join{3000};  // from the WiFi request to the joined network
    milliseconds scan{1500};       // a WiFi scan
    milliseconds reboot{5000};     // the box is away after a reboot or an update
};

struct BoxSettings {
    Timings timings;
    bool set_up = false;  // start as a box whose first setup is done
    std::string wifi_fail_password = "wrong-password";
    std::string version = "1.4.2";
    std::optional<std::string> update_version;  // an update the box offers
};

// The box's status record, members in the order they are written.
struct BoxStatus {
    std::uint8_t tor_bootstrap = 0;
    bool wifi_connected = false;
    std::string wifi_ssid;
    std::uint8_t bridges_count = 0;
    bool noise_active = true;
    bool jitter_active = true;
    std::string led_color = "green";
    std::uint64_t uptime_seconds = 0;
    bool setup_done = false;
    bool paused = false;
    std::string local_ip;
    bool pi_update_available = false;
    std::optional<std::string> pi_update_version;
};

Json to_json(const BoxStatus& status);

// Sets the members named in `patch`; unknown names and wrong types leave `status` unchanged.
std::expected<void, std::string> patch_status(BoxStatus& status, const Json& patch);

// A refusal the box answers with: status code and the {"error", "message"} body.
struct BoxError {
    int status;
    std::string code;
    std::string message;
};

struct StreamOptions {
    bool statuses = true;            // send status events on their own
    std::optional<int> close_after;  // end each stream cleanly after this many status events
    bool stamp = false;  // wifi_ssid carries the time the event is sent, for latency benchmarks
};

// One open status stream, as the box keeps it.
struct StreamSlot {
    std::deque<RawWrite> pending;
    bool dropped = false;
};

// What a stream does next.
struct StreamStep {
    enum class Kind { drop, close, raw, status };
    Kind kind;
    RawWrite raw;
    BoxStatus status;
};

class Box {
  public:
    explicit Box(BoxSettings settings);

    const Timings& timings() const { return settings_.timings; }

    // The box's own behaviour.
    bool is_down();  // away for a reboot or an update
    void set_paused(bool paused);
    void join_wifi(const std::string& ssid, const std::string& password);
    void set_bridges(std::uint8_t count);
    std::expected<void, BoxError> finish_setup(std::int64_t tier, bool has_account);
    void new_identity();
    void reboot();
    std::expected<void, BoxError> apply_update();
    Json update_check();
    Json update_status();
    Json logs();

    // Fault injection and inspection.
    Json describe();
    std::expected<BoxStatus, std::string> set_status_fields(const Json& patch);
    void set_fault(PathFaultRequest request);
    std::optional<PathFault> take_fault(const std::string& path);  // counts one use
    StreamOptions stream_options();
    void set_stream_options(StreamOptions options);
    void clear_faults();
    std::size_t send_raw(const RawWrite& write);  // to every open stream; returns their number
    std::size_t drop_streams();

    // Status streams.
    std::shared_ptr<StreamSlot> open_stream();
    void close_stream(const std::shared_ptr<StreamSlot>& slot);
    // Waits until the stream has something to do; `status_due` is when its next status is due.
    StreamStep next_stream_step(StreamSlot& slot, Clock::time_point status_due, int events_sent);

    // Ends every stream; called once at shutdown.
    void stop();

  private:
    struct WifiJoin {
        std::string ssid;
        bool succeeds;
        Clock::time_point due;
    };

    // Brings the time-driven parts of the status up to `now`. Callers hold `mutex_`.
    void refresh(Clock::time_point now);
    void note(const std::string& text);
    std::size_t drop_streams_locked();
    void reboot_locked(Clock::time_point now);

    const BoxSettings settings_;
    std::mutex mutex_;
    std::condition_variable changed_;
    BoxStatus status_;
    std::string version_;
    bool update_installed_ = false;
    Clock::time_point booted_at_;
    std::optional<Clock::time_point> climb_started_;  // Tor is bootstrapping
    std::optional<Clock::time_point> down_until_;
    std::optional<WifiJoin> wifi_join_;
    std::deque<std::string> log_;
    std::map<std::string, PathFault, std::less<>> faults_;
    StreamOptions stream_options_;
    std::vector<std::shared_ptr<StreamSlot>> streams_;
    bool stopping_ = false;
};

}  // namespace veydra::boxsim

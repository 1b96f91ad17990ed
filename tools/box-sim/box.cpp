/*
 * Keeps the state of a simulated box: its status record, log, path faults and open event streams,
 * all guarded by one mutex. No thread drives the simulation; methods such as reboot() and
 * join_wifi() store a due time, and refresh() catches up with the clock when a later call needs
 * current state. Each stream takes its next action from next_stream_step(), which sleeps on
 * changed_ until something is due or another method notifies it. The status record is turned into
 * JSON and patched from JSON through one table of member pointers.
 */
#include "box.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "log.hpp"

namespace veydra::boxsim {
namespace {

using Member = std::variant<bool BoxStatus::*, std::string BoxStatus::*, std::uint8_t BoxStatus::*,
                            std::uint64_t BoxStatus::*, std::optional<std::string> BoxStatus::*>;

// Ties a JSON name to a member of BoxStatus. The variant alternative carries the member's type,
// which picks the conversion in both directions, so a new status field of a listed type needs only
// a row in kFields.
struct Field {
    std::string_view name;
    Member member;
};

// The record's members in the order they are written.
constexpr std::array kFields{
    Field{"tor_bootstrap", &BoxStatus::tor_bootstrap},
    Field{"wifi_connected", &BoxStatus::wifi_connected},
    Field{"wifi_ssid", &BoxStatus::wifi_ssid},
    Field{"bridges_count", &BoxStatus::bridges_count},
    Field{"noise_active", &BoxStatus::noise_active},
    Field{"jitter_active", &BoxStatus::jitter_active},
    Field{"led_color", &BoxStatus::led_color},
    Field{"uptime_seconds", &BoxStatus::uptime_seconds},
    Field{"setup_done", &BoxStatus::setup_done},
    Field{"paused", &BoxStatus::paused},
    Field{"local_ip", &BoxStatus::local_ip},
    Field{"pi_update_available", &BoxStatus::pi_update_available},
    Field{"pi_update_version", &BoxStatus::pi_update_version},
};

// Upper bound of log_; note() drops the oldest line beyond it.
constexpr std::size_t kLogLines = 200;
constexpr std::string_view kUplinkAddress = "192.168.1.57";
constexpr std::string_view kChangelog =
    "Tor 0.4.8 with faster bootstrap\nWiFi reconnects after an uplink loss\nStability fixes";

// Chosen over the template below for optional texts, so that an absent one is written as null.
Json json_value(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

template <class T>
Json json_value(const T& value) {
    return Json(value);
}

// Reads one member of `patch` into the field it names.
struct FieldReader {
    // Held by reference, like status, so a reader must not outlive the patch_status() step that
    // builds it.
    const Json& patch;
    std::string_view name;
    BoxStatus& status;

    std::expected<void, std::string> operator()(bool BoxStatus::*member) const {
        return assign(member, flag_member(patch, name));
    }
    std::expected<void, std::string> operator()(std::string BoxStatus::*member) const {
        return assign(member, text_member(patch, name));
    }
    // Serves the unsigned integer fields; bool and text take the non-template overloads above. The
    // upper limit is the largest value that both the field and the std::int64_t bound can hold:
    // 255 for a std::uint8_t, and 9223372036854775807 for a std::uint64_t, whose own maximum would
    // not fit the bound.
    template <class Int>
    std::expected<void, std::string> operator()(Int BoxStatus::*member) const {
        constexpr auto max = std::min<std::uint64_t>(std::numeric_limits<Int>::max(),
                                                     std::numeric_limits<std::int64_t>::max());
        return assign(member, integer_member(patch, name, 0, static_cast<std::int64_t>(max)));
    }
    std::expected<void, std::string> operator()(
        std::optional<std::string> BoxStatus::*member) const {
        // Null is a legal value here and clears the text. It has to be handled before assign(),
        // which rejects null for the other kinds of field.
        if (patch.at(name).is_null()) {
            (status.*member).reset();
            return {};
        }
        return assign(member, text_member(patch, name));
    }

    // The value has two layers: an error in the outer one means the member could not be read, and
    // an empty inner one means it was null. The cast to T relies on the range limits passed to
    // integer_member().
    template <class T, class V>
    std::expected<void, std::string> assign(
        T BoxStatus::*member, const std::expected<std::optional<V>, std::string>& value) const {
        if (!value) return std::unexpected(value.error());
        if (!*value) return std::unexpected("\"" + std::string(name) + "\" must not be null");
        status.*member = static_cast<T>(**value);
        return {};
    }
};

// "t" and the wall-clock time in microseconds since the epoch: a reader on the same machine
// tells from it how long the event took to reach it.
std::string send_stamp() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return "t" + std::to_string(
                     std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

}  // namespace

Json to_json(const BoxStatus& status) {
    Json json = Json::object();
    for (const Field& field : kFields) {
        // The generic lambda is instantiated once per member type, and json_value() is picked by
        // overload from that type.
        std::visit([&](auto member) { json[std::string(field.name)] = json_value(status.*member); },
                   field.member);
    }
    return json;
}

// All or nothing: fields are read into a copy that replaces `status` only after the last one
// succeeded. With {"paused":true,"foo":1} the unknown "foo" makes the call fail, and `paused`
// keeps its old value. An empty object succeeds and changes nothing.
std::expected<void, std::string> patch_status(BoxStatus& status, const Json& patch) {
    if (!patch.is_object()) return std::unexpected("the status fields must be a JSON object");
    BoxStatus patched = status;
    for (const auto& [name, value] : patch.items()) {
        const auto field = std::ranges::find(kFields, std::string_view(name), &Field::name);
        if (field == kFields.end()) return std::unexpected("unknown status field \"" + name + "\"");
        auto read = std::visit(FieldReader{patch, field->name, patched}, field->member);
        if (!read) return read;
    }
    status = std::move(patched);
    return {};
}

// version_ is read from settings_ and not from the parameter, which has been moved from by then.
// This needs settings_ to be declared before version_ in the class, as members are initialised in
// declaration order.
Box::Box(BoxSettings settings)
    : settings_(std::move(settings)), version_(settings_.version), booted_at_(Clock::now()) {
    status_.setup_done = settings_.set_up;
    if (settings_.set_up) {
        status_.wifi_connected = true;
        status_.wifi_ssid = "HomeNet";
        status_.local_ip = kUplinkAddress;
        status_.bridges_count = 2;
    }
    status_.pi_update_available = settings_.update_version.has_value();
    status_.pi_update_version = settings_.update_version;
    // Starts the Tor climb that refresh() turns into a percentage.
    climb_started_ = booted_at_;
    note(std::string("box started (") + (settings_.set_up ? "set up" : "not set up yet") +
         "), Tor bootstrapping");
}

// Applies everything that fell due up to `now`. The caller holds mutex_. The end of a reboot comes
// first, because the climb and the uptime below count from the new boot time.
void Box::refresh(Clock::time_point now) {
    if (down_until_ && now >= *down_until_) {
        // The boot time is when the box was due back, not when someone asked: due at second 10 and
        // refreshed at second 13, it already shows an uptime of 3 seconds.
        booted_at_ = *down_until_;
        climb_started_ = booted_at_;
        status_.tor_bootstrap = 0;
        down_until_.reset();
        note("box started again, Tor bootstrapping");
    }
    if (wifi_join_ && now >= wifi_join_->due) {
        if (wifi_join_->succeeds) {
            status_.wifi_connected = true;
            status_.wifi_ssid = wifi_join_->ssid;
            status_.local_ip = kUplinkAddress;
            note("wifi: joined \"" + wifi_join_->ssid + "\"");
        } else {
            note("wifi: could not join \"" + wifi_join_->ssid + "\": authentication failed");
        }
        // Clearing the join makes its outcome apply, and be logged, only once.
        wifi_join_.reset();
    }
    if (climb_started_ && !down_until_) {
        // Elapsed time as a share of the configured bootstrap time, both in milliseconds: 5000 of
        // 20000 gives 25. A total of zero or less means bootstrapped at once and also avoids the
        // division by zero.
        const auto total = settings_.timings.bootstrap.count();
        const auto elapsed =
            std::chrono::duration_cast<milliseconds>(now - *climb_started_).count();
        const auto percent = total <= 0 ? 100 : std::min<long long>(100, elapsed * 100 / total);
        status_.tor_bootstrap = static_cast<std::uint8_t>(percent);
        // Once the climb has ended, refresh() leaves tor_bootstrap alone until the next restart,
        // and the log line is written once.
        if (percent >= 100) {
            climb_started_.reset();
            note("tor: bootstrapped 100%");
        }
    }
    // While the box is down, the uptime stays at its last value.
    if (!down_until_) {
        status_.uptime_seconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - booted_at_).count());
    }
}

// Called with mutex_ held, except in the constructor. One line is added per call, so dropping one
// is enough to keep the bound.
void Box::note(const std::string& text) {
    log_.push_back(utc_timestamp() + " " + text);
    if (log_.size() > kLogLines) log_.pop_front();
    log_line("box: " + text);
}

bool Box::is_down() {
    const std::lock_guard lock(mutex_);
    // Without this, a reboot whose time has passed would still count as down.
    refresh(Clock::now());
    return down_until_.has_value();
}

void Box::set_paused(bool paused) {
    const std::lock_guard lock(mutex_);
    status_.paused = paused;
    note(paused ? "protection paused" : "protection resumed");
    changed_.notify_all();
}

// Only records the attempt; the password decides the outcome now, and refresh() applies it once
// the join time has passed. Until then the status shows the old network, and a failed join leaves
// it unchanged. A second call before that replaces the first, which then never completes.
void Box::join_wifi(const std::string& ssid, const std::string& password) {
    const std::lock_guard lock(mutex_);
    wifi_join_ = WifiJoin{.ssid = ssid,
                          .succeeds = password != settings_.wifi_fail_password,
                          .due = Clock::now() + settings_.timings.wifi_join};
    note("wifi: joining \"" + ssid + "\"");
}

void Box::set_bridges(std::uint8_t count) {
    const std::lock_guard lock(mutex_);
    status_.bridges_count = count;
    note(count == 0 ? "bridges: none, direct Tor connection"
                    : "bridges: " + std::to_string(count) + " bridge line(s) configured");
}

// Only setup_done changes; the tier and the account go no further than the log. A second call is
// refused with 409 as long as setup_done is set.
std::expected<void, BoxError> Box::finish_setup(std::int64_t tier, bool has_account) {
    const std::lock_guard lock(mutex_);
    if (status_.setup_done) {
        return std::unexpected(
            BoxError{409, "already_configured", "Box is already configured. Factory reset first."});
    }
    status_.setup_done = true;
    note("setup done: tier " + std::to_string(tier) +
         (has_account ? ", with an account" : ", without account"));
    return {};
}

void Box::new_identity() {
    const std::lock_guard lock(mutex_);
    note("tor: new identity, new circuits for new connections");
}

// The caller holds mutex_. The climb is stopped here and started again by refresh() when
// down_until_ has passed, so tor_bootstrap stays 0 in between. Open streams are told to drop.
void Box::reboot_locked(Clock::time_point now) {
    down_until_ = now + settings_.timings.reboot;
    climb_started_.reset();
    status_.tor_bootstrap = 0;
    drop_streams_locked();
}

void Box::reboot() {
    const std::lock_guard lock(mutex_);
    note("rebooting");
    reboot_locked(Clock::now());
}

std::expected<void, BoxError> Box::apply_update() {
    const std::lock_guard lock(mutex_);
    if (!status_.pi_update_available) {
        return std::unexpected(BoxError{409, "no_update", "No update available."});
    }
    // Has to come before the reset of pi_update_version below. If an update is flagged without a
    // version, which a hand-made patch can bring about, the current version is kept.
    version_ = status_.pi_update_version.value_or(version_);
    status_.pi_update_available = false;
    status_.pi_update_version.reset();
    update_installed_ = true;
    note("update: installing version " + version_ + ", rebooting");
    reboot_locked(Clock::now());
    return {};
}

// With no update available, the installed version is reported together with an empty changelog.
Json Box::update_check() {
    const std::lock_guard lock(mutex_);
    const bool available = status_.pi_update_available;
    return Json{{"available", available},
                {"version", available ? status_.pi_update_version.value_or(version_) : version_},
                {"changelog", available ? kChangelog : ""}};
}

Json Box::update_status() {
    const std::lock_guard lock(mutex_);
    return Json{{"state", update_installed_ ? "installed" : "idle"}, {"current_version", version_}};
}

Json Box::logs() {
    const std::lock_guard lock(mutex_);
    // Brings in the log lines of events that fell due since the last call.
    refresh(Clock::now());
    return Json(log_);
}

Json Box::describe() {
    const std::lock_guard lock(mutex_);
    refresh(Clock::now());
    Json faults = Json::array();
    for (const auto& [path, fault] : faults_) faults.push_back(path);
    return Json{{"status", to_json(status_)},
                {"down", down_until_.has_value()},
                {"streams", streams_.size()},
                {"statuses", stream_options_.statuses},
                {"close_after",
                 stream_options_.close_after ? Json(*stream_options_.close_after) : Json(nullptr)},
                {"stamp", stream_options_.stamp},
                {"faults", faults}};
}

std::expected<BoxStatus, std::string> Box::set_status_fields(const Json& patch) {
    const std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Events already due are applied before the patch; otherwise the next refresh would apply them
    // on top of the values set by hand.
    refresh(now);
    if (auto patched = patch_status(status_, patch); !patched) {
        return std::unexpected(patched.error());
    }
    // A value set by hand stays until the box changes it itself.
    if (patch.contains("tor_bootstrap")) climb_started_.reset();
    // refresh() derives the uptime from booted_at_, so the boot time has to move or the new value
    // would be lost. Setting 3600 puts the boot an hour back, and ten seconds later the uptime
    // reads 3610.
    if (patch.contains("uptime_seconds")) {
        booted_at_ = now - std::chrono::seconds(status_.uptime_seconds);
    }
    note("status set by hand: " + patch.dump());
    changed_.notify_all();
    return status_;
}

// A new fault for the same path replaces the old one together with its remaining count.
void Box::set_fault(PathFaultRequest request) {
    const std::lock_guard lock(mutex_);
    faults_.insert_or_assign(std::move(request.path), std::move(request.fault));
}

std::optional<PathFault> Box::take_fault(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const auto it = faults_.find(path);
    if (it == faults_.end()) return std::nullopt;
    // Copied before the count goes down, as the entry may be erased on the next line. With `times`
    // at 2, the first call leaves 1 and the second removes the fault; without `times` it stays
    // until it is replaced or cleared.
    PathFault fault = it->second;
    if (it->second.times && --*it->second.times == 0) faults_.erase(it);
    return fault;
}

StreamOptions Box::stream_options() {
    const std::lock_guard lock(mutex_);
    return stream_options_;
}

void Box::set_stream_options(StreamOptions options) {
    const std::lock_guard lock(mutex_);
    stream_options_ = options;
    // Needed because a stream that waits with statuses turned off has no timeout and would not see
    // the new options.
    changed_.notify_all();
}

void Box::clear_faults() {
    const std::lock_guard lock(mutex_);
    faults_.clear();
    stream_options_ = {};
    changed_.notify_all();
}

// Queues a copy for each registered stream; the streams pick it up in next_stream_step(). The
// count returned is that of streams queued to, not of writes that went out.
std::size_t Box::send_raw(const RawWrite& write) {
    const std::lock_guard lock(mutex_);
    for (const auto& slot : streams_) slot->pending.push_back(write);
    changed_.notify_all();
    return streams_.size();
}

// Only marks the slots. They stay in streams_, and in the count, until close_stream() is called
// for them. The caller holds mutex_.
std::size_t Box::drop_streams_locked() {
    for (const auto& slot : streams_) slot->dropped = true;
    changed_.notify_all();
    return streams_.size();
}

std::size_t Box::drop_streams() {
    const std::lock_guard lock(mutex_);
    return drop_streams_locked();
}

// The list and the caller share ownership of the slot, so it outlives its removal from the list
// for as long as the caller uses it. Each slot needs a matching close_stream().
std::shared_ptr<StreamSlot> Box::open_stream() {
    const std::lock_guard lock(mutex_);
    return streams_.emplace_back(std::make_shared<StreamSlot>());
}

void Box::close_stream(const std::shared_ptr<StreamSlot>& slot) {
    const std::lock_guard lock(mutex_);
    std::erase(streams_, slot);
}

// Blocks until there is something to do. The caller keeps the due time and the event count; the
// order of the checks sets the priority: drop, close, raw write, status. With close_after at 3 and
// three events sent, the stream closes even if raw writes are still queued.
StreamStep Box::next_stream_step(StreamSlot& slot, Clock::time_point status_due, int events_sent) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_ || slot.dropped)
            return {.kind = StreamStep::Kind::drop, .raw = {}, .status = {}};
        if (stream_options_.close_after && events_sent >= *stream_options_.close_after) {
            return {.kind = StreamStep::Kind::close, .raw = {}, .status = {}};
        }
        if (!slot.pending.empty()) {
            StreamStep step{.kind = StreamStep::Kind::raw,
                            .raw = std::move(slot.pending.front()),
                            .status = {}};
            slot.pending.pop_front();
            return step;
        }
        const auto now = Clock::now();
        if (stream_options_.statuses && now >= status_due) {
            refresh(now);
            StreamStep step{.kind = StreamStep::Kind::status, .raw = {}, .status = status_};
            // Overwrites the network name in the outgoing copy only; status_ keeps the real one.
            // The stamp is taken last so that it is close to the sending.
            if (stream_options_.stamp) step.status.wifi_ssid = send_stamp();
            return step;
        }
        // A wake-up proves nothing by itself, so the loop checks everything again. A change such
        // as set_paused() wakes the stream early, but the status still goes out only at
        // status_due.
        if (stream_options_.statuses) {
            changed_.wait_until(lock, status_due);
        } else {
            changed_.wait(lock);
        }
    }
}

// From here on each call of next_stream_step() returns drop, including those now waiting.
void Box::stop() {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

}  // namespace veydra::boxsim

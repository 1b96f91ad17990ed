// Events from the back end to the page: named, with a JSON payload, broadcast to every
// subscription of that name.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "bridge/registry.hpp"

namespace veydra::bridge {

// Letters, digits, "-", "/", ":" and "_"; at least one character.
bool is_valid_event_name(std::string_view name);

class EventHub {
  public:
    // Hands one event to the page for one subscription. Called on the emitting thread, in
    // emission order, never under the hub's lock; it must only queue the work.
    using Deliver = std::function<void(std::string_view event, std::uint64_t subscription,
                                       const std::string& payload)>;

    explicit EventHub(Deliver deliver);

    std::expected<std::uint64_t, std::string> listen(std::string_view event);
    void unlisten(std::uint64_t subscription);

    // Serialises the payload and delivers it to every subscription of the name. An invalid
    // name is an error and nothing is sent. An event nobody listens to is dropped.
    std::expected<void, std::string> emit(std::string_view event, const Value& payload) const;

  private:
    Deliver deliver_;
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::string> subscriptions_;
};

// The "events.listen" and "events.unlisten" operations for the page.
void add_event_operations(Registry& registry, EventHub& hub);

}  // namespace veydra::bridge

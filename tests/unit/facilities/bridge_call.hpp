// A facility's operations called as the page calls them: through a bridge registry, the reply
// awaited on the main loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/registry.hpp"
#include "config.hpp"
#include "json_text.hpp"
#include "support/main_loop.hpp"

namespace veydra::test {

// A reply as text, to compare and print: the JSON value, or "error: " and the failure's text.
inline std::string outcome(const bridge::Reply& reply) {
    return reply ? compact_json(*reply) : "error: " + reply.error().text;
}

// Dispatches one request and runs the main loop until its reply arrives.
inline std::string call(const bridge::Registry& registry, std::string_view name,
                        const nlohmann::json& args = nlohmann::json::object()) {
    struct Slot {
        std::mutex mutex;
        std::optional<bridge::Reply> reply;
    };
    const auto slot = std::make_shared<Slot>();
    registry.dispatch(name, args, [slot](bridge::Reply reply) {
        const std::lock_guard lock(slot->mutex);
        slot->reply = std::move(reply);
    });
    const bool answered = iterate_until([&] {
        const std::lock_guard lock(slot->mutex);
        return slot->reply.has_value();
    });
    if (!answered) return "no reply";
    const std::lock_guard lock(slot->mutex);
    return outcome(*slot->reply);
}

// A registry that runs each reply where it is made.
inline bridge::Registry make_registry() {
    return bridge::Registry([](std::function<void()> task) { task(); });
}

}  // namespace veydra::test

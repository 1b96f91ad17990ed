/*
 * Keeps the page's subscriptions and passes each emitted event to those with exactly the same
 * name. The page gets an id from the listen operation and gives it back to the unlisten operation.
 * The mutex guards the subscriptions and the id counter, so listening, unlistening and emitting
 * may happen on different threads.
 */
#include "bridge/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "bridge/contract.hpp"
#include "json_text.hpp"

namespace veydra::bridge {

bool is_valid_event_name(std::string_view name) {
    // Taking the byte as unsigned char matters: std::isalnum is undefined for the negative values
    // a plain char can hold.
    const auto allowed = [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    };
    return !name.empty() && std::ranges::all_of(name, allowed);
}

namespace {

std::string invalid_name(std::string_view name) {
    return fmt::format("invalid event name `{}`: only letters, digits, '-', '/', ':' and '_'",
                       name);
}

}  // namespace

EventHub::EventHub(Deliver deliver) : deliver_(std::move(deliver)) {}

std::expected<std::uint64_t, std::string> EventHub::listen(std::string_view event) {
    if (!is_valid_event_name(event)) return std::unexpected(invalid_name(event));
    const std::scoped_lock lock(mutex_);
    // Ids count up from 1 and are not handed out again, so a late unlisten cannot remove a newer
    // subscription. Listening twice to one name gives two ids, and each receives the event.
    const auto id = next_id_++;
    subscriptions_.emplace(id, std::string(event));
    return id;
}

void EventHub::unlisten(std::uint64_t subscription) {
    const std::scoped_lock lock(mutex_);
    subscriptions_.erase(subscription);
}

std::expected<void, std::string> EventHub::emit(std::string_view event,
                                                const Value& payload) const {
    if (!is_valid_event_name(event)) return std::unexpected(invalid_name(event));
    // The matching ids are copied out so that the lock is released before deliver_ runs. A
    // subscription removed in between can therefore still be sent this event.
    std::vector<std::uint64_t> targets;
    {
        const std::scoped_lock lock(mutex_);
        for (const auto& [id, name] : subscriptions_) {
            if (name == event) targets.push_back(id);
        }
    }
    // Returning early spares serialising a payload that has no listener; otherwise one text serves
    // all targets.
    if (targets.empty()) return {};
    const auto text = compact_json(payload);
    for (const auto id : targets) deliver_(event, id, text);
    return {};
}

namespace {

// The result points into `args` and must not outlive it. A member that is present but null still
// gives a non-null pointer.
const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    const auto found = args.find(key);
    return found == args.end() ? nullptr : &*found;
}

}  // namespace

void add_event_operations(Registry& registry, EventHub& hub) {
    // Both handlers hold the hub by reference, so it must outlive every call made through the
    // registry.
    registry.add_operation(contract::operation::events_listen, contract::error::invalid_arguments,
                           [&hub](const nlohmann::json& args, OperationResponder respond) {
                               const auto* event = member(args, "event");
                               if (!event || !event->is_string()) {
                                   respond(std::unexpected("events.listen needs the `event` name"));
                                   return;
                               }
                               auto id = hub.listen(event->get<std::string>());
                               respond(id ? OperationReply(Value(*id))
                                          : OperationReply(std::unexpected(std::move(id.error()))));
                           });
    registry.add_operation(
        contract::operation::events_unlisten, contract::error::invalid_arguments,
        [&hub](const nlohmann::json& args, OperationResponder respond) {
            const auto* id = member(args, "id");
            if (!id || !id->is_number_unsigned()) {
                respond(std::unexpected("events.unlisten needs the subscription `id`"));
                return;
            }
            // Erasing an id that is unknown or already removed does nothing, and the page still
            // gets a success reply.
            hub.unlisten(id->get<std::uint64_t>());
            respond(Value());
        });
}

}  // namespace veydra::bridge

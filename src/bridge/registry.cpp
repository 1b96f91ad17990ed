#include "bridge/registry.hpp"

#include <fmt/format.h>

#include <exception>

#include "bridge/permissions.hpp"
#include "json_text.hpp"

namespace veydra::bridge {
namespace {

// A handler must answer with a value or an error text; anything it throws becomes the
// latter, so the page never waits on a reply that will not come.
Reply run_guarded(const std::function<Reply()>& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        return std::unexpected(error.what());
    } catch (...) {
        return std::unexpected("command failed");
    }
}

}  // namespace

EncodedReply encode_reply(const Reply& reply) {
    if (reply) return {true, compact_json(*reply)};
    return {false, compact_json(Value(reply.error()))};
}

Registry::Registry(Spawner spawn, std::span<const std::string_view> permitted)
    : spawn_(std::move(spawn)), permitted_(permitted) {}

void Registry::add_command(const CommandSpec& spec, CommandHandler handler) {
    commands_.insert_or_assign(std::string(spec.name), Command{spec, std::move(handler)});
}

void Registry::add_operation(std::string_view name, OperationHandler handler) {
    operations_.insert_or_assign(std::string(name), std::move(handler));
}

void Registry::dispatch(std::string_view name, const nlohmann::json& args,
                        Responder respond) const {
    if (const auto command = commands_.find(name); command != commands_.end()) {
        run_command(command->second, args, std::move(respond));
        return;
    }
    if (is_operation_name(name)) {
        if (!is_permitted(permitted_, name)) {
            respond(std::unexpected(fmt::format("Command {} not allowed by ACL", name)));
            return;
        }
        if (const auto operation = operations_.find(name); operation != operations_.end()) {
            try {
                operation->second(args, respond);
            } catch (const std::exception& error) {
                respond(std::unexpected(error.what()));
            }
            return;
        }
    }
    respond(std::unexpected(fmt::format("Command {} not found", name)));
}

void Registry::run_command(const Command& command, const nlohmann::json& args,
                           Responder respond) const {
    auto decoded = decode_arguments(command.spec.name, command.spec.args, args);
    if (!decoded) {
        respond(std::unexpected(std::move(decoded.error())));
        return;
    }
    auto task = [handler = command.handler, arguments = std::move(*decoded),
                 respond = std::move(respond)] {
        respond(run_guarded([&] { return handler(arguments); }));
    };
    if (command.spec.answered == Answered::at_once) {
        task();
    } else {
        spawn_(std::move(task));
    }
}

}  // namespace veydra::bridge

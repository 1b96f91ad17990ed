/*
 * Routes a call by name to a command or a facility operation and turns the outcome into a reply. A
 * command's arguments are decoded against its schema first, and its handler returns the result,
 * either on the calling thread or in a spawned task. An operation gets the raw JSON and answers
 * through a responder instead. Adding and dispatching take no lock here, so handlers must be
 * registered before calls can arrive on other threads.
 */
#include "bridge/registry.hpp"

#include <fmt/format.h>

#include <exception>

#include "json_text.hpp"

namespace veydra::bridge {
namespace {

namespace error = contract::error;

Reply fail(ErrorCode code, std::string text) {
    return std::unexpected(Failure{.code = code, .text = std::move(text)});
}

// A handler must answer with a value or a failure; anything it throws becomes the latter, so
// the page never waits on a reply that will not come.
Reply run_guarded(const std::function<Reply()>& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        return fail(error::internal, error.what());
    } catch (...) {
        // What was thrown is not a std::exception, so it has no message to pass on.
        return fail(error::internal, "command failed");
    }
}

}  // namespace

EncodedReply encode_reply(const Reply& reply) {
    if (reply) return {true, compact_json(*reply)};
    return {false, compact_json(to_json(reply.error()))};
}

Registry::Registry(Spawner spawn) : spawn_(std::move(spawn)) {}

void Registry::add_command(const CommandSpec& spec, CommandHandler handler) {
    // Registering a name again replaces the earlier handler.
    commands_.insert_or_assign(std::string(spec.name), Command{spec, std::move(handler)});
}

void Registry::add_operation(contract::OperationName name, ErrorCode failures,
                             OperationHandler handler) {
    operations_.insert_or_assign(std::string(name.name()), Operation{failures, std::move(handler)});
}

void Registry::dispatch(std::string_view name, const nlohmann::json& args,
                        Responder respond) const {
    // Commands are looked up first, so a command would hide an operation of the same name.
    if (const auto command = commands_.find(name); command != commands_.end()) {
        run_command(command->second, args, std::move(respond));
        return;
    }
    if (const auto operation = operations_.find(name); operation != operations_.end()) {
        run_operation(operation->second, args, std::move(respond));
        return;
    }
    // Command names hold no dot; a facility's operations are named "facility.operation".
    if (name.find('.') != std::string_view::npos) {
        respond(fail(error::not_permitted, fmt::format("Command {} not allowed by ACL", name)));
        return;
    }
    respond(fail(error::unknown_command, fmt::format("Command {} not found", name)));
}

void Registry::run_operation(const Operation& operation, const nlohmann::json& args,
                             Responder respond) {
    // Gives the operation's plain error text the one code it was registered with. The responder is
    // copied, not moved, because the catch below still needs it.
    const auto coded = [failures = operation.failures, respond](OperationReply reply) {
        respond(reply ? Reply(std::move(*reply)) : fail(failures, std::move(reply.error())));
    };
    try {
        operation.handler(args, coded);
    } catch (const std::exception& error) {
        respond(fail(error::internal, error.what()));
    }
}

void Registry::run_command(const Command& command, const nlohmann::json& args,
                           Responder respond) const {
    auto decoded = decode_arguments(command.spec.name, command.spec.args, args);
    if (!decoded) {
        // Bad arguments are answered on the calling thread, even for a command that would
        // otherwise be spawned.
        respond(fail(error::invalid_arguments, std::move(decoded.error())));
        return;
    }
    // The task owns its handler, arguments and responder, since it may run after this function has
    // returned and `args` is gone.
    auto task = [handler = command.handler, arguments = std::move(*decoded),
                 respond = std::move(respond)] {
        // Capturing by reference is enough here because run_guarded calls the body before it
        // returns.
        respond(run_guarded([&] { return handler(arguments); }));
    };
    if (command.spec.answered == Answered::at_once) {
        // The caller is held until the handler has finished and the reply is given.
        task();
    } else {
        spawn_(std::move(task));
    }
}

}  // namespace veydra::bridge

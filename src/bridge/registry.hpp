// The command bridge's dispatch: every request from the page gets exactly one reply.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/arguments.hpp"
#include "bridge/failure.hpp"

namespace veydra::bridge {

// Replies keep the member order their producer chose: records are written in declaration
// order, generic JSON (already sorted by name) as it is.
using Value = nlohmann::ordered_json;
using Reply = std::expected<Value, Failure>;

// Receives the one reply of a request. May be called from any thread.
using Responder = std::function<void(Reply)>;
// A facility operation fails with its own account; the registry gives it the code the
// operation was added with.
using OperationReply = std::expected<Value, std::string>;
using OperationResponder = std::function<void(OperationReply)>;
// Runs a task off the UI thread.
using Spawner = std::function<void(std::function<void()>)>;

enum class Answered {
    at_once,     // runs inside the dispatch, on the UI thread
    background,  // runs as a task; the reply follows when it ends
};

struct CommandSpec {
    std::string_view name;
    std::span<const ArgSpec> args;
    Answered answered;
};

using CommandHandler = std::function<Reply(const Arguments&)>;
// A facility operation receives the page's arguments as they came and answers when it can.
using OperationHandler = std::function<void(const nlohmann::json& args, OperationResponder)>;

// A page-side JSON text of a reply: the value itself, or the failure as a JSON object.
struct EncodedReply {
    bool ok;
    std::string json;
};
EncodedReply encode_reply(const Reply& reply);

class Registry {
  public:
    explicit Registry(Spawner spawn);

    void add_command(const CommandSpec& spec, CommandHandler handler);
    // Only an operation of the contract can be added: the page may call no other. `failures`
    // is the code of whatever the operation fails with.
    void add_operation(contract::OperationName name, ErrorCode failures, OperationHandler handler);

    // Looks the name up (exactly), decodes the arguments and runs the command or operation;
    // any other name is refused, as not found or, for a facility's ("facility.operation"),
    // not allowed. `respond` is called exactly once, possibly before dispatch returns.
    void dispatch(std::string_view name, const nlohmann::json& args, Responder respond) const;

  private:
    struct Command {
        CommandSpec spec;
        CommandHandler handler;
    };

    struct Operation {
        ErrorCode failures;
        OperationHandler handler;
    };

    void run_command(const Command& command, const nlohmann::json& args, Responder respond) const;
    static void run_operation(const Operation& operation, const nlohmann::json& args,
                              Responder respond);

    Spawner spawn_;
    std::map<std::string, Command, std::less<>> commands_;
    std::map<std::string, Operation, std::less<>> operations_;
};

}  // namespace veydra::bridge

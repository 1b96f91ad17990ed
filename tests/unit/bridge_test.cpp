#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <optional>

#include "bridge/contract.hpp"
#include "bridge/events.hpp"
#include "bridge/registry.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "support/failure_printer.hpp"

namespace veydra::bridge {
namespace {

using nlohmann::json;

// A registry holding the real command table, each command answering with the arguments it
// received; background tasks wait in a queue until the test runs them.
class BridgeTest : public testing::Test {
  protected:
    BridgeTest()
        : registry([this](std::function<void()> task) { tasks.push_back(std::move(task)); }) {
        for (const auto& spec : commands::command_table()) {
            registry.add_command(spec, [this, spec](const Arguments& args) {
                ++runs;
                return Reply(echo(spec, args));
            });
        }
    }

    static Value echo(const CommandSpec& spec, const Arguments& args) {
        Value out = Value::object();
        for (const auto& [key, type] : spec.args) {
            switch (type) {
                case ArgType::text:
                    out[key] = args.text(key);
                    break;
                case ArgType::flag:
                    out[key] = args.flag(key);
                    break;
                case ArgType::byte:
                    out[key] = args.byte(key);
                    break;
                case ArgType::optional_text: {
                    const auto& text = args.optional_text(key);
                    out[key] = text ? Value(*text) : Value("<absent>");
                    break;
                }
            }
        }
        return out;
    }

    // Dispatches and runs whatever task it queued; returns the one reply.
    Reply call(std::string_view name, const json& args) {
        std::vector<Reply> replies;
        registry.dispatch(name, args, [&](Reply reply) { replies.push_back(std::move(reply)); });
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
        EXPECT_EQ(replies.size(), 1u) << name;
        return replies.empty() ? Reply(std::unexpected(Failure{.code = contract::error::internal,
                                                               .text = "no reply"}))
                               : replies.front();
    }

    std::deque<std::function<void()>> tasks;
    int runs = 0;
    Registry registry;
};

struct ArgumentCase {
    std::string_view command;
    std::string_view args;
    std::string_view reply;  // the echoed arguments, or the error text
    bool ok = true;
};

TEST_F(BridgeTest, DecodesArgumentsByTheCommandsSchema) {
    constexpr std::array cases{
        ArgumentCase{"setup_tier", R"({"tier":1})", R"({"tier":1,"account":"<absent>"})"},
        ArgumentCase{"setup_tier", R"({"tier":1,"account":null})",
                     R"({"tier":1,"account":"<absent>"})"},
        ArgumentCase{"setup_tier", R"({"account":"alice","tier":255})",
                     R"({"tier":255,"account":"alice"})"},
        ArgumentCase{"setup_wifi", R"({"ssid":"","password":"","other":[1]})",
                     R"({"ssid":"","password":""})"},
        ArgumentCase{"setup_bridges", R"({"bridges":"obfs4 a","skip":false})",
                     R"({"bridges":"obfs4 a","skip":false})"},
        ArgumentCase{"get_status", R"({"unexpected":true,"tier":"x"})", "{}"},
        ArgumentCase{"get_status", "null", "{}"},
        ArgumentCase{"setup_tier", R"({"tier":256})",
                     "invalid args `tier` for command `setup_tier`: invalid value: integer `256`, "
                     "expected u8",
                     false},
        ArgumentCase{"setup_tier", R"({"tier":-1})",
                     "invalid args `tier` for command `setup_tier`: invalid value: integer `-1`, "
                     "expected u8",
                     false},
        ArgumentCase{"setup_tier", R"({"tier":1.5})",
                     "invalid args `tier` for command `setup_tier`: invalid type: floating point "
                     "`1.5`, expected u8",
                     false},
        ArgumentCase{"setup_tier", R"({"tier":1,"account":7})",
                     "invalid args `account` for command `setup_tier`: invalid type: integer `7`, "
                     "expected a string or null",
                     false},
        ArgumentCase{"setup_wifi", R"({"ssid":"Maison"})",
                     "invalid args `password` for command `setup_wifi`: command setup_wifi missing "
                     "required key password",
                     false},
        ArgumentCase{"setup_wifi", R"({"ssid":"Maison","password":null})",
                     "invalid args `password` for command `setup_wifi`: invalid type: null, "
                     "expected a string",
                     false},
        ArgumentCase{"setup_bridges", R"({"bridges":"","skip":"true"})",
                     "invalid args `skip` for command `setup_bridges`: invalid type: string "
                     "\"true\", expected a boolean",
                     false},
        ArgumentCase{"setup_bridges", R"({"skip":true})",
                     "invalid args `bridges` for command `setup_bridges`: command setup_bridges "
                     "missing required key bridges",
                     false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.command << " " << c.args);
        runs = 0;
        const auto reply = call(c.command, json::parse(c.args));
        if (c.ok) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(reply->dump(), c.reply);
            EXPECT_EQ(runs, 1);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), (Failure{.code = contract::error::invalid_arguments,
                                              .text = std::string(c.reply)}));
            EXPECT_EQ(runs, 0) << "a refused call must not run the command";
        }
    }
}

struct NameCase {
    std::string_view name;
    std::string_view code;
    std::string_view text;
};

TEST_F(BridgeTest, UnknownAndForbiddenNamesAreRefused) {
    constexpr std::array cases{
        NameCase{"Get_status", "unknown_command", "Command Get_status not found"},
        NameCase{"get_status ", "unknown_command", "Command get_status  not found"},
        NameCase{"get_stat", "unknown_command", "Command get_stat not found"},
        NameCase{"", "unknown_command", "Command  not found"},
        NameCase{"window.close", "not_permitted", "Command window.close not allowed by ACL"},
        NameCase{"window.set_size", "not_permitted", "Command window.set_size not allowed by ACL"},
        NameCase{"shell.execute", "not_permitted", "Command shell.execute not allowed by ACL"},
        NameCase{"events.listen.extra", "not_permitted",
                 "Command events.listen.extra not allowed by ACL"},
        // Operations a shell may offer but the page never calls: not even events.emit, which
        // would let the page speak as the back end.
        NameCase{"window.is_resizable", "not_permitted",
                 "Command window.is_resizable not allowed by ACL"},
        NameCase{"events.emit", "not_permitted", "Command events.emit not allowed by ACL"},
        NameCase{"updater.install", "not_permitted", "Command updater.install not allowed by ACL"},
    };
    for (const auto& c : cases) {
        const auto reply = call(c.name, json::object());
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().code.name(), c.code);
        EXPECT_EQ(reply.error().text, c.text);
        EXPECT_EQ(encode_reply(reply).json, json({{"code", c.code}, {"text", c.text}}).dump());
        EXPECT_FALSE(encode_reply(reply).ok);
    }
}

// A facility's own account of a failure reaches the page under the code it was added with.
TEST_F(BridgeTest, AnOperationsFailureCarriesTheCodeItWasAddedWith) {
    registry.add_operation(contract::operation::autostart_enable, contract::error::autostart_failed,
                           [](const json&, OperationResponder respond) {
                               respond(std::unexpected(std::string("No space left on device")));
                           });
    registry.add_operation(contract::operation::autostart_is_enabled,
                           contract::error::autostart_failed,
                           [](const json&, OperationResponder respond) { respond(Value(true)); });
    EXPECT_EQ(
        call("autostart.enable", json::object()).error(),
        (Failure{.code = contract::error::autostart_failed, .text = "No space left on device"}));
    EXPECT_EQ(call("autostart.is_enabled", json::object()), Reply(Value(true)));
}

// What the page listens to, as the contract names it, gets past the bridge.
TEST(Contract, ThePagesEventsAreWellNamed) {
    for (const auto event : contract::events) EXPECT_TRUE(is_valid_event_name(event)) << event;
}

TEST_F(BridgeTest, AtOnceCommandsAnswerInsideTheDispatchAndOthersFromTheirTask) {
    std::optional<Reply> reply;
    registry.dispatch("is_kill_switch_enabled", json::object(), [&](Reply r) { reply = r; });
    EXPECT_TRUE(reply.has_value());
    EXPECT_TRUE(tasks.empty());

    reply.reset();
    registry.dispatch("scan_wifi", json::object(), [&](Reply r) { reply = r; });
    registry.dispatch("scan_wifi", json::object(), [&](Reply r) { reply = r; });
    EXPECT_FALSE(reply.has_value());
    EXPECT_EQ(tasks.size(), 2u) << "two calls in flight are neither queued nor merged";
}

TEST_F(BridgeTest, AThrowingHandlerStillAnswers) {
    registry.add_command(*commands::find_spec("get_logs"),
                         [](const Arguments&) -> Reply { throw std::runtime_error("boom"); });
    const auto reply = call("get_logs", json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), (Failure{.code = contract::error::internal, .text = "boom"}));
}

TEST(ReplyEncoding, KeepsTheProducersMemberOrder) {
    Value record;
    record["tor_bootstrap"] = 5;
    record["a"] = nullptr;
    EXPECT_EQ(encode_reply(record).json, R"({"tor_bootstrap":5,"a":null})");
    EXPECT_EQ(encode_reply(Value()).json, "null");
}

// A failure reaches the page as one object: its code, its text, then its details in order.
TEST(ReplyEncoding, WritesAFailureAsItsCodeTextAndDetails) {
    EXPECT_EQ(encode_reply(std::unexpected(Failure{.code = contract::error::box_not_connected,
                                                   .text = "Box non connectée"}))
                  .json,
              R"({"code":"box_not_connected","text":"Box non connectée"})");
    const Failure refused{.code = contract::error::box_refused,
                          .text = "POST /api/wifi HTTP 400: {}",
                          .details = {{"status", 400}, {"box_message", "«non»"}}};
    EXPECT_EQ(encode_reply(std::unexpected(refused)).json,
              R"({"code":"box_refused","text":"POST /api/wifi HTTP 400: {}","status":400,)"
              R"("box_message":"«non»"})");
}

TEST(EventNames, AllowLettersDigitsAndFourMarks) {
    for (const auto name : {"status-updated", "a/b:c_d", "X9"}) {
        EXPECT_TRUE(is_valid_event_name(name)) << name;
    }
    for (const auto name : {"", "status updated", "a.b", "é", "x\n", "tab\t"}) {
        EXPECT_FALSE(is_valid_event_name(name)) << name;
    }
}

struct Delivery {
    std::string event;
    std::uint64_t subscription;
    std::string payload;
    bool operator==(const Delivery&) const = default;
};

TEST(EventHub, DeliversToEachSubscriptionOfTheNameInEmissionOrder) {
    std::vector<Delivery> delivered;
    EventHub hub([&](std::string_view event, std::uint64_t id, const std::string& payload) {
        delivered.push_back({std::string(event), id, payload});
    });
    const auto connected = hub.listen("box-connected");
    const auto status = hub.listen("status-updated");
    const auto status_again = hub.listen("status-updated");
    ASSERT_TRUE(connected && status && status_again);

    ASSERT_TRUE(hub.emit("box-connected", nullptr));
    ASSERT_TRUE(hub.emit("status-updated", Value{{"z", 1}, {"a", 2}}));
    hub.unlisten(*status);
    ASSERT_TRUE(hub.emit("status-updated", Value(true)));
    ASSERT_TRUE(hub.emit("box-disconnected", nullptr)) << "nobody listens: dropped, not an error";
    EXPECT_FALSE(hub.emit("bad name", nullptr));
    EXPECT_FALSE(hub.listen("bad name"));

    EXPECT_EQ(delivered, (std::vector<Delivery>{
                             {"box-connected", *connected, "null"},
                             {"status-updated", *status, R"({"z":1,"a":2})"},
                             {"status-updated", *status_again, R"({"z":1,"a":2})"},
                             {"status-updated", *status_again, "true"},
                         }));
}

TEST_F(BridgeTest, PageSubscribesAndUnsubscribesThroughTheEventOperations) {
    std::vector<Delivery> delivered;
    EventHub hub([&](std::string_view event, std::uint64_t id, const std::string& payload) {
        delivered.push_back({std::string(event), id, payload});
    });
    add_event_operations(registry, hub);

    const auto id = call("events.listen", {{"event", "navigate-settings"}});
    ASSERT_TRUE(id && id->is_number_unsigned());
    ASSERT_TRUE(hub.emit("navigate-settings", Value()));
    EXPECT_TRUE(call("events.unlisten", {{"id", *id}}));
    ASSERT_TRUE(hub.emit("navigate-settings", Value(1)));
    EXPECT_FALSE(call("events.listen", {{"event", "no spaces"}}));
    EXPECT_FALSE(call("events.listen", json::array()));

    EXPECT_EQ(delivered,
              (std::vector<Delivery>{{"navigate-settings", id->get<std::uint64_t>(), "null"}}));
}

}  // namespace
}  // namespace veydra::bridge

/*
 * Turns the JSON sent with a command into typed values and gives them back by key.
 * decode_arguments walks the schema in order, has decode check each JSON value against its
 * declared type, and stops at the first failure, so the caller gets either a complete set or one
 * explanation. A handler then reads the set through the typed getters, which share one lookup that
 * throws when the key or the type differs from what was decoded.
 */
#include "bridge/arguments.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "json_text.hpp"

namespace veydra::bridge {
namespace {

using nlohmann::json;
using Decoded = std::expected<Arguments::Value, std::string>;

// How a value looks in an explanation: its JSON kind, and the value itself when short.
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::string:
            return fmt::format("string {}", compact_json(value));
        case json::value_t::number_unsigned:
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", compact_json(value));
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", compact_json(value));
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        // Binary and discarded values, which the library can hold but JSON text cannot express,
        // end up here.
        default:
            return "value";
    }
}

std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// The C++ type returned by each case picks the variant alternative, and the getter of the same
// name later asks for exactly that one. Returning a bare string for optional_text, for example,
// would compile but make Arguments::optional_text throw.
Decoded decode(const json& value, ArgType type) {
    switch (type) {
        case ArgType::text:
            if (value.is_string()) return value.get<std::string>();
            return std::unexpected(invalid_type(value, "a string"));
        case ArgType::flag:
            if (value.is_boolean()) return value.get<bool>();
            return std::unexpected(invalid_type(value, "a boolean"));
        case ArgType::byte:
            // The JSON parser stores non-negative integers as unsigned, so 255 passes here while
            // 256 fails the range and -1 fails the kind.
            if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 255) {
                return static_cast<std::uint8_t>(value.get<std::uint64_t>());
            }
            // True for unsigned integers too, so both 256 and -1 are reported as an invalid value,
            // while a fraction or a string is an invalid type.
            if (value.is_number_integer()) {
                return std::unexpected(
                    fmt::format("invalid value: {}, expected u8", describe(value)));
            }
            return std::unexpected(invalid_type(value, "u8"));
        case ArgType::optional_text:
            if (value.is_null()) return std::optional<std::string>();
            if (value.is_string()) return std::optional(value.get<std::string>());
            return std::unexpected(invalid_type(value, "a string or null"));
    }
    // Reached only if an ArgType has no case above, which is undefined behaviour; a new enumerator
    // needs its own case.
    std::unreachable();
}

}  // namespace

template <class T>
const T& Arguments::get(std::string_view key) const {
    const auto found = values_.find(key);
    // The schema and the handler are declared together; a mismatch is a programming error.
    if (found == values_.end() || !std::holds_alternative<T>(found->second)) {
        throw std::logic_error(fmt::format("argument `{}` not decoded as asked", key));
    }
    // The reference points into the map, so it lasts only as long as this object and its entry.
    return std::get<T>(found->second);
}

const std::string& Arguments::text(std::string_view key) const {
    return get<std::string>(key);
}
bool Arguments::flag(std::string_view key) const {
    return get<bool>(key);
}
std::uint8_t Arguments::byte(std::string_view key) const {
    return get<std::uint8_t>(key);
}
const std::optional<std::string>& Arguments::optional_text(std::string_view key) const {
    return get<std::optional<std::string>>(key);
}

void Arguments::set(std::string_view key, Value value) {
    values_.insert_or_assign(std::string(key), std::move(value));
}

std::expected<Arguments, std::string> decode_arguments(std::string_view command,
                                                       std::span<const ArgSpec> schema,
                                                       const json& args) {
    static const json no_args = json::object();
    // Anything but an object counts as an object without members: a command with no required keys
    // still runs when the page sends null.
    const json& object = args.is_object() ? args : no_args;
    Arguments decoded;
    for (const auto& [key, type] : schema) {
        const auto found = object.find(key);
        Decoded value =
            found != object.end() ? decode(*found, type)
            : type == ArgType::optional_text
                ? Decoded(std::optional<std::string>())
                : std::unexpected(fmt::format("command {} missing required key {}", command, key));
        if (!value) {
            // For a required key `host` missing from command `open`, this gives "invalid args
            // `host` for command `open`: command open missing required key host".
            return std::unexpected(
                fmt::format("invalid args `{}` for command `{}`: {}", key, command, value.error()));
        }
        decoded.set(key, std::move(*value));
    }
    return decoded;
}

}  // namespace veydra::bridge

/*
 * Turns the box's status JSON into a BoxStatus and back, and derives from it what the tray shows.
 * Reading is driven by one table: the text is parsed to an object, then each row is looked up by
 * name and handed to a reader chosen by the type of its field. The first failure ends the reading
 * with its error text. Writing lists the members separately, so a new member has to be added both
 * to the table and to to_json. Nothing here keeps state between calls.
 */
#include "state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <set>
#include <variant>

#include "json_text.hpp"

namespace veydra {
namespace {

using nlohmann::json;
using Result = std::expected<void, std::string>;

// A JSON integer that is not negative and fits in 64 bits.
std::optional<std::uint64_t> unsigned_integer(const json& value) {
    // The library stores an integer too large for 64 bits as a floating-point number, so
    // 18446744073709551616 is refused just as 5.0 is.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;  // written "-0"
    return std::nullopt;
}

// Low eight bits of a non-negative integer, without range check; other numbers are refused.
std::expected<std::uint8_t, std::string> low_byte(const json& value) {
    // The cast keeps the value modulo 256: 100 stays 100, and 300 is read as 44. Negative and
    // fractional numbers give no integer and end in the error below.
    if (const auto integer = unsigned_integer(value)) return static_cast<std::uint8_t>(*integer);
    return std::unexpected("invalid number");
}

std::string type_error(std::string_view field, std::string_view expected) {
    return fmt::format("invalid type for `{}`: expected {}", field, expected);
}

Result read_field(const json& value, std::string_view field, bool& out) {
    if (!value.is_boolean()) return std::unexpected(type_error(field, "a boolean"));
    out = value.get<bool>();
    return {};
}

Result read_field(const json& value, std::string_view field, std::string& out) {
    if (!value.is_string()) return std::unexpected(type_error(field, "a string"));
    out = value.get<std::string>();
    return {};
}

Result read_field(const json& value, std::string_view field, std::uint64_t& out) {
    const auto integer = unsigned_integer(value);
    if (!integer) return std::unexpected(type_error(field, "an unsigned 64-bit integer"));
    out = *integer;
    return {};
}

Result read_field(const json& value, std::string_view field, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    // emplace() puts an empty string in the optional and returns a reference to it, so the
    // overload for plain strings does the check and the assignment. On a type error the optional
    // is left holding that empty string; read_box_status then drops the whole status.
    return read_field(value, field, out.emplace());
}

// The two counters with a reading rule of their own.
struct ByteField {
    std::uint8_t BoxStatus::*field;
    std::expected<std::uint8_t, std::string> (*read)(const json&);
};

// Passes on the error of the row's own function unchanged, and writes the field only after a
// successful read.
Result read_byte_field(const json& value, const ByteField& byte, BoxStatus& out) {
    auto read = byte.read(value);
    if (!read) return std::unexpected(std::move(read.error()));
    out.*byte.field = *read;
    return {};
}

// One row of the reading table. The kind of pointer held in `field` decides which JSON type is
// accepted; `required` decides whether a missing name is an error or leaves the default from
// BoxStatus in place.
struct Member {
    std::string_view name;
    bool required;
    std::variant<ByteField, bool BoxStatus::*, std::string BoxStatus::*, std::uint64_t BoxStatus::*,
                 std::optional<std::string> BoxStatus::*>
        field;
};

// Row order decides which error is reported when several members are bad. The rows marked false
// may be absent, but a value of the wrong type is still an error: null is refused for `local_ip`,
// yet accepted for `pi_update_version`, whose field is a std::optional.
constexpr std::array<Member, 13> members{{
    {"tor_bootstrap", true, ByteField{&BoxStatus::tor_bootstrap, deserialize_bootstrap}},
    {"wifi_connected", true, &BoxStatus::wifi_connected},
    {"wifi_ssid", true, &BoxStatus::wifi_ssid},
    {"bridges_count", true, ByteField{&BoxStatus::bridges_count, deserialize_count}},
    {"noise_active", true, &BoxStatus::noise_active},
    {"jitter_active", true, &BoxStatus::jitter_active},
    {"led_color", true, &BoxStatus::led_color},
    {"uptime_seconds", true, &BoxStatus::uptime_seconds},
    {"setup_done", true, &BoxStatus::setup_done},
    {"paused", false, &BoxStatus::paused},
    {"local_ip", false, &BoxStatus::local_ip},
    {"pi_update_available", false, &BoxStatus::pi_update_available},
    {"pi_update_version", false, &BoxStatus::pi_update_version},
}};

Result read_member(const Member& member, const json& value, BoxStatus& status) {
    return std::visit(
        [&](const auto& field) -> Result {
            // This has to be decided at compile time, because `status.*field` does not compile for
            // a ByteField. In the other branch the type of `status.*field` selects the read_field
            // overload.
            if constexpr (std::is_same_v<std::decay_t<decltype(field)>, ByteField>) {
                return read_byte_field(value, field, status);
            } else {
                return read_field(value, member.name, status.*field);
            }
        },
        member.field);
}

struct ParsedObject {
    json value;
    std::set<std::string, std::less<>> repeated;  // top-level names given more than once
};

// Parses the text as one JSON object, noting the top-level names given twice: the JSON
// library itself would silently keep the last value.
std::expected<ParsedObject, std::string> parse_object(std::string_view text) {
    ParsedObject parsed;
    std::set<std::string, std::less<>> seen;
    const json::parser_callback_t note_repeats = [&](int depth, json::parse_event_t event,
                                                     json& key) {
        // Keys of the outer object arrive at depth 1 and those of nested objects deeper, so a name
        // that recurs inside a nested value does not count. For {"paused":true,"paused":false} the
        // second insert into `seen` fails and `paused` lands in `repeated`.
        if (event == json::parse_event_t::key && depth == 1 &&
            !seen.insert(key.get<std::string>()).second) {
            parsed.repeated.insert(key.get<std::string>());
        }
        // The callback only watches; returning false would make the library discard what it has
        // just read.
        return true;
    };
    try {
        parsed.value = read_json_text(text, note_repeats);
    } catch (const json::exception& error) {
        return std::unexpected(error.what());
    }
    // A bare number or an array is valid JSON and parses without an exception, so it has to be
    // refused here, before members are looked up by name.
    if (!parsed.value.is_object()) return std::unexpected("invalid type: expected a JSON object");
    return parsed;
}

// Plain unsigned decimal of at most eight bits, one leading '+' allowed.
std::optional<std::uint8_t> parse_percent_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Once a single '+' is gone, only digits may remain: "++5", "-5" and "4 5" are refused, and so
    // is a text with nothing left.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint8_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports a value above 255 as out of range, so the text "300" is refused rather
    // than wrapped as low_byte does with a number.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::expected<std::uint8_t, std::string> deserialize_bootstrap(const json& value) {
    if (value.is_number()) return low_byte(value);
    if (value.is_string()) {
        // get_ref gives a reference to the string inside `value`, so the view stays valid. A copy
        // from get<std::string>() would be a temporary and leave the view dangling.
        std::string_view text = value.get_ref<const std::string&>();
        while (text.ends_with('%')) text.remove_suffix(1);
        // The trailing percent signs are gone by now: "45%" and "45%%" both give 45, "%" leaves
        // nothing and is refused, and "45 %" is refused for its space.
        if (const auto percent = parse_percent_text(text)) return *percent;
        return std::unexpected("invalid bootstrap string");
    }
    return std::unexpected("expected number or string for tor_bootstrap");
}

std::expected<std::uint8_t, std::string> deserialize_count(const json& value) {
    if (value.is_number()) return low_byte(value);
    return std::unexpected("expected number for bridges_count");
}

std::expected<BoxStatus, std::string> read_box_status(std::string_view json_text) {
    auto object = parse_object(json_text);
    if (!object) return std::unexpected(std::move(object.error()));

    BoxStatus status;
    for (const auto& member : members) {
        // Only names in the table are tested, so members it does not list are ignored, repeated or
        // not. The test comes before the value is used, since the parsed object holds just one of
        // the values given.
        if (object->repeated.contains(member.name)) {
            return std::unexpected(fmt::format("duplicate field `{}`", member.name));
        }
        const auto found = object->value.find(member.name);
        if (found == object->value.end()) {
            if (member.required) {
                return std::unexpected(fmt::format("missing field `{}`", member.name));
            }
            continue;
        }
        // Returning here drops the partly filled status, so a caller gets either a complete
        // BoxStatus or an error.
        if (auto read = read_member(member, *found, status); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    return status;
}

nlohmann::ordered_json to_json(const BoxStatus& status) {
    // Each inner pair begins with a string, which makes the library build an object and not an
    // array; ordered_json then keeps the order written here. An absent `pi_update_version` is
    // written as null, which read_box_status accepts back as no value.
    return {
        {"tor_bootstrap", status.tor_bootstrap},
        {"wifi_connected", status.wifi_connected},
        {"wifi_ssid", status.wifi_ssid},
        {"bridges_count", status.bridges_count},
        {"noise_active", status.noise_active},
        {"jitter_active", status.jitter_active},
        {"led_color", status.led_color},
        {"uptime_seconds", status.uptime_seconds},
        {"setup_done", status.setup_done},
        {"paused", status.paused},
        {"local_ip", status.local_ip},
        {"pi_update_available", status.pi_update_available},
        {"pi_update_version",
         status.pi_update_version ? nlohmann::ordered_json(*status.pi_update_version) : nullptr},
    };
}

std::string write_box_status(const BoxStatus& status) {
    return compact_json(to_json(status));
}

bool is_protected(const BoxStatus& status) {
    return !status.paused && status.tor_bootstrap >= 100;
}

TrayState tray_state_for(const BoxStatus& status) {
    // Has to come before the protection test: is_protected is false for a paused box, which would
    // otherwise show as starting.
    if (status.paused) return TrayState::paused;
    return is_protected(status) ? TrayState::protected_ : TrayState::starting;
}

TrayState tray_state_for(const std::optional<BoxStatus>& status) {
    // Neither overload returns TrayState::disconnected; a missing status alone does not mean that
    // the link is down.
    return status ? tray_state_for(*status) : TrayState::starting;
}

}  // namespace veydra

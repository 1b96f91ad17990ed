// Checked reading of request members: every failure is a text that names the member.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace veydra::boxsim {

// Members keep the order they were written in, so replies read like the box wrote them.
using Json = nlohmann::ordered_json;

// Fails on the first member of `object` whose name is not in `known`.
std::expected<void, std::string> only_members(const Json& object,
                                              std::initializer_list<std::string_view> known);

// Each reader gives nullopt for a missing member (and for null where the member may be null).
std::expected<std::optional<std::int64_t>, std::string> integer_member(const Json& object,
                                                                       std::string_view name,
                                                                       std::int64_t min,
                                                                       std::int64_t max);
std::expected<std::optional<std::string>, std::string> text_member(const Json& object,
                                                                   std::string_view name);
std::expected<std::optional<bool>, std::string> flag_member(const Json& object,
                                                            std::string_view name);

// The error of the first failed result among `std::expected` values, if any.
template <class First, class... Rest>
std::optional<typename First::error_type> first_error(const First& first, const Rest&... rest) {
    if (!first) return first.error();
    if constexpr (sizeof...(rest) > 0) {
        return first_error(rest...);
    } else {
        return std::nullopt;
    }
}

// Bytes given as text, as hexadecimal digits or as base64; `encoding` is "text", "hex" or
// "base64".
std::expected<std::string, std::string> decode_bytes(std::string_view encoding,
                                                     std::string_view value);

}  // namespace veydra::boxsim

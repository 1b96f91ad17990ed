// Reading the box's replies as JSON. Pure, no I/O.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace veydra::api {

// Replies nested deeper than this are refused as they are read: copying or writing one
// back recurses once per level, and a reply a few ten thousand levels deep would exhaust
// the stack. The box's replies are two or three levels deep.
inline constexpr int max_reply_nesting = 64;

// The text read as one JSON value. The error is the JSON reader's message without its
// "[json.exception.parse_error.101] " prefix, or "nested deeper than 64 levels".
std::expected<nlohmann::json, std::string> read_reply_json(std::string_view text);

// The JSON library's message without its "[json.exception.parse_error.101] " prefix.
std::string reader_message(const nlohmann::json::exception& error);

}  // namespace veydra::api

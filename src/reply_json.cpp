/*
 * Parses a reply with a callback that watches nesting and ends the parse by throwing. That
 * exception and the JSON library's own are both caught here and turned into error text for the
 * caller.
 */
#include "reply_json.hpp"

#include <fmt/format.h>

#include "json_text.hpp"

namespace veydra::api {
namespace {

using nlohmann::json;

// Not derived from json::exception, so each failure reaches its own handler.
struct TooDeep {};

}  // namespace

std::string reader_message(const json::exception& error) {
    const std::string_view what = error.what();
    const auto prefix_end = what.find("] ");
    if (!what.starts_with('[') || prefix_end == std::string_view::npos) return std::string(what);
    return std::string(what.substr(prefix_end + 2));
}

std::expected<json, std::string> read_reply_json(std::string_view text) {
    // `depth` counts the arrays and objects already open around the one starting.
    const json::parser_callback_t limit_depth = [](int depth, json::parse_event_t event, json&) {
        // `depth` is 0 for the outermost container, so the 64th level starts at 63 and passes, and
        // the 65th starts at 64 and is refused.
        if (depth >= max_reply_nesting && (event == json::parse_event_t::object_start ||
                                           event == json::parse_event_t::array_start)) {
            throw TooDeep{};
        }
        // False would drop the value silently.
        return true;
    };
    try {
        return read_json_text(text, limit_depth);
    } catch (const json::exception& error) {
        return std::unexpected(reader_message(error));
    } catch (const TooDeep&) {
        return std::unexpected(fmt::format("nested deeper than {} levels", max_reply_nesting));
    }
}

}  // namespace veydra::api

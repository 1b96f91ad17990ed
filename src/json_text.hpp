// JSON text written compactly, and read strictly.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace veydra {

// Never throws: text that is not valid UTF-8 is written with replacement characters instead
// of failing the whole value.
template <class Json>
std::string compact_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Json::parse for text from outside: that reader takes a NUL byte for the end of its input,
// so "[]\0..." would read as [] and the rest go unseen. JSON text holds no NUL byte, in a
// string or out of one; a text with one is refused with the reader's kind of error.
template <class Json = nlohmann::json>
Json read_json_text(std::string_view text,
                    const typename Json::parser_callback_t& callback = nullptr) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        throw Json::parse_error::create(101, nul + 1, "syntax error: a NUL byte is not JSON",
                                        nullptr);
    }
    return Json::parse(text, callback);
}

}  // namespace veydra

// JSON written compactly. Never throws: text that is not valid UTF-8 is written with
// replacement characters instead of failing the whole value.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace veydra {

template <class Json>
std::string compact_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace veydra

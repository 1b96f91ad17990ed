// What the targets that read JSON share.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace veydra::fuzz {

// Whether `text` is one JSON text: the JSON library's own check, with the NUL byte refused
// that the library takes for the end of its input.
inline bool is_json_text(std::string_view text) {
    return !text.contains('\0') && nlohmann::json::accept(text);
}

}  // namespace veydra::fuzz

// What the fuzz targets share: reading libFuzzer's input, cutting it into chunks, and
// stopping the run when a property does not hold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>
#include <vector>

namespace veydra::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// An input whose first line steers the target and whose rest is the text under test, so
// that a corpus file stays readable: "1111\nevent: status\n...". An input without a line
// feed is all steering.
struct SteeredInput {
    std::string_view steering;
    std::string_view text;
};

inline SteeredInput steered(std::string_view input) {
    const auto end = input.find('\n');
    if (end == std::string_view::npos) return {input, {}};
    return {input.substr(0, end), input.substr(end + 1)};
}

// `text` cut in as many pieces as `steering` has bytes, plus one: each steering byte gives
// the length of its piece, its value modulo 16 (so a digit gives its own value, and '0' an
// empty piece); the last piece takes what is left. The pieces joined give `text` back.
inline std::vector<std::string_view> chunks(std::string_view text, std::string_view steering) {
    std::vector<std::string_view> pieces;
    for (const char byte : steering) {
        const auto length =
            std::min<std::size_t>(static_cast<unsigned char>(byte) % 16, text.size());
        pieces.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    pieces.push_back(text);
    return pieces;
}

// Aborts when a property does not hold: libFuzzer reports it as a crash and keeps the input.
inline void check(bool holds, std::string_view property,
                  std::source_location where = std::source_location::current()) {
    if (holds) return;
    std::fprintf(stderr, "%s:%u: property does not hold: %.*s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), static_cast<int>(property.size()),
                 property.data());
    std::abort();
}

}  // namespace veydra::fuzz

// Files built into the program (the page, the icons), as tools/embed wrote them.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veydra {

struct EmbeddedFile {
    std::string_view name;                 // e.g. "/index.html"
    std::span<const unsigned char> bytes;  // as stored
    bool brotli;                           // stored Brotli-compressed
};

// The file of that exact name in a set, if any.
std::optional<EmbeddedFile> find_embedded(std::span<const EmbeddedFile> files,
                                          std::string_view name);

// The file's content: decompressed when it was stored compressed.
std::expected<std::string, std::string> embedded_content(const EmbeddedFile& file);

}  // namespace veydra

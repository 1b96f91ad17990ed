#include "shell/page_scheme.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ranges>
#include <string>

namespace veydra::shell {
namespace {

struct PageFile {
    std::string_view path;
    std::string_view content_type;
};

constexpr std::array page_table{
    PageFile{"/index.html", "text/html; charset=utf-8"},
    PageFile{"/assets/index.js", "text/javascript"},
    PageFile{"/assets/index.css", "text/css"},
    PageFile{"/assets/icon.png", "image/png"},
};
constexpr const PageFile& document = page_table[0];

constexpr std::string_view plain_text = "text/plain; charset=utf-8";

// The path with its %XX escapes decoded; a malformed escape is kept as written.
std::string percent_decoded(std::string_view path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            const char* digits = path.data() + i + 1;
            unsigned char byte = 0;
            if (std::from_chars(digits, digits + 2, byte, 16).ptr == digits + 2) {
                out += static_cast<char>(byte);
                i += 2;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

// Escapes are decoded first so that "%2e%2e" and "..%2f" count too; a backslash separates
// segments as well, since some resolvers read it as a slash.
bool has_parent_segment(std::string_view request_path) {
    std::string path = percent_decoded(request_path);
    std::ranges::replace(path, '\\', '/');
    return std::ranges::any_of(path | std::views::split('/'),
                               [](auto segment) { return std::string_view(segment) == ".."; });
}

}  // namespace

PageResolution resolve_page_path(std::string_view request_path,
                                 std::span<const EmbeddedFile> files) {
    if (has_parent_segment(request_path)) return {403, std::nullopt, plain_text};
    const auto known = std::ranges::find(page_table, request_path, &PageFile::path);
    const PageFile& page = known == page_table.end() ? document : *known;
    auto file = find_embedded(files, page.path);
    if (!file) return {500, std::nullopt, plain_text};
    return {200, file, page.content_type};
}

}  // namespace veydra::shell

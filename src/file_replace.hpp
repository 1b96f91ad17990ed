// Writing a file so that a reader sees the old content or the new, never a part of it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace veydra {

// Writes `content` to a temporary file beside `target` with the given mode, puts it on the
// disk and renames it over `target`. On failure `target` is as it was and nothing is left
// behind; the error is the operating system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view content, mode_t mode);

}  // namespace veydra

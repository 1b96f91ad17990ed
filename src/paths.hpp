// Where things are on this computer: the user's home directory and the program's own file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace veydra::paths {

// $HOME, or the password database's home directory when HOME is unset or empty.
std::expected<std::filesystem::path, std::string> home_directory();

// The file the program runs from: $APPIMAGE when set and non-empty (the program runs from
// an application image), else this process's own executable.
std::expected<std::filesystem::path, std::string> program_path();

}  // namespace veydra::paths

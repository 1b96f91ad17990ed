// Where things are on this computer: the user's home and configuration directories and the
// program's own file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace veydra::paths {

// $HOME, or the password database's home directory when HOME is unset or empty.
std::expected<std::filesystem::path, std::string> home_directory();

// Where the user's programs keep their settings: $XDG_CONFIG_HOME when it is an absolute path,
// else ~/.config, or "." without a home directory. Computed afresh on every call.
std::filesystem::path config_directory();

// Makes `directory` and the directories above it as needed; `directory` itself, when made
// here, is the user's only (0700). One that exists is left as it is.
std::expected<void, std::string> make_private_directory(const std::filesystem::path& directory);

// The file the program runs from: $APPIMAGE when set and non-empty (the program runs from
// an application image), else this process's own executable.
std::expected<std::filesystem::path, std::string> program_path();

}  // namespace veydra::paths

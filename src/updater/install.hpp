// Putting an update in place: the package written over the program's file, and the running
// process turned into the new version.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace veydra::updater {

// Replaces the file at `program` with `package` atomically, keeping its permission bits: a
// temporary file in the same directory reaches the disk and is renamed over it. A failure
// leaves the file as it was and says why.
std::expected<void, std::string> install(const std::filesystem::path& program,
                                         std::string_view package);

// Replaces this process with the program at `program`, with the same arguments. Returns only
// when that fails.
std::expected<void, std::string> restart_program(const std::filesystem::path& program);

}  // namespace veydra::updater

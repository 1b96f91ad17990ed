// Putting an update in place: the package written over the program's file, and the running
// process turned into the new version.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace veydra::updater {

// Replaces the file at `program` with `package` atomically, keeping its permission bits: a
// temporary file in the same directory reaches the disk and is renamed over it. A package
// that is not an ELF executable for this machine (word size, byte order and processor of the
// running program) is refused before anything is written. A `program` that is a symbolic
// link has the file it leads to replaced, in that file's directory, and stays a link: a
// launcher or menu entry made for the link keeps starting the new version. A failure leaves
// the file as it was, and nothing beside it, and says why.
std::expected<void, std::string> install(const std::filesystem::path& program,
                                         std::string_view package);

// Replaces this process with the program at `program`, with the same arguments. Returns only
// when that fails.
std::expected<void, std::string> restart_program(const std::filesystem::path& program);

}  // namespace veydra::updater

// Start at login: a desktop entry in the user's autostart directory that launches the
// program with "--minimized". Its presence is the setting; nothing else records it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/registry.hpp"

namespace veydra::autostart {

// <home>/.config/autostart/Veydra.desktop. The login entry lives there whatever
// XDG_CONFIG_HOME says.
std::filesystem::path entry_path(const std::filesystem::path& home);

// The entry's text for a program at `program`, every line ending with "\n".
std::string entry_content(std::string_view program);

// One argument of an Exec line as the Desktop Entry format reads it back: quoted when it
// holds a reserved character, with "%" doubled and string escapes applied. An ordinary
// path comes back unchanged.
std::string exec_argument(std::string_view argument);

// Write the entry (creating its directory, replacing the file atomically), delete it
// (absent is fine), or say whether it exists. Failures are the operating system's texts.
std::expected<void, std::string> enable();
std::expected<void, std::string> disable();
std::expected<bool, std::string> is_enabled();

// "autostart.enable" and "autostart.disable" (reply null), "autostart.is_enabled" (a
// boolean). They touch the disk, so they run on a worker thread and answer from there.
void add_autostart_operations(bridge::Registry& registry);

}  // namespace veydra::autostart

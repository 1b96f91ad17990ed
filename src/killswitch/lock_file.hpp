// The kill switch's lock file: present while the switch is on, it names the process that
// holds the switch and the boot of the machine it runs in, so that a second launch, or this
// very process restarted into an update, leaves a held switch alone, while the start after
// a crash or a reboot clears it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veydra::killswitch {

// $XDG_CONFIG_HOME (when absolute) or ~/.config, or "." without a home directory, followed
// by "veydra/kill-switch.lock". Computed afresh on every call.
std::filesystem::path get_lock_file_path();

// Writes the lock file for this process, in a directory private to the user. Refuses to
// write through a symbolic link or into another user's file.
std::expected<void, std::string> write_lock_file();

void remove_lock_file();

bool lock_file_present();

// The process a lock file's content names, when it names one in the boot `boot_id` and that
// process still runs (a zombie holds nothing); none for an older file holding only "active".
std::optional<int> running_owner(std::string_view lock_content, std::string_view boot_id);

// The owner named by the lock file on disk, in this boot, when it still runs.
std::optional<int> current_owner();

}  // namespace veydra::killswitch

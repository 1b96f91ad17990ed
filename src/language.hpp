// The language the back end speaks without the page: the page tells it with `set_language`
// at its start and at each change, and the back end keeps it in a settings file of its own,
// so that a start without the page (hidden in the tray) speaks it too.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "bridge/registry.hpp"
#include "texts.hpp"

namespace veydra::language {

// paths::config_directory() followed by "veydra/settings.json". Computed afresh on every call.
std::filesystem::path settings_file_path();

// The language stored in the settings file; French when none is. A file that cannot be read,
// or holds no language of the page, holds none (and is logged).
texts::Locale load_language(const std::filesystem::path& file = settings_file_path());

// Stores the language, keeping the file's other settings. The file is replaced whole, so a
// reader never sees it half written; it is readable by the user only, in a directory that is
// the user's only when made here.
std::expected<void, std::string> save_language(
    texts::Locale locale, const std::filesystem::path& file = settings_file_path());

// `set_language` with {"locale": "fr" or "en"}: stores the language, then hands it to
// `changed`, on the UI thread before the reply. Any other code is an error and changes
// nothing. A language that cannot be stored still applies to this run; the reply is then the
// reason it was not stored.
void add_language_command(bridge::Registry& registry, std::function<void(texts::Locale)> changed);

}  // namespace veydra::language

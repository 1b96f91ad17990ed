// The release description the update server answers with: where it is asked for (the
// endpoint's placeholders, this machine's platform key) and what is read from it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "updater/pub_date.hpp"

namespace veydra::updater {

// The operating system and processor names, as uname gives them, and the platform key of
// release descriptions built from them ("linux-x86_64").
struct Target {
    std::string platform;
    std::string arch;
};
Target target_for(std::string_view os_name, std::string_view machine);
Target current_target();

// The kind of package this program is installed from and updated with: the new program
// file itself, an application image.
inline constexpr std::string_view bundle_type = "appimage";

struct UrlValues {
    std::string_view current_version;
    std::string_view target;  // the platform key
    std::string_view arch;
    std::string_view bundle_type;
};

// Replaces "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}", written
// plainly or percent-encoded ("%7B%7Btarget%7D%7D", either case of hexadecimal digits).
std::string expand_url(std::string_view url, const UrlValues& values);

struct Release {
    std::string version;  // a valid semantic version, as the server wrote it
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    std::string url;        // of the package for this platform
    std::string signature;  // base64 of the package's minisign signature file
};

// Reads the JSON the update server answers with, picking the entry of `platform` from
// `platforms`, or the top-level `url` and `signature` when there is no `platforms`.
std::expected<Release, std::string> read_release(std::string_view body, std::string_view platform);

}  // namespace veydra::updater

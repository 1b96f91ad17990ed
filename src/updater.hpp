// The program's own updates: the publisher's release description, version order, download
// with minisign verification, installation over the program's file, and what the page and
// `check_for_updates` reach of it through the bridge.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/events.hpp"
#include "bridge/registry.hpp"
#include "http.hpp"
#include "minisign.hpp"

namespace veydra::updater {

// --- Semantic versions (Semantic Versioning 2.0) ---

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
    std::vector<std::string> build;        // the identifiers after "+"; no part in the order
};

// Strict: no leading "v", no leading zeros in numbers, no empty identifiers.
std::expected<Version, std::string> parse_version(std::string_view text);

// The precedence of `a` against `b`; an error names the version that is not valid.
std::expected<std::strong_ordering, std::string> compare_versions(std::string_view a,
                                                                  std::string_view b);

// --- Publication time ---

struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;  // digits past the ninth are dropped
    int offset_minutes = 0;        // east of UTC
};

// An RFC 3339 date and time, such as "2026-12-01T10:30:00Z" or "2026-12-01T12:30:00.25+02:00".
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

// The date, the time of day with its fraction of a second and the UTC offset, separated by
// single spaces: "2026-12-01 10:30:00.0 +00:00:00", "2026-12-01 12:30:00.25 +02:00:00".
std::string date_text(const DateTime& time);

// --- Where this program runs ---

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

// --- Release description ---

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

// --- Settings and the updater ---

struct Settings {
    std::string endpoint{};    // HTTPS URL of the release description
    std::string public_key{};  // base64 of a minisign public key file
    std::string current_version{};
    Target target{};
    std::uint64_t max_package_size = 512ull << 20;
    // Certificate authorities (a PEM file) that the update server's certificate is checked
    // against instead of the system's; empty: the system's. For the client that reaches it.
    std::string ca_file{};
};

// The settings this executable was built with (src/update_settings.cpp, compiled into each
// executable), the running version and this machine's target.
Settings settings_from_config();

// One progress message of a download, as the page receives it: {"event": "Started",
// "data": {"contentLength": N or null}}, {"event": "Progress", "data": {"chunkLength": N}},
// {"event": "Finished"}.
using Progress = std::function<void(const bridge::Value& message)>;

class Updater {
  public:
    // Fails when the settings cannot work: no endpoint, an endpoint that is not HTTPS, or a
    // public key that is not one.
    static std::expected<Updater, std::string> create(Settings settings, http::Client http);

    // Asks the server. The release when it is newer than the running version; none when the
    // server has no update (204) or offers nothing newer.
    std::expected<std::optional<Release>, std::string> check() const;

    // Downloads the release's package, reporting progress, and returns it only when its
    // signature verifies against the public key.
    std::expected<std::string, std::string> fetch_verified(const Release& release,
                                                           const Progress& progress) const;

    const Settings& settings() const { return settings_; }

  private:
    Updater(Settings settings, minisign::PublicKey key, http::Client http);

    std::expected<std::string, std::string> download(const std::string& url,
                                                     const Progress& progress) const;

    Settings settings_;
    minisign::PublicKey key_;
    http::Client http_;
};

// Replaces the file at `program` with `package` atomically, keeping its permission bits: a
// temporary file in the same directory reaches the disk and is renamed over it. A failure
// leaves the file as it was and says why.
std::expected<void, std::string> install(const std::filesystem::path& program,
                                         std::string_view package);

// Replaces this process with the program at `program`, with the same arguments. Returns only
// when that fails.
std::expected<void, std::string> restart_program(const std::filesystem::path& program);

// --- check_for_updates ---

struct UpdateInfo {
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> date;
    std::optional<std::string> body;
};

nlohmann::ordered_json to_json(const UpdateInfo& info);

// Fails with "Erreur initialisation updater : {}" when the updater cannot be set up, and
// with "Erreur vérification MAJ : {}" when the check fails.
std::expected<UpdateInfo, std::string> check(const Settings& settings, const http::Client& http);

// --- The bridge ---

struct FacilityOptions {
    Settings settings;
    http::Client http;
    // Runs the operations' work off the UI thread.
    bridge::Spawner spawn;
    // Called on a background thread after an update was installed over the program's file,
    // with that file, once the page has its answer: the program restarts into it.
    std::function<void(const std::filesystem::path& program)> restart;
};

// Adds `check_for_updates` and the page's operations: "updater.check" (null, or the update
// with `version`, `date`, `body`, `current_version` and `rid`, the handle of the update held
// here), "updater.download" {rid, channel} (downloads and verifies, keeping the package),
// "updater.install" {rid} (installs a downloaded package), "updater.download_and_install"
// {rid, channel}, and "resources.close" {rid} (lets go of the held update). Progress
// messages go out on the event named by `channel`. The program file is paths::program_path().
void register_updater(bridge::Registry& registry, bridge::EventHub& events,
                      FacilityOptions options);

}  // namespace veydra::updater

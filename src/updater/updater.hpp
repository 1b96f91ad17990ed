// The updater: the settings it works with, the check against the update server and the
// download of a verified package.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "http.hpp"
#include "minisign.hpp"
#include "updater/download.hpp"
#include "updater/release.hpp"

namespace veydra::updater {

struct Settings {
    std::string endpoint{};    // HTTPS URL of the release description
    std::string public_key{};  // base64 of a minisign public key file
    std::string current_version{};
    Target target{};
    std::uint64_t max_package_size = 512ull << 20;
    // Certificate authorities (a PEM file) that the update server's certificate is checked
    // against instead of the system's; empty: the system's. For the client that reaches it.
    std::string ca_file{};
    // False in builds that a package manager updates: no server is asked, no update offered.
    bool self_update = true;
};

// The settings this executable was built with (src/update_settings.cpp, compiled into each
// executable), the running version and this machine's target.
Settings settings_from_config();

class Updater {
  public:
    // Fails when the settings cannot work: no endpoint, an endpoint that is not HTTPS, or a
    // public key that is not one.
    static std::expected<Updater, std::string> create(Settings settings, http::Client http);

    // Asks the server. The release when it is newer than the running version; none when the
    // server has no update (204) or offers nothing newer, and at once when self-update is off.
    std::expected<std::optional<Release>, std::string> check() const;

    // Downloads the release's package, reporting progress, and returns it only when its
    // signature verifies against the public key.
    std::expected<std::string, std::string> fetch_verified(const Release& release,
                                                           const Progress& progress) const;

    const Settings& settings() const { return settings_; }

  private:
    Updater(Settings settings, minisign::PublicKey key, http::Client http);

    Settings settings_;
    minisign::PublicKey key_;
    http::Client http_;
};

}  // namespace veydra::updater

// Whether a downloaded package may be installed: its minisign signature, as the release
// description carries it, checked against the public key built into the program, and the
// version its signed trusted comment names.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "minisign.hpp"

namespace veydra::updater {

// The `signature` of a release: base64 of a minisign signature file. Read before the
// download, so that a release that could never verify costs no download.
std::expected<minisign::Signature, std::string> read_release_signature(std::string_view base64);

// Checks that `package` carries `signature`, made with the secret key of `key`, and that the
// signature's trusted comment names `version`, the version offered.
std::expected<void, std::string> verify_package(const minisign::PublicKey& key,
                                                const minisign::Signature& signature,
                                                std::string_view version, std::string_view package);

}  // namespace veydra::updater
